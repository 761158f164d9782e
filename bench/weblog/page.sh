#!/usr/bin/env bash
# What the browser's view of the web log costs beside the plain text: the page's weight (the
# page, its script and style, and the first live reply, which is the whole log), and requests per
# second with wrk on loopback, in the same run, for
#   plain   - GET / with no Accept (scripts, curl): the whole log as text
#   html    - GET / as a browser asks for it: the page without the log
#   first   - the live endpoint's first reply to a page: the whole log
#   live    - the live endpoint as an open page asks it every second once it has every line
#   live+10 - the live endpoint for a page 10 lines behind (a snapshot, 10 lines sent)
# against weblog_bench_server's full window log (4999 lines of about 100 bytes).
#
#   bench/weblog/page.sh [build dir] [seconds per round] [connections]
#   defaults: build 5 8; port WEBLOG_PORT (default 18467).
#
# Three rounds of the four, alternating; each is reported by its median round.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
seconds=${2:-5}
connections=${3:-8}
port=${WEBLOG_PORT:-18467}
for tool in wrk curl gzip; do
  command -v "$tool" >/dev/null || { echo "weblog page bench: $tool not found (scripts/setup.sh)" >&2; exit 1; }
done
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j 2 --target weblog_bench_server >/dev/null
server_bin=$(find "$build" -type f -name weblog_bench_server -perm -u+x | head -n 1)

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$server_bin" "$port" "$work/page.log" &
server_pid=$!
for _ in $(seq 200); do
  [ -f "$work/page.log" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "weblog page bench: server did not start" >&2; exit 1; }
  sleep 0.05
done
[ -f "$work/page.log" ] || { echo "weblog page bench: server not ready" >&2; exit 1; }

base="http://127.0.0.1:$port"
browser='text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8'
curl -sf -H "Accept: $browser" "$base/" -o "$work/page.html"
curl -sf "$base/.keldo/page.js" -o "$work/page.js"
curl -sf "$base/.keldo/page.css" -o "$work/page.css"
curl -sf -D "$work/live.headers" "$base/.keldo/live" -o "$work/live.body"
cmp -s "$work/live.body" "$work/page.log" || { echo "weblog page bench: first live reply is not the log" >&2; exit 1; }
cursor=$(awk -F': ' 'tolower($1) == "x-log-next" { sub(/\r$/, "", $2); print $2 }' "$work/live.headers")
instance=${cursor%.*}
line=${cursor##*.}
behind="$instance.$((line - 10))"
[ "$(curl -sf "$base/.keldo/live?at=$cursor" | wc -c)" -eq 0 ] || { echo "weblog page bench: caught-up reply not empty" >&2; exit 1; }
[ "$(curl -sf "$base/.keldo/live?at=$behind" | wc -l)" -eq 10 ] || { echo "weblog page bench: behind reply is not 10 lines" >&2; exit 1; }

size() { stat -c %s "$1"; }
gz() { gzip -9c "$1" | wc -c; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
rps() {  # <accept or -> <path> -> "<req/s> <non-2xx + socket errors> <requests> <server CPU ticks>"
  local out args=() before
  [ "$1" != - ] && args=(-H "Accept: $1")
  before=$(cpu_ticks)
  out=$(wrk -t 2 -c "$connections" -d "${seconds}s" "${args[@]}" "$base$2")
  awk -v t=$(( $(cpu_ticks) - before )) '/^Requests\/sec:/ { r = $2 } /requests in/ { n = $1 } /Non-2xx/ { b += $NF }
       /Socket errors:/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) b += $i }
       END { printf "%s %d %d %d\n", r, b, n, t }' <<<"$out"
}
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

names=(plain html first live live+10)
accepts=(- "$browser" - - -)
paths=(/ / /.keldo/live "/.keldo/live?at=$cursor" "/.keldo/live?at=$behind")
declare -A runs requests ticks
failed=0
for r in 1 2 3; do
  line_out="round $r:"
  for i in "${!names[@]}"; do
    read -r value bad count used < <(rps "${accepts[$i]}" "${paths[$i]}")
    runs[$i]+="$value "
    requests[$i]=$(( ${requests[$i]:-0} + count ))
    ticks[$i]=$(( ${ticks[$i]:-0} + used ))
    failed=$((failed + bad))
    line_out+=" ${names[$i]} $value"
  done
  echo "$line_out req/s"
done

echo
echo "log: $(wc -l <"$work/page.log") lines, $(size "$work/page.log") bytes; wrk -t 2 -c $connections, ${seconds} s per round; load avg $(cut -d' ' -f1 /proc/loadavg)"
printf 'page weight: html %d + script %d + style %d = %d bytes (%d gzipped); first live reply %d bytes (the log)\n' \
  "$(size "$work/page.html")" "$(size "$work/page.js")" "$(size "$work/page.css")" \
  $(( $(size "$work/page.html") + $(size "$work/page.js") + $(size "$work/page.css") )) \
  $(( $(gz "$work/page.html") + $(gz "$work/page.js") + $(gz "$work/page.css") )) "$(size "$work/live.body")"
# Requests per second swing with whatever else runs on the machine; the server's CPU time per
# request (user + system, from /proc, over the three rounds) is the steadier figure.
plain=$(median ${runs[0]})
hz=$(getconf CLK_TCK)
plain_us=$(awk -v t="${ticks[0]}" -v n="${requests[0]}" -v hz="$hz" 'BEGIN { print t / hz / n * 1e6 }')
for i in "${!names[@]}"; do
  m=$(median ${runs[$i]})
  awk -v n="${names[$i]}" -v m="$m" -v p="$plain" -v t="${ticks[$i]}" -v c="${requests[$i]}" -v hz="$hz" -v pu="$plain_us" 'BEGIN {
    us = t / hz / c * 1e6
    printf "%-8s %8.0f req/s (median of 3) %6.2f x plain; server CPU %7.1f us a request, %5.2f x plain\n", n, m, m / p, us, us / pu }'
done
echo "failed requests (all rounds): $failed"
