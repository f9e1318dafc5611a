'use strict';
// index.d.ts compiles with a bot written against it (tsc, strict), refuses
// the mistakes marked in types/usage.ts, and names what the package has.
const { it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const zel = require('zel');
const fields = require('../lib/fields');

const root = path.join(__dirname, '..');
const declarations = fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8');

it('type-checks a bot with tsc', () => {
  const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
  const run = spawnSync(process.execPath, [tsc, '-p', path.join(__dirname, 'types')], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
});

it('declares every event the bot emits and every method it has', () => {
  const block = declarations.slice(declarations.indexOf('export interface BotEvents'));
  const events = block.slice(0, block.indexOf('\n}'));
  for (const { name } of fields.events) assert.match(events, new RegExp(`\\n  ${name}: \\[`), name);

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
