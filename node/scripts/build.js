// SPDX-License-Identifier: Apache-2.0
'use strict';
// Builds the addon with the node-gyp that ships with npm, against the Node
// headers installed beside this node binary (never downloaded), and against
// libzel found in this order:
//   1. ZEL_INCLUDE_DIR and ZEL_LIB_DIR, when set (e.g. a build tree:
//      ZEL_INCLUDE_DIR=<source>/include ZEL_LIB_DIR=<source>/build);
//   2. ZEL_PREFIX, an install prefix (include/zel.h, lib/libzel.so);
//   3. the project's own build, when this package sits in the source tree
//      (../include and ../build);
//   4. pkg-config zel (an installed library; PKG_CONFIG_PATH as usual).
// The header's constants are generated into lib/header.js, and a copy of the
// library goes beside the addon, where index.js looks for it (see there for
// the order it loads a library in).
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const here = path.resolve(__dirname, '..');

function fail(message) {
  console.error(`zel: ${message}`);
  process.exit(1);
}

function hasHeader(dir) {
  return dir && fs.existsSync(path.join(dir, 'zel.h'));
}

function hasLibrary(dir) {
  return dir && fs.existsSync(path.join(dir, 'libzel.so'));
}

function findZel() {
  const env = process.env;
  if (env.ZEL_INCLUDE_DIR || env.ZEL_LIB_DIR) {
    if (!hasHeader(env.ZEL_INCLUDE_DIR)) fail(`no zel.h in ZEL_INCLUDE_DIR=${env.ZEL_INCLUDE_DIR}`);
    if (!hasLibrary(env.ZEL_LIB_DIR)) fail(`no libzel.so in ZEL_LIB_DIR=${env.ZEL_LIB_DIR}`);
    return { include: env.ZEL_INCLUDE_DIR, lib: env.ZEL_LIB_DIR };
  }
  if (env.ZEL_PREFIX) {
    const include = path.join(env.ZEL_PREFIX, 'include');
    const lib = ['lib', 'lib64', 'lib/x86_64-linux-gnu', 'lib/aarch64-linux-gnu']
      .map((d) => path.join(env.ZEL_PREFIX, d)).find(hasLibrary);
    if (!hasHeader(include) || !lib) fail(`no include/zel.h and lib/libzel.so under ZEL_PREFIX=${env.ZEL_PREFIX}`);
    return { include, lib };
  }
  const tree = path.resolve(here, '..');
  if (hasHeader(path.join(tree, 'include')) && hasLibrary(path.join(tree, 'build'))) {
    return { include: path.join(tree, 'include'), lib: path.join(tree, 'build') };
  }
  const pc = spawnSync('pkg-config', ['--variable=includedir', 'zel'], { encoding: 'utf8' });
  if (pc.status === 0) {
    const include = pc.stdout.trim();
    const lib = execFileSync('pkg-config', ['--variable=libdir', 'zel'], { encoding: 'utf8' }).trim();
    if (hasHeader(include) && hasLibrary(lib)) return { include, lib };
  }
  return fail('libzel not found: set ZEL_PREFIX to its install prefix, or ZEL_INCLUDE_DIR and ZEL_LIB_DIR');
}

function findNodeDir() {
  const dir = process.env.npm_config_nodedir || path.resolve(path.dirname(process.execPath), '..');
  if (!fs.existsSync(path.join(dir, 'include', 'node', 'node_api.h'))) {
    fail(`no Node headers in ${dir}/include/node (Node 20 installs them with the nodejs package)`);
  }
  return dir;
}

function findNodeGyp() {
  const candidates = [
    process.env.npm_config_node_gyp,
    path.resolve(path.dirname(process.execPath), '../lib/node_modules/npm/node_modules/node-gyp/bin/node-gyp.js'),
  ];
  const found = candidates.find((c) => c && fs.existsSync(c));
  if (!found) fail('node-gyp not found (it comes with npm)');
  return found;
}

// Whether the loader's cache (ldconfig -p) maps name to this very file.
function systemFinds(name, file) {
  // Often outside an ordinary user's PATH.
  const cache = ['ldconfig', '/sbin/ldconfig'].map((c) => spawnSync(c, ['-p'], { encoding: 'utf8' }))
    .find((r) => r.status === 0);
  if (!cache || !fs.existsSync(file)) return false;
  const real = fs.realpathSync(file);
  return cache.stdout.split('\n').some((line) => {
    const m = line.match(/^\s*(\S+) .*=> (.+)$/);
    return m && m[1] === name && fs.existsSync(m[2]) && fs.realpathSync(m[2]) === real;
  });
}

const zel = findZel();
// A library older than the failure texts (zel_result_text, zel_error_detail)
// still builds; errors then name their code only.
const header = fs.readFileSync(path.join(zel.include, 'zel.h'), 'utf8');
const texts = /\bzel_result_text\(/.test(header) && /\bzel_error_detail\(/.test(header) ? 1 : 0;
if (!/\bzel_net_epoll_fd\(/.test(header)) fail(`${zel.include}/zel.h is too old: no zel_net_epoll_fd`);
fs.writeFileSync(path.join(here, 'lib', 'header.js'), require('./gen-header').generate(header));
const result = spawnSync(process.execPath, [
  findNodeGyp(), 'rebuild', '--loglevel=warn', `--nodedir=${findNodeDir()}`, '--',
  `-Dzel_include=${zel.include}`, `-Dzel_lib=${zel.lib}`, `-Dzel_texts=${texts}`,
], { cwd: here, stdio: 'inherit' });
if (result.status !== 0) process.exit(result.status === null ? 1 : result.status);
// Under the name the addon asks the loader for (libzel.so.<major>), so that
// the installed package keeps working when the build it came from is gone.
// A library the system's loader finds where it was found (a system package)
// is not copied: the addon then follows that library's updates.
const major = fs.readdirSync(zel.lib).find((f) => /^libzel\.so\.\d+$/.test(f)) ?? 'libzel.so';
if (!systemFinds(major, path.join(zel.lib, major))) {
  fs.copyFileSync(fs.realpathSync(path.join(zel.lib, 'libzel.so')), path.join(here, 'build', 'Release', major));
}
