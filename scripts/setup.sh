#!/usr/bin/env bash
# Prepare a Debian 12 machine (as root) to build and test the SDK: system
# packages, Mbed TLS 3.6 in .deps/mbedtls, the development PKI in .deps/pki.
# Safe to rerun: a machine that has everything does nothing and takes seconds.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
    g++ cmake make ninja-build pkg-config git ca-certificates
    openssl libssl-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libsqlite3-dev libasio-dev libcli11-dev nlohmann-json3-dev libpng-dev
    valgrind clang-format python3
    doxygen    # the API reference (docs target)
    clang libclang-rt-14-dev   # libFuzzer and clang's sanitizer runtimes (test-fuzz.sh)
    dpkg-dev   # dpkg-source, to unpack the Mbed TLS source package
)

step() { printf '%-10s %s\n' "$1:" "$2"; }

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

start=$SECONDS
out=$(bash "$repo/scripts/make-pki.sh")
step pki "$out ($((SECONDS - start)) s)"
