// SPDX-License-Identifier: Apache-2.0
'use strict';
// What a user does, from a fresh clone of the repository's committed HEAD
// (no node_modules, nothing built in the package): npm pack there, the
// tarball installed into an empty directory (node-addon-api from the
// registry, the addon built against the Node headers on this machine and
// the libzel that ZEL_INCLUDE_DIR and ZEL_LIB_DIR name), then bots run from
// that directory, and the order in which the addon finds libzel.
const { it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { startServer } = require('./server');

const npm = process.env.ZEL_NPM || 'npm';
const source = process.env.ZEL_SOURCE_DIR;
const libDir = process.env.ZEL_LIB_DIR;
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

// Only what a user's shell would have: nothing that points into the build.
function userEnv(extra = {}) {
  const env = { ...process.env, ...extra };
  for (const k of ['ZEL_INCLUDE_DIR', 'ZEL_LIB_DIR', 'ZEL_LIBRARY', 'LD_LIBRARY_PATH', 'NODE_PATH']) {
    if (!(k in extra)) delete env[k];
  }
  return env;
}

it('packs a fresh clone, installs the tarball into an empty directory and runs bots from there', () => {
  const clone = path.join(work, 'clone');
  execFileSync('git', ['clone', '--quiet', source, clone]);
  assert.equal(execFileSync('git', ['rev-parse', 'HEAD'], { cwd: clone, encoding: 'utf8' }),
    execFileSync('git', ['rev-parse', 'HEAD'], { cwd: source, encoding: 'utf8' }));
  const packageDir = path.join(clone, 'node');
  assert.ok(!fs.existsSync(path.join(packageDir, 'node_modules')));

  const packed = JSON.parse(execFileSync(npm, ['pack', '--json', '--pack-destination', work],
    { cwd: packageDir, encoding: 'utf8', env: userEnv() }));
  const files = packed[0].files.map((f) => f.path);
  for (const f of ['index.js', 'index.d.ts', 'binding.gyp', 'src/addon.cc', 'src/loader.cc', 'lib/fields.js',
    'scripts/build.js', 'scripts/gen-header.js', 'examples/echo.js', 'LICENSE']) {
    assert.ok(files.includes(f), `${f} is in the tarball`);
  }
  assert.ok(!files.some((f) => /^(build|test|node_modules)\//.test(f) || f === 'lib/header.js'),
    'no build output, tests, modules or generated header');
  const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
  assert.equal(manifest.license, 'Apache-2.0');

  const app = path.join(work, 'app');
  fs.mkdirSync(app);
  const install = spawnSync(npm, ['install', '--no-audit', '--no-fund', '--prefer-offline',
    path.join(work, packed[0].filename)], {
    cwd: app, encoding: 'utf8', env: userEnv({ ZEL_INCLUDE_DIR: path.join(clone, 'include'), ZEL_LIB_DIR: libDir }),
  });
  assert.equal(install.status, 0, install.stdout + install.stderr);
  const installed = path.join(app, 'node_modules', 'zel');
  const release = path.join(installed, 'build', 'Release');
  assert.ok(fs.existsSync(path.join(release, 'zel.node')));
  assert.equal(fs.readFileSync(path.join(installed, 'LICENSE'), 'utf8'),
    fs.readFileSync(path.join(source, 'LICENSE'), 'utf8'));

  const builder = spawnSync(process.execPath, [path.join('node_modules', 'zel', 'examples', 'builder.js'),
    '--port', String(server.port)], { cwd: app, encoding: 'utf8', timeout: 60000, env: userEnv() });
  assert.equal(builder.status, 0, builder.stdout + builder.stderr);
  assert.match(builder.stdout, /^deleted object \d+$/m);

  // A bot of the user's own, requiring the package by name, and saying which
  // libzel the process mapped.
  fs.writeFileSync(path.join(app, 'bot.js'), `
    const zel = require('zel');
    zel.connect({ port: ${server.port} }).then(async (bot) => {
      const me = await bot.login({ name: 'carol', password: 'carol-pw' });
      await bot.enter('Meadow');
      const maps = require('fs').readFileSync('/proc/self/maps', 'utf8');
      const lib = maps.split('\\n').map((l) => l.split(/\\s+/)[5]).find((p) => p && /libzel\\.so/.test(p));
      console.log(me.name + ' in ' + bot.world + ' with ' + require('fs').realpathSync(lib));
      bot.close();
    });`);
  const run = (env) => spawnSync(process.execPath, ['bot.js'], { cwd: app, encoding: 'utf8', timeout: 60000, env });

  // 1. The copy the build put beside the addon, with nothing set.
  const beside = run(userEnv());
  assert.equal(beside.status, 0, beside.stderr);
  assert.equal(beside.stdout.trim(), `carol in Meadow with ${fs.realpathSync(path.join(release, 'libzel.so.1'))}`);

  // 2. ZEL_LIBRARY before it; one that does not exist is an error naming it.
  const chosen = fs.realpathSync(path.join(libDir, 'libzel.so.1'));
  const override = run(userEnv({ ZEL_LIBRARY: chosen }));
  assert.equal(override.status, 0, override.stderr);
  assert.equal(override.stdout.trim(), `carol in Meadow with ${chosen}`);
  const missing = path.join(work, 'no-such-libzel.so');
  const wrong = run(userEnv({ ZEL_LIBRARY: missing }));
  assert.notEqual(wrong.status, 0);
  assert.match(wrong.stderr, new RegExp(`ZEL_LIBRARY=${missing} does not exist`));

  // 3. Then the system's loader (LD_LIBRARY_PATH here); found nowhere, the
  // error says what to do.
  fs.rmSync(path.join(release, 'libzel.so.1'));
  const system = run(userEnv({ LD_LIBRARY_PATH: libDir }));
  assert.equal(system.status, 0, system.stderr);
  assert.equal(system.stdout.trim(), `carol in Meadow with ${chosen}`);
  const nowhere = run(userEnv());
  assert.notEqual(nowhere.status, 0);
  assert.match(nowhere.stderr, /libzel cannot be loaded .*Set ZEL_LIBRARY/);
});
