#!/usr/bin/env bash
# Installs what is missing, builds obxtool and its local storage service, starts the
# service on loopback and runs a round trip: upload a small tree holding one file over
# 10 MiB, list it, download it elsewhere and compare the bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
scripts/build.sh build
obxtool=$root/build/obxtool
kovad=$root/build/service/kovad
host=$(sed -n 's/^OBXTOOL_SERVICE_HOST:STRING=//p' build/CMakeCache.txt)
port=${host##*:}
[[ "$port" == "$host" ]] && port=80

work=$(mktemp -d /tmp/obxtool-quickstart.XXXXXX)
"$kovad" --data "$work/service-data" --port "$port" --bucket demo:demo-secret > "$work/kovad.out" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q listening "$work/kovad.out" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || { echo "kovad did not start"; exit 1; }
  sleep 0.1
done
grep -q listening "$work/kovad.out" || { echo "kovad did not start"; exit 1; }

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
  echo "Round trip OK: $work/dst holds exactly the uploaded bytes and modification times."
else
  echo "Round trip FAILED: downloaded tree differs"
  exit 1
fi
rm -rf "$work"
