// SPDX-License-Identifier: Apache-2.0
'use strict';
// Traffic for the event benchmark: MOVERS bots in WORLD, each moving RATE
// times a second, until this process is stopped.
//   node movers.js PORT WORLD MOVERS RATE
const zel = require('zel');

const [port, world, movers, rate] = process.argv.slice(2);

(async () => {
  const bots = await Promise.all(Array.from({ length: Number(movers) }, async (_, i) => {
    const bot = await zel.connect({ port: Number(port) });
    await bot.login({ name: 'bench', password: 'bench-pw', avatar: `mover${i}` });
    await bot.enter(world);
    return bot;
  }));
  console.log('ready');
  let step = 0;
  // A traffic generator's own pacing; the package itself never polls.
  setInterval(() => {
    step += 1;
    for (const [i, bot] of bots.entries()) bot.move({ x: (step % 100) / 10, y: 0, z: i, yaw: step % 360 });
  }, 1000 / Number(rate));
  process.once('SIGTERM', () => process.exit(0));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
