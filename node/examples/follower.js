#!/usr/bin/env node
// SPDX-License-Identifier: Apache-2.0
'use strict';
// Follower: walks two units behind an avatar. Say "follow me" near it to be
// followed, "stay" to stop it; --leader NAME follows NAME from the start.
//   node examples/follower.js --port 6670 --user carol --password carol-pw
const zel = require('zel');
const { options } = require('./options');

const DISTANCE = 2;

async function main() {
  const o = options({ user: 'carol', password: 'carol-pw' }, { leader: { type: 'string' } });
  const bot = zel.createBot({ application: 'follower' });
  let leader = 0; // session followed, 0 for none

  // Stands DISTANCE units from the leader on the side it came from, facing it.
  const follow = ({ x, y, z }) => {
    const me = bot.position;
    const dx = me.x - x;
    const dz = me.z - z;
    const length = Math.hypot(dx, dz);
    if (length <= DISTANCE + 0.01 && length >= DISTANCE - 0.01) return;
    const ux = length > 0 ? dx / length : 0;
    const uz = length > 0 ? dz / length : 1;
    const target = { x: x + ux * DISTANCE, y, z: z + uz * DISTANCE };
    const yaw = (Math.atan2(-ux, -uz) * 180) / Math.PI;
    bot.move({ ...target, yaw });
    console.log(`moved to ${target.x.toFixed(2)} ${target.y.toFixed(2)} ${target.z.toFixed(2)}`);
  };

  bot.on('chat', ({ session, name, message }) => {
    if (message === 'follow me' && session !== bot.session) {
      leader = session;
      bot.say(`Following you, ${name}.`);
      console.log(`following ${name}`);
    } else if (message === 'stay' && session === leader) {
      leader = 0;
      bot.say('Staying here.');
      console.log(`stopped following ${name}`);
    }
  });
  bot.on('avatarAdded', (avatar) => {
    if (o.leader !== undefined && avatar.name === o.leader && leader === 0) {
      leader = avatar.session;
      console.log(`following ${avatar.name}`);
      follow(avatar);
    }
  });
  bot.on('avatarChanged', (avatar) => {
    if (avatar.session === leader) follow(avatar);
  });
  bot.on('avatarDeleted', ({ session, name }) => {
    if (session !== leader) return;
    leader = 0;
    console.log(`${name} left`);
  });
  bot.on('worldDisconnected', () => {
    process.exitCode = 1;
    bot.close();
  });

  await bot.connect(o);
  await bot.login({ name: o.user, password: o.password, avatar: o.avatar });
  await bot.enter(o.world);
  bot.move({ x: 0, y: 0, z: 0 });
  console.log(`follower is in ${o.world} as ${bot.name}`);
  process.once('SIGINT', () => bot.close());
  process.once('SIGTERM', () => bot.close());
}

main().catch((error) => {
  console.error(`follower: ${error.message}`);
  process.exit(1);
});
