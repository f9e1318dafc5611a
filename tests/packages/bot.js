// SPDX-License-Identifier: Apache-2.0
'use strict';
// The C bot's meeting with the Node package installed from its tarball:
//   node bot.js HOST PORT USER PASSWORD WORLD PEER PKI_DIR
const fs = require('node:fs');
const path = require('node:path');
const zel = require('zel');

async function main() {
  const [host, port, user, password, world, peer, pki] = process.argv.slice(2);
  const line = `hello from ${user}`;
  const expected = `hello from ${peer}`;
  const bot = zel.createBot({ application: 'package-test' });
  let heard = false;
  bot.on('avatarAdded', () => bot.say(line));
  bot.on('chat', ({ name, message }) => {
    if (name === peer && message === expected) heard = true;
  });
  bot.setTrust('universe', fs.readFileSync(path.join(pki, 'universe-bundle.pem'), 'utf8'));
  bot.setTrust('world', fs.readFileSync(path.join(pki, 'world-bundle.pem'), 'utf8'));
  await bot.connect({ host, port: Number(port) });
  await bot.login({ name: user, password, avatar: user });
  await bot.enter(world);
  bot.say(line);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const deadline = Date.now() + 30000;
  while (!heard && Date.now() < deadline) {
    await sleep(1000);
    bot.say(line);
  }
  await sleep(1000);
  bot.close();
  if (!heard) throw new Error(`never heard ${peer}`);
  console.log(`${user} heard ${peer}`);
}

main().catch((error) => {
  console.error(`bot.js: ${error.message}`);
  process.exit(1);
});
