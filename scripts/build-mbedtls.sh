#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Build Mbed TLS 3.6 (static, PIC, with its CMake package) from the source
# package of the next Debian release, into a prefix that CMake can find with
#   -DCMAKE_PREFIX_PATH=<prefix>   (or -DMbedTLS_DIR=<prefix>/lib/cmake/MbedTLS)
# Usage: scripts/build-mbedtls.sh [prefix]      default: <repo>/.deps/mbedtls
# ZEL_MBEDTLS_WORK: the work directory (default <repo>/.deps/mbedtls-build).
# An install without this script's configuration is rebuilt.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps=$repo/.deps
prefix=${1:-$deps/mbedtls}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
suite=trixie

die() { echo "build-mbedtls: $*" >&2; exit 1; }

# Prints the installed major.minor.patch, or nothing when there is no usable
# install (a stale 2.x or a half-finished install must be rebuilt).
installed_version() {
    local d f
    for d in lib lib64; do
        f=$prefix/$d/cmake/MbedTLS/MbedTLSConfigVersion.cmake
        [[ -f $prefix/$d/cmake/MbedTLS/MbedTLSConfig.cmake && -f $f ]] || continue
        sed -n 's/^ *set *( *PACKAGE_VERSION *"\{0,1\}\([0-9][0-9.]*\)"\{0,1\} *).*/\1/p' "$f" | head -n1
        return
    done
}

# Engineers sharing a work tree may run set-up at the same time; the second
# waits and then finds the install done.
work=${ZEL_MBEDTLS_WORK:-$deps/mbedtls-build}
mkdir -p "$work"
exec 9<"$work"
flock 9

# The client asks servers for records of at most 4 KiB (the maximum fragment
# length extension). With variable buffer lengths a session's incoming and
# outgoing record buffers shrink to that once its handshake is over: about
# 24 KiB less per TLS connection than two 16 KiB buffers. The compiled-in
# lengths stay at 16 KiB: Mbed TLS takes the smaller of the two as the
# length of a session that asked for nothing, and the library gives a
# session whose server ignored the request such settings, so that the
# 16 KiB records that server sends still fit.
# Instances may live on different threads: the crypto core's key store and
# random generators are shared process-wide, so they take Mbed TLS's locks.
config_sets=(
    "MBEDTLS_SSL_MAX_FRAGMENT_LENGTH"
    "MBEDTLS_SSL_VARIABLE_BUFFER_LENGTH"
    "MBEDTLS_THREADING_C"
    "MBEDTLS_THREADING_PTHREAD"
)
configured() {
    local h=$prefix/include/mbedtls/mbedtls_config.h
    [[ -f $h ]] &&
        ! grep -q "^#define MBEDTLS_SSL_OUT_CONTENT_LEN" "$h" &&
        ! grep -q "^#define MBEDTLS_SSL_IN_CONTENT_LEN" "$h" &&
        grep -q "^#define MBEDTLS_SSL_MAX_FRAGMENT_LENGTH" "$h" &&
        grep -q "^#define MBEDTLS_SSL_VARIABLE_BUFFER_LENGTH" "$h" &&
        grep -q "^#define MBEDTLS_THREADING_C" "$h" &&
        grep -q "^#define MBEDTLS_THREADING_PTHREAD" "$h"
}

v=$(installed_version)
if [[ $v == 3.* ]] && configured; then
    echo "mbedtls $v already in $prefix"
    exit 0
fi

for tool in apt-get dpkg-source cmake cc; do
    command -v "$tool" >/dev/null || die "$tool is missing (run scripts/setup.sh)"
done
# Ninja compiles the next library's objects while the previous one links.
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

aptdir=$work/apt
mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial" "$aptdir/sources.list.d" "$work/dl"

# The archive is not named here: the deb-src line reuses the mirror and key of
# the machine's own bookworm entry, so the script follows whatever mirror
# (or snapshot) the machine is configured with.
mirror_entry() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -f $f ]] || continue
        # deb822: blank lines separate stanzas; pick the one listing plain "bookworm".
        awk '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ / bookworm / && uris != "")
                    { split(uris, u, " "); print u[1] "\t" key; found = 1; exit }
                types = suites = uris = key = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            { line = $0; sub(/^[^:]*:[ \t]*/, "", line) }
            tolower($1) == "types:"     { types = line }
            tolower($1) == "suites:"    { suites = line }
            tolower($1) == "uris:"      { uris = line }
            tolower($1) == "signed-by:" { key = line }
            END { if (!found) flush() }
        ' "$f" | head -n1
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $f ]] || continue
        # one-line format: deb [opts] URI suite components...
        awk '
            $1 != "deb" { next }
            {
                key = ""; i = 2
                if ($2 ~ /^\[/) {
                    while (i <= NF) {
                        if ($i ~ /^\[?signed-by=/) { key = $i; sub(/^\[?signed-by=/, "", key); sub(/\]$/, "", key) }
                        if ($i ~ /\]$/) { i++; break }
                        i++
                    }
                }
                if ($(i + 1) == "bookworm") { print $i "\t" key; exit }
            }
        ' "$f" | head -n1
    done
}

