// SPDX-License-Identifier: Apache-2.0
'use strict';
// The page with 200 avatars moving at once: it must keep drawing, show
// every avatar, and end where the bots end. Prints the frame times.
const { it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zel = require(process.env.ZEL_NODE_PACKAGE);
const { startServer } = require('./server');
const { launch, screenshotPath, until } = require('./browser');

const COUNT = 200;
const SPACING = 12;      // units between bots, over the world's visibility radius
const MOVE_MS = 200;     // each bot moves five times a second
const MEASURE_MS = 4000;

let server;
let browser;
let work;
const bots = [];

before(async () => {
  // A world where each bot sees only its neighbours, so that 200 of them
  // cost the server and the bots little and the page carries the load.
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'zel-swarm-'));
  const config = path.join(work, 'swarm.json');
  fs.writeFileSync(config, JSON.stringify({
    worlds: [{ name: 'Swarm', tls: false, visibility: 5,
      terrain: [0, 1, 2, 3].map((n) => ({ tile_x: 0, tile_z: 0, node_x: n, node_z: n % 2, height: n, texture: n })),
      objects: [{ model: 'beacon.rwx', x: 0, y: 0, z: 0 }, { model: 'beacon.rwx', x: 240, y: 0, z: 120 }] }],
  }));
  server = await startServer({ config, args: ['--test-accounts', String(COUNT)] });
  browser = await launch();
});

after(async () => {
  for (const b of bots) b.close();
  if (browser) await browser.close();
  if (server) await server.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = sorted.reduce((s, v) => s + v, 0) / sorted.length;
  return { n: sorted.length, mean: mean.toFixed(2), p50: pick(0.5).toFixed(2), p95: pick(0.95).toFixed(2), max: sorted.at(-1).toFixed(2) };
};

it(`holds with ${COUNT} avatars moving`, async () => {
  for (let i = 0; i < COUNT; i += 50) {
    bots.push(...await Promise.all(Array.from({ length: Math.min(50, COUNT - i) }, async (_, k) => {
      const b = await zel.connect({ port: server.port });
      await b.login({ name: `bot${i + k}`, password: `bot${i + k}-pw` });
      await b.enter('Swarm');
      await b.disconnectUniverse();
      return b;
    })));
  }
  const home = (i) => ({ x: (i % 20) * SPACING, z: Math.floor(i / 20) * SPACING });
  bots.forEach((b, i) => b.move({ ...home(i), y: 0, yaw: 0 }));

  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(`http://127.0.0.1:${server.webPort}/world/Swarm`);
  await until(page, (n) => zelView.drawn.avatars.size === n, COUNT, { timeout: 15000, what: `${COUNT} avatars drawn` });
  await page.evaluate(() => zelView.fit());

  // Each bot walks a small circle; the page is measured meanwhile.
  let step = 0;
  const walk = setInterval(() => {
    step += 1;
    bots.forEach((b, i) => {
      const a = ((step * 20 + i * 7) % 360) * (Math.PI / 180);
      const { x, z } = home(i);
      b.move({ x: x + 3 * Math.cos(a), y: 0, z: z + 3 * Math.sin(a), yaw: (step * 20 + i * 7 + 90) % 360 });
    });
  }, MOVE_MS);
  await page.evaluate(() => { zelView.stats.drawMs.length = 0; zelView.stats.intervals.length = 0; zelView.stats.frames = 0; });
  await new Promise((resolve) => setTimeout(resolve, MEASURE_MS));
  const measured = await page.evaluate(() => ({ draw: [...zelView.stats.drawMs], intervals: [...zelView.stats.intervals], frames: zelView.stats.frames }));
  await page.screenshot({ path: screenshotPath('web-view-swarm.png') });
  clearInterval(walk);

  const draw = stats(measured.draw);
  const interval = stats(measured.intervals);
  console.log(`${COUNT} avatars, ${step} moves each: ${measured.frames} frames drawn in ${MEASURE_MS} ms; ` +
    `draw ms mean ${draw.mean} p50 ${draw.p50} p95 ${draw.p95} max ${draw.max}; ` +
    `frame interval ms mean ${interval.mean} p50 ${interval.p50} p95 ${interval.p95} max ${interval.max}`);
  // Holding means drawing the moves as they come, not freezing under them.
  assert.ok(measured.frames >= MEASURE_MS / 1000, `only ${measured.frames} frames drawn while avatars moved`);

  // Once the bots stop, the page shows each where it stopped.
  const last = bots.map((b, i) => ({ session: b.session, ...home(i) }));
  bots.forEach((b, i) => b.move({ ...home(i), y: 0, yaw: 0 }));
  await until(page, (want) => want.every((w) => {
    const a = zelView.drawn.avatars.get(w.session);
    return a && a.x === w.x && a.z === w.z;
  }), last, { timeout: 10000, what: 'every avatar at its last place' });
  await page.close();
});
