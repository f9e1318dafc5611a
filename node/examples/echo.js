#!/usr/bin/env node
// SPDX-License-Identifier: Apache-2.0
'use strict';
// Echo bot: repeats every chat line it hears, saying who said it.
//   node examples/echo.js --port 6670 --user carol --password carol-pw --world Harbour
const zel = require('zel');
const { options } = require('./options');

async function main() {
  const o = options({ user: 'carol', password: 'carol-pw' });
  // Listeners before connecting: nothing said after the enter is missed.
  const bot = zel.createBot({ application: 'echo' });
  bot.on('chat', ({ session, name, message }) => {
    if (session === bot.session) return; // our own lines come back too
    try {
      bot.say(`${name} said: ${message}`);
    } catch (error) {
      console.error(`could not echo ${name}: ${error.message}`);
    }
  });
  bot.on('worldDisconnected', ({ reason }) => {
    console.error(`lost the world (reason ${reason})`);
    process.exitCode = 1;
    bot.close();
  });
  await bot.connect(o);
  await bot.login({ name: o.user, password: o.password, avatar: o.avatar });
  await bot.enter(o.world);
  console.log(`echo is in ${o.world} as ${bot.name}`);

  // Closing the bot is all it takes to end: nothing else keeps Node running.
  const stop = () => {
    console.log('echo leaves');
    bot.close();
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
}

main().catch((error) => {
  console.error(`echo: ${error.message}`);
  process.exit(1);
});
