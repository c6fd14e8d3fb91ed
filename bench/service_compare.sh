#!/usr/bin/env bash
# Two builds of kovad side by side (run through bench/service_bench.sh --before OLD NEW):
# the same files, the same requests, taken in turns, old first.
set -euo pipefail
cd "$(dirname "$0")/.."
old=$1
new=$2
mib=${BENCH_MIB:-1024}
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-5}
"$(dirname "$0")/../scripts/setup.sh" wrk
for tool in curl wrk "$old" "$new"; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

work=$(mktemp -d /tmp/kovad-compare.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME BINARY: prints the port it listens on.
start() {
  "$2" --data "$work/$1" --port 0 --bucket bench:secret --max-body $(((mib + 1) * 1048576)) \
    > "$work/$1.out" 2> "$work/$1.err" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q listening "$work/$1.out" 2>/dev/null && break
    sleep 0.05
  done
  sed -n 's/^kovad listening port=\([0-9]*\) .*/\1/p' "$work/$1.out"
}
oport=$(start old "$old")
nport=$(start new "$new")
[[ -n "$oport" && -n "$nport" ]] || { echo "kovad did not start: $(cat "$work"/*.err)"; exit 1; }

auth="Authorization: Basic $(printf 'bench:secret' | base64)"
head -c $((mib * 1048576)) /dev/urandom > "$work/big"
head -c 1024 /dev/urandom > "$work/small"
for port in "$oport" "$nport"; do
  for name in big small; do
    curl -sf -o /dev/null -H "Host: kova.localhost" -H "$auth" -H "Content-Type:" -H "X-Kova-Overwrite: true" \
      -T "$work/$name" "http://127.0.0.1:$port/bench/$name"
  done
  cmp <(curl -s -H "Host: bench.kova.localhost" -H "$auth" "http://127.0.0.1:$port/big") "$work/big"
done

get_big() {
  curl -s -o /dev/null -w '%{speed_download}' -H "Host: bench.kova.localhost" -H "$auth" \
    "http://127.0.0.1:$1/big"
}
small_rate() {
  local out
  out=$(wrk -t1 -c"$2" -d"${seconds}s" -H "Host: bench.kova.localhost" -H "$auth" "http://127.0.0.1:$1/small")
  if grep -q "Non-2xx" <<< "$out"; then
    echo "wrk saw error answers" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<< "$out"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# measure LABEL SCALE COMMAND...: turns of old then new; prints the row.
measure() {
  local label=$1 scale=$2 a b olds="" news="" ratios=""
  shift 2
  for _ in $(seq "$rounds"); do
    a=$("$@" "$oport")
    b=$("$@" "$nport")
    olds+="$a"$'\n'
    news+="$b"$'\n'
    ratios+=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')$'\n'
  done
  printf '%-34s %12.0f %12.0f %8.2f   (ratios %s)\n' "$label" \
    "$(printf '%s' "$olds" | median | awk -v s="$scale" '{ print $1 / s }')" \
    "$(printf '%s' "$news" | median | awk -v s="$scale" '{ print $1 / s }')" \
    "$(printf '%s' "$ratios" | median)" "$(printf '%s' "$ratios" | sort -g | tr '\n' ' ' | sed 's/ $//')"
}
small_1() { small_rate "$1" 1; }
small_16() { small_rate "$1" 16; }

echo "kovad old ($old) against new ($new) on loopback ($(nproc) cores), file ${mib} MiB,"
echo "wrk runs ${seconds} s, ${rounds} turns each; medians, ratio new / old"
printf '%-34s %12s %12s %8s\n' "measure" "old" "new" "ratio"
measure "large GET, MB/s" 1048576 get_big
measure "1 KiB GET, 1 connection, req/s" 1 small_1
measure "1 KiB GET, 16 connections, req/s" 1 small_16
