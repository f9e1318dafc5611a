#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copies the Node package into the build tree and installs it there as its
# developers do (npm ci from the committed lock file, which builds the addon
# against ZEL_INCLUDE_DIR and ZEL_LIB_DIR), so the source tree stays clean.
#   prepare.sh SOURCE_PACKAGE BUILD_PACKAGE
set -euo pipefail
source=$1 dest=$2
mkdir -p "$dest"
# Everything but the installed modules is replaced, so a removed file goes.
find "$dest" -mindepth 1 -maxdepth 1 ! -name node_modules -exec rm -rf {} +
tar -C "$source" --exclude=./node_modules --exclude=./build -cf - . | tar -C "$dest" -xf -
cd "$dest"
# The registry is asked only for what the npm cache does not hold yet.
npm ci --prefer-offline --no-audit --no-fund --loglevel=error
test -f build/Release/zel.node
