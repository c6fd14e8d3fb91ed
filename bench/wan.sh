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
# connection for its share of the files), aria2c (-x5 -k1M for one file, -j16 for trees).
# Commands of a row take turns (A B C A B C ...), every result is checked byte for byte
# (downloads against the source, uploads in kovad's data directory), and the table gives
# each time as a ratio to a peer's, median (min): below 1, obxtool was faster.
#
# usage: bench/wan.sh BUILD_DIR [BASELINE_BUILD_DIR]
#   BUILD_DIR            obxtool and kovad under test (kovad serves every row)
#   BASELINE_BUILD_DIR   another build whose obxtool runs beside it ("base"), for a
#                        before/after comparison in one run
# Environment:
#   WAN_DELAYS   one-way delays in ms (default "0 0.5 1 10 25 50")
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
# Needs g++, curl and aria2c (scripts/setup.sh aria2 installs it).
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
for tool in curl aria2c g++; do
  command -v "$tool" > /dev/null || { echo "wan.sh needs $tool (scripts/setup.sh aria2)"; exit 1; }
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

# The data: one file, a flat tree of 300 small files, a mixed tree.
echo "wan.sh: preparing data"
head -c $((mib * 1048576)) /dev/urandom > "$work/big.bin"
mkdir -p "$work/small" "$work/mixed/l" "$work/mixed/m"
for i in $(seq -w 0 299); do head -c 4096 /dev/urandom > "$work/small/f$i"; done
for i in $(seq -w 0 199); do
  mkdir -p "$work/mixed/s/d$((10#$i % 10))"
  head -c 4096 /dev/urandom > "$work/mixed/s/d$((10#$i % 10))/f$i"
done
for i in $(seq -w 0 19); do head -c 1048576 /dev/urandom > "$work/mixed/m/f$i"; done
for i in 0 1 2; do head -c $((20 * 1048576)) /dev/urandom > "$work/mixed/l/g$i"; done
obx_direct upload "$work/big.bin" /big.bin
obx_direct upload "$work/small" /small
obx_direct upload "$work/mixed" /mixed
cmp "$work/big.bin" "$data/big.bin"
diff -r "$work/small" "$data/small"
diff -r "$work/mixed" "$data/mixed"
(cd "$work/small" && find . -type f | sed 's|^\./||' | sort) > "$work/small.list"
(cd "$work/mixed" && find . -type f | sed 's|^\./||' | sort) > "$work/mixed.list"
obx_direct list /small > "$work/list.ref"
curl -sS -f -u bench:bench-pw "http://bench.$direct_host/small" > "$work/list-curl.ref"
server_state() { (cd "$data/small" && find . -type f -printf '%P %i %T@\n' | sort); }
server_state > "$work/small.state"

# ---- the commands ----
# Each command is three functions: TOOL_ROW_prep ROUND (not timed), TOOL_ROW ROUND (timed)
# and TOOL_ROW_check ROUND (not timed; fails the run when the result is wrong). $out is
# the round's own output directory, $port the proxy's port.
auth=(-u bench:bench-pw)
put_headers=(-H "Content-Type:" -H "Expect:" -H "x-kova-automkdir: true" -H "x-kova-overwrite: true")
data_url() { echo "http://bench.kova.localhost:$port/$1"; }
mgmt_url() { echo "http://kova.localhost:$port/bench/$1"; }
# aria2c reaches the proxy by address (it would ask DNS for a .localhost name) and names
# the bucket in the Host header, which replaces its own. Without --auto-save-interval=0
# it writes and fsyncs its control file for each file: 3 to 8 times slower for 300 files.
aria=(aria2c -q --async-dns=false --file-allocation=none --allow-overwrite=true
      --auto-file-renaming=false --auto-save-interval=0 --http-user=bench --http-passwd=bench-pw)

obx_run() {  # obx_run TOOL ARGS...: one obxtool variant through the proxy
  local tool=$1
  shift
  local env=(OBXTOOL_SERVICE_HOST="kova.localhost:$port")
  case $tool in
    obx) set -- "$obxtool" "$@" ;;
    obx1) env+=(OBXTOOL_PIPELINE_DEPTH=1); set -- "$obxtool" "$@" ;;
    obxe) read -ra extra <<< "${WAN_OBXE_ENV:-}"; env+=("${extra[@]}"); set -- "$obxtool" "$@" ;;
    base) set -- "$base_obxtool" "$@" ;;
  esac
  local bin=$1
  shift
  env "${env[@]}" "$bin" -q -b bench -p bench-pw "$@" > "${obx_out:-/dev/null}"
}

