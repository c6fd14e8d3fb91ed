#!/usr/bin/env bash
# Builds the .deb from a release configuration, installs it with apt, checks what it
# installed (programs, manual pages, completion, kovad's unit and settings), runs kovad
# the way its unit starts it and uploads and downloads through it with the installed
# obxtool, then purges the package again. Needs root or sudo; skipped without either.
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

scripts/build.sh build-pkg -DCMAKE_INSTALL_PREFIX=/usr -DOBXTOOL_TESTS=OFF -DOBXTOOL_WERROR=ON
rm -f build-pkg/obxtool_*.deb
(cd build-pkg && cpack -G DEB >/dev/null)
deb=$(ls "$root"/build-pkg/obxtool_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Depends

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

fail() { echo "package test FAILED: $*"; exit 1; }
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
echo "package test OK: installed, served a round trip, purged"
