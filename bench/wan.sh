#!/usr/bin/env bash
# obxtool over links with delay, against the programs a user would otherwise run.
#
# A proxy of our own (bench/wan_proxy.cpp) sits between the clients and one kovad and holds
# each direction of every TCP connection for a one-way delay: a byte that arrives at t
# leaves at t + delay, in stream order, so a long transfer pays the delay once and every request after
# an answer pays a round trip, as on a real link; a new connection's first bytes wait a
# round trip more, for the handshake. Each row moves the same bytes with
# obxtool (at its default depth, at depth 1, and the baseline build when given) and with its
# peers: one curl GET or `curl -T`, 16 curl processes at once (xargs -P16, each keeping its
# connection for its share of the files), one curl running 64 transfers at once (-Z
# --parallel-max 64), aria2c (-x5 -k1M for one file, -j16 for trees). The rows and their
# commands are in bench/lib.sh, shared with bench/link.sh (a link between two network
# namespaces).
# Commands of a row take turns (A B C A B C ...), every result is checked byte for byte
# (downloads against the source, uploads in kovad's data directory), and the table gives
# each time as a ratio to a peer's, median (min): below 1, obxtool was faster; with
# obxtool's peak RSS (/usr/bin/time).
#
# usage: bench/wan.sh BUILD_DIR [BASELINE_BUILD_DIR]
#   BUILD_DIR            obxtool and kovad under test (kovad serves every row)
#   BASELINE_BUILD_DIR   another build whose obxtool runs beside it ("base"), for a
#                        before/after comparison in one run
# Environment:
#   WAN_DELAYS   one-way delays in ms (default "0 0.5 1 10 25 50"); "lo" runs the rows
#                straight to kovad on loopback, without the proxy
#   WAN_ROWS     rows (default "D1 D2 U1 U2 M1d M1u L1 S1 SM DR"):
#                D1 one 64 MiB file down, D2 300 x 4 KiB down, U1 300 x 4 KiB up,
#                U2 one 64 MiB file up, M1d/M1u mixed tree (200 x 4 KiB, 20 x 1 MiB,
#                3 x 20 MiB) down/up, L1 list of a 300-entry folder, S1 `upload -u` of the
#                unchanged 300-file tree, SM `sync_mtime` of it, DR `delete -r` of it
#   WAN_ROUNDS   rounds per row and delay (default 3)
#   WAN_TOOLS    obxtool variants (default "obx obx1", plus "base" with a baseline):
#                obx = default depth, obx1 = OBXTOOL_PIPELINE_DEPTH=1, base = baseline,
#                obxe = obxtool with the assignments in WAN_OBXE_ENV (e.g.
#                "OBXTOOL_MULTIPART_WORKERS=16")
#   WAN_MIB      size of the one-file rows (default 64)
#   WAN_SCHED    "rt" runs the proxy at real-time priority when allowed (default), which
#                keeps its sleeps on time on a busy machine; "normal" does not
# Needs g++, curl, aria2c and /usr/bin/time (scripts/setup.sh aria2 time installs them).
set -euo pipefail
build=$(realpath "${1:?usage: bench/wan.sh BUILD_DIR [BASELINE_BUILD_DIR]}")
base_build=${2:+$(realpath "$2")}
cd "$(dirname "$0")/.."
delays=${WAN_DELAYS:-0 0.5 1 10 25 50}
rows=${WAN_ROWS:-D1 D2 U1 U2 M1d M1u L1 S1 SM DR}
rounds=${WAN_ROUNDS:-3}
mib=${WAN_MIB:-64}
sched=${WAN_SCHED:-rt}
if [[ -n $base_build ]]; then
  base_obxtool=$base_build/obxtool
  tools=${WAN_TOOLS:-obx obx1 base}
else
  tools=${WAN_TOOLS:-obx obx1}
fi
for tool in curl aria2c g++ /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "wan.sh needs $tool (scripts/setup.sh aria2 time)"; exit 1; }
done

