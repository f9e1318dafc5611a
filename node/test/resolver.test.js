// SPDX-License-Identifier: Apache-2.0
'use strict';
// Names resolved inside the library's loop: while one bot's name takes 2 s
// at a slow DNS server (tests/support/slow_dns.py), chat keeps reaching
// another bot of the same process.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const zel = require('zel');
const { startServer } = require('./server');
const { inWorld } = require('./helpers');

const SLOW_DNS = path.join(process.env.ZEL_SOURCE_DIR, 'tests', 'support', 'slow_dns.py');

// slow_dns.py on a free port: its "host:port" and a function that stops it.
function startSlowDns(delaySeconds, ...records) {
  const child = spawn('/usr/bin/python3', [SLOW_DNS, '--delay', String(delaySeconds), ...records],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const match = /^port (\d+)$/.exec(line);
      if (!match) return reject(new Error(`slow_dns.py said ${line}`));
      resolve({ servers: `127.0.0.1:${match[1]}`, stop: () => child.kill() });
    });
    child.once('exit', (code) => reject(new Error(`slow_dns.py ended with ${code}`)));
  });
}

describe('name resolution', () => {
  let server;
  let dns;
  before(async () => {
    server = await startServer();
    dns = await startSlowDns(2, 'slow.zel.test=A:127.0.0.1');
  });
  after(async () => {
    dns.stop();
    await server.stop();
  });

  it('keeps chat flowing to one bot while another resolves through a slow server', async () => {
    const alice = await inWorld(server, 'alice', 'Meadow');
    const bob = await inWorld(server, 'bob', 'Meadow');
    const carol = zel.createBot();
    try {
      carol.setResolver(dns.servers);
      const arrivals = [];
      alice.on('chat', () => arrivals.push(performance.now()));
      let n = 0;
      const talker = setInterval(() => bob.say(`line ${n++}`), 20);
      await new Promise((resolve) => setTimeout(resolve, 300));
      const started = performance.now();
      await carol.connect({ host: 'slow.zel.test', port: server.port });
      const took = performance.now() - started;
      await new Promise((resolve) => setTimeout(resolve, 200));
      clearInterval(talker);
      assert.ok(took >= 1500, `the name took ${took} ms: not through the slow server`);
      const during = arrivals.filter((t) => t > started + 200 && t < started + 1800);
      assert.ok(during.length >= 10, `${during.length} lines while the name resolved`);
      const longest = Math.max(...arrivals.slice(1).map((t, i) => t - arrivals[i]));
      assert.ok(longest < 100, `the longest pause between lines was ${longest.toFixed(0)} ms`);
    } finally {
      alice.close();
      bob.close();
      carol.close();
    }
  });
});
