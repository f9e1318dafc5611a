// SPDX-License-Identifier: Apache-2.0
'use strict';
// The 3-D view (three.js on WebGL, here Chromium's software renderer): the
// terrain mesh, objects, avatars that move, turn and leave, clicks for
// details, following an avatar; then 200 moving avatars among 2,000 objects,
// with the frame times printed.
const { it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zel = require(process.env.ZEL_NODE_PACKAGE);
const { startServer } = require('./server');
const { launch, screenshotPath, until } = require('./browser');

const COUNT = 200;
const OBJECTS = 2000;
const MOVE_MS = 200;
const MEASURE_MS = 4000;

// Town's hills, by cell; objects and walkers stand on them.
const hill = (cx, cz) => 6 * Math.sin(cx / 5) * Math.cos(cz / 4) + 6;
const ground = (x, z) => hill(Math.floor(x / 10), Math.floor(z / 10));
let demo;    // the demonstration's universe: Harbour
let server;  // Town: 2,000 objects, 200 test accounts
let browser;
let work;
const bots = [];

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'zel-3d-'));
  const config = path.join(work, 'town.json');
  // Town: hills over 4 x 2 nodes, 2,000 objects in rows, room for 200 bots.
  const hills = [];
  for (let nx = 0; nx < 4; ++nx) {
    for (let nz = 0; nz < 2; ++nz) {
      hills.push({ tile_x: 0, tile_z: 0, node_x: nx, node_z: nz,
        heights: Array.from({ length: 64 }, (_, k) => hill(nx * 8 + (k % 8), nz * 8 + Math.floor(k / 8))) });
    }
  }
  fs.writeFileSync(config, JSON.stringify({
    worlds: [{ name: 'Town', tls: false, visibility: 5, terrain: hills,
      objects: Array.from({ length: OBJECTS }, (_, i) => ({
        model: ['house.rwx', 'tree.rwx', 'crate.rwx', 'lamp.rwx'][i % 4], x: (i % 50) * 6 + 3, z: Math.floor(i / 50) * 4 + 1,
        y: hill(Math.floor(((i % 50) * 6 + 3) / 10), Math.floor((Math.floor(i / 50) * 4 + 1) / 10)) })) }],
  }));
  demo = await startServer();
  server = await startServer({ config, args: ['--test-accounts', String(COUNT)] });
  browser = await launch();
});

