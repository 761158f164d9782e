#!/usr/bin/env bash
# The web log page under load: wrk on loopback against the tray program's web log server with a
# full window log (4999 lines of about 100 bytes, so a page of about 500 KB), and in the same run
# against nginx serving the same bytes as a static file. Prints requests per second of both, the
# ratio, failed requests and the web log server's peak RSS. Goal: at least 0.9 x nginx with no failed
# request. Before the load: the server's RSS with 256 idle kept-alive connections, and the time a
# normal client takes to fetch the page alone and during a slowloris of 64 connections.
#
#   bench/weblog/run.sh [build dir] [seconds per round] [connections]
#   defaults: build 10 8; ports WEBLOG_PORT (default 18367) and WEBLOG_PORT + 1 for nginx.
#
# Three alternating rounds per server; each side is reported by its median round. wrk, both
# servers and whatever else runs share the machine's cores, so quote the figure with the command.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
seconds=${2:-10}
connections=${3:-8}
port=${WEBLOG_PORT:-18367}
nginx_port=$((port + 1))
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
for tool in wrk curl "$nginx_bin"; do
  command -v "$tool" >/dev/null || { echo "weblog bench: $tool not found (scripts/setup.sh)" >&2; exit 1; }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j 2 --target weblog_bench_server >/dev/null
server_bin=$(find "$build" -type f -name weblog_bench_server -perm -u+x | head -n 1)

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers may run as another user
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp"
"$server_bin" "$port" "$work/www/page.log" &
server_pid=$!
for _ in $(seq 200); do
  [ -f "$work/www/page.log" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "weblog bench: server did not start" >&2; exit 1; }
  sleep 0.05
done
[ -f "$work/www/page.log" ] || { echo "weblog bench: server not ready" >&2; exit 1; }
chmod 644 "$work/www/page.log"

cat >"$work/nginx.conf" <<CONF
daemon on;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  types { }
  default_type text/plain;
  charset utf-8;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location / { try_files /page.log =404; }
  }
}
CONF
"$nginx_bin" -p "$work" -c "$work/nginx.conf"
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/" && break
  sleep 0.05
done

# Both must serve the same bytes, or the comparison means nothing.
curl -sf "http://127.0.0.1:$port/" -o "$work/ours.body"
curl -sf "http://127.0.0.1:$nginx_port/" -o "$work/nginx.body"
cmp -s "$work/ours.body" "$work/www/page.log" || { echo "weblog bench: page differs from the log" >&2; exit 1; }
cmp -s "$work/nginx.body" "$work/www/page.log" || { echo "weblog bench: nginx body differs" >&2; exit 1; }
body_bytes=$(stat -c %s "$work/www/page.log")
body_lines=$(wc -l <"$work/www/page.log")

# Idle connections: 256 connections that each asked for the page's headers once and then stay
# open without reading, as kept-alive browser tabs do. The server's RSS before and with them.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
idle_before=$(rss_kib)
idle_fds=()
for _ in $(seq 256); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port"
  printf 'HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n' >&"$fd"
  idle_fds+=("$fd")
done
idle_page_ok=$(curl -s -o /dev/null -m 10 -w '%{http_code}' "http://127.0.0.1:$port/" || true)
idle_after=$(rss_kib)
for fd in "${idle_fds[@]}"; do exec {fd}>&-; done

# Slowloris: 64 connections that send a request's first bytes and then one more byte now and
# then, never finishing their headers. Time for a normal client to fetch the whole page, five
# fetches with and five without them.
fetch_times() {
  for _ in 1 2 3 4 5; do
    curl -s -o /dev/null -m 30 -w '%{http_code} %{time_total}\n' "http://127.0.0.1:$port/" || echo "000 30"
  done
}
calm=$(fetch_times)
slow_fds=()
for _ in $(seq 64); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET / HTTP/1.1\r\nHost: loc' >&"$fd"
  slow_fds+=("$fd")