fetch_source() {
    local entry uri key opts
    entry=$(mirror_entry | head -n1)
    [[ -n $entry ]] || die "no bookworm entry found in the apt sources"
    uri=${entry%%$'\t'*}
    key=${entry#*$'\t'}
    opts=""
    [[ -n $key ]] && opts="[signed-by=$key] "
    echo "deb-src ${opts}${uri} ${suite} main" > "$aptdir/sources.list"

    local -a apt=(
        -o "Dir::Etc::sourcelist=$aptdir/sources.list"
        -o "Dir::Etc::sourceparts=$aptdir/sources.list.d"
        -o "Dir::State::Lists=$aptdir/lists"
        -o "Dir::Cache=$aptdir/cache"
        -o "APT::Get::List-Cleanup=0"
        # Files land in the work tree, which the unprivileged apt user may not reach.
        -o "APT::Sandbox::User=root"
        -q
    )
    apt-get "${apt[@]}" update > "$work/apt-update.log" 2>&1 \
        || { cat "$work/apt-update.log" >&2; die "apt-get update of the private $suite source list failed"; }
    (cd "$work/dl" && apt-get "${apt[@]}" source --download-only mbedtls) > "$work/apt-source.log" 2>&1 \
        || { cat "$work/apt-source.log" >&2; die "apt-get source mbedtls failed"; }
}

dsc=$(ls "$work"/dl/mbedtls_3.*.dsc 2>/dev/null | sort -V | tail -n1 || true)
if [[ -z $dsc ]]; then
    fetch_source
    dsc=$(ls "$work"/dl/mbedtls_3.*.dsc 2>/dev/null | sort -V | tail -n1 || true)
    [[ -n $dsc ]] || die "the $suite source package mbedtls is not a 3.x release"
fi

# Upstream source as released: Debian's patches (packaging and config tweaks) are
# left out so the library gets the stock configuration.
src=$work/src
rm -rf "$src"
dpkg-source --skip-patches -x "$dsc" "$src" > "$work/unpack.log" 2>&1 \
    || { cat "$work/unpack.log" >&2; die "unpacking $dsc failed"; }

for setting in "${config_sets[@]}"; do
    # shellcheck disable=SC2086 # a name and its optional value
    /usr/bin/python3 "$src/scripts/config.py" -f "$src/include/mbedtls/mbedtls_config.h" set $setting \
        || die "setting $setting in the configuration failed"
done

build=$work/build
rm -rf "$build"
cmake -S "$src" -B "$build" "${generator[@]}" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DENABLE_TESTING=OFF \
    -DENABLE_PROGRAMS=OFF \
    -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" > "$work/configure.log" 2>&1 \
    || { tail -n 40 "$work/configure.log" >&2; die "cmake configure failed"; }
cmake --build "$build" -j2 > "$work/build.log" 2>&1 \
    || { tail -n 40 "$work/build.log" >&2; die "build failed"; }
cmake --install "$build" > "$work/install.log" 2>&1 \
    || { tail -n 40 "$work/install.log" >&2; die "install failed"; }

hdr=$prefix/include/mbedtls/build_info.h
[[ -f $hdr ]] || die "$hdr not installed"
major=$(awk '$1 == "#define" && $2 == "MBEDTLS_VERSION_MAJOR" { print $3 }' "$hdr")
[[ $major == 3 ]] || die "installed headers report major version '${major}', expected 3"
v=$(installed_version)
[[ $v == 3.* ]] || die "no MbedTLSConfig.cmake for version 3.x under $prefix/lib*/cmake/MbedTLS"
for l in mbedtls mbedx509 mbedcrypto; do
    ls "$prefix"/lib*/"lib$l.a" >/dev/null 2>&1 || die "lib$l.a not installed"
done
echo "mbedtls $v built into $prefix"
