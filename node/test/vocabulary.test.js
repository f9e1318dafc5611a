// SPDX-License-Identifier: Apache-2.0
'use strict';
// The package against docs/vocabulary.json: every concept of the header under
// the name the table gives it, events and values with the fields it lists,
// in order, and each result code rejecting with its class.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zel = require('zel');
const H = require('../lib/header');
const fields = require('../lib/fields');
const errors = require('../lib/errors');
const { startServer } = require('./server');

const source = process.env.ZEL_SOURCE_DIR;
const vocabulary = JSON.parse(fs.readFileSync(path.join(source, 'docs', 'vocabulary.json'), 'utf8'));
const row = (table, key, value) => vocabulary[table].find((r) => r[key] === value);

// Rows whose Node form is not a method of a bot: module functions, or a property of an error.
const NOT_METHODS = new Set(['zel_create', 'zel_wait', 'zel_error_detail', 'zel_result_text', 'zel_version_text']);

// A value of the builder of an event shape, keys in the order the table lists.
function keysOf(entry) {
  return Object.keys(entry.build(...new Array(entry.types.length + 3).fill(0)));
}

describe('the vocabulary', () => {
  it('has every request as the method of its name', () => {
    for (const r of vocabulary.requests) {
      if (!NOT_METHODS.has(r.c)) {
        assert.equal(typeof zel.Bot.prototype[r.node], 'function', `Bot.${r.node} (${r.c})`);
      } else if (r.node.includes('.')) {
        const [cls, property] = r.node.split('.');
        assert.equal(new zel[cls](14, 'not found', 'why', 'op')[property], 'why', r.node);
      } else if (r.node !== '-') {
        for (const name of r.node.split(' / ')) assert.equal(typeof zel[name.replace('()', '')], 'function', name);
      }
    }
    assert.ok(zel.resultText(14) && zel.resultText(14) !== zel.resultText(9));
    assert.match(zel.versionText(), /\S/);
  });

  it('has every client concept under its name', () => {
    const bot = zel.createBot();
    try {
      for (const r of vocabulary.client) {
        if (r.node === '-') continue;
        if (r.node_form.startsWith('property')) assert.ok(r.node in bot, r.node);
        else assert.equal(typeof bot[r.node], 'function', r.node);
      }
    } finally {
      bot.close();
    }
  });

  it('emits every event of the header under its name, with the fields listed', () => {
    for (const r of vocabulary.events) {
      if (r.c === 'zel_reconnect_handler') continue; // checked live below
      const entry = fields.events[H[r.c]];
      assert.ok(entry, r.c);
      assert.equal(entry.name, r.node, r.c);
      assert.deepEqual(keysOf(entry), r.fields.map((f) => f.node), r.c);
    }
    const listed = new Set(vocabulary.events.map((r) => r.c));
    for (const name of Object.keys(H).filter((k) => k.startsWith('ZEL_EVENT_'))) assert.ok(listed.has(name), name);
  });

  it('gives each result code its class', () => {
    const listed = [];
    for (const r of vocabulary.errors) {
      const Kind = zel[r.node];
      assert.ok(Kind === zel.ZelError || Kind.prototype instanceof zel.ZelError, r.node);
      for (const { name, value } of r.codes) {
        assert.equal(H[`ZEL_RC_${name}`], value, name);
        const error = errors.errorFor(value, 'what', 'why', 'op');
        assert.ok(error.constructor === Kind, `${name} is ${error.constructor.name}, not ${r.node}`);
        assert.deepEqual([error.code, error.detail, error.operation, error.name], [value, 'why', 'op', r.node]);
        listed.push(value);
      }
    }
    const codes = Object.entries(H).filter(([k]) => k.startsWith('ZEL_RC_') && k !== 'ZEL_RC_SUCCESS').map(([, v]) => v);
    assert.deepEqual(listed.sort((a, b) => a - b), codes.sort((a, b) => a - b));
  });

  describe('against the development server', () => {
    let server;
    before(async () => {
      server = await startServer();
    });
    after(async () => {
      await server.stop();
    });

    it('returns values with the fields listed', async () => {
      const values = (name) => row('values', 'node', name).fields.map((f) => f.node);
      const bot = await zel.connect({ port: server.port });
      const other = await zel.connect({ port: server.port });
      try {
        const reports = [];
        bot.on('reconnect', (r) => reports.push(r));
        bot.setReconnect({ firstDelay: 100, longestDelay: 100, attempts: 1 });
        assert.deepEqual(Object.keys(await bot.login({ name: 'alice', password: 'alice-pw' })), values('LoginResult'));
        assert.deepEqual(Object.keys(await bot.enter('Harbour')), values('EnterResult'));
        const id = await bot.addObject({ model: 'v.rwx', x: 1, z: 1 });
        assert.deepEqual(Object.keys(await bot.getObject(id)), values('WorldObject'));
        const cell = await bot.queryCell(0, 0);
        assert.deepEqual(Object.keys(cell), values('Cell'));
        assert.deepEqual(Object.keys(cell.objects[0]), values('WorldObject'));
        await bot.deleteObject(id);

        await other.login({ name: 'bob', password: 'bob-pw' });
        other.once('joinRequest', (j) => other.acceptJoin(j.joinId, { world: 'Harbour' }));
        assert.deepEqual(Object.keys(await bot.join(other.userId)), values('JoinResult'));

        // A lost connection brings the reconnection policy's first report.
        const waiting = bot.waitFor('reconnect', () => true, { timeout: 10000 });
        await server.kill();
        server = await startServer();
        const report = await waiting;
        assert.deepEqual(Object.keys(report), row('events', 'c', 'zel_reconnect_handler').fields.map((f) => f.node));
        assert.equal(report.what, 'waiting');
      } finally {
        bot.close();
        other.close();
      }
    });
  });
});
