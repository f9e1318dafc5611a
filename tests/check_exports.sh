#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails unless the library exports exactly zel_* functions, each at DEVUZAVAD.
set -euo pipefail
lib="$1"
dynamic=$(objdump -T "$lib" | awk '$0 ~ / DF \.text| DO \.data| DO \.bss| DO \.rodata| DF \.text/ && $0 !~ /\*UND\*/')
[ -n "$dynamic" ] || { echo "no exported symbols found"; exit 1; }
bad=$(echo "$dynamic" | awk '{ if ($NF !~ /^zel_/ || $(NF-1) != "DEVUZAVAD") print }')
if [ -n "$bad" ]; then
  echo "unexpected exports:"; echo "$bad"; exit 1
fi
count=$(echo "$dynamic" | wc -l)
# Also nothing defined outside .text (no data exported).
others=$(objdump -T "$lib" | awk '$0 !~ /\*UND\*/ && $0 ~ /DEVUZAVAD|Base/ && $NF !~ /^zel_/ && $NF != "DEVUZAVAD"')
if [ -n "$others" ]; then echo "unexpected defined symbols:"; echo "$others"; exit 1; fi
echo "exports ok: $count zel_* functions at DEVUZAVAD"
