// SPDX-License-Identifier: Apache-2.0
'use strict';
// The web view in a real browser: bots of the Node package act in the
// demonstration universe and the page must show it, live.
const { it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const zel = require(process.env.ZEL_NODE_PACKAGE);
const { startServer } = require('./server');
const { launch, screenshotPath, until } = require('./browser');

let server;
let browser;
const bots = [];
let alice;  // in Harbour from the second test on

async function bot(name, world = 'Harbour', avatar = undefined) {
  const b = await zel.connect({ port: server.port, application: 'browser-test', applicationVersion: '2.5' });
  await b.login({ name, password: `${name}-pw`, avatar });
  await b.enter(world);
  bots.push(b);
  return b;
}

async function open(path) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.errors = errors;
  await page.goto(`http://127.0.0.1:${server.webPort}${path}`);
  await until(page, () => document.getElementById('status').textContent === 'live', null,
    { what: `${path} going live` });
  return page;
}

// One terrain node: a slope rising along x, texture by row.
function slope(base) {
  const cells = Buffer.alloc(512);
  for (let k = 0; k < 64; ++k) {
    cells.writeFloatLE(base + (k % 8) * 0.75 + Math.floor(k / 8) * 0.25, 8 * k);
    cells.writeUInt16LE(k >> 3, 8 * k + 4);
  }
  return cells;
}

before(async () => {
  server = await startServer();
  browser = await launch();
});

after(async () => {
  for (const b of bots) b.close();
  if (browser) await browser.close();
  if (server) assert.equal(await server.stop(), 0, 'the server stops cleanly with pages open');
});

it('lists the worlds with their users and the universe sessions, live', async () => {
  const page = await open('/');
  const users = async () => page.$$eval('#worlds tbody tr',
    (rows) => Object.fromEntries(rows.map((r) => [r.dataset.world, Number(r.children[1].textContent)])));
  assert.deepEqual(await users(), { Harbour: 0, Meadow: 0 });
  await bot('carol', 'Meadow', 'Caroline');
  await until(page, () => document.querySelector('#worlds tr[data-world="Meadow"] td:nth-child(2)')
    ?.textContent === '1', null, { what: 'Meadow with one user' });
  assert.deepEqual(await users(), { Harbour: 0, Meadow: 1 });
  const sessions = await page.$$eval('#sessions tbody tr', (rows) => rows.map((r) => r.textContent));
  assert.equal(sessions.length, 1);
  assert.match(sessions[0], /carol.*Caroline.*Meadow/);
  // The world's link carries the visitor to its page.
  const href = await page.$eval('#worlds tbody tr[data-world="Meadow"] a', (a) => a.getAttribute('href'));
  assert.equal(href, '/world/Meadow');
  assert.deepEqual(page.errors, []);
  await page.close();
});

