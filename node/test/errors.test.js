// SPDX-License-Identifier: Apache-2.0
'use strict';
// Failures reach JavaScript as Error subclasses with the library's result
// code, its text and its detail; requests that cannot be queued reject at
// once; a listener that throws is reported as an uncaught exception.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const zel = require('zel');
const { startServer } = require('./server');
const { inWorld, nextEvent } = require('./helpers');

function assertZelError(error, Kind, code) {
  assert.ok(error instanceof Kind, `${error} is a ${Kind.name}`);
  assert.ok(error instanceof zel.ZelError);
  assert.ok(error instanceof Error);
  assert.equal(error.code, code);
  assert.equal(error.text, zel.resultText(code));
  assert.ok(error.text.length > 0);
  assert.equal(typeof error.detail, 'string');
  assert.match(error.message, new RegExp(`\\(${code}\\)`));
}

async function freePort() {
  const s = net.createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

describe('failures', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await server.stop();
  });

  it('rejects a connect to a closed port with ConnectionError', async () => {
    const port = await freePort();
    const error = await zel.connect({ host: '127.0.0.1', port }).catch((e) => e);
    assertZelError(error, zel.ConnectionError, 9);
  });

  for (const [name, password, Kind, code] of [
    ['alice', 'wrong', zel.LoginError, 5],
    ['nobody', 'x', zel.NotFoundError, 14],
    ['blocked', 'blocked-pw', zel.LoginError, 23],
  ]) {
    it(`rejects the login of ${name} with ${Kind.name} ${code}`, async () => {
      const bot = await zel.connect({ port: server.port });
      try {
        assertZelError(await bot.login({ name, password }).catch((e) => e), Kind, code);
        // The bot stays usable after a refusal.
        assert.equal((await bot.login({ name: 'carol', password: 'carol-pw' })).name, 'carol');
      } finally {
        bot.close();
      }
    });
  }

  it('rejects entering an unknown world, and world requests outside a world', async () => {
    const bot = await zel.connect({ port: server.port });
    try {
      await bot.login({ name: 'carol', password: 'carol-pw' });
      assertZelError(await bot.enter('Nowhere').catch((e) => e), zel.RefusedError, 6);
      assertZelError(await bot.addObject({ model: 'x.rwx' }).catch((e) => e), zel.ConnectionError, 8);
      assert.throws(() => bot.say('hello'), (e) => e instanceof zel.ConnectionError && e.code === 8);
    } finally {
      bot.close();
    }
  });

  it('rejects universe requests before the login', async () => {
    const bot = await zel.connect({ port: server.port });
    try {
      const error = await bot.enter('Harbour').catch((e) => e);
      assertZelError(error, zel.RefusedError, 6);
    } finally {
      bot.close();
    }
  });

  it('maps server refusals and unknown ids', async () => {
    const carol = await inWorld(server, 'carol');
    try {
      assertZelError(await carol.userAttributes(987654).catch((e) => e), zel.NotFoundError, 14);
      const missing = await carol.getObject(987654).catch((e) => e);
      assert.ok(missing instanceof zel.ZelError, String(missing));
      assertZelError(await carol.setUserPermission('build', carol.userId).catch((e) => e),
        zel.RefusedError, 13);
      assertZelError(await carol.userAttributesByName('bob').catch((e) => e), zel.UnsupportedError, 11);
      assert.equal(await carol.addFriend('nobody-here').catch((e) => e.code), 20);
    } finally {
      carol.close();
    }
  });

  it('checks argument types and ranges before anything is sent, naming the argument', async () => {
    const bot = zel.createBot();
    try {
      // [call, error class, the argument named]
      const cases = [
        [() => bot.connect({ port: '6670' }), TypeError, 'port'],
        // Wrapped to 32 bits this would be port 6670, which the library would accept.
        [() => bot.connect({ port: 2 ** 32 + 6670 }), RangeError, 'port'],
        [() => bot.connect({ port: 0 }), RangeError, 'port'],
        [() => bot.login({ name: 'a' }), TypeError, 'password'],
        [() => bot.queryCell(0.5, 0), TypeError, 'x'],
        [() => bot.queryCell(0, 2 ** 31), RangeError, 'z'],
        [() => bot.getObject(-(2 ** 31) - 1), RangeError, 'id'],
        [() => bot.deleteObject(2 ** 53), RangeError, 'id'],
        [() => bot.move({ x: Number.NaN }), RangeError, 'x'],
        [() => bot.move({ type: 2 ** 32 }), RangeError, 'type'],
        [() => bot.say(42), TypeError, 'message'],
        [() => bot.say('a\0b'), TypeError, 'message'],
        [() => bot.consoleMessage(0, 'hi', { red: 256 }), RangeError, 'red'],
        [() => bot.sendUrl(0, 'http://x', 2 ** 32), RangeError, 'target'],
        [() => bot.bumpBegin(2 ** 32 + 1), RangeError, 'id'],
        [() => bot.teleport(1, { world: 'x', x: Infinity }), RangeError, 'x'],
        [() => bot.setReconnect({ attempts: 2 ** 32 }), RangeError, 'attempts'],
        [() => bot.setTimeLimit('connect', 2 ** 32), RangeError, 'milliseconds'],
        [() => bot.setTimeLimit('forever', 1000), TypeError, 'which'],
        [() => bot.setTrust('everyone', null), TypeError, 'chain'],
        [() => bot.setLogLevel(3), TypeError, 'level'],
        [() => bot.setProxy({ host: 'p', port: 2 ** 32 + 1080 }), RangeError, 'port'],
        [() => bot.queryTerrain(0, 0, [1, 2 ** 32]), RangeError, 'revisions[1]'],
        [() => bot.addObject({ model: 'a', data: 'not a buffer' }), TypeError, 'data'],
        [() => bot.addObject({ model: 'a', rotation: [0, 1, 0] }), TypeError, 'rotation'],
        [() => bot.changeObject({ id: 2 ** 32, model: 'a' }), RangeError, 'id'],
        [() => bot.waitFor('chat', 'not a function'), TypeError, 'predicate'],
        [() => zel.resultText(2 ** 32), RangeError, 'code'],
      ];
      for (const [call, Kind, name] of cases) {
        assert.throws(call, (e) => e instanceof Kind && e.message.startsWith(`${name} `),
          `${call} throws ${Kind.name} naming ${name}`);
      }
      assert.throws(() => new zel.Bot({ requestTimeout: -1 }), RangeError);
    } finally {
      bot.close();
    }
  });

  it('rejects what is pending when the connection is lost, and says so', async () => {
    const own = await startServer();
    const bot = await inWorld(own, 'carol');
    const silent = await inWorld(own, 'bob');
    try {
      const lostWorld = nextEvent(bot, 'worldDisconnected');
      const lostUniverse = nextEvent(bot, 'universeDisconnected');
      // Relayed to a user who never answers: pending until the loss.
      const pending = bot.join(silent.userId).catch((e) => e);
      await own.stop();
      assert.equal(typeof (await lostWorld).reason, 'number');
      await lostUniverse;
      const error = await pending;
      assertZelError(error, zel.ConnectionError, 9);
      assert.match(error.detail, /connection lost/);
      assert.equal(bot.world, '');
      await assert.rejects(bot.worldList(), zel.ConnectionError);
    } finally {
      bot.close();
      silent.close();
    }
  });

  it('reports a throwing listener as an uncaught exception and keeps the loop going', () => {
    const script = `
      const zel = require('zel');
      const { startServer } = require(${JSON.stringify(path.join(__dirname, 'server.js'))});
      (async () => {
        const server = await startServer();
        const bots = [];
        for (const name of ['alice', 'bob']) {
          const bot = await zel.connect({ port: server.port });
          await bot.login({ name, password: name + '-pw' });
          await bot.enter('Harbour');
          bots.push(bot);
        }
        let caught = 0;
        process.on('uncaughtException', (e) => { caught += e.message === 'listener fault' ? 1 : 0; });
        bots[0].on('chat', (c) => { if (c.message === 'one') throw new Error('listener fault'); });
        const second = new Promise((r) => bots[0].on('chat', (c) => { if (c.message === 'two') r(); }));
        bots[1].say('one');
        bots[1].say('two');
        await second;
        for (const b of bots) b.close();
        await server.stop();
        console.log('caught ' + caught);
      })();`;
    const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000, cwd: __dirname });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout.trim(), 'caught 1');
  });
});
