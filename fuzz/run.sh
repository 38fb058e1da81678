#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for a bounded
# time on a seed corpus made from the project's samples and ../shared/data.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60); TARGETs among flow http dns tls tag meta reader
# reader_diff features (default all). The build goes to $NETFEAT_FUZZ_BUILD (default build-fuzz/),
# which keeps the growing corpus (corpus/<target>/), each run's log
# (logs/<target>.log) and any crashing input (artifacts/<target>/). Reproduce
# a crash with: build-fuzz/fuzz/fuzz_<target> <crashing input>
# Exits non-zero when a target finds a crash, a leak or a broken promise.
set -euo pipefail
# Readable stack traces in sanitizer reports.
if ! command -v llvm-symbolizer >/dev/null && [ -x /usr/bin/llvm-symbolizer-14 ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NETFEAT_FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(flow http dns tls tag meta reader reader_diff features)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DNETFEAT_FUZZ=ON -DNETFEAT_BUILD_TESTS=OFF -DNETFEAT_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

# Seeds are made afresh each run; what the fuzzer found before stays.
rm -rf "$build/seeds"
bash "$root/fuzz/make_corpus.sh" "$build/seeds"

failed=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t" "$build/logs"
  log=$build/logs/$t.log
  # -close_fd_mask=2: the exports' own error lines go nowhere; libFuzzer's
  # and the sanitizers' reports still reach the log.
  # New inputs go to the first folder; the others only seed the run.
  suite=()
  [ -d "$root/../shared/data/json-suite" ] && suite=("$root/../shared/data/json-suite")
  if "$build/fuzz/fuzz_$t" "$build/corpus/$t" "$build/seeds/$t" "${suite[@]}" \
    -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
    -dict="$root/fuzz/json.dict" -artifact_prefix="$build/artifacts/$t/" \
    -print_final_stats=1 >"$log" 2>&1; then
    echo "fuzz_$t: $(grep -m1 '^Done' "$log" || echo done), corpus $(find "$build/corpus/$t" -type f | wc -l) inputs"
  else
    echo "fuzz_$t: FAILED, see $log; last lines:"
    tail -n 40 "$log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: no faults in ${#targets[@]} targets, ${seconds}s each"
