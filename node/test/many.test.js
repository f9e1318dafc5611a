// SPDX-License-Identifier: Apache-2.0
'use strict';
// Many bots in one process share one table and one descriptor in Node's
// loop: they connect, log in and enter together, all hear one chat line,
// and all see one another move.
const { it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const zel = require('zel');
const { startServer } = require('./server');
const { nextEvent } = require('./helpers');

const COUNT = 40;
let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server.stop();
});

it(`runs ${COUNT} bots in one process`, async () => {
  const names = ['alice', 'bob', 'carol'];
  const bots = await Promise.all(Array.from({ length: COUNT }, async (_, i) => {
    const bot = await zel.connect({ port: server.port });
    const name = names[i % names.length];
    await bot.login({ name, password: `${name}-pw`, avatar: `${name}${i}` });
    await bot.enter('Harbour');
    return bot;
  }));
  assert.equal(new Set(bots.map((b) => b.session)).size, COUNT, 'each has its own session');
  assert.equal(zel._stats().open, COUNT);

  const speaker = bots[0];
  const heard = bots.slice(1).map((b) => nextEvent(b, 'chat', (c) => c.message === 'hello everyone'));
  speaker.say('hello everyone');
  const lines = await Promise.all(heard);
  assert.ok(lines.every((c) => c.session === speaker.session && c.name === 'alice0'));

  const mover = bots[COUNT - 1];
  const seen = bots.slice(0, -1).map((b) => nextEvent(b, 'avatarChanged', (a) => a.session === mover.session));
  mover.move({ x: 2, y: 0, z: 2 });
  assert.ok((await Promise.all(seen)).every((a) => a.x === 2 && a.z === 2));

  for (const b of bots) b.close();
  assert.deepEqual([zel._stats().open, zel._stats().instances, zel._stats().polling], [0, 0, false]);
});
