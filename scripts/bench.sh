#!/usr/bin/env bash
# Builds the benchmark harness in a Release build and runs it: every export
# next to the nlohmann-json round trip (a), the simdjson scan (b) and the
# Python peer (c), on generated texts and on the real monitor logs.
#
# With --tool it measures the netfeat command instead: its own CPU time next
# to that of the library calls it makes; with --reader it measures the log
# reader (libnetfeat_reader) from a log file to columns next to the export.
#
# usage: scripts/bench.sh [--size-mb N] [any other netfeat-bench option]
#   (scripts/bench.sh --help lists them; the build folder is build-bench,
#    or $NETFEAT_BENCH_BUILD)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NETFEAT_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNETFEAT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target netfeat-bench -j"$(nproc)" >/dev/null
exec "$build/bench/netfeat-bench" --work-dir "$build/bench-data" "$@"
