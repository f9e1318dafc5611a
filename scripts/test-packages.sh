#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Install test of the packages, as root: installs the .debs with apt, builds
# a C bot with pkg-config alone and a C++ bot with find_package(zel), runs a
# Python bot with /usr/bin/python3 and a Node bot from the npm tarball,
# starts the development server's service as its unit says, lets the bots
# meet in pairs (C with Python, C++ with Node), then purges everything and
# checks that the machine is as it was: same files under /usr, /etc,
# /var/lib and /opt, same packages, no service user.
# Usage: scripts/test-packages.sh [package-dir]   default: built by package.sh
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
(( EUID == 0 )) || { echo "test-packages: run as root" >&2; exit 1; }

step() { printf '%-10s %s\n' "$1:" "$2"; }
fail() { echo "test-packages: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zel-package-test.XXXXXX")
chmod 0755 "$work"
packages=(libzel1 libzel-dev zel-devserver python3-zel)
pid=
installed=0

if [[ ${1:-} ]]; then
    dir=$(realpath "$1")
else
    start=$SECONDS
    dir=$work/packages
    bash "$repo/scripts/package.sh" "$dir" >/dev/null
    step packages "built in $((SECONDS - start)) s"
fi
debs=()
for p in "${packages[@]}"; do
    f=$(ls "$dir/${p}_"*.deb 2>/dev/null | head -n 1)
    [[ $f ]] || fail "no ${p}_*.deb in $dir"
    debs+=("$f")
done
tarball=$(ls "$dir"/zel-*.tgz 2>/dev/null | head -n 1)
[[ $tarball ]] || fail "no zel-*.tgz in $dir"
for p in "${packages[@]}"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "not-installed" || -z $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) ]] \
        || fail "$p is already installed (or left configuration): purge it first"
done

# What the packages may touch. dpkg's and apt's own records change by design.
snapshot() {
    find /usr /etc /var/lib /opt -xdev \
        \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/systemd/deb-systemd-helper-enabled \
           -o -path /var/lib/systemd/deb-systemd-user-helper-enabled -o -path /var/lib/ucf \) -prune -o -print 2>/dev/null \
        | LC_ALL=C sort
}
installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}' | LC_ALL=C sort; }
snapshot > "$work/files-before"
installed_packages > "$work/packages-before"
getent passwd zel-devserver >/dev/null && fail "a user zel-devserver exists already"

# The packages and what apt brought in for them (never what others installed
# meanwhile: only the packages that our own install added).
purge() {
    local added=()
    [[ -f $work/added ]] && mapfile -t added < "$work/added"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" "${added[@]}"
}

