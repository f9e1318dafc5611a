// SPDX-License-Identifier: Apache-2.0
'use strict';
// Resident memory per bot: COUNT bots logged in and inside WORLD in this one
// process, against the same process before the first bot.
//   node --expose-gc memory.js PORT WORLD COUNT
const fs = require('node:fs');
const zel = require('zel');

const [port, world, count] = process.argv.slice(2).map((v, i) => (i === 1 ? v : Number(v)));

function rss() {
  global.gc();
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

(async () => {
  // One bot first, so that the addon, its table and TLS are set up before
  // the baseline, as in any process that has one bot.
  const first = await zel.connect({ port });
  await first.login({ name: 'bench', password: 'bench-pw', avatar: 'first' });
  await first.enter(world);
  await new Promise((r) => setTimeout(r, 500));
  const before = rss();
  const bots = [];
  for (let i = 0; i < count; i += 20) {
    bots.push(...await Promise.all(Array.from({ length: Math.min(20, count - i) }, async (_, k) => {
      // A loaded machine answers many TLS enters at once slowly: a long limit.
      const bot = await zel.connect({ port, requestTimeout: 120000 });
      await bot.login({ name: `bot${i + k}`, password: `bot${i + k}-pw`, avatar: `bot${i + k}` });
      await bot.enter(world);
      return bot;
    })));
  }
  await new Promise((r) => setTimeout(r, 2000));
  const after = rss();
  console.log(JSON.stringify({ bots: bots.length, before, after, perBot: (after - before) / bots.length }));
  for (const b of bots) b.close();
  first.close();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
