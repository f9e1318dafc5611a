// SPDX-License-Identifier: Apache-2.0
'use strict';
// The ten-line test a bot author writes with zel/testing (where the runtime
// has `await using`, `await using server = await startServer(...)` does the
// same as t.after).
const { it } = require('node:test');
const assert = require('node:assert/strict');
const zel = require('zel');
const { startServer } = require('zel/testing');

it('greets a visitor in a world of its own', async (t) => {
  const server = await startServer({ worlds: [{ name: 'Test', tls: false, settings: { welcome: 'hi' } }] });
  t.after(() => server.stop());
  const bot = await zel.connect({ port: server.port });
  t.after(() => bot.close());
  await bot.login({ name: 'alice', password: 'alice-pw' });
  const welcome = bot.waitFor('worldSetting', (s) => s.name === 'welcome');
  assert.deepEqual(await bot.enter('Test'), { session: bot.session, world: 'Test' });
  assert.equal((await welcome).value, 'hi');
});

it('says what is wrong when the server cannot start, and stops once however often asked', async () => {
  await assert.rejects(startServer({ devserver: '/nonexistent/zel-devserver' }),
    /zel\/testing: \/nonexistent\/zel-devserver cannot be started .*ZEL_DEVSERVER/);
  const server = await startServer();
  await Promise.all([server.stop(), server[Symbol.asyncDispose]()]);
  await assert.rejects(zel.connect({ port: server.port }), zel.ConnectionError);
});
