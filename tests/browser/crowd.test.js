// SPDX-License-Identifier: Apache-2.0
'use strict';
// The map in a crowd: 100 avatars packed into a square, a yard of 71
// identical crates among them, names long and hostile. Labels must never
// overlap, names must win over models, identical models share a label, and
// the side panel must keep its columns inside it.
const { it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zel = require(process.env.ZEL_NODE_PACKAGE);
const { startServer } = require('./server');
const { launch, screenshotPath, until } = require('./browser');

const CROWD = 100;
const CRATES = 71;
const LONG = 'Maximiliane-Adelheid von Langenname-Oberhafen der Dritte';
const HOSTILE = '<img src=x onerror=alert(1)>';

let server;
let browser;
let work;
const bots = [];

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'zel-crowd-'));
  const config = path.join(work, 'crowd.json');
  fs.writeFileSync(config, JSON.stringify({
    worlds: [
      // Each bot sees only its neighbours: the page carries the load, not the bots.
      { name: 'Plaza', tls: false, visibility: 2,
        terrain: [0, 1].map((n) => ({ tile_x: 0, tile_z: 0, node_x: n, node_z: 0, height: n * 4, texture: 0 })),
        objects: [{ model: 'fountain.rwx', x: 13, y: 0, z: 13 }] },
      // More objects than the list shows.
      { name: 'Yard', tls: false,
        objects: Array.from({ length: 620 }, (_, i) => ({ model: `part${i % 7}.rwx`, x: (i % 25) * 4, y: 0, z: Math.floor(i / 25) * 4 })) },
    ],
  }));
  server = await startServer({ config, args: ['--test-accounts', String(CROWD)] });
  browser = await launch();
  // A 10 x 10 square, 3 units apart, facing every way.
  for (let i = 0; i < CROWD; i += 50) {
    bots.push(...await Promise.all(Array.from({ length: Math.min(50, CROWD - i) }, async (_, k) => {
      const n = i + k;
      const avatar = n === 7 ? LONG : n === 8 ? HOSTILE : `walker ${n}`;
      const b = await zel.connect({ port: server.port, application: 'crowd', applicationVersion: '1' });
      await b.login({ name: `bot${n}`, password: `bot${n}-pw`, avatar });
      await b.enter('Plaza');
      await b.disconnectUniverse();
      b.move({ x: (n % 10) * 3, y: 0, z: Math.floor(n / 10) * 3, yaw: (n * 37) % 360 });
      return b;
    })));
  }
});

