// SPDX-License-Identifier: Apache-2.0
'use strict';
// Starts a development server of its own for a test file, as the C example
// tests do: in memory, quick password hashing, free loopback ports, and the
// ready file as the sign that it listens. ZEL_DEVSERVER, ZEL_PKI_DIR and
// ZEL_SOURCE_DIR come from CTest (tests/node/run.sh).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the Node tests through CTest (label node)`);
  return value;
}

// port 0 takes a free one; a restart names the one it had.
async function startServer({ config, args = [], port = 0 } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zel-node-'));
  const ready = path.join(work, 'ready.json');
  const configFile = config ?? path.join(required('ZEL_SOURCE_DIR'), 'server', 'demo.json');
  const child = spawn(required('ZEL_DEVSERVER'), [
    'serve', '--config', configFile, '--pki-dir', required('ZEL_PKI_DIR'), '--memory',
    '--universe-port', String(port), '--fast-hash', '--ready-file', ready, ...args,
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => {
    log = (log + chunk).slice(-20000);
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  // The ready file is written once every listener is open; the server's one
  // line on standard output comes after it, so watching the file suffices.
  const deadline = Date.now() + 30000;
  while (!fs.existsSync(ready) || fs.statSync(ready).size === 0) {
    if (child.exitCode !== null) throw new Error(`the server exited before it was ready:\n${log}`);
    if (Date.now() > deadline) throw new Error(`the server was not ready in 30 s:\n${log}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const info = JSON.parse(fs.readFileSync(ready, 'utf8'));
  return {
    host: 'localhost',
    port: info.universe_port,
    worlds: info.worlds,
    log: () => log,
    // As a crash: no connection is closed in order.
    async kill() {
      if (child.exitCode === null) child.kill('SIGKILL');
      await this.stop();
    },
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
}

module.exports = { startServer };
