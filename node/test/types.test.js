// SPDX-License-Identifier: Apache-2.0
'use strict';
// index.d.ts compiles with a bot written against it (tsc, strict), refuses
// the mistakes marked in types/usage.ts, names what the package has, and
// every name it exports can be imported by name from ES modules, CommonJS
// and TypeScript under --module nodenext.
const { it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const ts = require('typescript');
const zel = require('zel');
const fields = require('../lib/fields');

const root = path.join(__dirname, '..');
const declarations = fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
// Inside the package, so that 'zel' resolves to it as to an installed package.
const work = path.join(__dirname, 'types', 'generated');

// The names index.d.ts exports: values (classes, functions) and types.
function exported() {
  const file = ts.createSourceFile('index.d.ts', declarations, ts.ScriptTarget.Latest);
  const values = [];
  const types = [];
  for (const s of file.statements) {
    if (!s.modifiers?.some((m) => m.kind === ts.SyntaxKind.ExportKeyword)) continue;
    if (ts.isClassDeclaration(s) || ts.isFunctionDeclaration(s)) values.push(s.name.text);
    else if (ts.isVariableStatement(s)) values.push(...s.declarationList.declarations.map((d) => d.name.text));
    else if (ts.isInterfaceDeclaration(s) || ts.isTypeAliasDeclaration(s)) types.push(s.name.text);
  }
  return { values, types };
}

before(() => fs.mkdirSync(work, { recursive: true }));
after(() => fs.rmSync(work, { recursive: true, force: true }));

it('type-checks a bot with tsc', () => {
  const run = spawnSync(process.execPath, [tsc, '-p', path.join(__dirname, 'types')], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
});

it('lets every exported name be imported by name from ESM, CommonJS and TypeScript (nodenext)', () => {
  const { values, types } = exported();
  assert.ok(values.includes('LoginError') && values.includes('resultText') && types.includes('Chat'));
  const check = `for (const [n, v] of Object.entries({ ${values.join(', ')} })) {
    if (v === undefined) { console.error(n + ' is undefined'); process.exitCode = 1; } }\n`;
  const esm = path.join(work, 'names.mjs');
  const cjs = path.join(work, 'names.cjs');
  const testing = `if (typeof startServer !== 'function') { console.error('no startServer'); process.exitCode = 1; }\n`;
  fs.writeFileSync(esm, `import { ${values.join(', ')} } from 'zel';\nimport { startServer } from 'zel/testing';\n` +
    `${check}${testing}`);
  fs.writeFileSync(cjs, `const { ${values.join(', ')} } = require('zel');\n` +
    `const { startServer } = require('zel/testing');\n${check}${testing}`);
  for (const file of [esm, cjs]) {
    const run = spawnSync(process.execPath, [file], { encoding: 'utf8', cwd: work });
    assert.equal(run.status, 0, `${path.basename(file)}: ${run.stderr}`);
  }

  // Values and types by name, in an ES module and a CommonJS one; and a bot
  // closed by `await using`, compiled down and run.
  const uses = `${check}\nconst t: [${types.join(', ')}] | undefined = undefined;\nvoid t;\n` +
    `const fixture: (o?: ServerOptions) => Promise<TestServer> = startServer;\nvoid fixture;\n`;
  const fixtures = `import { startServer } from 'zel/testing';\nimport type { ServerOptions, TestServer } from 'zel/testing';\n`;
  fs.writeFileSync(path.join(work, 'names.mts'), `import { ${values.join(', ')} } from 'zel';\n${fixtures}` +
    `import type { ${types.join(', ')} } from 'zel';\n${uses}\n` +
    `let kept: InstanceType<typeof Bot> | undefined;\n{\n  await using bot = createBot();\n  kept = bot;\n}\n` +
    `console.log(kept?.closed);\n`);
  fs.writeFileSync(path.join(work, 'names.cts'), `import { ${values.join(', ')} } from 'zel';\n${fixtures}` +
    `import type { ${types.join(', ')} } from 'zel';\n${uses}`);
  const compile = spawnSync(process.execPath, [tsc, '--strict', '--module', 'nodenext', '--moduleResolution',
    'nodenext', '--rootDir', work, '--target', 'es2022', '--lib', 'es2022,esnext.disposable', '--types', 'node', '--outDir', work,
    path.join(work, 'names.mts'), path.join(work, 'names.cts')], { encoding: 'utf8', cwd: work });
  assert.equal(compile.status, 0, compile.stdout + compile.stderr);
  for (const [file, out] of [['names.mjs', 'true'], ['names.cjs', '']]) {
    const run = spawnSync(process.execPath, [path.join(work, file)], { encoding: 'utf8', cwd: work });
    assert.equal(run.status, 0, `${file}: ${run.stderr}`);
    assert.equal(run.stdout.trim(), out, file);
  }
});

it('declares every event the bot emits and every method it has', () => {
  const block = declarations.slice(declarations.indexOf('export interface BotEvents'));
  const events = block.slice(0, block.indexOf('\n}'));
  for (const entry of fields.events) assert.match(events, new RegExp(`\\n  ${entry.name}: \\[`), entry.name);
  for (const name of ['reconnect', 'log', 'close']) assert.match(events, new RegExp(`\\n  ${name}: \\[`), name);

  const botBlock = declarations.slice(declarations.indexOf('export class Bot'));
  const bot = botBlock.slice(0, botBlock.indexOf('\n}'));
  const methods = Object.getOwnPropertyNames(zel.Bot.prototype)
    .filter((n) => n !== 'constructor' && !n.startsWith('_'));
  assert.ok(methods.length > 30);
  for (const m of methods) assert.match(bot, new RegExp(`\\n  (readonly )?${m}[(:<]`), m);
  for (const name of Object.keys(zel).filter((n) => !n.startsWith('_'))) {
    assert.match(declarations, new RegExp(`export (class|function) ${name}\\b`), name);
  }
});
