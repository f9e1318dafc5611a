// SPDX-License-Identifier: Apache-2.0
'use strict';
// Movement events per CPU second into JavaScript listeners, against the C
// library's listeners on the same traffic, and memory per bot with many
// bots in one process. Prints the row kept in BENCHMARKS.md.
//   ZEL_DEVSERVER=... ZEL_PKI_DIR=... ZEL_LISTEN_BENCH=... node events.js
// Options by environment: ZEL_BENCH_LISTENERS (20), ZEL_BENCH_MOVERS (10),
// ZEL_BENCH_RATE (moves per mover per second, 200), ZEL_BENCH_SECONDS (8),
// ZEL_BENCH_REPS (3), ZEL_BENCH_BOTS (1000).
const path = require('node:path');
const { spawn, execFile, execFileSync } = require('node:child_process');
const { promisify } = require('node:util');
const zel = require('zel');
const { startServer } = require('../test/server');

const env = (name, value) => Number(process.env[name] ?? value);
const LISTENERS = env('ZEL_BENCH_LISTENERS', 20);
const MOVERS = env('ZEL_BENCH_MOVERS', 10);
const RATE = env('ZEL_BENCH_RATE', 200);
const SECONDS = env('ZEL_BENCH_SECONDS', 8);
const REPS = env('ZEL_BENCH_REPS', 3);
const BOTS = env('ZEL_BENCH_BOTS', 1000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function nodeListeners(port) {
  let events = 0;
  let checksum = 0;
  const bots = await Promise.all(Array.from({ length: LISTENERS }, async () => {
    const bot = await zel.connect({ port });
    await bot.login({ name: 'bench', password: 'bench-pw', avatar: 'listener' });
    await bot.enter('Plain');
    bot.on('avatarChanged', (a) => {
      events += 1;
      checksum += a.session + a.type + a.name.length + a.x + a.y + a.z + a.yaw + a.pitch;
    });
    return bot;
  }));
  await sleep(1000);
  const start = events;
  const cpu = process.cpuUsage();
  await sleep(SECONDS * 1000);
  const used = process.cpuUsage(cpu);
  const counted = events - start;
  for (const b of bots) b.close();
  void checksum;
  return counted / ((used.user + used.system) / 1e6);
}

async function cListeners(port) {
  const out = execFileSync(process.env.ZEL_LISTEN_BENCH,
    [String(port), 'Plain', String(LISTENERS), String(SECONDS), 'bench', 'bench-pw'], { encoding: 'utf8' });
  const m = /events (\d+) cpu ([\d.]+)/.exec(out);
  return Number(m[1]) / Number(m[2]);
}

// Run while this process goes on reading the server's log: a synchronous
// child would leave the log's pipe full and the server stuck writing to it.
async function memory(port) {
  const { stdout } = await promisify(execFile)(process.execPath, ['--expose-gc', path.join(__dirname, 'memory.js'),
    String(port), 'Crowd', String(BOTS)], { encoding: 'utf8', maxBuffer: 1 << 20 });
  return JSON.parse(stdout);
}

(async () => {
  // One account per memory bot (bot0, bot1, ...): a crowd of one account's
  // sessions is not what a real world sees.
  const server = await startServer({
    config: path.join(__dirname, 'bench.json'), args: ['--test-accounts', String(BOTS)],
  });
  const movers = spawn(process.execPath, [path.join(__dirname, 'movers.js'), String(server.port), 'Plain',
    String(MOVERS), String(RATE)], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    await new Promise((resolve, reject) => {
      movers.stdout.on('data', (d) => { if (String(d).includes('ready')) resolve(); });
      movers.once('exit', () => reject(new Error('the movers did not start')));
    });
    const js = [];
    const c = [];
    for (let i = 0; i < REPS; ++i) {
      js.push(await nodeListeners(server.port));
      c.push(await cListeners(server.port));
      console.error(`rep ${i + 1}: JavaScript ${Math.round(js[i])}/CPU s, C ${Math.round(c[i])}/CPU s`);
    }
    movers.kill('SIGTERM');
    const mem = await memory(server.port);
    const k = (v) => `${Math.round(v / 1000)} k`;
    console.log(`| Movement events into a JavaScript listener vs the C library's listener, ${LISTENERS} listeners, ` +
      `${MOVERS * RATE} moves/s (events per CPU s) | ${k(median(js))} | ${k(median(c))} | ` +
      `${(median(js) / median(c)).toFixed(2)} | ≥ 200 k | ${median(js) >= 200000 ? 'met' : 'missed'} |`);
    console.log(`| Memory per bot, ${mem.bots} bots in one Node process (resident, TLS world and universe) | ` +
      `${(mem.perBot / 1024).toFixed(0)} KiB | — | — | ≤ 1 MB | ${mem.perBot <= 1e6 ? 'met' : 'missed'} |`);
  } finally {
    movers.kill('SIGTERM');
    await server.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
