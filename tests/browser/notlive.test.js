// SPDX-License-Identifier: Apache-2.0
'use strict';
// When the page is not live it says why, in the server's words, and keeps
// trying: an unknown world, a server that stopped (and came back on the
// same port), and too many pages watching at once.
const { it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('./server');
const { launch, until } = require('./browser');

let browser;

before(async () => { browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

async function open(url) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.errors = errors;
  await page.goto(url);
  return page;
}

const status = () => ({ text: document.getElementById('status').textContent,
  notice: document.getElementById('notice')?.hidden === false ? document.getElementById('notice').textContent : '' });

it('says "No such world" for an unknown world, on the map and in 3-D', async () => {
  const server = await startServer();
  try {
    for (const path of ['/world/Nowhere', '/world/Nowhere/3d']) {
      const page = await browser.newPage();
      const response = await page.goto(`http://127.0.0.1:${server.webPort}${path}`);
      assert.equal(response.status(), 404, path);
      const text = await page.evaluate(() => document.body.textContent);
      assert.match(text, /No such world/, path);
      await page.close();
    }
  } finally {
    await server.stop();
  }
});

it('says "the server is gone" when it stops, and is live again once it is back', async () => {
  let server = await startServer();
  const port = server.webPort;
  const page = await open(`http://127.0.0.1:${port}/world/Harbour`);
  try {
    await until(page, () => document.getElementById('status').textContent === 'live' && zelView.objects.size === 3, null,
      { what: 'live' });
    assert.equal(await server.stop(), 0);
    await until(page, () => document.getElementById('status').dataset.reason === 'the server is gone', null,
      { what: 'the server is gone' });
    assert.match((await page.evaluate(status)).notice, /^Not live: the server is gone\. Trying again in \d+ s\./);
    // What was there stays drawn beneath the notice.
    assert.equal(await page.evaluate(() => zelView.objects.size), 3);

    // Refused connections while it is down are the same words, not a
    // different failure: the page keeps trying.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(await page.evaluate(() => document.getElementById('status').dataset.reason), 'the server is gone');

    server = await startServer({ web: `127.0.0.1:${port}` });
    await until(page, () => document.getElementById('status').textContent === 'live' && zelView.objects.size === 3, null,
      { timeout: 10000, what: 'live again' });
    assert.equal(await page.evaluate(() => document.getElementById('notice').hidden), true);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await server.stop();
  }
});

it('says "too many pages are watching" while the server refuses it, and goes live when there is room', async () => {
  const server = await startServer();
  const held = [];
  try {
    // Watch until the server refuses one more.
    const url = `http://127.0.0.1:${server.webPort}/api/worlds/Harbour/events`;
    let refused = null;
    for (let i = 0; i < 200 && !refused; ++i) {
      const stop = new AbortController();
      const response = await fetch(url, { signal: stop.signal });
      if (response.ok) held.push(stop);
      else refused = { status: response.status, body: await response.json() };
    }
    assert.deepEqual(refused, { status: 503, body: { error: 'too many pages are watching' } });

    const page = await open(`http://127.0.0.1:${server.webPort}/world/Harbour`);
    const { value } = await until(page, () => document.getElementById('status').dataset.reason, null, { what: 'refused' });
    assert.equal(value, 'too many pages are watching');
    assert.match((await page.evaluate(status)).notice, /^Not live: too many pages are watching\. Trying again in \d+ s\.$/);

    // The server notices a closed stream when it next writes to it, within
    // 10 s; the page's next try after that finds room (its tries back off
    // to 1, 3, 7, 15, 31 s after the first).
    for (const stop of held.splice(0)) stop.abort();
    await until(page, () => document.getElementById('status').textContent === 'live' && zelView.objects.size === 3, null,
      { timeout: 40000, what: 'live once there is room' });
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    for (const stop of held) stop.abort();
    await server.stop();
  }
});
