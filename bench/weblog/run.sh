#!/usr/bin/env bash
# The web log page under load: wrk on loopback against the tray program's web log server with a
# full window log (4999 lines of about 100 bytes, so a page of about 500 KB), and in the same run
# against nginx serving the same bytes as a static file. Prints requests per second of both, the
# ratio, failed requests and the web log server's peak RSS. Goal: at least 0.8 x nginx.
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

# round <port> -> "<req/s> <failed>" (non-2xx responses plus socket errors)
round() {
  local out rps non2xx sockerr
  out=$(wrk -t 2 -c "$connections" -d "${seconds}s" "http://127.0.0.1:$1/")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  sockerr=$(awk -F'[ ,]+' '/Socket errors:/ {s=0; for (i=1;i<=NF;i++) if ($i ~ /^[0-9]+$/) s+=$i; print s}' <<<"$out")
  echo "$rps $(( ${non2xx:-0} + ${sockerr:-0} ))"
}
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

ours=() theirs=() failed=0
for r in 1 2 3; do
  read -r rps bad < <(round "$port"); ours+=("$rps"); failed=$((failed + bad))
  read -r rps bad < <(round "$nginx_port"); theirs+=("$rps")
  echo "round $r: web log ${ours[-1]} req/s, nginx ${theirs[-1]} req/s"
done
ours_median=$(median "${ours[@]}")
theirs_median=$(median "${theirs[@]}")
peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")

echo
echo "page: $body_lines lines, $body_bytes bytes; wrk -t 2 -c $connections, ${seconds} s per round"
printf 'web log: %s req/s (median of 3)\n' "$ours_median"
printf 'nginx:   %s req/s (median of 3)\n' "$theirs_median"
awk -v a="$ours_median" -v b="$theirs_median" 'BEGIN { printf "ratio:   %.2f x nginx (goal >= 0.8)\n", a / b }'
echo "failed requests (web log, all rounds): $failed"
awk -v k="$peak_kib" 'BEGIN { printf "web log server peak RSS: %.1f MiB\n", k / 1024 }'
