#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Debian packages of the tree (libzel1, libzel-dev, zel-devserver,
# python3-zel) with dpkg-buildpackage and debian/, checked by lintian, and
# the Node package's tarball (npm pack), into one directory.
# Usage: scripts/package.sh [outdir]        default: <repo>/build-packages
# Environment: ZEL_JOBS (default 2) build jobs; ZEL_CMAKE_ARGS extra CMake
# arguments (ccache is used when installed).
# The version of every package is the CMake project's.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(realpath -m "${1:-$repo/build-packages}")

# The packaging tools, beside the build packages that setup.sh installs.
tools=(debhelper dh-python fakeroot lintian)

step() { printf '%-10s %s\n' "$1:" "$2"; }

bash "$repo/scripts/setup.sh" >/dev/null
missing=()
for p in "${tools[@]}"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] || missing+=("$p")
done
if (( ${#missing[@]} )); then
    (( EUID == 0 )) || { echo "package: must run as root to install: ${missing[*]}" >&2; exit 1; }
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

version=$(sed -n 's/^project(zel VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "package: no version in CMakeLists.txt" >&2; exit 1; }

cmake -DVERSION="$version" -DSOURCE="$repo" -P "$repo/tests/packages/versions.cmake"

# Built from a copy of the tracked and new files, so that no build output
# or package debris lands in the tree.
work=$(mktemp -d "${TMPDIR:-/tmp}/zel-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/zel-$version
mkdir -p "$src"
(cd "$repo" && git ls-files -z --cached --others --exclude-standard \
    | xargs -0 -I{} sh -c '[ -e "$1" ] && printf "%s\0" "$1"' _ {} \
    | tar --null -T - -cf -) | tar -xf - -C "$src"

# The machine-readable copyright format's address is the one this machine's
# debhelper states for its own copyright file, so the tree names no host.
format=$(sed -n '1s/^Format: //p' /usr/share/doc/debhelper/copyright)
[[ $format == http* ]] || { echo "package: no copyright format address in debhelper's copyright" >&2; exit 1; }
{ echo "Format: $format"; cat "$src/debian/copyright-fields"; } > "$src/debian/copyright"
rm "$src/debian/copyright-fields"

# The changelog's one entry carries the version; its date is the last
# commit's, so that two builds of one commit are the same packages.
when=$(git -C "$repo" log -1 --format=%ct 2>/dev/null || date +%s)
cat > "$src/debian/changelog" <<EOT
zel ($version) unstable; urgency=medium

  * Release $version.

 -- zel developers <zel-devel@zel.test>  $(LC_ALL=C date -u -R -d "@$when")
EOT

cmake_args=${ZEL_CMAKE_ARGS:-}
if command -v ccache >/dev/null; then
    cmake_args+=" -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
    # debhelper points HOME elsewhere; the cache stays the user's.
    export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)} CCACHE_BASEDIR=$work
fi

start=$SECONDS
log=$work/build.log
if ! (cd "$src" && ZEL_MBEDTLS_PREFIX="$repo/.deps/mbedtls" ZEL_CMAKE_ARGS="$cmake_args" \
        npm_config_cache="${npm_config_cache:-$HOME/.npm}" \
        DEB_BUILD_OPTIONS="parallel=${ZEL_JOBS:-2} ${DEB_BUILD_OPTIONS:-}" \
        dpkg-buildpackage -b -uc -us) > "$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "package: dpkg-buildpackage failed" >&2
    exit 1
fi
step debs "built in $((SECONDS - start)) s"

mkdir -p "$out"
debs=()
for f in "$work"/*.deb; do
    mv -f "$f" "$out/"
    debs+=("$out/$(basename "$f")")
done
changes=$(ls "$work"/*.changes)
mv -f "$changes" "$work"/*.buildinfo "$out/"

# lintian reads the .changes for the whole set; warnings fail like errors.
if ! lintian --fail-on error,warning --info "$out/$(basename "$changes")"; then
    echo "package: lintian found faults" >&2
    exit 1
fi
step lintian "clean"

# The Node package: sources and the build script, which builds the addon
# against the system's libzel at npm install.
rm -f "$out"/zel-*.tgz
(cd "$src/node" && npm pack --silent --pack-destination "$out" >/dev/null)
step node "$(cd "$out" && ls zel-*.tgz)"

ls -1 "$out"
