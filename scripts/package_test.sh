#!/usr/bin/env bash
# Builds the .deb as the README says (scripts/package.sh), checks it with lintian, installs
# it with apt, checks what it installed (programs, manual pages, completion, kovad's unit
# and settings), runs kovad the way its unit starts it and uploads and downloads through it
# with the installed obxtool; then removes and purges it with the service enabled, and
# checks that nothing of it is left. Needs root or sudo; skipped without either.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  if ! sudo -n true 2>/dev/null; then
    echo "package test skipped: needs root or password-less sudo"
    exit 0
  fi
  sudo="sudo -n"
fi

fail() { echo "package test FAILED: $*"; exit 1; }
scripts/package.sh -DOBXTOOL_WERROR=ON
deb=$(ls "$root"/build-pkg/obxtool_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Depends
# Errors and warnings fail the test; the deliberate mode of etc/kovad/buckets is overridden
# in the package itself. As root, lintian needs to be told that this is on purpose.
lintian_output=$(lintian --allow-root --fail-on error,warning "$deb") ||
  fail "lintian: $lintian_output"
echo "lintian: no errors or warnings"

# One install at a time on this machine, and never over a copy someone installed.
exec 8>/tmp/obxtool-package-test.lock
flock 8
if dpkg-query -W -f='${Status}' obxtool 2>/dev/null | grep -q "install ok installed"; then
  echo "package test skipped: an obxtool package is already installed"
  exit 0
fi
work=$(mktemp -d /tmp/obxtool-package.XXXXXX)
service_pid=""
cleanup() {
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq -o DPkg::Lock::Timeout=300 obxtool \
    >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$deb" >/dev/null

[[ $(command -v obxtool) == /usr/bin/obxtool ]] || fail "obxtool not in /usr/bin"
[[ $(obxtool -v) == "OBXTool version: 1.0.0" ]] || fail "obxtool -v"
[[ -x /usr/bin/kovad ]] || fail "kovad not in /usr/bin"
man -w obxtool | grep -qx /usr/share/man/man1/obxtool.1.gz || fail "man page obxtool(1)"
man -w 8 kovad | grep -qx /usr/share/man/man8/kovad.8.gz || fail "man page kovad(8)"
[[ -f /usr/share/bash-completion/completions/obxtool ]] || fail "bash completion"
unit=/usr/lib/systemd/system/kovad.service
[[ -f $unit && -f /etc/kovad/kovad.conf ]] || fail "kovad unit or settings"
[[ $(stat -c '%a %U' /etc/kovad/buckets) == "600 root" ]] || fail "/etc/kovad/buckets mode"
dpkg-query -W -f='${Conffiles}\n' obxtool | grep -q /etc/kovad/buckets || fail "conffiles"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
fi

# kovad started with the unit's own command line: its settings file, and the bucket file
# where systemd would hand over its copy (%d), on a free port and a scratch data directory.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_like_the_unit() {
  (
    set -a
    # shellcheck disable=SC1091
    source /etc/kovad/kovad.conf
    KOVAD_PORT=$port KOVAD_DATA=$work/data
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    eval "exec ${exec_start//%d/$work/credentials}"
  ) > "$work/kovad.out" 2>&1 &
  service_pid=$!
}
mkdir -m 700 "$work/credentials"
$sudo cat /etc/kovad/buckets > "$work/credentials/buckets"
start_like_the_unit
wait "$service_pid" && fail "kovad started without a bucket"
grep -q "bucket" "$work/kovad.out" || fail "kovad's message without buckets: $(cat "$work/kovad.out")"

echo "pkg pkg-secret" >> "$work/credentials/buckets"
chmod 400 "$work/credentials/buckets"
start_like_the_unit
for _ in $(seq 100); do
  grep -q listening "$work/kovad.out" && break
  kill -0 "$service_pid" 2>/dev/null || fail "kovad did not start: $(cat "$work/kovad.out")"
  sleep 0.1
done
mkdir -p "$work/tree/sub" "$work/back"
echo "packaged" > "$work/tree/sub/file.txt"
export OBXTOOL_SERVICE_HOST=kova.localhost:$port OBXTOOL_PASSWORD=pkg-secret
obxtool -q -b pkg upload "$work/tree" /smoke
obxtool -q -b pkg download "$work/back" /smoke
diff -r "$work/tree" "$work/back" || fail "round trip through the installed programs"
kill "$service_pid"
wait "$service_pid" || fail "kovad did not stop cleanly on SIGTERM"
service_pid=""

# `systemctl enable kovad`, as the administrator would; without systemd running here, its
# link is made by hand. Removing the package must take it away, and so must purging a
# package that was installed again and enabled again; purge leaves no file of the package.
wants=/etc/systemd/system/multi-user.target.wants
enable_kovad() {
  $sudo mkdir -p "$wants"
  $sudo ln -sf "$unit" "$wants/kovad.service"
}
apt_remove() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "$1" -y -qq -o DPkg::Lock::Timeout=300 obxtool \
    >/dev/null
}
enable_kovad
apt_remove remove
[[ -e $wants/kovad.service || -L $wants/kovad.service ]] && fail "remove left $wants/kovad.service"
[[ -f /etc/kovad/buckets ]] || fail "remove took the settings (conffiles stay until purge)"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$deb" >/dev/null
enable_kovad
apt_remove purge
[[ -e $wants/kovad.service || -L $wants/kovad.service ]] && fail "purge left $wants/kovad.service"
left=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's,^\./,/,' | grep -v '/$' |
       while read -r file; do [[ -e $file || -L $file ]] && echo "$file"; done || true)
[[ -z $left ]] || fail "purge left $left"
[[ -e /etc/kovad ]] && fail "purge left /etc/kovad"
find /var/lib/systemd/deb-systemd-helper-enabled -name '*kovad*' 2>/dev/null | grep -q . &&
  fail "purge left deb-systemd-helper's state of kovad.service"
echo "package test OK: lintian clean, installed, served a round trip, removed and purged with nothing left"