source bench/lib.sh
bench_start "$build" --max-body $(((mib + 1) * 1048576))
direct_host=$OBXTOOL_SERVICE_HOST
direct_port=${direct_host##*:}
data=$work/service-data/bench/data
proxy_pids=()
trap 'for p in "${proxy_pids[@]}"; do kill "$p" 2>/dev/null; done;
  kill "$service_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

proxy=$work/wan_proxy
g++ -std=c++20 -O2 -pthread -o "$proxy" bench/wan_proxy.cpp
run_proxy=("$proxy")
if [[ $sched == rt ]] && chrt -f 10 true 2> /dev/null; then
  run_proxy=(chrt -f 10 "$proxy")
else
  sched=normal
fi

# start_proxy NAME ARGS...: starts the proxy in the background and sets NAME to its port.
start_proxy() {
  local name=$1 proxy_out proxy_port
  shift
  proxy_out=$(mktemp "$work/proxy.XXXXXX")
  "${run_proxy[@]}" "$@" > "$proxy_out" &
  proxy_pids+=($!)
  for _ in $(seq 100); do
    proxy_port=$(sed -n 's/^wan_proxy .* port=\([0-9]*\)$/\1/p' "$proxy_out")
    if [[ -n $proxy_port ]]; then
      printf -v "$name" '%s' "$proxy_port"
      return 0
    fi
    sleep 0.05
  done
  echo "wan_proxy did not start"
  exit 1
}

stop_proxies() {
  local p
  for p in "${proxy_pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null || true; done
  proxy_pids=()
}

delay_us() { awk -v d="$1" 'BEGIN { printf "%d", d * 1000 + 0.5 }'; }

obx_direct() { OBXTOOL_SERVICE_HOST=$direct_host "$obxtool" -q -b bench -p bench-pw "$@"; }
curl_direct() { curl "$@"; }
svc_name=kova.localhost
svc_addr=127.0.0.1
setting_label() { if [[ $1 == lo ]]; then echo "loopback"; else echo "$1 ms"; fi; }

echo "wan.sh: preparing data"
rows_prepare "$mib"

# Link check: round trips of one byte over the proxy to an echo service, to be compared
# with twice the delay; and at 0 ms the speed of a 64 MiB GET with and without the proxy.
start_proxy echo_port --echo
link_check() {
  local ping_port count=200
  start_proxy ping_port --target "$echo_port" --delay-us "$(delay_us "$delay")"
  awk -v d="$delay" 'BEGIN { exit !(d >= 5) }' && count=20
  link[$delay]=$("$proxy" --ping "$ping_port" --count "$count")
  kill "${proxy_pids[-1]}"
  wait "${proxy_pids[-1]}" 2> /dev/null || true
  unset 'proxy_pids[-1]'
}
declare -A link
speed_line=
speed_check() {
  local direct=() proxied=() t0 t1
  start_proxy port --target "$direct_port" --delay-us 0
  for _ in 1 2 3; do
    t0=$EPOCHREALTIME
    curl -sS -f "${auth[@]}" -o "$work/speed.bin" "http://bench.$direct_host/big.bin"
    t1=$EPOCHREALTIME
    direct+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    t0=$EPOCHREALTIME
    curl -sS -f "${auth[@]}" -o "$work/speed.bin" "$(data_url big.bin)"
    t1=$EPOCHREALTIME
    proxied+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    cmp "$work/big.bin" "$work/speed.bin"
  done
  rm -f "$work/speed.bin"
  kill "${proxy_pids[-1]}"
  wait "${proxy_pids[-1]}" 2> /dev/null || true
  unset 'proxy_pids[-1]'
  speed_line=$(printf '%s\n' "${direct[@]}" | sort -g | sed -n 2p)" "$(printf '%s\n' "${proxied[@]}" | sort -g | sed -n 2p)
}

speed_check
for delay in $delays; do
  setting=$delay
  if [[ $delay == lo ]]; then
    port=$direct_port
    echo "wan.sh: loopback, no proxy"
  else
    link_check
    start_proxy port --target "$direct_port" --delay-us "$(delay_us "$delay")"
    echo "wan.sh: $delay ms one way (ping round trip, us: ${link[$delay]})"
  fi
  for row in $rows; do
    [[ -n ${peers[$row]:-} ]] || { echo "wan.sh: unknown row $row"; exit 1; }
    for round in $(seq "$rounds"); do
      for tool in ${peers[$row]} $tools; do measure "$row" "$tool"; done
    done
  done
  stop_proxies
  start_proxy echo_port --echo
done
stop_proxies

# ---- the report ----
echo
echo "wan.sh: $rounds rounds, proxy scheduling: $sched, obxtool: $obxtool${base_build:+, base: $base_obxtool}"
echo "64 MiB GET without / with the proxy at 0 ms (median of 3): $(awk -v a="${speed_line% *}" \
  -v b="${speed_line#* }" 'BEGIN { printf "%.3f s / %.3f s (%.0f / %.0f MiB/s)", a, b, 64 / a, 64 / b }')"
for delay in $delays; do
  [[ $delay == lo ]] && continue
  echo "link at $delay ms one way: round trip of one byte, us: ${link[$delay]} (exact: $(delay_us "$delay") x 2)"
done
echo
rows_details "$rounds" $delays
echo
rows_summary $delays
# delete -r against the upload of the same 300 files by the same obxtool: time per file.
if [[ " $rows " == *" DR "* && " $rows " == *" U1 "* ]]; then
  for tool in $tools; do
    printf '| DR | %s: delete -r / upload (U1) |' "$(tool_label "$tool")"
    for delay in $delays; do
      read -r a b <<< "$(median_min ${times[$delay,DR,$tool]})"
      read -r c d <<< "$(median_min ${times[$delay,U1,$tool]})"
      awk -v a="$a" -v b="$b" -v c="$c" -v d="$d" 'BEGIN { printf " %.2f (%.2f) |", a / c, b / d }'
    done
    echo
  done
fi
