// SPDX-License-Identifier: Apache-2.0
'use strict';
// A development server of the test's own with its web view: in memory, quick
// password hashing, free loopback ports; ready once the ready file is written
// and the web line is on standard output. ZEL_DEVSERVER, ZEL_PKI_DIR and
// ZEL_SOURCE_DIR come from CTest.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through CTest (label browser)`);
  return value;
}

async function startServer({ config, web = '127.0.0.1:0', args = [] } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zel-browser-'));
  const ready = path.join(work, 'ready.json');
  const child = spawn(required('ZEL_DEVSERVER'), [
    'serve', '--config', config ?? path.join(required('ZEL_SOURCE_DIR'), 'server', 'demo.json'),
    '--pki-dir', required('ZEL_PKI_DIR'), '--memory', '--universe-port', '0', '--fast-hash',
    '--quiet', '--ready-file', ready, '--web', web, ...args,
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let log = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  child.stderr.on('data', (chunk) => { log = (log + chunk).slice(-20000); });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const deadline = Date.now() + 30000;
  while (!fs.existsSync(ready) || !/^web /m.test(out)) {
    if (child.exitCode !== null) throw new Error(`the server exited before it was ready:\n${log}`);
    if (Date.now() > deadline) throw new Error(`the server was not ready in 30 s:\n${log}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const info = JSON.parse(fs.readFileSync(ready, 'utf8'));
  return {
    port: info.universe_port,
    webPort: info.web_port,
    url: out.match(/^web (\S+)$/m)[1],  // the front page, with the token off loopback
    log: () => log,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      const code = await exited;
      fs.rmSync(work, { recursive: true, force: true });
      return code;
    },
  };
}

module.exports = { startServer };
