// SPDX-License-Identifier: Apache-2.0
'use strict';
// A bot records its own session: the same file the library writes for every
// binding, with the password masked and nothing after the recording ends.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zel = require('zel');
const { startServer } = require('./server');

test('a bot records its own session without its password', async () => {
  const server = await startServer();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zel-record-'));
  const file = path.join(dir, 'bot.rec');
  const bot = zel.createBot();
  try {
    bot.record(file);
    await bot.connect({ host: server.host, port: server.port });
    await bot.login({ name: 'carol', password: 'carol-pw' });
    await bot.enter('Harbour');
    bot.say('for the record');
    await new Promise((resolve) => setTimeout(resolve, 200));
    bot.record(null);
    bot.say('not recorded');
    assert.throws(() => bot.record(file), (e) => e instanceof zel.ZelError && /record/.test(e.message));
    assert.throws(() => bot.record(42), TypeError);
  } finally {
    bot.close();
    await server.stop();
  }
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const text = fs.readFileSync(file, 'utf8');
  fs.rmSync(dir, { recursive: true });
  assert.ok(!text.includes('carol-pw') && !text.includes('not recorded'));
  const lines = text.trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual([lines[0].format, lines[0].version, lines[0].source], ['zel-recording', 1, 'client']);
  const sent = lines.slice(1).filter((l) => l.dir === 'in');
  const login = sent.find((l) => l.on === 'universe' && l.kind === 'login');
  assert.deepEqual([login.fields.name, login.fields.password], ['carol', '***']);
  assert.ok(sent.some((l) => l.on === 'world' && l.kind === 'chat' && l.fields.text === 'for the record'));
});