# curl16 MODE LIST REMOTE_DIR LOCAL_DIR: the files of LIST (relative paths) by 16 curl
# processes, the files dealt out in turn; MODE get, put, head or delete.
curl16() {
  local mode=$1 list=$2 remote=$3 local_dir=$4 cfg=$out/curl-cfg i=0 rel
  mkdir -p "$cfg"
  while read -r rel; do
    case $mode in
      get) printf 'url = "%s"\noutput = "%s/%s"\n' "$(data_url "$remote/$rel")" "$local_dir" "$rel" ;;
      put) printf 'url = "%s"\nupload-file = "%s/%s"\n' "$(mgmt_url "$remote/$rel")" "$local_dir" "$rel" ;;
      head) printf 'url = "%s"\n' "$(data_url "$remote/$rel")" ;;
      delete) printf 'url = "%s"\n' "$(mgmt_url "$remote/$rel")" ;;
    esac >> "$cfg/$((i % 16))"
    i=$((i + 1))
  done < "$list"
}
curl16_run() {  # curl16_run MODE: runs the configs that curl16 wrote
  local args=(-sS -f "${auth[@]}")
  case $1 in
    get) args+=(--create-dirs) ;;
    put) args+=("${put_headers[@]}") ;;
    head) args+=(-I) ;;
    delete) args+=(-X DELETE) ;;
  esac
  # What is not saved to a file (answers to PUT and DELETE, HEAD's headers) goes to
  # standard output: an -o on the command line would name the output of the first URL only.
  printf '%s\n' "$out"/curl-cfg/* | xargs -P16 -n1 curl "${args[@]}" -K > /dev/null
}
aria16() {  # aria16 LIST REMOTE_DIR LOCAL_DIR: the input file of aria2c -j16
  local rel
  while read -r rel; do
    printf 'http://127.0.0.1:%s/%s/%s\n  dir=%s/%s\n  out=%s\n' "$port" "$2" "$rel" "$3" \
      "$(dirname "$rel")" "$(basename "$rel")"
  done < "$1" > "$out/aria.in"
}

# D1: one file down.
D1_check() { cmp "$work/big.bin" "$out/big.bin"; }
curl_D1() { curl -sS -f "${auth[@]}" -o "$out/big.bin" "$(data_url big.bin)"; }
aria_D1() {
  "${aria[@]}" -x5 -k1M --header="Host: bench.kova.localhost:$port" -d "$out" -o big.bin \
    "http://127.0.0.1:$port/big.bin"
}
obx_D1() { obx_run "$tool" download "$out" /big.bin; }

# D2 and M1d: a tree down.
tree_down_check() { diff -r "$work/$1" "$out/$1"; }
D2_check() { tree_down_check small; }
M1d_check() { tree_down_check mixed; }
curl16_D2_prep() { curl16 get "$work/small.list" small "$out/small"; }
curl16_D2() { curl16_run get; }
curl16_M1d_prep() { curl16 get "$work/mixed.list" mixed "$out/mixed"; }
curl16_M1d() { curl16_run get; }
aria_D2_prep() { aria16 "$work/small.list" small "$out/small"; }
aria_D2() { "${aria[@]}" -j16 --header="Host: bench.kova.localhost:$port" -i "$out/aria.in"; }
aria_M1d_prep() { aria16 "$work/mixed.list" mixed "$out/mixed"; }
aria_M1d() { aria_D2; }
obx_D2_prep() { mkdir "$out/small"; }
obx_D2() { obx_run "$tool" download "$out/small" /small; }
obx_M1d_prep() { mkdir "$out/mixed"; }
obx_M1d() { obx_run "$tool" download "$out/mixed" /mixed; }

# U1, U2 and M1u: up, each command and round to a path of its own, checked in kovad's data
# directory and removed there afterwards.
target() { echo "$1/$tool-$round"; }
U1_check() { diff -r "$work/small" "$data/$(target u1)" && rm -rf "${data:?}/$(target u1)"; }
M1u_check() { diff -r "$work/mixed" "$data/$(target m1u)" && rm -rf "${data:?}/$(target m1u)"; }
U2_check() { cmp "$work/big.bin" "$data/$(target u2)" && rm -f "${data:?}/$(target u2)"; }
curl16_U1_prep() { curl16 put "$work/small.list" "$(target u1)" "$work/small"; }
curl16_U1() { curl16_run put; }
curl16_M1u_prep() { curl16 put "$work/mixed.list" "$(target m1u)" "$work/mixed"; }
curl16_M1u() { curl16_run put; }
curl_U2() {
  curl -sS -f "${auth[@]}" "${put_headers[@]}" -o /dev/null -T "$work/big.bin" "$(mgmt_url "$(target u2)")"
}
obx_U1() { obx_run "$tool" upload "$work/small" "/$(target u1)"; }
obx_M1u() { obx_run "$tool" upload "$work/mixed" "/$(target m1u)"; }
obx_U2() { obx_run "$tool" upload "$work/big.bin" "/$(target u2)"; }

# L1: the listing of the 300-file folder, the same bytes each time.
curl_L1() { curl -sS -f "${auth[@]}" -o "$out/list" "$(data_url small)"; }
curl_L1_check() { cmp "$work/list-curl.ref" "$out/list"; }
obx_L1() { obx_out=$out/list obx_run "$tool" list /small; }
obx_L1_check() { cmp "$work/list.ref" "$out/list"; }

# S1 and SM: `upload -u` of the unchanged tree (nothing may be stored again) and
# `sync_mtime` of a copy whose times were changed; the peer asks for each file's facts
# (16 curl processes sending HEADs), which is what both need to know.
curl16_S1_prep() { curl16 head "$work/small.list" small ""; }
curl16_S1() { curl16_run head; }
curl16_S1_check() { :; }
obx_S1() { obx_run "$tool" -u upload "$work/small" /small; }
obx_S1_check() { server_state | cmp - "$work/small.state"; }
curl16_SM_prep() { curl16_S1_prep; }
curl16_SM() { curl16_run head; }
curl16_SM_check() { :; }
obx_SM_prep() { cp -r "$work/small" "$out/sync" && find "$out/sync" -type f -exec touch -d @86400 {} +; }
obx_SM() { obx_run "$tool" sync_mtime "$out/sync" /small; }
obx_SM_check() {
  diff <(cd "$work/small" && find . -type f -printf '%P %T@\n' | cut -d. -f1 | sort) \
    <(cd "$out/sync" && find . -type f -printf '%P %T@\n' | cut -d. -f1 | sort)
}

# DR: `delete -r` of a 300-file folder, put in place beforehand without the proxy.
DR_prep() { obx_direct upload "$work/small" "/$(target dr)"; }
DR_check() { [[ ! -e $data/$(target dr) ]]; }
curl16_DR_prep() { DR_prep && curl16 delete "$work/small.list" "$(target dr)" ""; }
curl16_DR() {
  curl16_run delete &&
    curl -sS -f "${auth[@]}" -X DELETE -o /dev/null "$(mgmt_url "$(target dr)")"
}
obx_DR_prep() { DR_prep; }
obx_DR() { obx_run "$tool" -r delete "/$(target dr)"; }

# The peers of each row; the first is the one the ratios are taken against, the second
# gets a ratio too.
declare -A peers=(
  [D1]="curl aria" [D2]="curl16 aria" [U1]="curl16" [U2]="curl" [M1d]="curl16 aria"
  [M1u]="curl16" [L1]="curl" [S1]="curl16" [SM]="curl16" [DR]="curl16"
)
declare -A peer_name=(
  [curl]="curl" [curl16]="16 curl" [aria]="aria2c"
)
declare -A row_name=(
  [D1]="one $mib MiB file down" [D2]="300 x 4 KiB down" [U1]="300 x 4 KiB up"
  [U2]="one $mib MiB file up" [M1d]="mixed tree down" [M1u]="mixed tree up"
  [L1]="list of 300 entries" [S1]="upload -u, unchanged" [SM]="sync_mtime of 300"
  [DR]="delete -r of 300"
)
peer_label() {  # how the peer of a row is called: curl -T for uploads
  case $1:$2 in
    curl:U2) echo "curl -T" ;; curl:D1) echo "curl GET" ;; curl:L1) echo "curl GET" ;;
    aria:D1) echo "aria2c -x5" ;; aria:*) echo "aria2c -j16" ;; *) echo "${peer_name[$1]}" ;;
  esac
}

call_if() { if declare -F "$1" > /dev/null; then "${@}"; fi; }

# measure ROW TOOL: one timed run of TOOL in ROW in round $round, with its preparation and
# check; appends the seconds to times[delay,ROW,TOOL].
declare -A times
measure() {
  local row=$1 tool=$2 fn
  case $tool in obx*|base) fn=obx_$row ;; *) fn=${tool}_$row ;; esac
  out=$work/out/$row-$tool-$round
  rm -rf "$out" && mkdir -p "$out"
  call_if "${fn}_prep" "$round"
  local start=$EPOCHREALTIME
  if ! "$fn" "$round"; then
    echo "wan.sh: $tool failed in row $row at $delay ms, round $round"
    exit 1
  fi
  local end=$EPOCHREALTIME
  if declare -F "${fn}_check" > /dev/null; then
    "${fn}_check" "$round" || { echo "wan.sh: wrong result of $tool in row $row at $delay ms"; exit 1; }
  else
    "${row}_check" "$round" || { echo "wan.sh: wrong result of $tool in row $row at $delay ms"; exit 1; }
  fi
  rm -rf "$out"
  times[$delay,$row,$tool]+=" $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }')"
}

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

median_min() {  # median_min FIGURES...: "median min"
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[1] }'
}

speed_check
for delay in $delays; do
  link_check
  start_proxy port --target "$direct_port" --delay-us "$(delay_us "$delay")"
  echo "wan.sh: $delay ms one way (ping round trip, us: ${link[$delay]})"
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
  echo "link at $delay ms one way: round trip of one byte, us: ${link[$delay]} (exact: $(delay_us "$delay") x 2)"
done
echo
echo "seconds, median (min) of $rounds rounds"
printf '%-6s %-22s %-10s' "delay" "row" "tool"
echo " seconds          / peer 1       / peer 2        [each round]"
for delay in $delays; do
  for row in $rows; do
    set -- ${peers[$row]}
    p1=$1 p2=${2:-}
    read -r p1med p1min <<< "$(median_min ${times[$delay,$row,$p1]})"
    p2med='' p2min=''
    [[ -n $p2 ]] && read -r p2med p2min <<< "$(median_min ${times[$delay,$row,$p2]})"
    for tool in ${peers[$row]} $tools; do
      read -r med min <<< "$(median_min ${times[$delay,$row,$tool]})"
      awk -v d="$delay" -v r="$row" -v t="$tool" -v m="$med" -v n="$min" -v a="$p1med" -v b="$p1min" \
        -v c="$p2med" -v e="$p2min" -v all="${times[$delay,$row,$tool]}" 'BEGIN {
        printf "%-6s %-22s %-10s %7.3f (%7.3f)  %5.2f (%5.2f)", d, r, t, m, n, m / a, n / b
        printf (c != "") ? sprintf("  %5.2f (%5.2f)", m / c, n / e) : sprintf("%15s", "")
        printf "  [%s ]\n", all
      }'
    done
  done
done

# The summary: one line per row and comparison, one column per delay.
echo
printf '| row | compared with |'
for delay in $delays; do printf ' %s ms |' "$delay"; done
printf '\n|---|---|'
for delay in $delays; do printf -- '---|'; done
echo
ratio_cell() {  # ratio_cell ROW TOOL PEER: "median (min)" of TOOL / PEER at $delay
  local a b
  read -r a b <<< "$(median_min ${times[$delay,$1,$2]})"
  local c d
  read -r c d <<< "$(median_min ${times[$delay,$1,$3]})"
  awk -v a="$a" -v b="$b" -v c="$c" -v d="$d" 'BEGIN { printf " %.2f (%.2f) |", a / c, b / d }'
}
summary_line() {  # summary_line ROW TOOL PEER LABEL
  printf '| %s %s | %s |' "$1" "${row_name[$1]}" "$4"
  for delay in $delays; do ratio_cell "$1" "$2" "$3"; done
  echo
}
tool_label() {
  case $1 in obx) echo "obxtool" ;; obx1) echo "obxtool depth 1" ;; base) echo "baseline obxtool" ;;
    obxe) echo "obxtool ${WAN_OBXE_ENV:-}" ;; esac
}
for row in $rows; do
  for tool in $tools; do
    for peer in ${peers[$row]}; do
      summary_line "$row" "$tool" "$peer" "$(tool_label "$tool") / $(peer_label "$peer" "$row")"
    done
  done
  for tool in $tools; do
    [[ $tool == obx1 ]] && continue
    [[ " $tools " == *" obx1 "* ]] || continue
    summary_line "$row" "$tool" obx1 "$(tool_label "$tool") / obxtool depth 1"
  done
  # After against before, when both ran.
  if [[ " $tools " == *" obx "* && " $tools " == *" base "* ]]; then
    summary_line "$row" obx base "obxtool / baseline obxtool"
  fi
done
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
