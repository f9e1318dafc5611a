#!/usr/bin/env node
// SPDX-License-Identifier: Apache-2.0
'use strict';
// Builder: adds an object in front of itself, changes it, reads it back
// and finds it in its cell, then deletes it and leaves.
//   node examples/builder.js --port 6670 --user bob --password bob-pw --world Harbour
const zel = require('zel');
const { options } = require('./options');

async function main() {
  const o = options({ user: 'bob', password: 'bob-pw' }, { model: { type: 'string', default: 'crate.rwx' } });
  const bot = await zel.connect(o);
  try {
    await bot.login({ name: o.user, password: o.password, avatar: o.avatar });
    await bot.enter(o.world);

    const object = { model: o.model, description: 'built from Node', x: 1.5, y: 0, z: 2.5 };
    const id = await bot.addObject(object);
    console.log(`added object ${id}: ${object.model} at ${object.x} ${object.y} ${object.z}`);

    await bot.changeObject({ ...object, id, description: 'changed from Node', y: 1, rotation: [0, 1, 0, 90] });
    const read = await bot.getObject(id);
    console.log(`read back object ${read.id}: ${read.description}, y ${read.y}, angle ${read.rotation[3]}`);

    // Cells are 10 units square here, so (1.5, 2.5) lies in cell (0, 0).
    const cell = await bot.queryCell(0, 0);
    const found = cell.objects.find((c) => c.id === id);
    console.log(`cell 0 0 holds ${cell.objects.length} objects, ours ${found ? 'among them' : 'missing'}`);
    if (!found) process.exitCode = 1;

    await bot.deleteObject(id);
    console.log(`deleted object ${id}`);
  } finally {
    bot.close();
  }
}

main().catch((error) => {
  // Errors carry the result code, its text and the library's detail.
  console.error(`builder: ${error.message}${error.code !== undefined ? ` [code ${error.code}]` : ''}`);
  process.exit(1);
});
