// SPDX-License-Identifier: Apache-2.0
'use strict';
// Staying connected: reconnection through a killed and restarted server,
// and sessions through a SOCKS proxy (microsocks) on loopback.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const { spawn } = require('node:child_process');
const zel = require('zel');
const { startServer } = require('./server');
const { nextEvent } = require('./helpers');

const MICROSOCKS = '/usr/bin/microsocks';

function within(ms, promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function loggedIn(bot, port, name) {
  await bot.connect({ host: 'localhost', port });
  await bot.login({ name, password: `${name}-pw` });
}

describe('reconnection', () => {
  it('brings a bot back into its world after its server is killed and restarted', async () => {
    let server = await startServer();
    const alice = zel.createBot();
    const bob = zel.createBot();
    try {
      const reports = [];
      alice.on('reconnect', (r) => reports.push(r));
      alice.setReconnect({ firstDelay: 500, longestDelay: 1000 });
      await loggedIn(alice, server.port, 'alice');
      await alice.enter('Harbour');
      alice.move({ x: 12.5, y: 0, z: -7.25 });
      await new Promise((resolve) => setTimeout(resolve, 300)); // the move goes out

      const port = server.port;
      const lost = nextEvent(alice, 'reconnect');
      await server.kill();
      await within(10000, lost, 'report of the loss');
      server = await startServer({ port });
      await within(30000, nextEvent(alice, 'reconnect', (r) => r.what !== 'waiting'), 'end of the restoration');

      const first = reports[0];
      assert.deepEqual([first.what, first.attempt, first.cause], ['waiting', 1, 9]);
      assert.ok(['universe', 'world'].includes(first.connection), first.connection);
      assert.match(first.detail, /lost/);
      assert.deepEqual(reports.at(-1), { what: 'restored', connection: reports.at(-1).connection, attempt:
        reports.at(-1).attempt, delayMs: 0, cause: 0, detail: '' });
      assert.ok(reports.slice(0, -1).every((r) => r.what === 'waiting'), JSON.stringify(reports));
      assert.equal(alice.world, 'Harbour');
      // The universe is usable again, not refused as lost.
      assert.ok((await alice.worldList()).some((w) => w.name === 'Harbour'));

      // A newcomer finds her there, where she last said she was.
      const seen = nextEvent(bob, 'avatarAdded', (a) => a.name === 'alice');
      await loggedIn(bob, server.port, 'bob');
      await bob.enter('Harbour');
      const there = await within(10000, seen, 'alice');
      assert.deepEqual([there.session, there.x, there.z], [alice.session, 12.5, -7.25]);
    } finally {
      alice.close();
      bob.close();
      await server.stop();
    }
  });

  it('refuses numbers out of range with the library code, and every call once closed', () => {
    const bot = zel.createBot();
    for (const options of [{ firstDelay: 0 }, { firstDelay: 2000, longestDelay: 1000 },
      { longestDelay: 86400001 }, { attempts: -1 }]) {
      assert.throws(() => bot.setReconnect(options), (e) => e instanceof zel.ZelError && e.code === 18,
        JSON.stringify(options));
    }
    assert.throws(() => bot.setReconnect({ firstDelay: 2 ** 32 + 1000 }), RangeError);
    assert.throws(() => bot.setReconnect({ attempts: 1.5 }), TypeError);
    bot.setReconnect({ firstDelay: 1000, longestDelay: 1000, attempts: 1 });
    bot.reconnectOff();
    bot.close();
    assert.throws(() => bot.setReconnect(), zel.ClosedError);
  });
});

it('refuses over-long proxy credentials without showing them, and proxies other than SOCKS', () => {
  const bot = zel.createBot();
  const secret = 's3cret-'.repeat(40);
  assert.throws(() => bot.setProxy({ host: '127.0.0.1', port: 1080, user: 'bot', password: secret }),
    (e) => e.code === 4 && !e.message.includes(secret));
  assert.throws(() => bot.setProxy({ type: 'http', host: '127.0.0.1', port: 80 }), TypeError);
  bot.close();
});

// microsocks on a free loopback port.
async function startProxy(user, password) {
  const port = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const auth = user ? ['-u', user, '-P', password] : [];
  const child = spawn(MICROSOCKS, ['-i', '127.0.0.1', '-p', String(port), ...auth], { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const deadline = Date.now() + 10000;
  for (;;) {
    const listening = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => {
        s.destroy();
        resolve(true);
      }).on('error', () => resolve(false));
    });
    if (listening) break;
    if (child.exitCode !== null || Date.now() > deadline) throw new Error('microsocks did not start');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return {
    port,
    async stop() {
      if (child.exitCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
}

describe('proxies', { skip: !fs.existsSync(MICROSOCKS) && `${MICROSOCKS} is not installed (scripts/setup.sh)` }, () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await server.stop();
  });

  for (const [name, user, password] of [['open', undefined, undefined], ['with a password', 'bot', 'proxy-pw']]) {
    it(`goes through the proxy (${name}) and ends with it`, async () => {
      const proxy = await startProxy(user, password);
      const bot = zel.createBot();
      try {
        bot.setProxy({ host: '127.0.0.1', port: proxy.port, user, password });
        await loggedIn(bot, server.port, 'carol'); // the proxy resolves the name; TLS still checks it
        await bot.enter('Harbour');
        const lost = Promise.all([nextEvent(bot, 'universeDisconnected'), nextEvent(bot, 'worldDisconnected')]);
        await proxy.stop();
        await within(10000, lost, 'loss of both connections');
      } finally {
        bot.close();
        await proxy.stop();
      }
    });
  }

  it('fails the connect with the proxy\'s answer to a wrong password, and connects directly once cleared', async () => {
    const proxy = await startProxy('bot', 'proxy-pw');
    const bot = zel.createBot();
    try {
      bot.setProxy({ host: '127.0.0.1', port: proxy.port, user: 'bot', password: 'not-the-proxy-pw' });
      const refused = await bot.connect({ host: 'localhost', port: server.port }).then(() => null, (e) => e);
      assert.ok(refused instanceof zel.ConnectionError, String(refused));
      assert.match(refused.detail, /refused the user name and password/);
      assert.doesNotMatch(refused.message, /not-the-proxy-pw/);
      bot.clearProxy();
      await bot.connect({ host: 'localhost', port: server.port });
    } finally {
      bot.close();
      await proxy.stop();
    }
  });
});