after(async () => {
  for (const b of bots) b.close();
  if (browser) await browser.close();
  if (server) await server.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function open(world) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.errors = errors;
  await page.goto(`http://127.0.0.1:${server.webPort}/world/${world}`);
  await until(page, () => document.getElementById('status').textContent === 'live', null, { what: `${world} going live` });
  return page;
}

// Run in the page: the labels drawn last, and any two whose boxes intersect.
function labelsAndOverlaps() {
  const labels = zelView.drawn.labels;
  const overlaps = [];
  for (let i = 0; i < labels.length; ++i) {
    for (let j = i + 1; j < labels.length; ++j) {
      const a = labels[i], b = labels[j];
      if (a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h) overlaps.push([a.text, b.text]);
    }
  }
  return { labels, overlaps };
}

const redrawn = (page) => page.evaluate(() => new Promise((resolve) => {
  const before = zelView.stats.frames;
  const wait = () => (zelView.stats.frames > before ? resolve() : requestAnimationFrame(wait));
  zelView.fit();
  requestAnimationFrame(wait);
}));

it(`keeps labels apart in a crowd of ${CROWD}, names before models, identical models counted`, async () => {
  const page = await open('Plaza');
  await until(page, (n) => zelView.drawn.avatars.size === n &&
    [...zelView.avatars.values()].every((a) => a.x !== 0 || a.z !== 0 || a.name === 'walker 0'), CROWD,
  { timeout: 15000, what: `${CROWD} avatars in place` });
  await redrawn(page);
  const alone = await page.evaluate(labelsAndOverlaps);
  assert.deepEqual(alone.overlaps, [], 'labels overlap');
  const namesAlone = alone.labels.filter((l) => l.kind === 'avatar').map((l) => l.text).sort();
  assert.ok(namesAlone.length >= 20, `only ${namesAlone.length} names shown for ${CROWD} avatars`);

  // A yard of identical crates in the middle of the crowd.
  const builder = bots[0];
  for (let i = 0; i < CRATES; ++i) {
    await builder.addObject({ model: 'crate.rwx', x: 1.5 + (i % 9) * 3, y: 0, z: 1.5 + Math.floor(i / 9) * 3 });
  }
  await until(page, (n) => zelView.objects.size === n, CRATES + 1, { what: 'the crates' });
  await redrawn(page);
  const crowded = await page.evaluate(labelsAndOverlaps);
  assert.deepEqual(crowded.overlaps, [], 'labels overlap');
  const names = crowded.labels.filter((l) => l.kind === 'avatar').map((l) => l.text).sort();
  assert.deepEqual(names, namesAlone, 'a model label took an avatar name\'s place');
  const crates = crowded.labels.filter((l) => l.text.startsWith('crate.rwx'));
  assert.ok(crates.length >= 1 && crates.length < 10, `${crates.length} crate labels`);
  assert.ok(crates.some((l) => l.kind === 'group' && /^crate\.rwx ×\d+$/.test(l.text) && l.count > 1), 'crates grouped');
  assert.ok(crates.reduce((n, l) => n + (l.count || 1), 0) <= CRATES);

  // Zoomed in on the long name, it is there.
  const long = await page.evaluate((n) => [...zelView.avatars.values()].find((a) => a.name === n), LONG);
  await page.evaluate(({ x, z }) => {
    Object.assign(zelView.view, { x, z, scale: 60 });
    zelView.redraw();
  }, long);
  await until(page, (n) => zelView.drawn.labels.some((l) => l.text === n), LONG, { what: 'the long name, zoomed in' });

  await redrawn(page);
  await page.evaluate(() => zelView.select('avatar', [...zelView.avatars.keys()][7]));
  await new Promise((resolve) => setTimeout(resolve, 200));
  const file = screenshotPath('web-view-crowd.png');
  await page.screenshot({ path: file });
  console.log(`screenshot: ${file}`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

it('keeps the side panel\'s columns inside it and names as text', async () => {
  const page = await open('Plaza');
  await until(page, (n) => document.querySelectorAll('#sessions tbody tr').length === n, CROWD, { what: 'sessions listed' });
  const widths = await page.evaluate(() => {
    const aside = document.querySelector('aside');
    return { aside: aside.clientWidth, scroll: aside.scrollWidth,
      tables: [...aside.querySelectorAll('table')].map((t) => t.getBoundingClientRect().right - aside.getBoundingClientRect().left) };
  });
  assert.ok(widths.scroll <= widths.aside, `the panel scrolls sideways: ${JSON.stringify(widths)}`);
  for (const right of widths.tables) assert.ok(right <= widths.aside, `a table reaches past the panel: ${JSON.stringify(widths)}`);
  // The whole name is there for a pointer resting on it.
  const cell = await page.$$eval('#sessions td', (cells, n) => cells.find((c) => c.textContent === n)?.title, LONG);
  assert.equal(cell, LONG);
  // A name that looks like markup is shown as it is, on the panel and in details.
  await page.evaluate((n) => zelView.select('avatar', [...zelView.avatars.values()].find((a) => a.name === n).session), HOSTILE);
  await until(page, (n) => document.getElementById('details').textContent.includes(n), HOSTILE, { what: 'details of the hostile name' });
  assert.equal(await page.$$eval('aside img', (imgs) => imgs.length), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

it('says how many objects its list shows of how many', async () => {
  const page = await open('Yard');
  await until(page, () => document.getElementById('objectCount').textContent === '(500 of 620)', null,
    { what: 'the objects heading' });
  assert.equal(await page.$$eval('#objects tbody tr', (rows) => rows.length), 500);
  // "fit" frames the objects, not the corner of the terrain.
  await redrawn(page);
  const box = await page.evaluate(() => {
    const s = [...zelView.drawn.objects.values()];
    return { n: s.length, minX: Math.min(...s.map((o) => o.sx)), maxX: Math.max(...s.map((o) => o.sx)),
      minY: Math.min(...s.map((o) => o.sy)), maxY: Math.max(...s.map((o) => o.sy)),
      w: document.getElementById('map').width, h: document.getElementById('map').height };
  });
  assert.equal(box.n, 620, 'every object in view');
  assert.ok(box.maxX - box.minX > box.w / 2 || box.maxY - box.minY > box.h / 2, `the objects fill the view: ${JSON.stringify(box)}`);
  await page.close();
});
