#!/usr/bin/env bash
# Prints the first Debian mirror apt on this machine is configured with for a suite (one-line or
# deb822 sources), so scripts fetch from the mirror the machine already trusts.
#   scripts/debian-mirror.sh [<suite>]   (default: bookworm)
set -euo pipefail
suite=${1:-bookworm}
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  awk -v s="$suite" '$1 == "deb" { i = 2; if ($i ~ /^\[/) while ($i !~ /\]$/) i++;
    if ($i ~ /^\[/ || $i ~ /\]$/) i++; if ($(i + 1) == s) { print $i; exit } }' "$f"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk -v s="$suite" 'BEGIN { RS = ""; FS = "\n" } {
    types = uris = suites = ""
    for (i = 1; i <= NF; i++) {
      if ($i ~ /^Types:/) types = $i; if ($i ~ /^URIs:/) uris = $i; if ($i ~ /^Suites:/) suites = $i
    }
    if (types ~ /[ \t]deb([ \t]|$)/ && suites ~ ("[ \t]" s "([ \t]|$)")) {
      split(uris, u, /[ \t]+/); print u[2]; exit
    } }' "$f"
done
