# Shared set-up of the benchmarks: sourced, not run.
#
# bench_start BUILD_DIR [kovad options...]
#   sets obxtool, kovad, work (a temporary directory removed on exit) and starts kovad
#   on a free port (its ready line names it) with bucket bench / bench-pw, and exports
#   OBXTOOL_SERVICE_HOST so obxtool finds it. Takes a lock first, so two benchmarks
#   never measure at the same time. BENCH_NETNS runs kovad in that network namespace,
#   BENCH_BIND is the address it listens on (default 127.0.0.1), BENCH_SERVICE_NAME the
#   service's host name (default kova.localhost; kovad's --service-host).
#
# bench_stop
#   stops that kovad and removes work; bench_start may follow again (the lock is kept).
bench_start() {
  local build
  build=$(realpath "$1")
  shift
  obxtool=$build/obxtool
  kovad=$build/service/kovad
  exec 9>/tmp/obx-e2e.lock
  flock 9
  # Made once the lock is held: a run stopped while it waits leaves nothing behind.
  work=$(mktemp -d /tmp/obxtool-bench.XXXXXX)
  local in_netns=()
  [[ -n ${BENCH_NETNS:-} ]] && in_netns=(ip netns exec "$BENCH_NETNS")
  "${in_netns[@]}" "$kovad" --data "$work/service-data" --port 0 --bind "${BENCH_BIND:-127.0.0.1}" \
    --service-host "${BENCH_SERVICE_NAME:-kova.localhost}" \
    --bucket bench:bench-pw "$@" > "$work/kovad.out" &
  service_pid=$!
  trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
  local port
  for _ in $(seq 100); do
    port=$(sed -n 's/^kovad listening port=\([0-9]*\) .*/\1/p' "$work/kovad.out" 2>/dev/null)
    if [[ -n "$port" ]]; then
      export OBXTOOL_SERVICE_HOST=${BENCH_SERVICE_NAME:-kova.localhost}:$port
      return 0
    fi
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "kovad did not start"
  exit 1
}

bench_stop() {
  kill "$service_pid" 2>/dev/null
  wait "$service_pid" 2>/dev/null || true
  rm -rf "$work"
  trap - EXIT
}

# ---- The rows of the link benchmarks (wan.sh, link.sh) ----
# The caller sets, before the rows run: port (where the clients connect: a proxy or kovad),
# svc_name (the service's host name, e.g. kova.localhost), svc_addr (its address, for
# aria2c), data (kovad's data directory), obxtool, base_obxtool (a baseline build, or
# empty), setting (the key of the figures: a delay, a link), direct_host (kovad's own
# host:port) and the functions obx_direct and curl_direct (obxtool and curl straight to
# kovad at direct_host, for what a row needs in place beforehand).
#
# rows_prepare MIB: makes the data in $work (one file of MIB MiB, a flat tree of 300 small
#   files, a mixed tree) and puts it on the service with obx_direct.
# measure ROW TOOL: one timed run of TOOL in ROW in round $round, with its preparation and
#   check; appends the seconds to times[$setting,ROW,TOOL] and the peak RSS of an obxtool
#   (KiB) to rss[$setting,ROW,TOOL].
# rows_details ROUNDS SETTINGS... and rows_summary SETTINGS...: every command's figures and
#   the summary of ratios, one column per setting (the caller's setting_label SETTING names
#   it); setting_rows[SETTING] and setting_tools[SETTING], when set, narrow the rows and the
#   obxtool variants (rows, tools) that ran at a setting.
rows_prepare() {
  local mib=$1 i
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
  curl_direct -sS -f "${auth[@]}" "http://bench.$direct_host/small" > "$work/list-curl.ref"
  server_state > "$work/small.state"
  row_mib=$mib
}
server_state() { (cd "$data/small" && find . -type f -printf '%P %i %T@\n' | sort); }

# ---- the commands ----
# Each command is three functions: TOOL_ROW_prep ROUND (not timed), TOOL_ROW ROUND (timed)
# and TOOL_ROW_check ROUND (not timed; fails the run when the result is wrong). $out is
# the round's own output directory.
auth=(-u bench:bench-pw)
put_headers=(-H "Content-Type:" -H "Expect:" -H "x-kova-automkdir: true" -H "x-kova-overwrite: true")
data_url() { echo "http://bench.$svc_name:$port/$1"; }
mgmt_url() { echo "http://$svc_name:$port/bench/$1"; }
# aria2c reaches the service by address (it would ask DNS for a .localhost name) and names
# the bucket in the Host header, which replaces its own. Without --auto-save-interval=0
# it writes and fsyncs its control file for each file: 3 to 8 times slower for 300 files.
aria=(aria2c -q --async-dns=false --file-allocation=none --allow-overwrite=true
      --auto-file-renaming=false --auto-save-interval=0 --http-user=bench --http-passwd=bench-pw)
