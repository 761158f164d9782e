#!/usr/bin/env bash
# The static checks CI runs: shellcheck (warnings and errors) over every shell script of the
# project, and clang-tidy with the checks in .clang-tidy over our C++ sources (src/, tests/,
# bench/; never Dear ImGui's), read from a clang build's compile commands. Exits non-zero on any
# finding.
# Usage: scripts/lint.sh [shell] [tidy]   (default: both)
#   TIDY_PRESET=thread-safety  the preset whose compile commands clang-tidy reads (configured here
#                              when its folder has none); JOBS=n  parallel clang-tidy runs (2)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(shell tidy)
failed=0

lint_shell() {
  local scripts=()
  mapfile -t scripts < <(find scripts bench demo -name '*.sh' | sort)
  scripts+=(.ci/run)
  echo "shellcheck -S warning: ${#scripts[@]} scripts"
  shellcheck -x -S warning "${scripts[@]}"
}

lint_tidy() {
  local dir out rc=0
  case ${TIDY_PRESET:-thread-safety} in
    default) dir=build ;; asan) dir=build-asan ;; tsan) dir=build-tsan ;; thread-safety) dir=build-tsa ;;
    *) echo "unknown preset: $TIDY_PRESET"; return 2 ;;
  esac
  [ -s "$dir/compile_commands.json" ] || cmake --preset "${TIDY_PRESET:-thread-safety}" >/dev/null
  out=$(mktemp)
  # Files by their absolute path: ours under the source tree, not what CMake generates.
  run-clang-tidy -quiet -p "$dir" -j "${JOBS:-2}" "^$root/(src|tests|bench)/.*\.cc$" >"$out" 2>&1 || rc=$?
  # Its command lines and the counts of what the checks left out are noise.
  grep -v -E '^clang-tidy(-[0-9]+)? |^[0-9]+ warnings?( and [0-9]+ errors?)? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^$' "$out" || true
  rm -f "$out"
  [ "$rc" = 0 ] && echo "clang-tidy: clean"
  return "$rc"
}

for check in "${checks[@]}"; do
  case $check in
    shell) lint_shell || failed=1 ;;
    tidy) lint_tidy || failed=1 ;;
    *) echo "unknown check: $check (shell, tidy)"; exit 2 ;;
  esac
done
[ "$failed" = 0 ] && echo "lint: clean"
exit "$failed"
