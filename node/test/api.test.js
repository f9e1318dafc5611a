// SPDX-License-Identifier: Apache-2.0
'use strict';
// The promise and event interface against the development server: what a
// request resolves with, what another bot hears, and that every event value
// is a plain object with its own copies of the library's data.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const zel = require('zel');
const { startServer } = require('./server');
const { inWorld, nextEvent } = require('./helpers');

describe('a session', () => {
  let server;
  let alice;
  let bob;
  before(async () => {
    server = await startServer();
    alice = await inWorld(server, 'alice');
  });
  after(async () => {
    alice?.close();
    bob?.close();
    await server.stop();
  });

  it('logs in and enters with the values the servers gave', async () => {
    assert.equal(alice.name, 'alice');
    assert.ok(alice.userId > 0);
    assert.ok(alice.session > 0);
    assert.equal(alice.world, 'Harbour');
  });

  it('sees an avatar arrive, move, speak and leave, as plain objects', async () => {
    const added = nextEvent(alice, 'avatarAdded', (a) => a.name === 'bob');
    bob = await inWorld(server, 'bob');
    const arrival = await added;
    assert.equal(Object.getPrototypeOf(arrival), Object.prototype);
    assert.equal(arrival.session, bob.session);
    assert.equal(arrival.application, 'zel-node');
    assert.equal(arrival.userId, bob.userId);

    const moved = nextEvent(alice, 'avatarChanged', (a) => a.session === bob.session);
    bob.move({ x: 1.5, y: 0.25, z: -2, yaw: 90 });
    const change = await moved;
    assert.deepEqual([change.name, change.x, change.y, change.z], ['bob', 1.5, 0.25, -2]);

    const chats = [];
    alice.on('chat', (c) => chats.push(c));
    const heard = nextEvent(alice, 'chat', (c) => c.message === 'second');
    bob.say('first');
    bob.say('second');
    await heard;
    // Kept after later chats: the values were copied at delivery.
    assert.deepEqual(chats.map((c) => [c.name, c.message, c.session]),
      [['bob', 'first', bob.session], ['bob', 'second', bob.session]]);
    alice.removeAllListeners('chat');
  });

  it('builds, changes, reads back and deletes an object that others see', async () => {
    const seen = nextEvent(bob, 'objectAdded', (o) => o.object.model === 'node-box.rwx');
    const data = Buffer.from([0, 1, 2, 255]);
    const id = await alice.addObject({ model: 'node-box.rwx', description: 'from node', x: 3.5, y: 0, z: 4, data });
    assert.ok(Number.isInteger(id) && id > 0);
    const { session, object: created } = await seen;
    assert.equal(session, alice.session);
    assert.equal(created.id, id);
    assert.ok(created.data.equals(data));

    const changed = nextEvent(bob, 'objectChanged', (o) => o.object.id === id);
    const data2 = Buffer.from('second');
    await alice.changeObject({ id, model: 'node-box.rwx', description: 'changed', x: 3.5, y: 1, z: 4, data: data2,
      rotation: [0, 1, 0, 90] });
    assert.equal((await changed).object.description, 'changed');

    const fetched = await alice.getObject(id);
    assert.deepEqual([fetched.id, fetched.model, fetched.description, fetched.y, fetched.rotation],
      [id, 'node-box.rwx', 'changed', 1, [0, 1, 0, 90]]);
    assert.ok(fetched.data.equals(data2));

    const cell = await bob.queryCell(0, 0);
    assert.ok(cell.objects.some((o) => o.id === id), 'the cell holds the new object');
    assert.ok(cell.objects.some((o) => o.model === 'pier.rwx'), 'and the seeded one');

    const deleted = nextEvent(bob, 'objectDeleted', (o) => o.id === id);
    await alice.deleteObject(id);
    assert.equal((await deleted).session, alice.session);
    await assert.rejects(alice.getObject(id), zel.ZelError);
  });

  it('answers universe requests: worlds, users, friends', async () => {
    const worlds = await alice.worldList();
    assert.deepEqual(worlds.map((w) => w.name).sort(), ['Harbour', 'Meadow']);
    assert.equal(worlds.find((w) => w.name === 'Harbour').users, 2);

    const user = await alice.userAttributes(bob.userId);
    assert.deepEqual([user.userId, user.name, user.online, user.world], [bob.userId, 'bob', 1, 'Harbour']);

    await alice.addFriend('bob');
    const friends = await alice.friends();
    const entry = friends.find((f) => f.name === 'bob');
    assert.ok(entry, 'bob is a friend');
    assert.equal(entry.online, true);
    await alice.deleteFriend(entry.friendId);
    assert.equal((await alice.friends()).some((f) => f.name === 'bob'), false);
  });

  it('runs list requests of one kind one after the other', async () => {
    const [a, b] = await Promise.all([alice.worldList(), alice.worldList()]);
    assert.equal(a.length, 2);
    assert.equal(b.length, 2);
  });

  it('reads settings, permissions and terrain', async () => {
    const settings = [];
    alice.on('worldSetting', (s) => settings.push(s));
    const done = nextEvent(alice, 'worldSettingsChanged');
    await alice.setWorldSetting('welcome', 'hello from node');
    await done;
    assert.ok(settings.some((s) => s.name === 'welcome' && s.value === 'hello from node'));
    alice.removeAllListeners('worldSetting');

    const mine = await bob.permissions();
    assert.ok(mine.some((p) => p.name === 'terrain'), JSON.stringify(mine));
    await assert.rejects(bob.setWorldSetting('welcome', 'not yours'), zel.RefusedError);

    const nodes = await alice.queryTerrain(0, 0);
    const node = nodes.find((n) => n.nodeX === 1 && n.nodeZ === 0);
    assert.ok(node, 'the seeded node');
    assert.equal(node.cells.length, 512);
    assert.equal(node.cells.readFloatLE(0), 1.5);
  });

  it('clicks an avatar and an object, bumps into it, and teleports', async () => {
    const clicked = nextEvent(bob, 'avatarClicked', (c) => c.session === alice.session);
    alice.clickAvatar(bob.session, { x: 1, y: 2, z: 3 });
    assert.deepEqual(await clicked, { session: alice.session, clickedSession: bob.session, hit: [1, 2, 3] });

    const id = await alice.addObject({ model: 'bump.rwx', x: 1, z: 1 });
    const objectClick = nextEvent(bob, 'objectClicked', (c) => c.id === id);
    alice.clickObject(id, { x: 0.5, y: 0.25, z: 0 });
    assert.deepEqual(await objectClick, { session: alice.session, name: 'alice', id, hit: [0.5, 0.25, 0] });

    const began = nextEvent(bob, 'objectBumpBegan', (b) => b.id === id);
    const ended = nextEvent(bob, 'objectBumpEnded', (b) => b.id === id);
    alice.bumpBegin(id);
    alice.bumpEnd(id);
    assert.deepEqual([await began, await ended], [{ session: alice.session, id }, { session: alice.session, id }]);
    await alice.deleteObject(id);

    const moved = nextEvent(bob, 'teleported');
    alice.teleport(bob.session, { world: '', x: 7, y: 0, z: -7, yaw: 90 });
    const where = await moved;
    assert.deepEqual([where.session, where.world, where.x, where.z, where.yaw], [alice.session, '', 7, -7, 90]);
  });

  it('joins another user through the universe', async () => {
    alice.once('joinRequest', (j) => {
      assert.deepEqual([j.name, j.userId], ['bob', bob.userId]);
      alice.acceptJoin(j.joinId, { world: 'Meadow', x: 1, y: 2, z: 3 });
    });
    const where = await bob.join(alice.userId);
    assert.deepEqual([where.world, where.x, where.y, where.z], ['Meadow', 1, 2, 3]);
  });

  it('is invited and declines', async () => {
    bob.once('invitation', (i) => {
      assert.equal(i.world, 'Meadow');
      bob.declineInvite(i.inviteId);
    });
    const refusal = await alice.invite(bob.userId, { world: 'Meadow' }).catch((e) => e);
    assert.ok(refusal instanceof zel.RefusedError, String(refusal));
    assert.equal(refusal.code, 28);
  });
});
