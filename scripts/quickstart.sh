#!/usr/bin/env bash
# Installs what the build needs, builds obxtool and its local storage service (nothing
# else), starts the service on a free loopback port and runs a round trip: upload a
# small tree holding one file over 10 MiB, list it, download it elsewhere and compare
# the bytes. Leaves build/obxtool and build/service/kovad behind.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh --build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOBXTOOL_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target obxtool kovad
obxtool=$root/build/obxtool
kovad=$root/build/service/kovad

work=$(mktemp -d /tmp/obxtool-quickstart.XXXXXX)
# Port 0: kovad takes a free port and names it in its ready line, so anything already
# listening on 8480 does not matter; OBXTOOL_SERVICE_HOST tells obxtool where it is.
"$kovad" --data "$work/service-data" --port 0 --bucket demo:demo-secret > "$work/kovad.out" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q listening "$work/kovad.out" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || { echo "kovad did not start"; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/^kovad listening port=\([0-9]*\) .*/\1/p' "$work/kovad.out")
[[ -n "$port" ]] || { echo "kovad did not start"; exit 1; }
export OBXTOOL_SERVICE_HOST=kova.localhost:$port
echo "kovad is listening: OBXTOOL_SERVICE_HOST=$OBXTOOL_SERVICE_HOST"

mkdir -p "$work/src/docs/notes" "$work/dst"
echo "hello from obxtool" > "$work/src/hello.txt"
printf 'a note\n' > "$work/src/docs/notes/todo.txt"
head -c 12582913 /dev/urandom > "$work/src/docs/big.bin"   # 12 MiB + 1 byte: multipart

run() {
  echo
  echo "\$ obxtool $*"
  "$obxtool" "$@"
}
run -b demo -p demo-secret upload "$work/src" /backup
run -b demo -p demo-secret list /backup
run -b demo -p demo-secret list /backup/docs
run -b demo -p demo-secret download "$work/dst" /backup
echo
times() { (cd "$1" && find . -type f -printf '%P %Ts\n' | sort); }
if diff -r "$work/src" "$work/dst" && diff <(times "$work/src") <(times "$work/dst"); then
  echo "Round trip OK: $work/dst held exactly the uploaded bytes and modification times."
else
  echo "Round trip FAILED: downloaded tree differs (kept in $work)"
  exit 1
fi
rm -rf "$work"
echo "kovad stopped. Next: README.md (try it by hand, install the package), man -l docs/obxtool.1"
