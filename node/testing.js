// SPDX-License-Identifier: Apache-2.0
'use strict';
// Test fixtures for bots (node:test or any runner): a development server of
// the test's own, in memory, on free loopback ports, with the accounts and
// worlds the test describes inline (the shape of the server's configuration
// file, server/demo.json).
//   const { startServer } = require('zel/testing');
//   await using server = await startServer({ worlds: [{ name: 'Test', tls: false }] });
// The server binary is `zel-devserver` on PATH, or ZEL_DEVSERVER; its
// certificates come from ZEL_PKI_DIR (or the pkiDir option).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const DEFAULT_ACCOUNTS = [
  { name: 'alice', password: 'alice-pw' },
  { name: 'bob', password: 'bob-pw' },
];

/**
 * Start a server: {accounts, worlds, pkiDir, devserver, timeout}. Resolves,
 * once it listens, with {host, port, worlds, accounts, log(), stop()}; it is
 * disposable (`await using`), and stopped when the process exits.
 */
async function startServer({ accounts = DEFAULT_ACCOUNTS, worlds = [{ name: 'Test', tls: false }], pkiDir,
  devserver, timeout = 30000 } = {}) {
  if (!Array.isArray(accounts)) throw new TypeError('accounts must be an array');
  if (!Array.isArray(worlds)) throw new TypeError('worlds must be an array');
  const binary = devserver ?? process.env.ZEL_DEVSERVER ?? 'zel-devserver';
  const pki = pkiDir ?? process.env.ZEL_PKI_DIR;
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zel-testing-'));
  const config = path.join(work, 'config.json');
  const ready = path.join(work, 'ready.json');
  // Every world on a free port of its own.
  fs.writeFileSync(config, JSON.stringify({ accounts, worlds: worlds.map((w) => ({ port: 0, ...w })) }));
  const args = ['serve', '--config', config, '--memory', '--universe-port', '0', '--fast-hash', '--quiet',
    '--ready-file', ready];
  if (pki) args.push('--pki-dir', pki);
  const child = spawn(binary, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => {
    log = (log + chunk).slice(-20000);
  });
  const exited = new Promise((resolve) => child.once('close', resolve));
  const failed = new Promise((resolve) => child.once('error', resolve));
  const cleanUp = () => fs.rmSync(work, { recursive: true, force: true });
  const onExit = () => child.kill('SIGKILL');
  process.once('exit', onExit);
  const deadline = Date.now() + timeout;
  for (;;) {
    if (fs.existsSync(ready) && fs.statSync(ready).size > 0) break;
    const error = await Promise.race([failed, new Promise((r) => setTimeout(r, 20, null))]);
    if (error || child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      cleanUp();
      process.off('exit', onExit);
      const why = error ? `${binary} cannot be started (${error.message}): set ZEL_DEVSERVER to the binary`
        : child.exitCode !== null ? 'the server exited before it was ready' : `the server was not ready in ${timeout} ms`;
      throw new Error(`zel/testing: ${why}\n${log}`);
    }
  }
  const info = JSON.parse(fs.readFileSync(ready, 'utf8'));
  let stopping;
  const server = {
    host: 'localhost',
    port: info.universe_port,
    worlds: info.worlds,
    accounts: accounts.map(({ name, password }) => ({ name, password })),
    log: () => log,
    stop() {
      stopping ??= (async () => {
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
        await exited;
        process.off('exit', onExit);
        cleanUp();
      })();
      return stopping;
    },
    [Symbol.asyncDispose]() {
      return this.stop();
    },
  };
  return server;
}

module.exports = { startServer };
