// SPDX-License-Identifier: Apache-2.0
'use strict';
// Headless Chromium from the distribution (ZEL_CHROMIUM, else
// /usr/bin/chromium), driven by puppeteer-core; run.sh skips the tests when
// there is none.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const chromium = process.env.ZEL_CHROMIUM || '/usr/bin/chromium';

async function launch() {
  // An empty profile of the test's own.
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zel-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    // Chromium's sandbox needs user namespaces, which a container running
    // as root (CI here) does not give it: without --no-sandbox it will not
    // start. The pages are this test's own, served from loopback.
    // WebGL (the 3-D view) then runs on SwiftShader, the software renderer,
    // which Chromium offers only when asked. Nothing reaches out: no
    // background requests, updates, sync or QUIC.
    args: ['--no-sandbox', '--disable-gpu', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
      '--disable-dev-shm-usage', '--no-first-run', '--disable-quic', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
      `--user-data-dir=${profile}`],
  });
  browser.once('disconnected', () => {
    try { fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 }); } catch (e) { /* Chromium may still be writing: the profile is in tmp */ }
  });
  return browser;
}

// Where screenshots go for a person to look at: the build directory.
function screenshotPath(name) {
  const dir = path.join(process.env.ZEL_BUILD_DIR || process.cwd(), 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

// Resolves when fn (run in the page) returns something truthy; fails after
// the limit with what the page last answered.
async function until(page, fn, arg, { timeout = 5000, what = 'the page' } = {}) {
  const start = Date.now();
  let last;
  for (;;) {
    last = await page.evaluate(fn, arg);
    if (last) return { value: last, ms: Date.now() - start };
    if (Date.now() - start > timeout) throw new Error(`${what}: not within ${timeout} ms`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

module.exports = { launch, screenshotPath, until, chromium };
