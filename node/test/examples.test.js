// SPDX-License-Identifier: Apache-2.0
'use strict';
// The examples, run as a user runs them, against a server of their own.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const { promisify } = require('node:util');
const { startServer } = require('./server');
const { inWorld, nextEvent } = require('./helpers');

const examples = path.join(__dirname, '..', 'examples');

// An example running in the background; lines() resolves once its output
// holds a line that matches.
function start(name, args) {
  const child = spawn(process.execPath, [path.join(examples, name), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  const waiters = [];
  child.stdout.on('data', (chunk) => {
    out += chunk;
    for (const w of [...waiters]) {
      if (w.pattern.test(out)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve();
      }
    }
  });
  child.stderr.on('data', (chunk) => { err += chunk; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    output: () => out,
    waitFor(pattern) {
      if (pattern.test(out)) return Promise.resolve();
      return new Promise((resolve, reject) => {
        waiters.push({ pattern, resolve });
        exited.then(() => reject(new Error(`${name} exited before printing ${pattern}:\n${out}\n${err}`)));
      });
    },
    async stop() {
      child.kill('SIGTERM');
      return exited;
    },
  };
}

describe('examples', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await server.stop();
  });

  it('echo repeats what it hears and ends cleanly on SIGTERM', async () => {
    const echo = start('echo.js', ['--port', String(server.port), '--user', 'carol', '--password', 'carol-pw']);
    await echo.waitFor(/^echo is in Harbour as carol$/m);
    const bob = await inWorld(server, 'bob');
    try {
      for (const line of ['hello echo', 'and again']) {
        const reply = nextEvent(bob, 'chat', (c) => c.name === 'carol');
        bob.say(line);
        assert.equal((await reply).message, `bob said: ${line}`);
      }
    } finally {
      bob.close();
    }
    // It exits by itself once its bot is closed: the code is the loop's.
    assert.deepEqual(await echo.stop(), { code: 0, signal: null });
    assert.match(echo.output(), /^echo leaves$/m);
  });

  it('follower walks two units behind the avatar that asked it to', async () => {
    const follower = start('follower.js', ['--port', String(server.port)]);
    await follower.waitFor(/^follower is in Harbour as carol$/m);
    const bob = await inWorld(server, 'bob');
    try {
      const ack = nextEvent(bob, 'chat', (c) => c.name === 'carol');
      bob.say('follow me');
      assert.equal((await ack).message, 'Following you, bob.');
      for (const [x, z] of [[10, 10], [10, 20]]) {
        const moved = nextEvent(bob, 'avatarChanged', (a) => a.name === 'carol' &&
          Math.abs(Math.hypot(a.x - x, a.z - z) - 2) < 0.01);
        bob.move({ x, y: 0, z });
        await moved;
      }
      const stayed = nextEvent(bob, 'chat', (c) => c.name === 'carol');
      bob.say('stay');
      assert.equal((await stayed).message, 'Staying here.');
    } finally {
      bob.close();
    }
    assert.deepEqual(await follower.stop(), { code: 0, signal: null });
  });

  it('builder builds, reads back and deletes its object', async () => {
    const { stdout } = await promisify(execFile)(process.execPath,
      [path.join(examples, 'builder.js'), '--port', String(server.port)]);
    const id = stdout.match(/^added object (\d+): crate.rwx at 1.5 0 2.5$/m)?.[1];
    assert.ok(id, stdout);
    assert.match(stdout, new RegExp(`^read back object ${id}: changed from Node, y 1, angle 90$`, 'm'));
    assert.match(stdout, /ours among them$/m);
    assert.match(stdout, new RegExp(`^deleted object ${id}$`, 'm'));
    const bob = await inWorld(server, 'bob');
    try {
      assert.equal((await bob.queryCell(0, 0)).objects.some((o) => o.id === Number(id)), false);
    } finally {
      bob.close();
    }
  });

  it('builder reports a refusal with its code and exits non-zero', async () => {
    const run = await promisify(execFile)(process.execPath,
      [path.join(examples, 'builder.js'), '--port', String(server.port), '--password', 'wrong'])
      .catch((e) => e);
    assert.equal(run.code, 1);
    assert.match(run.stderr, /^builder: .*\[code 5\]$/m);
  });
});
