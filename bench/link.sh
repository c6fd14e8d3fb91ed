#!/usr/bin/env bash
# obxtool over a real emulated link, against the programs a user would otherwise run.
#
# Two network namespaces, a client and a server, each with a tap device; the client's tap
# is joined to a vde_switch hub and the server's to wirefilter (Debian vde-switch,
# vde-wirefilter), which delays, rate-limits and drops the packets of both directions, so
# the kernel's own TCP does its handshakes, slow start and loss recovery over the long
# path. kovad runs in the server namespace; obxtool, curl and aria2c in the client's,
# where the name kova.link (and bench.kova.link) is the server's address. The rows, their
# peers, the checks and the report are those of bench/wan.sh (bench/lib.sh): every result
# checked byte for byte, commands of a row taking turns round after round, medians.
#
# usage: bench/link.sh BUILD_DIR [BASELINE_BUILD_DIR]      (as root: it makes namespaces,
#        and raises the default socket buffers for the run: see link_up)
#   BUILD_DIR            obxtool and kovad under test (kovad serves every row)
#   BASELINE_BUILD_DIR   another build whose obxtool runs beside it ("base")
# Environment:
#   LINK_SETTINGS  links, each DELAY/RATE/LOSS[/ROWS[/TOOLS]]: DELAY one way in whole ms
#                  (the round trip is twice that), RATE 100M or 1G (bits per second, each
#                  direction) or a byte rate with K/M/G as wirefilter reads it, LOSS in
#                  per cent for each direction, ROWS and TOOLS joined by "+" (default the
#                  LINK_ROWS and LINK_TOOLS); default "1/1G/0 20/1G/0 100/1G/0"
#   LINK_ROWS      rows (default "D1 D2 U1 M1d M1u S1"; all of wan.sh's are known)
#   LINK_TOOLS     obxtool variants (default "obx obx1", plus "base" with a baseline)
#   LINK_ROUNDS    rounds per row and link (default 3)
#   LINK_MIB       size of the one-file rows (default 64)
# Needs ip, vde_switch, wirefilter, ping, curl, aria2c and /usr/bin/time
# (scripts/setup.sh vde-switch vde-wirefilter aria2 time iputils-ping).
set -euo pipefail
inside=
[[ ${1:-} == --inside ]] && { inside=1; shift; }
build=$(realpath "${1:?usage: bench/link.sh BUILD_DIR [BASELINE_BUILD_DIR]}")
base_build=${2:+$(realpath "$2")}
cd "$(dirname "$0")/.."

client_ns=obxlink-c server_ns=obxlink-s
client_tap=obxlc0 server_tap=obxls0
client_ip=10.231.0.1 server_ip=10.231.0.2
client_mac=02:00:0a:e7:00:01 server_mac=02:00:0a:e7:00:02
svc_name=kova.link

in_server() { ip netns exec "$server_ns" "$@"; }
in_client() { ip netns exec "$client_ns" "$@"; }

# ---- the link: made and removed by the outer run, set by the inner one ----
link_up() {
  local ns name
  for ns in "$client_ns" "$server_ns"; do
    if [[ -e /var/run/netns/$ns || -e /etc/netns/$ns ]]; then
      echo "link.sh: namespace $ns is there already (another run?)"
      exit 1
    fi
  done
  link_dir=$(mktemp -d /tmp/obxlink.XXXXXX)
  trap link_down EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  ip netns add "$client_ns"
  ip netns add "$server_ns"
  mkdir -p "/etc/netns/$client_ns" "/etc/netns/$server_ns"
  # libcurl takes *.localhost for loopback whatever the hosts file says: hence kova.link.
  printf '%s %s bench.%s\n' "$server_ip" "$svc_name" "$svc_name" > "/etc/netns/$client_ns/hosts"
  printf '127.0.0.1 localhost %s bench.%s\n' "$svc_name" "$svc_name" > "/etc/netns/$server_ns/hosts"
  tap_up "$client_ns" "$client_tap" "$client_mac" "$client_ip" "$server_ip" "$server_mac"
  tap_up "$server_ns" "$server_tap" "$server_mac" "$server_ip" "$client_ip" "$client_mac"
  # vde_switch hands each packet to wirefilter as a datagram on a Unix socket, whose
  # queue holds net.unix.max_dgram_qlen of them (10 by default) within the socket's
  # buffer (net.core.wmem_default, some 200 KiB: about 160 small packets); the switch
  # drops what does not fit. At 20 ms one way a burst of acknowledgements and requests
  # from the client (300 small files down, a few hundred answers arriving at once) lost
  # 90 to 150 packets in one go in one run out of four, each run 0.22 s slower, a loss no
  # real link of the setting has. The buffer default is the machine's: set for the run,
  # put back at its end (link_down), before the switch makes its sockets.
  in_client sysctl -qw net.unix.max_dgram_qlen=4096
  in_server sysctl -qw net.unix.max_dgram_qlen=4096
  saved_buffers=$(sysctl -n net.core.wmem_default net.core.rmem_default | tr '\n' ' ')
  sysctl -qw net.core.wmem_default=4194304 net.core.rmem_default=4194304
  in_client vde_switch --daemon --hub --tap "$client_tap" --sock "$link_dir/switch" \
    --pidfile "$link_dir/switch.pid"
  for _ in $(seq 50); do [[ -s $link_dir/switch.pid ]] && return 0; sleep 0.1; done
  echo "link.sh: vde_switch did not start"
  exit 1
}