cleanup() {
    local rc=$?
    [[ $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    if (( installed )); then
        purge > "$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; rc=1; }
    fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT

start=$SECONDS
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${debs[@]}" > "$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "apt-get install failed"; }
installed_packages | LC_ALL=C comm -13 "$work/packages-before" - | grep -vxF -f <(printf '%s\n' "${packages[@]}") > "$work/added" || true
step install "${packages[*]} ($((SECONDS - start)) s)"

# The service, as its unit says: systemd when it runs here, else the unit's
# own lines as the unit's user (containers usually run no systemd).
unit=$(systemctl show -P FragmentPath zel-devserver.service 2>/dev/null || true)
[[ -f $unit ]] || unit=$(dpkg -L zel-devserver | grep '/zel-devserver\.service$' | head -n 1)
[[ -f $unit ]] || fail "zel-devserver.service not installed"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$unit" > "$work/verify.log" 2>&1 \
        || { cat "$work/verify.log" >&2; fail "systemd-analyze verify $unit"; }
fi
key() { sed -n "s/^$1=//p" "$unit"; }
pki=/var/lib/$(key StateDirectory)/pki
if [[ -d /run/systemd/system ]]; then
    systemctl start zel-devserver
    pid=
    started="systemctl start"
else
    user=$(key User)
    getent passwd "$user" >/dev/null || fail "the unit's user $user was not made"
    state=/var/lib/$(key StateDirectory)
    install -d -m "$(key StateDirectoryMode)" -o "$user" -g "$(key Group)" "$state"
    as_user=(setpriv --reuid="$user" --regid="$(key Group)" --init-groups --)
    while read -r line; do
        # shellcheck disable=SC2086
        "${as_user[@]}" $line > /dev/null || fail "ExecStartPre failed: $line"
    done < <(key ExecStartPre)
    # shellcheck disable=SC2046
    "${as_user[@]}" $(key ExecStart) > "$work/server.out" 2> "$work/server.err" &
    pid=$!
    started="the unit's lines as $user (no systemd here)"
fi
port=$(sed -n 's/.*"universe_port": *\([0-9]*\).*/\1/p' /etc/zel-devserver/devserver.json)
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    [[ $pid ]] && ! kill -0 "$pid" 2>/dev/null && { cat "$work/server.err" >&2; fail "the server exited"; }
    sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "nothing listens on port $port"
[[ $(stat -c %U "$pki/universe-server.key") == zel-devserver && $(stat -c %a "$pki/universe-server.key") == 600 ]] \
    || fail "the server's key is not private to its user"
step server "$started, port $port"

bots=$work/bots
mkdir -p "$bots"
cp "$repo"/tests/packages/* "$bots/"
chmod -R a+rX "$bots"
start=$SECONDS
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror -o "$bots/bot_c" "$bots/bot.c" $(pkg-config --cflags --libs zel) \
    || fail "the C bot does not build with pkg-config"
cmake -S "$bots" -B "$bots/build" -DCMAKE_BUILD_TYPE=Release > "$work/cmake.log" 2>&1 \
    && cmake --build "$bots/build" >> "$work/cmake.log" 2>&1 \
    || { cat "$work/cmake.log" >&2; fail "the C++ bot does not build with find_package(zel)"; }
ldd "$bots/bot_c" | grep -Eq "libzel\.so\.1 => /(usr/)?lib/" || fail "the C bot does not load the system's libzel"
step build "C (pkg-config) and C++ (find_package) bots ($((SECONDS - start)) s)"

start=$SECONDS
node_project=$work/node
mkdir -p "$node_project"
(cd "$node_project" && npm init -y >/dev/null && npm install --no-audit --no-fund --loglevel=error "$tarball") \
    > "$work/npm.log" 2>&1 || { cat "$work/npm.log" >&2; fail "npm install of $tarball failed"; }
cp "$bots/bot.js" "$node_project/"
if find "$node_project/node_modules/zel" -name 'libzel.so*' | grep -q .; then
    fail "the Node package carries its own libzel instead of using the system's"
fi
step node "installed $(basename "$tarball") ($((SECONDS - start)) s)"

meet() {  # meet NAME1 USER1 COMMAND1... -- NAME2 USER2 COMMAND2...
    local a=() b=() side=a
    for x in "$@"; do
        if [[ $x == -- ]]; then side=b; elif [[ $side == a ]]; then a+=("$x"); else b+=("$x"); fi
    done
    local ua=${a[1]} ub=${b[1]}
    local common=(localhost "$port")
    # Run from an empty directory as nobody: nothing of the tree is on any path.
    (cd "$work" && setpriv --reuid=nobody --regid=nogroup --clear-groups -- env HOME=/nonexistent \
        "${a[@]:2}" "${common[@]}" "$ua" "$ua-pw" Harbour "$ub" "$pki") > "$work/${a[0]}.log" 2>&1 &
    local pa=$!
    (cd "$work" && setpriv --reuid=nobody --regid=nogroup --clear-groups -- env HOME=/nonexistent \
        "${b[@]:2}" "${common[@]}" "$ub" "$ub-pw" Harbour "$ua" "$pki") > "$work/${b[0]}.log" 2>&1 &
    local pb=$! ra=0 rb=0
    wait "$pa" || ra=$?
    wait "$pb" || rb=$?
    if (( ra || rb )); then
        cat "$work/${a[0]}.log" "$work/${b[0]}.log" >&2
        [[ -f $work/server.err ]] && tail -n 40 "$work/server.err" >&2
        fail "${a[0]} and ${b[0]} did not meet"
    fi
    step meet "${a[0]} ($ua) and ${b[0]} ($ub) heard each other"
}
meet C carol "$bots/bot_c" -- Python bob /usr/bin/python3 "$bots/bot.py"
meet C++ alice "$bots/build/bot_cpp" -- Node carol node "$node_project/bot.js"

# The command line reaches the packaged server with the service's own authority.
(cd "$work" && setpriv --reuid=nobody --regid=nogroup --clear-groups -- env HOME=/nonexistent \
    ZEL_HOST=localhost ZEL_PORT="$port" ZEL_USER=alice ZEL_PASSWORD=alice-pw \
    zel --universe-ca "$pki/universe-bundle.pem" --world-ca "$pki/world-bundle.pem" --json worlds) \
    > "$work/cli.json" 2> "$work/cli.err" || { cat "$work/cli.err" >&2; fail "zel worlds failed"; }
grep -q '"Harbour"' "$work/cli.json" || { cat "$work/cli.json" >&2; fail "zel worlds did not list Harbour"; }
step cli "zel worlds listed Harbour"

# Stopped as systemd would stop it; then everything goes.
if [[ $pid ]]; then
    kill -TERM "$pid"
    wait "$pid" || fail "the server did not exit cleanly on SIGTERM"
    pid=
else
    systemctl stop zel-devserver
fi
# Removed, the service keeps its configuration and data; purged, nothing.
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q zel-devserver > "$work/remove.log" 2>&1 \
    || { cat "$work/remove.log" >&2; fail "apt-get remove zel-devserver failed"; }
[[ -f /etc/zel-devserver/devserver.json && -f /var/lib/zel-devserver/devserver.sqlite3 ]] \
    || fail "apt-get remove took the configuration or the data"
[[ ! -e /usr/bin/zel-devserver ]] || fail "apt-get remove left /usr/bin/zel-devserver"
start=$SECONDS
purge > "$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
installed=0
step purge "${packages[*]} $(tr '\n' ' ' < "$work/added")($((SECONDS - start)) s)"

rm -rf "$node_project" "$bots"
snapshot > "$work/files-after"
installed_packages > "$work/packages-after"
if ! diff -u "$work/files-before" "$work/files-after" > "$work/files.diff"; then
    cat "$work/files.diff" >&2
    fail "files differ after the purge"
fi
diff -u "$work/packages-before" "$work/packages-after" >&2 || fail "installed packages differ after the purge"
getent passwd zel-devserver >/dev/null && fail "the user zel-devserver is left"
getent group zel-devserver >/dev/null && fail "the group zel-devserver is left"
step clean "no files, packages or users left"