done
for fd in "${slow_fds[@]}"; do printf 'a' >&"$fd"; done
stormy=$(fetch_times)
for fd in "${slow_fds[@]}"; do { printf 'l' >&"$fd"; } 2>/dev/null || true; exec {fd}>&-; done
# "<median s> <max s> <failed>" of five fetches
summary() {
  sort -k2 -g <<<"$1" | awk '{ t[NR] = $2; if ($1 != "200") bad++ }
    END { printf "%s %s %d\n", t[int((NR + 1) / 2)], t[NR], bad }'
}
read -r calm_median calm_max calm_bad < <(summary "$calm")
read -r slow_median slow_max slow_bad < <(summary "$stormy")

# round <port> -> "<req/s> <failed> <requests>" (failed: non-2xx responses plus socket errors)
round() {
  local out rps non2xx sockerr requests
  out=$(wrk -t 2 -c "$connections" -d "${seconds}s" "http://127.0.0.1:$1/")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  sockerr=$(awk -F'[ ,]+' '/Socket errors:/ {s=0; for (i=1;i<=NF;i++) if ($i ~ /^[0-9]+$/) s+=$i; print s}' <<<"$out")
  echo "$rps $(( ${non2xx:-0} + ${sockerr:-0} )) ${requests:-0}"
}
# CPU ticks (user + system) used so far by the given processes; nginx's are its master and workers.
cpu_ticks() { for p in "$@"; do awk '{print $14 + $15}' "/proc/$p/stat"; done | awk '{s += $1} END {print s + 0}'; }
# One pid a line: nginx's master and its workers.
nginx_pids() { local m; m=$(cat "$work/nginx.pid"); echo "$m"; ps -o pid= --ppid "$m" | tr -d ' '; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

# Requests per second depend on whatever else runs on the machine; the CPU time each server spent
# per request is steadier and is reported beside them.
ours=() theirs=() failed=0 ours_ticks=0 theirs_ticks=0 ours_requests=0 theirs_requests=0
for r in 1 2 3; do
  before=$(cpu_ticks "$server_pid")
  read -r rps bad requests < <(round "$port"); ours+=("$rps"); failed=$((failed + bad))
  ours_ticks=$((ours_ticks + $(cpu_ticks "$server_pid") - before)); ours_requests=$((ours_requests + requests))
  mapfile -t nginx < <(nginx_pids)
  before=$(cpu_ticks "${nginx[@]}")
  read -r rps bad requests < <(round "$nginx_port"); theirs+=("$rps")
  theirs_ticks=$((theirs_ticks + $(cpu_ticks "${nginx[@]}") - before)); theirs_requests=$((theirs_requests + requests))
  echo "round $r: web log ${ours[-1]} req/s, nginx ${theirs[-1]} req/s"
done
ours_median=$(median "${ours[@]}")
theirs_median=$(median "${theirs[@]}")
peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")

echo
echo "page: $body_lines lines, $body_bytes bytes; wrk -t 2 -c $connections, ${seconds} s per round"
printf 'web log: %s req/s (median of 3)\n' "$ours_median"
printf 'nginx:   %s req/s (median of 3)\n' "$theirs_median"
awk -v a="$ours_median" -v b="$theirs_median" 'BEGIN { printf "ratio:   %.2f x nginx (goal >= 0.9)\n", a / b }'
echo "failed requests (web log, all rounds): $failed"
hz=$(getconf CLK_TCK)
awk -v a="$ours_ticks" -v ar="$ours_requests" -v b="$theirs_ticks" -v br="$theirs_requests" -v hz="$hz" 'BEGIN {
  ua = a / hz / ar * 1e6; ub = b / hz / br * 1e6
  printf "server CPU per request: web log %.0f us, nginx %.0f us (%.2f x nginx)\n", ua, ub, ua / ub }'
awk -v k="$peak_kib" 'BEGIN { printf "web log server peak RSS: %.1f MiB\n", k / 1024 }'
awk -v a="$idle_before" -v b="$idle_after" -v ok="$idle_page_ok" 'BEGIN {
  printf "256 idle connections: RSS %.1f MiB -> %.1f MiB, a new client got %s\n", a / 1024, b / 1024, ok }'
echo "normal client fetching the page, 5 fetches: alone median ${calm_median} s (max ${calm_max} s, failed ${calm_bad});" \
  "during a 64-connection slowloris median ${slow_median} s (max ${slow_max} s, failed ${slow_bad})"