# tap_up NS TAP MAC IP PEER_IP PEER_MAC: a persistent tap (it outlives each wirefilter)
# with a fixed address and a static neighbour entry for the other end.
tap_up() {
  ip netns exec "$1" ip link set lo up
  ip netns exec "$1" ip tuntap add dev "$2" mode tap
  ip netns exec "$1" ip link set dev "$2" address "$3"
  ip netns exec "$1" ip addr add "$4/24" dev "$2"
  ip netns exec "$1" ip link set dev "$2" up
  ip netns exec "$1" ip neigh replace "$5" lladdr "$6" dev "$2" nud permanent
}

link_down() {
  if [[ -n ${saved_buffers:-} ]]; then
    read -r wmem rmem <<< "$saved_buffers"
    sysctl -qw net.core.wmem_default="$wmem" net.core.rmem_default="$rmem"
  fi
  wirefilter_stop
  [[ -s $link_dir/switch.pid ]] && kill "$(cat "$link_dir/switch.pid")" 2> /dev/null
  in_client ip tuntap del dev "$client_tap" mode tap 2> /dev/null || true
  in_server ip tuntap del dev "$server_tap" mode tap 2> /dev/null || true
  ip netns del "$client_ns" 2> /dev/null || true
  ip netns del "$server_ns" 2> /dev/null || true
  rm -rf "/etc/netns/$client_ns" "/etc/netns/$server_ns" "$link_dir"
}

# wirefilter_start DELAY_MS BYTES_PER_S LOSS: the wire between the hub and the server's tap.
# Its standard input must stay open (it takes commands there and ends at their end); the
# shell before it leads a process group of its own, which wirefilter_stop ends. The queue
# holds what is on the wire for the delay plus a round trip's worth at the rate waiting for
# it (at least 256 KiB), as a router's buffer would; more only delays every packet.
wirefilter_start() {
  local queue
  queue=$(awk -v d="$1" -v b="$2" 'BEGIN { q = 3 * d / 1000 * b; printf "%d", q < 262144 ? 262144 : q }')
  in_server setsid -f sh -c "echo \$\$ > '$link_dir/wire.pgid'; sleep infinity |
    wirefilter -v '$link_dir/switch:tap://$server_tap' -d $1 -b $2 -l $3 -c $queue" \
    < /dev/null > "$link_dir/wire.log" 2>&1
  for _ in $(seq 50); do [[ -s $link_dir/wire.pgid ]] && break; sleep 0.1; done
  # The wire is up once a packet crosses it.
  for _ in $(seq 50); do
    in_client ping -c 1 -W 1 -q "$server_ip" > /dev/null 2>&1 && return 0
  done
  echo "link.sh: no packet crosses wirefilter"; cat "$link_dir/wire.log"
  exit 1
}
wirefilter_stop() {
  [[ -s ${link_dir:-}/wire.pgid ]] || return 0
  kill -- "-$(cat "$link_dir/wire.pgid")" 2> /dev/null || true
  rm -f "$link_dir/wire.pgid"
  sleep 0.2
}

