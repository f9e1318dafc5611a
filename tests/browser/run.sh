#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one browser test file with node's test runner, or skips it (exit 77,
# which CTest reports as skipped) when there is no Chromium to drive.
#   run.sh TEST_FILE
set -euo pipefail
chromium=${ZEL_CHROMIUM:-/usr/bin/chromium}
if [[ ! -x $chromium ]]; then
  echo "SKIPPED: no Chromium at $chromium (install Debian's chromium package, as scripts/setup.sh does)"
  exit 77
fi
exec node --test "$1"
