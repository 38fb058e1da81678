#!/usr/bin/env bash
# Runs every test program of a build under Valgrind's memcheck: any memory
# error or leak (definite, indirect or possible) fails the run.
#
#   scripts/memcheck.sh [BUILD_DIR]     (default: build; built first if needed)
#
# Left out: death tests (their child processes crash on purpose) and the
# test that replaces malloc itself (ResultAllocation). Tests that replace
# operator new keep their own: Valgrind is told not to intercept allocation
# functions that a program defines (somalloc=nouserintercepts); as those
# replacements are malloc and free underneath, Valgrind's new/free mismatch
# check cannot tell them apart and is off (the ASan run checks mismatches).
# Logs go to BUILD_DIR/memcheck/<program>.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" >/dev/null
mkdir -p "$build/memcheck"

programs=()
for p in "$build"/tests/test_*; do
  [ -x "$p" ] && [ -f "$p" ] && programs+=("$p")
done

check() {
  local program=$1 name log
  name=$(basename "$program")
  log=$build/memcheck/$name.log
  # Tests find their data relative to the source tree, as under ctest.
  if (cd "$root" && valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --track-origins=yes --child-silent-after-fork=yes --soname-synonyms=somalloc=nouserintercepts --show-mismatched-frees=no --log-file="$log" \
    "$program" --gtest_filter='-*DeathTest*:ResultAllocation.*' >"$log.out" 2>&1); then
    echo "memcheck $name: clean ($(grep -m1 -o 'ERROR SUMMARY: [0-9]* errors' "$log"))"
  else
    echo "memcheck $name: FAILED (exit $?), see $log"
    grep -E 'ERROR SUMMARY|definitely|indirectly|possibly|Invalid|uninitialised' "$log" | head -n 20
    tail -n 5 "$log.out"
    return 1
  fi
}
export -f check
export build root

status=0
printf '%s\n' "${programs[@]}" | xargs -P "$(nproc)" -I{} bash -c 'check "$1"' _ {} || status=1
if [ $status -ne 0 ]; then
  echo "memcheck: errors or leaks found"
  exit 1
fi
echo "memcheck: ${#programs[@]} test programs, no error and no leak"