if [[ -z $inside ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "link.sh makes network namespaces: run it as root"; exit 1; }
  for tool in ip vde_switch wirefilter ping curl aria2c /usr/bin/time; do
    command -v "$tool" > /dev/null ||
      { echo "link.sh needs $tool (scripts/setup.sh vde-switch vde-wirefilter aria2 time iputils-ping)"; exit 1; }
  done
  link_up
  status=0
  LINK_DIR=$link_dir in_client bash bench/link.sh --inside "$build" ${base_build:+"$base_build"} ||
    status=$?
  exit "$status"
fi

# ---- the inner run, in the client's namespace ----
link_dir=$LINK_DIR
settings=${LINK_SETTINGS:-1/1G/0 20/1G/0 100/1G/0}
rows=${LINK_ROWS:-D1 D2 U1 M1d M1u S1}
rounds=${LINK_ROUNDS:-3}
mib=${LINK_MIB:-64}
if [[ -n $base_build ]]; then
  base_obxtool=$base_build/obxtool
  tools=${LINK_TOOLS:-obx obx1 base}
else
  base_obxtool=
  tools=${LINK_TOOLS:-obx obx1}
fi
source bench/lib.sh
BENCH_NETNS=$server_ns BENCH_BIND=0.0.0.0 BENCH_SERVICE_NAME=$svc_name \
  bench_start "$build" --max-body $(((mib + 1) * 1048576))
direct_host=$OBXTOOL_SERVICE_HOST
port=${direct_host##*:}
svc_addr=$server_ip
data=$work/service-data/bench/data
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
obx_direct() { in_server env OBXTOOL_SERVICE_HOST="$direct_host" "$obxtool" -q -b bench -p bench-pw "$@"; }
curl_direct() { in_server curl "$@"; }

# parse_setting LINK: sets s_delay, s_rate, s_bytes, s_loss, setting (the key: the first
# three fields), setting_rows and setting_tools of it.
parse_setting() {
  local link_rows link_tools
  IFS=/ read -r s_delay s_rate s_loss link_rows link_tools <<< "$1"
  [[ $s_delay =~ ^[0-9]+$ && -n $s_rate && $s_loss =~ ^[0-9.]+$ ]] ||
    { echo "link.sh: a link is DELAY/RATE/LOSS[/ROWS[/TOOLS]], not \"$1\""; exit 1; }
  case $s_rate in
    1G) s_bytes=125000000 ;; 100M) s_bytes=12500000 ;; 10M) s_bytes=1250000 ;; *) s_bytes=$s_rate ;;
  esac
  setting=$s_delay/$s_rate/$s_loss
  setting_rows[$setting]=${link_rows:+${link_rows//+/ }}
  setting_rows[$setting]=${setting_rows[$setting]:-$rows}
  setting_tools[$setting]=${link_tools:+${link_tools//+/ }}
  setting_tools[$setting]=${setting_tools[$setting]:-$tools}
}
setting_label() {
  local d r l
  IFS=/ read -r d r l <<< "$1"
  if [[ $l == 0 ]]; then echo "$d ms, $r"; else echo "$d ms, $r, $l %"; fi
}

# link_check: the round trip of pings on the idle link and while one curl fetches the big
# file (its bytes checked), and the rate that fetch reached.
declare -A link_line
ping_figures() {  # ping_figures FILE: "median / p90 / max ms" of the replies in FILE
  sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "no replies"; exit }
      printf "%.2f / %.2f / %.2f ms (%d replies)", v[int((NR + 1) / 2)], v[int(NR * 0.9 + 0.5)], v[NR], NR }'
}
wire_ticks() {  # wire_ticks: the CPU time wirefilter has used, in clock ticks
  local pid
  pid=$(pgrep -g "$(cat "$link_dir/wire.pgid")" -x wirefilter) &&
    awk '{ print $14 + $15 }' "/proc/$pid/stat" || echo 0
}
link_check() {
  local t0 t1 c0 c1 ping_pid
  ping -c 20 -i 0.05 "$server_ip" > "$work/ping.idle" 2>&1 || true
  ping -i 0.02 "$server_ip" > "$work/ping.load" 2>&1 &
  ping_pid=$!
  c0=$(wire_ticks)
  t0=$EPOCHREALTIME
  curl -sS -f "${auth[@]}" -o "$work/speed.bin" "http://bench.$svc_name:$port/big.bin"
  t1=$EPOCHREALTIME
  c1=$(wire_ticks)
  kill -INT "$ping_pid"
  wait "$ping_pid" 2> /dev/null || true
  cmp "$work/big.bin" "$work/speed.bin"
  rm -f "$work/speed.bin"
  link_line[$setting]="round trip idle $(ping_figures "$work/ping.idle"), under load $(ping_figures \
    "$work/ping.load"); one curl GET of $mib MiB: $(awk -v a="$t0" -v b="$t1" -v m="$mib" \
    -v c="$((c1 - c0))" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f s, %.1f MB/s = %.0f Mbit/s, " \
    "wirefilter busy %.0f %% of a core", b - a, m * 1.048576 / (b - a), m * 8.388608 / (b - a),
    100 * c / hz / (b - a) }')"
}

echo "link.sh: preparing data"
rows_prepare "$mib"
keys=()
for link_setting in $settings; do
  parse_setting "$link_setting"
  keys+=("$setting")
  wirefilter_stop
  wirefilter_start "$s_delay" "$s_bytes" "$s_loss"
  link_check
  echo "link.sh: $(setting_label "$setting") (wirefilter -d $s_delay -b $s_bytes -l $s_loss): ${link_line[$setting]}"
  for row in ${setting_rows[$setting]}; do
    [[ -n ${peers[$row]:-} ]] || { echo "link.sh: unknown row $row"; exit 1; }
    for round in $(seq "$rounds"); do
      for tool in ${peers[$row]} ${setting_tools[$setting]}; do measure "$row" "$tool"; done
    done
    echo "link.sh: $(setting_label "$setting") $row done"
  done
done

# ---- the report ----
# rows and tools are those of any link, in their first order.
all_rows=() all_tools=()
for s in "${keys[@]}"; do
  for row in ${setting_rows[$s]}; do [[ " ${all_rows[*]} " == *" $row "* ]] || all_rows+=("$row"); done
  for tool in ${setting_tools[$s]}; do [[ " ${all_tools[*]} " == *" $tool "* ]] || all_tools+=("$tool"); done
done
rows=${all_rows[*]} tools=${all_tools[*]}
echo
echo "link.sh: $rounds rounds, obxtool: $obxtool${base_build:+, base: $base_obxtool}; delays one way"
for s in "${keys[@]}"; do echo "link $(setting_label "$s"): ${link_line[$s]}"; done
echo
rows_details "$rounds" "${keys[@]}"
echo
rows_summary "${keys[@]}"