aria_host() { echo "--header=Host: bench.$svc_name:$port"; }

obx_run() {  # obx_run TOOL ARGS...: one obxtool variant, its peak RSS to $out/rss
  local tool=$1
  shift
  local env=(OBXTOOL_SERVICE_HOST="$svc_name:$port")
  case $tool in
    obx) set -- "$obxtool" "$@" ;;
    obx1) env+=(OBXTOOL_PIPELINE_DEPTH=1); set -- "$obxtool" "$@" ;;
    obxe) read -ra extra <<< "${WAN_OBXE_ENV:-}"; env+=("${extra[@]}"); set -- "$obxtool" "$@" ;;
    base) set -- "$base_obxtool" "$@" ;;
  esac
  local bin=$1
  shift
  /usr/bin/time -f %M -o "$out/rss" timeout -k 5 "${BENCH_TIMEOUT:-600}" \
    env "${env[@]}" "$bin" -q -b bench -p bench-pw "$@" > "${obx_out:-/dev/null}"
}

# curl_cfg MODE LIST REMOTE_DIR LOCAL_DIR N: curl config files for the files of LIST
# (relative paths), dealt out in turn to N files; MODE get, put, head or delete.
curl_cfg() {
  local mode=$1 list=$2 remote=$3 local_dir=$4 n=$5 cfg=$out/curl-cfg i=0 rel
  mkdir -p "$cfg"
  while read -r rel; do
    case $mode in
      get) printf 'url = "%s"\noutput = "%s/%s"\n' "$(data_url "$remote/$rel")" "$local_dir" "$rel" ;;
      put) printf 'url = "%s"\nupload-file = "%s/%s"\n' "$(mgmt_url "$remote/$rel")" "$local_dir" "$rel" ;;
      head) printf 'url = "%s"\n' "$(data_url "$remote/$rel")" ;;
      delete) printf 'url = "%s"\n' "$(mgmt_url "$remote/$rel")" ;;
    esac >> "$cfg/$((i % n))"
    i=$((i + 1))
  done < "$list"
}
curl16() { curl_cfg "$@" 16; }
curlZ() { curl_cfg "$@" 1; }
curl_args() {  # curl_args MODE: sets args to curl's options for MODE
  args=(-sS -f "${auth[@]}")
  case $1 in
    get) args+=(--create-dirs) ;;
    put) args+=("${put_headers[@]}") ;;
    head) args+=(-I) ;;
    delete) args+=(-X DELETE) ;;
  esac
}
curl16_run() {  # curl16_run MODE: 16 curl processes run the configs that curl16 wrote
  local args
  curl_args "$1"
  # What is not saved to a file (answers to PUT and DELETE, HEAD's headers) goes to
  # standard output: an -o on the command line would name the output of the first URL only.
  printf '%s\n' "$out"/curl-cfg/* | xargs -P16 -n1 curl "${args[@]}" -K > /dev/null
}
curlZ_run() {  # curlZ_run MODE: one curl runs the config of curlZ, 64 transfers at once
  local args
  curl_args "$1"
  curl -Z --parallel-max 64 --no-progress-meter "${args[@]}" -K "$out/curl-cfg/0" > /dev/null
}
aria16() {  # aria16 LIST REMOTE_DIR LOCAL_DIR: the input file of aria2c -j16
  local rel
  while read -r rel; do
    printf 'http://%s:%s/%s/%s\n  dir=%s/%s\n  out=%s\n' "$svc_addr" "$port" "$2" "$rel" "$3" \
      "$(dirname "$rel")" "$(basename "$rel")"
  done < "$1" > "$out/aria.in"
}

# D1: one file down.
D1_check() { cmp "$work/big.bin" "$out/big.bin"; }
curl_D1() { curl -sS -f "${auth[@]}" -o "$out/big.bin" "$(data_url big.bin)"; }
aria_D1() {
  "${aria[@]}" -x5 -k1M "$(aria_host)" -d "$out" -o big.bin "http://$svc_addr:$port/big.bin"
}
obx_D1() { obx_run "$tool" download "$out" /big.bin; }

# D2 and M1d: a tree down.
tree_down_check() { diff -r "$work/$1" "$out/$1"; }
D2_check() { tree_down_check small; }
M1d_check() { tree_down_check mixed; }
curl16_D2_prep() { curl16 get "$work/small.list" small "$out/small"; }
curl16_D2() { curl16_run get; }
curlZ_D2_prep() { curlZ get "$work/small.list" small "$out/small"; }
curlZ_D2() { curlZ_run get; }
curl16_M1d_prep() { curl16 get "$work/mixed.list" mixed "$out/mixed"; }
curl16_M1d() { curl16_run get; }
curlZ_M1d_prep() { curlZ get "$work/mixed.list" mixed "$out/mixed"; }
curlZ_M1d() { curlZ_run get; }
aria_D2_prep() { aria16 "$work/small.list" small "$out/small"; }
aria_D2() { "${aria[@]}" -j16 "$(aria_host)" -i "$out/aria.in"; }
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
curlZ_U1_prep() { curlZ put "$work/small.list" "$(target u1)" "$work/small"; }
curlZ_U1() { curlZ_run put; }
curl16_M1u_prep() { curl16 put "$work/mixed.list" "$(target m1u)" "$work/mixed"; }
curl16_M1u() { curl16_run put; }
curlZ_M1u_prep() { curlZ put "$work/mixed.list" "$(target m1u)" "$work/mixed"; }
curlZ_M1u() { curlZ_run put; }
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
# `sync_mtime` of a copy whose times were changed; the peers ask for each file's facts
# (HEADs, by 16 curl processes or by one curl running 64 at once), which is what both need
# to know.
curl16_S1_prep() { curl16 head "$work/small.list" small ""; }
curl16_S1() { curl16_run head; }
curl16_S1_check() { :; }
curlZ_S1_prep() { curlZ head "$work/small.list" small ""; }
curlZ_S1() { curlZ_run head; }
curlZ_S1_check() { :; }
obx_S1() { obx_run "$tool" -u upload "$work/small" /small; }
obx_S1_check() { server_state | cmp - "$work/small.state"; }
curl16_SM_prep() { curl16_S1_prep; }
curl16_SM() { curl16_run head; }
curl16_SM_check() { :; }
curlZ_SM_prep() { curlZ_S1_prep; }
curlZ_SM() { curlZ_run head; }
curlZ_SM_check() { :; }
obx_SM_prep() { cp -r "$work/small" "$out/sync" && find "$out/sync" -type f -exec touch -d @86400 {} +; }
obx_SM() { obx_run "$tool" sync_mtime "$out/sync" /small; }
obx_SM_check() {
  diff <(cd "$work/small" && find . -type f -printf '%P %T@\n' | cut -d. -f1 | sort) \
    <(cd "$out/sync" && find . -type f -printf '%P %T@\n' | cut -d. -f1 | sort)
}

# DR: `delete -r` of a 300-file folder, put in place beforehand straight to kovad.
DR_prep() { obx_direct upload "$work/small" "/$(target dr)"; }
DR_check() { [[ ! -e $data/$(target dr) ]]; }
curl16_DR_prep() { DR_prep && curl16 delete "$work/small.list" "$(target dr)" ""; }
curl16_DR() {
  curl16_run delete &&
    curl -sS -f "${auth[@]}" -X DELETE -o /dev/null "$(mgmt_url "$(target dr)")"
}
curlZ_DR_prep() { DR_prep && curlZ delete "$work/small.list" "$(target dr)" ""; }
curlZ_DR() {
  curlZ_run delete &&
    curl -sS -f "${auth[@]}" -X DELETE -o /dev/null "$(mgmt_url "$(target dr)")"
}
obx_DR_prep() { DR_prep; }
obx_DR() { obx_run "$tool" -r delete "/$(target dr)"; }

# The peers of each row; the first is the one the main ratios are taken against, and the
# summary also gives each row against the best peer of the same run.
declare -A peers=(
  [D1]="curl aria" [D2]="curl16 aria curlZ" [U1]="curl16 curlZ" [U2]="curl"
  [M1d]="curl16 aria curlZ" [M1u]="curl16 curlZ" [L1]="curl" [S1]="curl16 curlZ"
  [SM]="curl16 curlZ" [DR]="curl16 curlZ"
)
declare -A peer_name=(
  [curl]="curl" [curl16]="16 curl" [aria]="aria2c" [curlZ]="curl -Z 64"
)
row_name() {
  case $1 in
    D1) echo "one ${row_mib:-64} MiB file down" ;; D2) echo "300 x 4 KiB down" ;;
    U1) echo "300 x 4 KiB up" ;; U2) echo "one ${row_mib:-64} MiB file up" ;;
    M1d) echo "mixed tree down" ;; M1u) echo "mixed tree up" ;; L1) echo "list of 300 entries" ;;
    S1) echo "upload -u, unchanged" ;; SM) echo "sync_mtime of 300" ;; DR) echo "delete -r of 300" ;;
  esac
}
peer_label() {  # how the peer of a row is called: curl -T for uploads
  case $1:$2 in
    curl:U2) echo "curl -T" ;; curl:D1) echo "curl GET" ;; curl:L1) echo "curl GET" ;;
    aria:D1) echo "aria2c -x5" ;; aria:*) echo "aria2c -j16" ;; best:*) echo "best peer" ;;
    *) echo "${peer_name[$1]}" ;;
  esac
}

call_if() { if declare -F "$1" > /dev/null; then "${@}"; fi; }

declare -A times rss setting_rows setting_tools
# A peer that fails ends the run (the set-up is wrong); an obxtool that fails, gives a wrong
# result or runs past BENCH_TIMEOUT seconds (default 600) is marked "fail" in that row and
# the run goes on.
declare -A failed
measure() {
  local row=$1 tool=$2 fn check
  case $tool in obx*|base) fn=obx_$row ;; *) fn=${tool}_$row ;; esac
  check=${row}_check
  declare -F "${fn}_check" > /dev/null && check=${fn}_check
  out=$work/out/$row-$tool-$round
  rm -rf "$out" && mkdir -p "$out"
  call_if "${fn}_prep" "$round"
  local start=$EPOCHREALTIME
  "$fn" "$round" || { measure_failed "$tool" "failed in row $row at $setting, round $round"; return 0; }
  local end=$EPOCHREALTIME
  "$check" "$round" ||
    { measure_failed "$tool" "gave a wrong result in row $row at $setting, round $round"; return 0; }
  if [[ -s $out/rss ]]; then
    local kib
    kib=$(tail -n1 "$out/rss")
    (( kib > ${rss[$setting,$row,$tool]:-0} )) && rss[$setting,$row,$tool]=$kib
  fi
  rm -rf "$out"
  times[$setting,$row,$tool]+=" $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }')"
}
measure_failed() {  # measure_failed TOOL WHAT
  echo "bench: $1 $2"
  case $1 in obx*|base) failed[$setting,$row,$1]=1 ;; *) exit 1 ;; esac
  rm -rf "$out"
}

median_min() {  # median_min FIGURES...: "median min"
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[1] }'
}

# best_peer SETTING ROW: "median min" of the peer with the lowest median in that setting
best_peer() {
  local p best='' m n
  for p in ${peers[$2]}; do
    [[ -n ${times[$1,$2,$p]:-} ]] || continue
    read -r m n <<< "$(median_min ${times[$1,$2,$p]})"
    if [[ -z $best ]] || awk -v a="$m" -v b="${best% *}" 'BEGIN { exit !(a < b) }'; then
      best="$m $n"
    fi
  done
  echo "$best"
}
figures() {  # figures SETTING ROW TOOL: "median min" of TOOL, or of the best peer; empty if none
  if [[ $3 == best ]]; then
    best_peer "$1" "$2"
  elif [[ -n ${times[$1,$2,$3]:-} ]]; then
    median_min ${times[$1,$2,$3]}
  fi
}

tool_label() {
  case $1 in obx) echo "obxtool" ;; obx1) echo "obxtool depth 1" ;; base) echo "baseline obxtool" ;;
    obxe) echo "obxtool ${WAN_OBXE_ENV:-}" ;; esac
}

# rows_details ROUNDS SETTINGS...: each command's seconds, median (min), against the
# row's first peer and its best peer, the peak RSS of obxtool and every round's figure.
rows_details() {
  local rounds=$1 s row tool med min a b c e
  shift
  echo "seconds, median (min) of $rounds rounds; RSS: obxtool's peak, KiB"
  printf '%-16s %-22s %-10s' "setting" "row" "tool"
  echo " seconds          / peer 1       / best peer     RSS      [each round]"
  for s in "$@"; do
    for row in $rows; do
      [[ " ${setting_rows[$s]:-$rows} " == *" $row "* ]] || continue
      set -- ${peers[$row]}
      read -r a b <<< "$(figures "$s" "$row" "$1")"
      read -r c e <<< "$(figures "$s" "$row" best)"
      for tool in ${peers[$row]} ${setting_tools[$s]:-$tools}; do
        if [[ -z ${times[$s,$row,$tool]:-} ]]; then
          printf '%-16s %-22s %-10s failed in every round\n' "$(setting_label "$s")" "$row" "$tool"
          continue
        fi
        read -r med min <<< "$(figures "$s" "$row" "$tool")"
        awk -v d="$(setting_label "$s")" -v r="$row" -v t="$tool" -v m="$med" -v n="$min" \
          -v a="$a" -v b="$b" -v c="$c" -v e="$e" -v k="${rss[$s,$row,$tool]:-}" \
          -v all="${times[$s,$row,$tool]}" -v f="${failed[$s,$row,$tool]:+ failed in a round}" 'BEGIN {
          printf "%-16s %-22s %-10s %7.3f (%7.3f)  %5.2f (%5.2f)  %5.2f (%5.2f)  %7s  [%s ]%s\n",
            d, r, t, m, n, m / a, n / b, m / c, n / e, k, all, f
        }'
      done
    done
  done
}

# ratio_cell SETTING ROW TOOL PEER: "median (min)" of TOOL / PEER, "-" if either is missing
ratio_cell() {
  local a b c d
  if [[ -n ${failed[$1,$2,$3]:-} ]]; then printf ' fail |'; return; fi
  read -r a b <<< "$(figures "$1" "$2" "$3")"
  read -r c d <<< "$(figures "$1" "$2" "$4")"
  if [[ -z $a || -z $c ]]; then printf ' - |'; return; fi
  awk -v a="$a" -v b="$b" -v c="$c" -v d="$d" 'BEGIN { printf " %.2f (%.2f) |", a / c, b / d }'
}
summary_line() {  # summary_line ROW TOOL PEER LABEL SETTINGS...: left out when no cell has figures
  local row=$1 tool=$2 peer=$3 label=$4 s cells=''
  shift 4
  for s in "$@"; do cells+=$(ratio_cell "$s" "$row" "$tool" "$peer"); done
  [[ ${cells//[ |-]/} ]] || return 0
  printf '| %s %s | %s |%s\n' "$row" "$(row_name "$row")" "$label" "$cells"
}
summary_head() {  # summary_head COLUMNS FIRST SETTINGS...: FIRST spans COLUMNS columns
  local columns=$1 s
  printf '| %s |' "$2"
  shift 2
  for s in "$@"; do printf ' %s |' "$(setting_label "$s")"; done
  printf '\n|'
  for _ in $(seq "$columns"); do printf -- '---|'; done
  for s in "$@"; do printf -- '---|'; done
  echo
}

# rows_summary SETTINGS...: one line per row and comparison, one column per setting.
rows_summary() {
  local row tool peer all_tools
  all_tools=$tools
  summary_head 2 "row | compared with" "$@"
  for row in $rows; do
    for tool in $all_tools; do
      for peer in ${peers[$row]} best; do
        [[ $peer == best && $(wc -w <<< "${peers[$row]}") -lt 2 ]] && continue
        summary_line "$row" "$tool" "$peer" "$(tool_label "$tool") / $(peer_label "$peer" "$row")" "$@"
      done
    done
    if [[ " $all_tools " == *" obx1 "* ]]; then
      for tool in $all_tools; do
        [[ $tool == obx1 ]] || summary_line "$row" "$tool" obx1 "$(tool_label "$tool") / obxtool depth 1" "$@"
      done
    fi
    if [[ " $all_tools " == *" obx "* && " $all_tools " == *" base "* ]]; then
      summary_line "$row" obx base "obxtool / baseline obxtool" "$@"
    fi
  done
  echo
  echo "Peak RSS of obxtool, KiB (the largest of the rounds)"
  echo
  summary_head 1 "row, tool" "$@"
  local line
  for row in $rows; do
    for tool in $all_tools; do
      line=''
      for s in "$@"; do line+=" ${rss[$s,$row,$tool]:--} |"; done
      if [[ ${line//[ |-]/} ]]; then printf '| %s %s |%s\n' "$row" "$(tool_label "$tool")" "$line"; fi
    done
  done
}
