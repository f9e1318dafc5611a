// SPDX-License-Identifier: Apache-2.0
'use strict';
// How calls behave around their outcome: overlapping requests each get their
// own, a failure names the method and points at the caller's line, waitFor
// resolves, times out and ends with the bot, and a disposed bot is closed.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const zel = require('zel');
const { startServer } = require('./server');
const { inWorld } = require('./helpers');

// The file:line of the line that calls this.
function callerLine() {
  const frame = new Error().stack.split('\n')[2];
  return /\(?([^()\s]+:\d+):\d+\)?$/.exec(frame)[1];
}

describe('calls', () => {
  let server;
  let alice;
  let bob;
  before(async () => {
    server = await startServer();
    alice = await inWorld(server, 'alice');
    bob = await inWorld(server, 'bob');
  });
  after(async () => {
    alice?.close();
    bob?.close();
    await server.stop();
  });

  it('gives overlapping requests of one kind each their own outcome', async () => {
    const first = await alice.addObject({ model: 'one.rwx', x: 1 });
    const second = await alice.addObject({ model: 'two.rwx', x: 2 });
    const outcomes = await Promise.allSettled([
      alice.getObject(second), alice.getObject(987654), alice.getObject(first),
      alice.userAttributes(bob.userId), alice.userAttributes(987654), alice.userAttributes(alice.userId),
      alice.worldList(), alice.worldList(),
    ]);
    const [a, missing, b, bobs, nobody, alices, listA, listB] = outcomes;
    assert.deepEqual([a.value.model, b.value.model], ['two.rwx', 'one.rwx']);
    assert.ok(missing.reason instanceof zel.NotFoundError, String(missing.reason));
    assert.deepEqual([bobs.value.name, alices.value.name], ['bob', 'alice']);
    assert.ok(nobody.reason instanceof zel.NotFoundError, String(nobody.reason));
    assert.deepEqual([listA.value.length, listB.value.length], [2, 2]);

    // Two bots logging in on one connection each, at once, one refused.
    const [carol, dave] = await Promise.all([zel.connect({ port: server.port }), zel.connect({ port: server.port })]);
    try {
      const logins = await Promise.allSettled([carol.login({ name: 'carol', password: 'wrong' }),
        carol.login({ name: 'carol', password: 'carol-pw' }), dave.login({ name: 'bob', password: 'bob-pw' })]);
      assert.ok(logins[0].reason instanceof zel.LoginError, String(logins[0].reason));
      assert.deepEqual([logins[1].value.name, logins[2].value.name], ['carol', 'bob']);
    } finally {
      carol.close();
      dave.close();
    }
    await Promise.all([alice.deleteObject(first), alice.deleteObject(second)]);
  });

  it('names the failed method in its error, and the stack shows the caller', async () => {
    const pending = alice.getObject(987654); const line = callerLine();
    const error = await pending.catch((e) => e);
    assert.ok(error instanceof zel.NotFoundError);
    assert.equal(error.operation, 'getObject');
    assert.match(error.message, /^getObject: .+ \(14\)/);
    // The frame below the package's own is the line that made the request.
    const frames = error.stack.split('\n').filter((f) => f.startsWith('    at '));
    const first = frames.findIndex((f) => !f.includes(`${require('node:path').sep}index.js:`));
    assert.ok(frames[first].includes(line), `${line} in\n${error.stack}`);

    const closed = zel.createBot();
    closed.close();
    const late = await closed.enter('Harbour').catch((e) => e); const lateLine = callerLine();
    assert.ok(late instanceof zel.ClosedError && late.message.startsWith('enter: '), String(late));
    assert.ok(late.stack.includes(lateLine), late.stack);

    let thrown;
    try {
      bob.leave(); bob.say('nowhere'); // eslint-disable-line max-statements-per-line
    } catch (e) {
      thrown = e;
    }
    await bob.enter('Harbour');
    assert.ok(thrown instanceof zel.ConnectionError && thrown.message.startsWith('say: '), String(thrown));
  });

  it('waits for the event a predicate picks, or times out, or ends with the bot', async () => {
    const heard = alice.waitFor('chat', (c) => c.message === 'the one');
    bob.say('not this');
    bob.say('the one');
    assert.deepEqual([(await heard).name, (await heard).message], ['bob', 'the one']);
    assert.equal(alice.listenerCount('chat'), 0, 'the listener goes once done');

    const quiet = await alice.waitFor('url', undefined, { timeout: 50 }).catch((e) => e);
    assert.ok(quiet instanceof zel.TimeoutError && quiet.operation === 'waitFor', String(quiet));

    const throwing = await (() => {
      const p = alice.waitFor('chat', () => { throw new Error('predicate fault'); });
      bob.say('anything');
      return p.catch((e) => e);
    })();
    assert.equal(throwing.message, 'predicate fault');

    const carol = await inWorld(server, 'carol');
    const never = carol.waitFor('chat', () => false, { timeout: 0 });
    carol.close();
    assert.ok((await never.catch((e) => e)) instanceof zel.ClosedError);
  });

  it('closes a bot at the end of its block through Symbol.asyncDispose and Symbol.dispose', async () => {
    for (const dispose of [Symbol.asyncDispose, Symbol.dispose]) {
      const bot = await inWorld(server, 'carol');
      await bot[dispose]();
      assert.equal(bot.closed, true);
      await assert.rejects(bot.worldList(), zel.ClosedError);
    }
  });
});
