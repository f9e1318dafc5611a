'use strict';
// What a user does: the packed tarball installed into an empty directory
// (the addon built there against the Node headers on this machine and the
// libzel that ZEL_INCLUDE_DIR and ZEL_LIB_DIR name), then an example bot run
// from that directory.
const { it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { startServer } = require('./server');

const root = path.join(__dirname, '..');
const npm = process.env.ZEL_NPM || 'npm';
let work;
let server;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'zel-pack-'));
  server = await startServer();
});
after(async () => {
  await server.stop();
  fs.rmSync(work, { recursive: true, force: true });
});

it('installs from the packed tarball into an empty directory and runs a bot from there', () => {
  const packed = JSON.parse(execFileSync(npm, ['pack', '--json', '--pack-destination', work],
    { cwd: root, encoding: 'utf8' }));
  const files = packed[0].files.map((f) => f.path);
  for (const f of ['index.js', 'index.d.ts', 'binding.gyp', 'src/addon.cc', 'examples/echo.js',
    'node_modules/node-addon-api/napi.h']) {
    assert.ok(files.includes(f), `${f} is in the tarball`);
  }
  assert.ok(!files.some((f) => f.startsWith('build/') || f.startsWith('test/')), 'no build output or tests');

  const app = path.join(work, 'app');
  fs.mkdirSync(app);
  // node-addon-api travels inside the tarball: no registry is asked.
  const install = spawnSync(npm, ['install', '--offline', '--no-audit', '--no-fund',
    path.join(work, packed[0].filename)], { cwd: app, encoding: 'utf8' });
  assert.equal(install.status, 0, install.stdout + install.stderr);
  assert.ok(fs.existsSync(path.join(app, 'node_modules', 'zel', 'build', 'Release', 'zel.node')));

  const builder = spawnSync(process.execPath, [path.join('node_modules', 'zel', 'examples', 'builder.js'),
    '--port', String(server.port)], { cwd: app, encoding: 'utf8', timeout: 60000 });
  assert.equal(builder.status, 0, builder.stdout + builder.stderr);
  assert.match(builder.stdout, /^deleted object \d+$/m);

  // And a bot of the user's own, requiring the package by name.
  fs.writeFileSync(path.join(app, 'bot.js'), `
    const zel = require('zel');
    zel.connect({ port: ${server.port} }).then(async (bot) => {
      const me = await bot.login({ name: 'carol', password: 'carol-pw' });
      await bot.enter('Meadow');
      console.log(me.name + ' in ' + bot.world);
      bot.close();
    });`);
  assert.equal(execFileSync(process.execPath, ['bot.js'], { cwd: app, encoding: 'utf8', timeout: 60000 }).trim(),
    'carol in Meadow');
});
