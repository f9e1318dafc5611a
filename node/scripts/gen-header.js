// SPDX-License-Identifier: Apache-2.0
'use strict';
// Turns zel.h into lib/header.js when the addon is built: every integer
// constant of the header (#define and enumerator) under its C name, so the
// package carries no number copied by hand.
//   node scripts/gen-header.js path/to/zel.h path/to/header.js
const fs = require('node:fs');

function constants(text) {
  const body = text.replace(/\/\*[\s\S]*?\*\//g, (c) => c.replace(/[^\n]/g, ' ')).replace(/\/\/.*$/gm, '');
  const out = {};
  for (const m of body.matchAll(/^\s*#\s*define\s+(ZEL_\w+)\s+(-?(?:0x[0-9A-Fa-f]+|\d+))\s*$/gm)) {
    out[m[1]] = Number(m[2]);
  }
  // Enumerators: an explicit value, or one more than the previous.
  for (const e of body.matchAll(/\benum\b[^{]*\{([^}]*)\}/g)) {
    let next = 0;
    for (const item of e[1].split(',')) {
      const m = /^\s*(ZEL_\w+)\s*(?:=\s*(-?(?:0x[0-9A-Fa-f]+|\d+)))?\s*$/.exec(item);
      if (!m) continue;
      const value = m[2] === undefined ? next : Number(m[2]);
      out[m[1]] = value;
      next = value + 1;
    }
  }
  return out;
}

function generate(text) {
  const values = constants(text);
  const lines = Object.entries(values).map(([name, value]) => `  ${name}: ${value},`);
  return `'use strict';\n// Generated from zel.h by scripts/gen-header.js when the addon is built; do not edit.\n` +
    `module.exports = Object.freeze({\n${lines.join('\n')}\n});\n`;
}

if (require.main === module) {
  const [header, target] = process.argv.slice(2);
  if (!header || !target) {
    console.error('usage: gen-header.js zel.h header.js');
    process.exit(2);
  }
  fs.writeFileSync(target, generate(fs.readFileSync(header, 'utf8')));
}

module.exports = { constants, generate };