after(async () => {
  for (const b of bots) b.close();
  if (browser) await browser.close();
  if (server) await server.stop();
  if (demo) await demo.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function bot(name, world, avatar) {
  const b = await zel.connect({ port: demo.port, application: 'browser-3d', applicationVersion: '1' });
  await b.login({ name, password: `${name}-pw`, avatar });
  await b.enter(world);
  bots.push(b);
  return b;
}

async function open(world, on = server) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.errors = errors;
  await page.goto(`http://127.0.0.1:${on.webPort}/world/${world}/3d`);
  await until(page, () => window.zel3d?.ready && document.getElementById('status').textContent === 'live', null,
    { timeout: 15000, what: `${world} in 3-D going live` });
  return page;
}

// One terrain node: a slope rising along x and z.
function slope(base) {
  const cells = Buffer.alloc(512);
  for (let k = 0; k < 64; ++k) {
    cells.writeFloatLE(base + (k % 8) * 0.75 + Math.floor(k / 8) * 0.25, 8 * k);
    cells.writeUInt16LE(0, 8 * k + 4);
  }
  return cells;
}

async function click(page, at) {
  const box = await (await page.$('#scene')).boundingBox();
  await page.mouse.click(box.x + at[0], box.y + at[1]);
}

it('shows terrain, objects and avatars that move, turn and leave; a click shows details', async () => {
  const page = await open('Harbour', demo);
  // The demonstration's two terrain nodes and three objects, from the snapshot.
  await until(page, () => zel3d.counts().objects === 3 && zel3d.counts().terrain === 2, null, { what: 'the snapshot' });
  const pier = await page.evaluate(() => zel3d.box(1));
  assert.deepEqual(pier, { x: 2, y: 0, z: 3 });

  const alice = await bot('alice', 'Harbour');
  // Terrain: the mesh stands on the node's heights, cell k at column k % 8
  // and row k / 8 of node (2, 1), 10 units a cell; the far edge borrows
  // from no neighbour here, so it repeats the node's own edge.
  await alice.setTerrainNode(0, 0, 2, 1, slope(1));
  await until(page, () => zel3d.terrainCorners('0,0,2,1'), null, { what: 'the terrain node' });
  const corners = await page.evaluate(() => zel3d.terrainCorners('0,0,2,1'));
  assert.equal(corners.length, 81);
  for (const [c, r] of [[0, 0], [7, 0], [0, 7], [3, 5], [8, 8], [8, 2]]) {
    const k = Math.min(c, 7) + 8 * Math.min(r, 7);
    const want = { x: (16 + c) * 10, y: Math.fround(1 + (k % 8) * 0.75 + Math.floor(k / 8) * 0.25), z: (8 + r) * 10 };
    const got = corners[r * 9 + c];
    assert.deepEqual({ x: got.x, y: Math.fround(got.y), z: got.z }, want, `corner ${c},${r}`);
  }
  // Height colours: the lowest corner green, the highest pale brown.
  const [low, high] = await page.evaluate(() => [zel3d.terrainColor('0,0,2,1', 0), zel3d.terrainColor('0,0,2,1', 80)]);
  assert.ok(low[1] > low[0] && low[1] > low[2], `low ground ${low} is green`);
  assert.ok(high[0] > high[2] && high[0] > low[0], `high ground ${high} is tan`);

  // An object: a box where it was built, labelled with its model.
  const id = await alice.addObject({ model: 'windmill.rwx', description: 'turns', x: 20, y: 1, z: -2 });
  await until(page, (i) => zel3d.box(i)?.x === 20 && zel3d.drawn.labels.some((l) => l.text === 'windmill.rwx'), id,
    { what: 'the windmill' });
  assert.deepEqual(await page.evaluate((i) => zel3d.box(i), id), { x: 20, y: 1, z: -2 });

  // An avatar: where it moves, facing its yaw (0 = +z, 90 = +x), named.
  for (const target of [{ x: 10, y: 0, z: 5, yaw: 90 }, { x: 12, y: 0.5, z: -3, yaw: 200 }, { x: 8, y: 0, z: 2, yaw: 330 }]) {
    alice.move(target);
    const { value } = await until(page, ([s, t]) => {
      const f = zel3d.figure(s);
      return f && Math.abs(f.x - t.x) < 1e-4 && Math.abs(f.z - t.z) < 1e-4 && f;
    }, [alice.session, target], { what: `alice at ${JSON.stringify(target)}` });
    assert.ok(Math.abs(value.y - target.y) < 1e-4);
    assert.ok(Math.abs(value.yaw - target.yaw) < 0.01, `facing ${value.yaw}, not ${target.yaw}`);
  }
  await until(page, () => zel3d.drawn.labels.some((l) => l.kind === 'avatar' && l.text === 'alice'), null, { what: 'alice\'s name' });

  // A click on the figure shows the avatar's fields, one on the box the object's.
  await click(page, await page.evaluate((s) => zel3d.screenOf('avatar', s), alice.session));
  await until(page, () => /avatar\s*alice/.test(document.getElementById('details').textContent), null, { what: 'alice\'s details' });
  assert.equal(await page.evaluate((s) => zel3d.figure(s).color, alice.session), 'f2b705', 'the selected figure turns yellow');
  await click(page, await page.evaluate((i) => zel3d.screenOf('object', i), id));
  await until(page, () => document.getElementById('details').textContent.includes('windmill.rwx'), null, { what: 'the windmill\'s details' });
  assert.match(await page.$eval('#details', (d) => d.textContent), /description\s*turns/);

  // Following: the camera's centre rides along with the avatar.
  await page.evaluate((s) => { zel3d.select('avatar', s); zel3d.follow(); }, alice.session);
  alice.move({ x: 40, y: 0, z: 30, yaw: 0 });
  await until(page, () => Math.abs(zel3d.controls.target.x - 40) < 1e-3 && Math.abs(zel3d.controls.target.z + 30) < 1e-3, null,
    { what: 'the camera following' });
  assert.equal(await page.$eval('#follow', (b) => b.textContent), 'stop following');

  // A departure: the figure and its name are gone.
  const visitor = await bot('carol', 'Harbour', 'Visitor');
  await until(page, (s) => zel3d.figure(s), visitor.session, { what: 'the visitor' });
  const before = await page.evaluate(() => zel3d.counts().avatars);
  visitor.close();
  await until(page, (s) => !zel3d.figure(s) && !zel3d.drawn.labels.some((l) => l.text === 'Visitor'), visitor.session,
    { what: 'the visitor gone' });
  assert.equal(await page.evaluate(() => zel3d.counts().avatars), before - 1);
  assert.ok(await page.evaluate((s) => zel3d.figure(s) !== null, alice.session), 'alice stays');
  assert.deepEqual(page.errors, []);
  await page.close();
});

it('says the 3-D view is unavailable when three.js is not there', async () => {
  const page = await browser.newPage();
  await page.setRequestInterception(true);
  page.on('request', (r) => (r.url().includes('/assets/three.') ? r.respond({ status: 404, body: '' }) : r.continue()));
  await page.goto(`http://127.0.0.1:${demo.webPort}/world/Harbour/3d`);
  await until(page, () => window.zel3d?.unavailable, null, { what: 'unavailable' });
  assert.match(await page.$eval('#notice', (n) => n.textContent), /3-D view is unavailable/);
  await page.close();
});

it('off loopback, loads three.js with the token and goes live', async () => {
  const open = await startServer({ web: '0.0.0.0:0' });
  try {
    const token = new URL(open.url).searchParams.get('token');
    const page = await browser.newPage();
    const refused = [];
    page.on('response', (r) => { if (r.status() === 401) refused.push(r.url()); });
    await page.goto(`http://127.0.0.1:${open.webPort}/world/Harbour/3d?token=${token}`);
    await until(page, () => window.zel3d?.ready && document.getElementById('status').textContent === 'live' &&
      zel3d.counts().objects === 3, null, { timeout: 15000, what: 'live with the token' });
    assert.deepEqual(refused, [], 'every module import carried the token');
    await page.close();
  } finally {
    await open.stop();
  }
});

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = sorted.reduce((s, v) => s + v, 0) / sorted.length;
  return { mean: mean.toFixed(1), p50: pick(0.5).toFixed(1), p95: pick(0.95).toFixed(1), max: sorted.at(-1).toFixed(1) };
};

