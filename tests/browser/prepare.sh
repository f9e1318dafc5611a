#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the browser tests' npm dependencies (puppeteer-core) from the
# committed lock file into the build tree, so the source tree stays clean.
#   prepare.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$1 dest=$2
mkdir -p "$dest"
find "$dest" -mindepth 1 -maxdepth 1 ! -name node_modules -exec rm -rf {} +
cp "$source"/package.json "$source"/package-lock.json "$source"/*.js "$source"/run.sh "$dest"/
cd "$dest"
# The registry is asked only for what the npm cache does not hold yet.
npm ci --prefer-offline --no-audit --no-fund --loglevel=error
