#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prepare a Debian 12 machine (as root) to build and test the SDK: system
# packages, Mbed TLS 3.6 in .deps/mbedtls, the development PKI in .deps/pki.
# Safe to rerun: a machine that has everything does nothing and takes seconds.
#   setup.sh          everything: the build, every test, benchmark and fuzzer
#   setup.sh --demo   only what scripts/demo.sh builds and runs
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

demo_only=0
case ${1:-} in
    '') ;;
    --demo) demo_only=1 ;;
    *) echo "usage: setup.sh [--demo]" >&2; exit 2 ;;
esac

# The demonstration: the library, the development server and the demo program,
# Mbed TLS from its source package and the development PKI. A fresh machine
# downloads these before it shows anything, so nothing else belongs here.
demo_packages=(
    g++ make cmake ninja-build pkg-config git ca-certificates
    openssl    # make-pki.sh
    dpkg-dev python3   # build-mbedtls.sh: unpacks the source package, sets its configuration
    libc-ares-dev   # the library's name resolver, which never blocks the loop
    libssl-dev libsqlite3-dev libasio-dev libcli11-dev nlohmann-json3-dev
    libcpp-httplib-dev   # the development server's web view
)

# What the tests, benchmarks, fuzzers, bindings and documents add.
test_packages=(
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libpng-dev   # examples/terrain_exporter.c
    libuv1-dev   # examples/loops/libuv.c
    valgrind clang-format
    # the Python package: its build (setuptools, wheel, pip; pycparser reads
    # the header), its tests, and the fresh virtual environment one installs into
    python3-setuptools python3-wheel python3-pip python3-pycparser python3-pytest python3-venv
    doxygen    # the API reference (docs target)
    clang libclang-rt-14-dev   # libFuzzer and clang's sanitizer runtimes (test-fuzz.sh)
    python3-locust python3-gevent   # the Locust load test (loadtest/)
    microsocks   # the SOCKS5 proxy the end-to-end proxy tests start on loopback
    botan   # a TLS server that ignores the maximum fragment length (TLS tests)
    python3-dnslib   # tests/support/slow_dns.py, the tests' slow DNS server
    chromium   # the web view's browser tests (headless)
    gnuplot-nox   # the benchmark scripts' plots
    procps   # pgrep: the install check looks for world-test servers left running
    # docs site: scripts/docs.sh and the docs_site test (TypeDoc comes from npm)
    python3-sphinx python3-myst-parser python3-breathe python3-sphinx-rtd-theme python3-markdown-it
)

packages=("${demo_packages[@]}")
(( demo_only )) || packages+=("${test_packages[@]}")

step() { printf '%-10s %s\n' "$1:" "$2"; }

# Minting the PKI is one core's work for several seconds and needs only
# openssl, which a Debian machine has with ca-certificates: it runs while apt
# downloads and unpacks. Without openssl it waits for the packages.
pki_log=$(mktemp)
pki_pid=
trap '[[ -n $pki_pid ]] && kill "$pki_pid" 2>/dev/null; rm -f "$pki_log"' EXIT
pki_start=$SECONDS
if command -v openssl >/dev/null; then
    bash "$repo/scripts/make-pki.sh" > "$pki_log" 2>&1 &
    pki_pid=$!
fi

start=$SECONDS
missing=()
for p in "${packages[@]}"; do
    # dpkg -s alone also succeeds for removed packages that left config files.
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] || missing+=("$p")
done
if (( ${#missing[@]} )); then
    (( EUID == 0 )) || { echo "setup: must run as root to install: ${missing[*]}" >&2; exit 1; }
    log=$(mktemp)
    export DEBIAN_FRONTEND=noninteractive
    if ! { apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"; } > "$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        echo "setup: apt-get failed" >&2
        exit 1
    fi
    rm -f "$log"
    for p in "${missing[@]}"; do
        [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] \
            || { echo "setup: $p is still not installed" >&2; exit 1; }
    done
    step packages "installed ${missing[*]} ($((SECONDS - start)) s)"
else
    step packages "all ${#packages[@]} present"
fi

# Assigned first so that a failing step stops the script under set -e.
start=$SECONDS
out=$(bash "$repo/scripts/build-mbedtls.sh")
step mbedtls "$out ($((SECONDS - start)) s)"

if [[ -n $pki_pid ]]; then
    status=0
    wait "$pki_pid" || status=$?
    pki_pid=
    (( status == 0 )) || { cat "$pki_log" >&2; exit "$status"; }
    # Timed from its start: it ran beside the steps above.
    step pki "$(tail -n 1 "$pki_log") ($((SECONDS - pki_start)) s, beside the steps above)"
else
    start=$SECONDS
    out=$(bash "$repo/scripts/make-pki.sh")
    step pki "$out ($((SECONDS - start)) s)"
fi

(( demo_only )) && exit 0

# The Node package (node/) is built and tested with the machine's Node 20 and
# its npm; its npm dependencies come from the lock file when the tests run.
# Debian 12's own nodejs is 18, too old for it, so none is installed here.
if node_version=$(node --version 2>/dev/null) && [[ $node_version =~ ^v([0-9]+) ]] && (( BASH_REMATCH[1] >= 20 )); then
    step node "$node_version"
else
    step node "Node 20 or later not found: the Node package is not built or tested"
fi