it('shows avatars, their moves, chat, objects and terrain as they happen', async () => {
  const page = await open('/world/Harbour');
  // The demonstration's seeded objects and terrain are there from the start:
  // in the snapshot that took the page live, on the map from the next frame.
  await until(page, () => zelView.drawn.objects.size >= 3, null, { what: 'the seeded objects drawn' });
  const seeded = await page.evaluate(() => [...zelView.drawn.objects.values()].map((o) => o.model).sort());
  assert.deepEqual(seeded, ['crate.rwx', 'lighthouse.rwx', 'pier.rwx']);
  assert.equal(await page.evaluate(() => zelView.terrain.size), 2);

  alice = await bot('alice');
  await until(page, (s) => zelView.drawn.avatars.has(s), alice.session, { what: 'alice appearing' });
  const row = await page.$eval(`#sessions tr[data-session="${alice.session}"]`, (r) => r.textContent);
  assert.match(row, /alice.*browser-test 2\.5/);

  // Each move must reach the map within a second.
  const latencies = [];
  for (let i = 1; i <= 5; ++i) {
    const target = { x: 4 * i, y: 0, z: 10 - i, yaw: 30 * i };
    alice.move(target);
    const { ms } = await until(page, ([s, t]) => {
      const a = zelView.drawn.avatars.get(s);
      return a && a.x === t.x && a.z === t.z && a.yaw === t.yaw;
    }, [alice.session, target], { what: `move ${i}` });
    latencies.push(ms);
  }
  latencies.sort((a, b) => a - b);
  console.log(`move to map: ${latencies.join(', ')} ms`);
  assert.ok(latencies[2] < 1000, `median move latency ${latencies[2]} ms`);

  alice.say('hello from the test <b>not bold</b>');
  await until(page, () => [...document.querySelectorAll('#chat li')]
    .some((li) => li.textContent.endsWith('alice: hello from the test <b>not bold</b>')), null,
  { what: 'chat line' });
  assert.equal(await page.$$eval('#chat b', (b) => b.length), 0, 'texts are never markup');

  // Within the view that "fit" framed: the seeded objects'.
  const id = await alice.addObject({ model: 'windmill.rwx', description: 'turns', x: 20, y: 0, z: -2, data: Buffer.from('12345') });
  await until(page, (i) => zelView.drawn.objects.get(i)?.model === 'windmill.rwx', id, { what: 'built object' });
  const listed = await page.$eval(`#objects tr[data-object="${id}"]`, (r) => r.textContent);
  assert.match(listed, /windmill\.rwx/);

  // Clicking the object on the map shows its fields.
  const at = await page.evaluate((i) => zelView.drawn.objects.get(i), id);
  const box = await (await page.$('#map')).boundingBox();
  await page.mouse.click(box.x + at.sx, box.y + at.sy);
  await until(page, () => document.getElementById('details').textContent.includes('windmill.rwx'), null,
    { what: 'object details' });
  const details = await page.$eval('#details', (d) => d.textContent);
  assert.match(details, /owner\s*alice/);
  assert.match(details, /data length\s*5 bytes/);
  assert.match(details, /description\s*turns/);

  await alice.deleteObject(id);
  await until(page, (i) => !zelView.drawn.objects.has(i) && !document.querySelector(`#objects tr[data-object="${i}"]`),
    id, { what: 'deleted object gone' });

  // Terrain set by the world's owner appears without a reload.
  await alice.setTerrainNode(0, 0, 2, 1, slope(0));
  await until(page, () => zelView.terrain.has('0,0,2,1'), null, { what: 'terrain node' });

  // An avatar that leaves is gone from the map and the list.
  const visitor = await bot('carol', 'Harbour', 'Visitor');
  await until(page, (s) => zelView.drawn.avatars.has(s), visitor.session, { what: 'visitor appearing' });
  visitor.close();
  await until(page, (s) => !zelView.drawn.avatars.has(s) && !document.querySelector(`#sessions tr[data-session="${s}"]`),
    visitor.session, { what: 'visitor leaving' });
  assert.deepEqual(page.errors, []);
  await page.close();
});

it('draws a world with bots, objects and terrain that a person can read', async () => {
  // A small scene around the demonstration's pier: hills, a few builds and
  // three bots facing different ways.
  alice ??= await bot('alice');
  await alice.setTerrainNode(0, 0, 0, 1, slope(1));
  await alice.setTerrainNode(0, 0, 1, 1, slope(3));
  for (const [model, x, z] of [['house.rwx', 30, 40], ['tree.rwx', 55, 22], ['tree.rwx', 62, 30], ['well.rwx', 44, 58]]) {
    await alice.addObject({ model, x, y: 0, z });
  }
  const bob = await bot('bob', 'Harbour', 'Bob');
  const dora = await bot('carol', 'Harbour', 'Dora');
  alice.move({ x: 20, y: 0, z: 15, yaw: 45 });
  bob.move({ x: 40, y: 0, z: 30, yaw: 180 });
  dora.move({ x: 60, y: 0, z: 50, yaw: 270 });
  const page = await open('/world/Harbour');
  await until(page, (s) => s.every((id) => zelView.drawn.avatars.get(id)?.x > 0), [alice.session, bob.session, dora.session],
    { what: 'three bots placed' });
  alice.say('the harbour is open');
  await until(page, () => document.querySelector('#chat li:last-child')?.textContent.includes('harbour is open'));
  await page.evaluate(() => zelView.select('avatar', [...zelView.avatars.keys()][0]));
  const file = screenshotPath('web-view-harbour.png');
  await new Promise((resolve) => setTimeout(resolve, 100));
  await page.screenshot({ path: file });
  console.log(`screenshot: ${file}`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

it('off loopback, refuses requests without the printed token and works with it', async () => {
  const open = await startServer({ web: '0.0.0.0:0' });
  try {
    const base = `http://127.0.0.1:${open.webPort}`;
    for (const path of ['/', '/api/worlds', '/world/Harbour', '/api/worlds/Harbour/events']) {
      assert.equal((await fetch(base + path)).status, 401, path);
    }
    const token = new URL(open.url).searchParams.get('token');
    assert.match(token, /^[0-9a-f]{32}$/);
    assert.ok(!open.log().includes(token), 'the token is not in the log');
    const page = await browser.newPage();
    await page.goto(`${base}/world/Harbour?token=${token}`);
    await until(page, () => document.getElementById('status').textContent === 'live', null, { what: 'live with the token' });
    // The stream opens before its snapshot arrives: wait for the world's three objects.
    await until(page, () => zelView.objects.size === 3, null, { what: 'the snapshot with the token' });
    await page.close();
  } finally {
    await open.stop();
  }
});
