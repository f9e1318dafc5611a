// SPDX-License-Identifier: Apache-2.0
'use strict';
// Closing bots at awkward moments, the process exiting on its own once every
// bot is closed, no work between keep-alives, and nothing left behind for
// the garbage collector to miss. Run with --expose-gc.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const zel = require('zel');
const { startServer } = require('./server');
const { inWorld, nextEvent } = require('./helpers');

const serverModule = JSON.stringify(path.join(__dirname, 'server.js'));

// Runs a script in a Node process of its own; its stdout, once it has exited.
function runScript(body, timeout = 60000) {
  const script = `const zel = require('zel');
    const { startServer } = require(${serverModule});
    (async () => { ${body} })().catch((e) => { console.error(e); process.exit(1); });`;
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', script],
    { encoding: 'utf8', timeout, cwd: __dirname });
  assert.equal(run.signal, null, `killed by ${run.signal} (did the process stay alive?)\n${run.stderr}`);
  assert.equal(run.status, 0, run.stderr);
  return run.stdout;
}

describe('lifecycle', () => {
  let server;
  before(async () => {
    server = await startServer();
    process.env.ZEL_TEST_PORT = String(server.port);
  });
  after(async () => {
    await server.stop();
  });

  it('rejects the pending requests of a bot closed under them, and leaves other bots alone', async () => {
    const other = await inWorld(server, 'bob');
    const bot = await zel.connect({ port: server.port });
    await bot.login({ name: 'carol', password: 'carol-pw' });
    const entering = bot.enter('Harbour');
    const listing = bot.worldList();
    const user = bot.userAttributes(other.userId);
    let closed = 0;
    bot.on('close', () => { closed += 1; });
    bot.close();
    for (const p of [entering, listing, user]) {
      const error = await p.catch((e) => e);
      assert.ok(error instanceof zel.ClosedError, String(error));
    }
    bot.close();
    assert.equal(closed, 1);
    assert.equal(bot.closed, true);
    await assert.rejects(bot.worldList(), zel.ClosedError);
    assert.throws(() => bot.say('hi'), zel.ClosedError);
    // Nothing of the closed bot reaches the other one's loop.
    assert.equal((await other.worldList()).length, 2);
    other.close();
  });

  it('closes a bot from inside its own listener and from another bot\'s', async () => {
    const speaker = await inWorld(server, 'alice');
    const a = await inWorld(server, 'bob');
    const b = await inWorld(server, 'carol');
    const bClosed = nextEvent(b, 'close');
    a.on('chat', () => {
      a.close();
      b.close();
    });
    // Relayed to the speaker, who never answers: pending until the close.
    const pending = a.join(speaker.userId).catch((e) => e);
    speaker.say('close now');
    await bClosed;
    assert.ok(a.closed && b.closed);
    assert.ok((await pending) instanceof zel.ClosedError);
    // The speaker's loop goes on.
    assert.equal((await speaker.worldList()).length, 2);
    speaker.close();
  });

  it('closes the bot the loop waits through from its own listener, and serves the rest', async () => {
    const first = await inWorld(server, 'bob'); // the first open bot: the loop waits through it
    const speaker = await inWorld(server, 'alice');
    const heard = [];
    first.on('chat', (c) => {
      heard.push(c.message);
      first.close();
      assert.throws(() => first.say('after'), zel.ClosedError);
    });
    const closed = nextEvent(first, 'close');
    speaker.say('one');
    speaker.say('two');
    await closed;
    assert.equal((await speaker.worldList()).length, 2);
    assert.deepEqual(heard, ['one']);
    speaker.close();
  });

  it('lets the process exit by itself once every bot is closed', () => {
    const out = runScript(`
      const server = await startServer();
      const bots = [];
      for (const name of ['alice', 'bob']) {
        const bot = await zel.connect({ port: server.port });
        await bot.login({ name, password: name + '-pw' });
        await bot.enter('Harbour');
        bots.push(bot);
      }
      for (const b of bots) b.close();
      await server.stop();
      const s = zel._stats();
      console.log(JSON.stringify({ polling: s.polling, timer: s.timerActive, instances: s.instances }));
      // No explicit exit: the test's time limit catches a loop kept alive.
    `);
    assert.deepEqual(JSON.parse(out), { polling: false, timer: false, instances: 0 });
  });

  // Each script leaves its bots open, listening, and does not exit: only
  // bots that can still hear something may keep Node running.
  for (const [what, body] of [
    ['a bot whose login failed', `
      const server = await startServer();
      const bot = await zel.connect({ port: server.port });
      bot.on('chat', () => {});
      const error = await bot.login({ name: 'alice', password: 'wrong' }).catch((e) => e);
      console.log(error.name);
      await server.stop();`],
    ['a bot whose server was stopped', `
      const server = await startServer();
      const bot = await zel.connect({ port: server.port });
      bot.on('chat', () => {});
      await bot.login({ name: 'alice', password: 'alice-pw' });
      await bot.enter('Harbour');
      const lost = new Promise((r) => bot.once('universeDisconnected', r));
      await server.stop();
      await lost;
      console.log(bot.world === '' ? 'lost' : 'still in ' + bot.world);`],
    ['the bots of a Promise.all that one wrong password rejected', `
      // This test's server: one the script started would keep it alive itself.
      const server = { port: Number(process.env.ZEL_TEST_PORT) };
      const logins = [['alice', 'alice-pw'], ['bob', 'wrong'], ['carol', 'carol-pw']].map(async ([name, password]) => {
        const bot = await zel.connect({ port: server.port });
        await bot.login({ name, password });
        await bot.enter('Harbour');
      });
      const error = await Promise.all(logins).catch((e) => e);
      await Promise.allSettled(logins);
      console.log(error.name);`],
  ]) {
    it(`exits by itself, with ${what} left open`, () => {
      const started = Date.now();
      const out = runScript(body, 20000);
      assert.match(out.trim(), /^(LoginError|lost)$/);
      assert.ok(Date.now() - started < 15000, `${Date.now() - started} ms`);
    });
  }

  it('uses no CPU while connected bots are idle', () => {
    const out = runScript(`
      const server = await startServer();
      const bots = [];
      for (const name of ['alice', 'bob', 'carol']) {
        const bot = await zel.connect({ port: server.port });
        await bot.login({ name, password: name + '-pw' });
        await bot.enter('Harbour');
        bots.push(bot);
      }
      await new Promise((r) => setTimeout(r, 200));
      const before = process.cpuUsage();
      await new Promise((r) => setTimeout(r, 2000));
      const used = process.cpuUsage(before);
      for (const b of bots) b.close();
      await server.stop();
      console.log((used.user + used.system) / 1000);
    `);
    // A loop that polled on an interval, or spun on a ready descriptor,
    // would burn far more than this over two idle seconds.
    assert.ok(Number(out) < 60, `${out} ms of CPU in two idle seconds`);
  });

  it('lets a closed bot be collected, with no native object left', () => {
    const out = runScript(`
      const server = await startServer();
      const registry = new FinalizationRegistry((name) => { collected.push(name); });
      const collected = [];
      const base = zel._stats().wrappers;
      // In a function of its own, so that no variable of this one holds a bot.
      const session = async (i) => {
        const bot = await zel.connect({ port: server.port });
        await bot.login({ name: 'carol', password: 'carol-pw' });
        await bot.enter('Harbour');
        bot.on('chat', () => {});
        registry.register(bot, 'bot' + i);
        bot.close();
      };
      for (let i = 0; i < 5; ++i) await session(i);
      let rounds = 0;
      while ((collected.length < 5 || zel._stats().wrappers > base) && rounds < 50) {
        global.gc();
        await new Promise((r) => setImmediate(r));
        rounds += 1;
      }
      const s = zel._stats();
      await server.stop();
      console.log(JSON.stringify({ collected: collected.length, wrappers: s.wrappers - base,
                                   instances: s.instances, open: s.open }));
    `);
    assert.deepEqual(JSON.parse(out), { collected: 5, wrappers: 0, instances: 0, open: 0 });
  });

  it('keeps an open bot alive without a reference from the application', () => {
    const out = runScript(`
      const server = await startServer();
      const registry = new FinalizationRegistry(() => { collected += 1; });
      let collected = 0;
      const heard = new Promise(async (resolve) => {
        const bot = await zel.connect({ port: server.port });
        await bot.login({ name: 'carol', password: 'carol-pw' });
        await bot.enter('Harbour');
        registry.register(bot, 'bot');
        bot.on('chat', (c) => { bot.close(); resolve(c.message); });
      });
      const speaker = await zel.connect({ port: server.port });
      await speaker.login({ name: 'bob', password: 'bob-pw' });
      await speaker.enter('Harbour');
      for (let i = 0; i < 5; ++i) { global.gc(); await new Promise((r) => setImmediate(r)); }
      speaker.say('still here');
      console.log(await heard, collected);
      speaker.close();
      await server.stop();
    `);
    assert.equal(out.trim(), 'still here 0');
  });
});
