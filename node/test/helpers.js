// SPDX-License-Identifier: Apache-2.0
'use strict';
const zel = require('zel');

// A bot logged in and inside a world.
async function inWorld(server, name, world = 'Harbour', options = {}) {
  const bot = await zel.connect({ host: server.host, port: server.port, ...options });
  await bot.login({ name, password: `${name}-pw` });
  await bot.enter(world);
  return bot;
}

// The first event `name` of `bot` for which `match` holds.
function nextEvent(bot, name, match = () => true) {
  return new Promise((resolve) => {
    const listener = (value) => {
      if (!match(value)) return;
      bot.off(name, listener);
      resolve(value);
    };
    bot.on(name, listener);
  });
}

module.exports = { inWorld, nextEvent };