it(`stays smooth with ${COUNT} avatars moving among ${OBJECTS} objects`, async () => {
  const walkers = [];
  for (let i = 0; i < COUNT; i += 50) {
    walkers.push(...await Promise.all(Array.from({ length: Math.min(50, COUNT - i) }, async (_, k) => {
      const b = await zel.connect({ port: server.port });
      await b.login({ name: `bot${i + k}`, password: `bot${i + k}-pw` });
      await b.enter('Town');
      await b.disconnectUniverse();
      bots.push(b);
      return b;
    })));
  }
  const home = (i) => ({ x: 3 + (i % 20) * 15, z: 2 + Math.floor(i / 20) * 8 });
  walkers.forEach((b, i) => b.move({ ...home(i), y: ground(home(i).x, home(i).z), yaw: 0 }));
  const page = await open('Town');
  await until(page, (n) => zel3d.counts().avatars === n.a && zel3d.counts().objects === n.o, { a: COUNT, o: OBJECTS },
    { timeout: 15000, what: `${COUNT} avatars and ${OBJECTS} objects` });
  await page.evaluate(() => zel3d.fit());

  let step = 0;
  const walk = setInterval(() => {
    step += 1;
    walkers.forEach((b, i) => {
      const a = ((step * 20 + i * 7) % 360) * (Math.PI / 180);
      const { x, z } = home(i);
      b.move({ x: x + 3 * Math.cos(a), y: ground(x, z), z: z + 3 * Math.sin(a), yaw: (step * 20 + i * 7 + 90) % 360 });
    });
  }, MOVE_MS);
  // Meanwhile a person orbits the camera, so that every frame is drawn anew.
  const box = await (await page.$('#scene')).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.evaluate(() => { zel3d.stats.renderMs.length = 0; zel3d.stats.intervals.length = 0; zel3d.stats.frames = 0; });
  const start = Date.now();
  for (let i = 0; Date.now() - start < MEASURE_MS; ++i) {
    await page.mouse.move(box.x + box.width / 2 + 150 * Math.sin(i / 20), box.y + box.height / 2 + 40 * Math.sin(i / 33));
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  await page.mouse.up();
  const measured = await page.evaluate(() => ({ render: [...zel3d.stats.renderMs], intervals: [...zel3d.stats.intervals], frames: zel3d.stats.frames, ratio: zel3d.ratio() }));
  clearInterval(walk);
  const render = stats(measured.render), interval = stats(measured.intervals);
  console.log(`3-D, ${COUNT} avatars moving among ${OBJECTS} objects, ${step} moves each: ${measured.frames} frames in ${MEASURE_MS} ms ` +
    `(${(measured.frames * 1000 / MEASURE_MS).toFixed(1)} a second); render and labels ms mean ${render.mean} p50 ${render.p50} ` +
    `p95 ${render.p95} max ${render.max}; frame interval ms mean ${interval.mean} p50 ${interval.p50} p95 ${interval.p95} max ${interval.max}; ` +
    `resolution ${measured.ratio.toFixed(2)} of the window's`);
  // Still drawing while everything moves, on a software renderer sharing
  // two cores with the server and 200 bots: at least 4 frames a second
  // (what it does is printed above and kept in TESTING.md).
  assert.ok(measured.frames >= (MEASURE_MS / 1000) * 4, `only ${measured.frames} frames in ${MEASURE_MS} ms`);
  const labels = await page.evaluate(() => zel3d.drawn.labels);
  for (let i = 0; i < labels.length; ++i) {
    for (let j = i + 1; j < labels.length; ++j) {
      const a = labels[i], b = labels[j];
      assert.ok(!(a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h), `labels ${a.text} and ${b.text} overlap`);
    }
  }

  // Close to one of them, following it: what a person sees.
  await page.evaluate((s) => { zel3d.select('avatar', s); zel3d.follow(); }, walkers[45].session);
  await new Promise((resolve) => setTimeout(resolve, 500));
  const file = screenshotPath('web-view-3d.png');
  await page.screenshot({ path: file });
  console.log(`screenshot: ${file}`);

  // Once the bots stop, every figure stands where its bot stopped.
  walkers.forEach((b, i) => b.move({ ...home(i), y: ground(home(i).x, home(i).z), yaw: 90 }));
  await until(page, (want) => want.every((w) => {
    const f = zel3d.figure(w.session);
    return f && Math.abs(f.x - w.x) < 1e-3 && Math.abs(f.z - w.z) < 1e-3 && Math.abs(f.yaw - 90) < 0.01;
  }), walkers.map((b, i) => ({ session: b.session, ...home(i) })), { timeout: 10000, what: 'every figure at its last place' });
  assert.deepEqual(page.errors, []);
  await page.close();
});
