#!/usr/bin/env bash
# kovad against nginx on loopback, same machine, same run: large GET (curl), small GETs
# on one keep-alive connection and on 16 (wrk), and large PUT (curl -T; nginx stores it
# with its WebDAV PUT). Every run is bounded; the script stops by itself and removes what
# it made.
#
#   bench/service_bench.sh [path/to/kovad]     (default build-svc/kovad, then build/service/kovad)
#   BENCH_MIB=256 BENCH_SECONDS=5 bench/service_bench.sh
#
# With --before OLD NEW it compares two builds of kovad instead, in turns (old, new, old,
# new, ...) so that the machine's drift touches both alike: a large GET (BENCH_MIB, here
# 1024 by default) and small GETs on 1 and 16 connections, each the median of
# BENCH_ROUNDS (5) turns, with the median of the per-turn ratios new / old.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == "--before" ]]; then
  exec "$(dirname "$0")/service_compare.sh" "${@:2}"
fi

kovad=${1:-}
if [[ -z "$kovad" ]]; then
  for candidate in build-svc/kovad build/service/kovad; do
    [[ -x "$candidate" ]] && { kovad=$candidate; break; }
  done
fi
[[ -x "${kovad:-}" ]] || { echo "kovad not found; build it first (cmake -S service -B build-svc)"; exit 1; }
mib=${BENCH_MIB:-256}
seconds=${BENCH_SECONDS:-5}
"$(dirname "$0")/../scripts/setup.sh" wrk nginx-light
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for tool in curl wrk "$nginx"; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

work=$(mktemp -d /tmp/kovad-bench.XXXXXX)
kovad_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$kovad_pid" ]] && kill "$kovad_pid" 2>/dev/null && wait "$kovad_pid" 2>/dev/null
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# nginx workers drop root rights: they must be able to read the files.
chmod 755 "$work"
mkdir -p "$work/www/up" "$work/nginx-tmp"
chmod 777 "$work/www/up" "$work/nginx-tmp"
head -c $((mib * 1048576)) /dev/urandom > "$work/www/big"
head -c 1024 /dev/urandom > "$work/www/small"

# --- the two servers -----------------------------------------------------------------
"$kovad" --data "$work/kova" --port 0 --bucket bench:secret --max-body $(((mib + 1) * 1048576)) \
  > "$work/kovad.out" 2> "$work/kovad.err" &
kovad_pid=$!
for _ in $(seq 100); do
  grep -q listening "$work/kovad.out" 2>/dev/null && break
  sleep 0.05
done
kport=$(sed -n 's/^kovad listening port=\([0-9]*\) .*/\1/p' "$work/kovad.out")
[[ -n "$kport" ]] || { echo "kovad did not start: $(cat "$work/kovad.err")"; exit 1; }

nport=$(free_port)
cat > "$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx-tmp;
  proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp;
  scgi_temp_path $work/nginx-tmp;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location /up/ {
      dav_methods PUT;
      client_max_body_size 0;
    }
  }
}
EOF
"$nginx" -p "$work" -c "$work/nginx.conf" 2> "$work/nginx.err" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nport/small" && break
  sleep 0.05
done

auth="Authorization: Basic $(printf 'bench:secret' | base64)"
manage=(-H "Host: kova.localhost" -H "$auth")
data=(-H "Host: bench.kova.localhost" -H "$auth")
put_headers=(-H "Content-Type:" -H "X-Kova-Automkdir: true" -H "X-Kova-Overwrite: true")

# Best of three, in bytes per second.
best_of_three() {
  local best=0 speed
  for _ in 1 2 3; do
    speed=$("$@")
    speed=${speed%.*}
    (( speed > best )) && best=$speed
  done
  echo "$best"
}
mb() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
# Requests per second; refuses to count a run with error answers.
wrk_rate() {
  local out
  out=$(wrk -t1 -c"$1" -d"${seconds}s" "${@:2}")
  if grep -q "Non-2xx" <<< "$out"; then
    echo "wrk saw error answers from ${*: -1}" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<< "$out"
}

# --- large PUT first: it also seeds kovad with the file the GETs read ---------------------
put_big() {
  curl -s -o /dev/null -w '%{speed_upload}' "${manage[@]}" "${put_headers[@]}" -T "$work/www/big" \
    "http://127.0.0.1:$kport/bench/big"
}
put_big_nginx() {
  curl -s -o /dev/null -w '%{speed_upload}' -T "$work/www/big" "http://127.0.0.1:$nport/up/big"
}
put_rate=$(best_of_three put_big)
nput_rate=$(best_of_three put_big_nginx)
cmp "$work/www/up/big" "$work/www/big" || { echo "nginx stored other bytes than were uploaded"; exit 1; }
curl -s -o /dev/null "${manage[@]}" "${put_headers[@]}" -T "$work/www/small" "http://127.0.0.1:$kport/bench/small"
cmp <(curl -s "${data[@]}" "http://127.0.0.1:$kport/big") "$work/www/big" \
  || { echo "kovad served other bytes than were uploaded"; exit 1; }

# --- large GET ---------------------------------------------------------------------------
get_kovad() { curl -s -o /dev/null -w '%{speed_download}' "${data[@]}" "http://127.0.0.1:$kport/big"; }
get_nginx() { curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$nport/big"; }
kget=$(best_of_three get_kovad)
nget=$(best_of_three get_nginx)

# --- small GETs --------------------------------------------------------------------------
k1=$(wrk_rate 1 "${data[@]}" "http://127.0.0.1:$kport/small")
n1=$(wrk_rate 1 "http://127.0.0.1:$nport/small")
k16=$(wrk_rate 16 "${data[@]}" "http://127.0.0.1:$kport/small")
n16=$(wrk_rate 16 "http://127.0.0.1:$nport/small")

echo "kovad vs nginx on loopback ($(nproc) cores), file ${mib} MiB, wrk runs ${seconds} s"
printf '%-34s %12s %12s %8s\n' "measure" "kovad" "nginx" "ratio"
printf '%-34s %12s %12s %8s\n' "large GET, MB/s" "$(mb "$kget")" "$(mb "$nget")" "$(ratio "$kget" "$nget")"
printf '%-34s %12s %12s %8s\n' "1 KiB GET, 1 connection, req/s" "$k1" "$n1" "$(ratio "$k1" "$n1")"
printf '%-34s %12s %12s %8s\n' "1 KiB GET, 16 connections, req/s" "$k16" "$n16" "$(ratio "$k16" "$n16")"
printf '%-34s %12s %12s %8s\n' "large PUT, MB/s" "$(mb "$put_rate")" "$(mb "$nput_rate")" \
  "$(ratio "$put_rate" "$nput_rate")"
