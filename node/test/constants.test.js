// SPDX-License-Identifier: Apache-2.0
'use strict';
// The numbers the package was built with are the header's: lib/header.js is
// checked against what a C compiler makes of include/zel.h, not against the
// generator, and every attribute an event reads is one the header has.
const { it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const H = require('../lib/header');
const fields = require('../lib/fields');

const include = process.env.ZEL_INCLUDE_DIR ?? path.join(process.env.ZEL_SOURCE_DIR ?? '', 'include');
const headerPath = path.join(include, 'zel.h');
const cc = process.env.CC || 'cc';

it('holds every value as the C compiler sees it', () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zel-constants-'));
  try {
    const names = Object.keys(H);
    fs.writeFileSync(path.join(work, 'values.c'), '#include <stdio.h>\n#include <zel.h>\nint main(void) {\n' +
      names.map((n) => `  printf("%s %ld\\n", "${n}", (long)(${n}));\n`).join('') + '  return 0;\n}\n');
    execFileSync(cc, ['-std=c99', '-I', include, path.join(work, 'values.c'), '-o', path.join(work, 'values')]);
    const compiled = Object.fromEntries(execFileSync(path.join(work, 'values'), { encoding: 'utf8' })
      .trim().split('\n').map((line) => line.split(' ')).map(([n, v]) => [n, Number(v)]));
    assert.deepEqual(compiled, { ...H });
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

it('misses no integer constant of the header', () => {
  const macros = execFileSync(cc, ['-dM', '-E', '-x', 'c', headerPath], { encoding: 'utf8' });
  const defined = [...macros.matchAll(/^#define (ZEL_\w+) -?\d+\s*$/gm)].map((m) => m[1]);
  const enumerators = [...fs.readFileSync(headerPath, 'utf8').matchAll(/^\s*(ZEL_\w+)\s*=/gm)].map((m) => m[1]);
  assert.ok(defined.length > 100 && enumerators.length > 40);
  assert.deepEqual(new Set(Object.keys(H)), new Set([...defined, ...enumerators]));
});

it('describes every event of the header, and reads each value from an attribute of its kind', () => {
  const events = Object.keys(H).filter((k) => k.startsWith('ZEL_EVENT_'));
  assert.equal(fields.events.filter(Boolean).length, events.length);
  for (const k of events) assert.ok(fields.events[H[k]]?.name, k);
  // Integer and float attributes share numbers: a leaf must name one of its own kind.
  const section = (title) => {
    const text = fs.readFileSync(headerPath, 'utf8');
    const from = text.indexOf(`@name ${title}`);
    return new Set([...text.slice(from, text.indexOf('@}', from)).matchAll(/#define (ZEL_\w+) (\d+)/g)]
      .map((m) => Number(m[2])));
  };
  const kinds = { i: section('Integer attributes'), f: section('Float attributes'),
    s: section('String attributes'), d: section('Data attributes') };
  for (const entry of [...fields.events, ...fields.callbacks].filter(Boolean)) {
    [...entry.types].forEach((type, k) => assert.ok(kinds[type].has(entry.attributes[k]), `${entry.key} value ${k}`));
  }
});
