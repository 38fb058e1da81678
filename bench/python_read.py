#!/usr/bin/env python3
"""How fast netfeat.read_features turns a log file into a DataFrame.

On one single-protocol log written by netfeat-gen it times, in interleaved
rounds (best of --reps):

  export     the export alone: one ctypes call on the log's events as one
             JSON array (built beforehand, not timed) and the result copied;
  read       netfeat.read_features(log, protocol): file -> DataFrame (and,
             with --threads N, read as N byte ranges by N readers at once);
  user       what a user writes today: read the file, join its lines into a
             JSON array, the ctypes call, json.loads, pandas.DataFrame.

MB/s is the log's bytes (10^6) over the time; the table also gives the best
CPU time (steadier on a shared machine). The targets: read >= 0.6 x export,
read >= 3 x user. It also compares the DataFrame's memory with its
numeric buffers plus its index.

usage: NETFEAT_LIBRARY_DIR=build /usr/bin/python3 bench/python_read.py \
           --gen build/tools/gen/netfeat-gen [--protocol flow] [--size-mb 200]
"""
import argparse
import ctypes
import gc
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

import pandas as pd  # noqa: E402

import netfeat  # noqa: E402
from netfeat import _library  # noqa: E402
from netfeat._schema import EXPORTS  # noqa: E402


def export_once(export, array):
    lib = _library.core()
    out = ctypes.c_void_p()
    status = getattr(lib, export)(array, None, ctypes.byref(out))
    assert status == 0, status
    try:
        return ctypes.string_at(out.value)
    finally:
        lib.free_allocated(out)


def user_path(export, path):
    with open(path, "rb") as f:
        lines = [line for line in f.read().split(b"\n") if line.strip()]
    array = b"[" + b",".join(lines) + b"]"
    del lines
    rows = json.loads(export_once(export, array))
    return pd.DataFrame(rows)


CPU = {}


def timed(fn, key):
    """Runs fn; keeps its best wall-clock time and its best CPU time (the
    process's, all threads) under key. On a shared machine the CPU time is
    the steadier figure: waiting for a core does not count."""
    gc.collect()
    cpu, start = time.process_time(), time.perf_counter()
    result = fn()
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu
    CPU[key] = min(CPU.get(key, cpu), cpu)
    return wall, result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--gen", required=True, help="the netfeat-gen binary")
    ap.add_argument("--protocol", default="flow", choices=netfeat.PROTOCOLS)
    ap.add_argument("--size-mb", type=float, default=200)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--threads", type=int, default=1, help="also time read_features(threads=N)")
    ap.add_argument("--work-dir", default="build-bench/python")
    ap.add_argument("--no-user", action="store_true", help="skip the user's path (slow, memory-hungry)")
    args = ap.parse_args()

    os.makedirs(args.work_dir, exist_ok=True)
    path = os.path.join(args.work_dir, "%s-%gMB.ndjson" % (args.protocol, args.size_mb))
    if not os.path.exists(path):
        subprocess.run([args.gen, "--bytes", str(int(args.size_mb * 1e6)), "--protocols", args.protocol,
                        "--seed", "5", "-o", path], check=True)
    mb = os.path.getsize(path) / 1e6
    export = EXPORTS[args.protocol]
    with open(path, "rb") as f:
        array = b"[" + b",".join(line for line in f.read().split(b"\n") if line.strip()) + b"]"

    best = {}
    frame = None
    for _ in range(args.reps):
        t, _r = timed(lambda: export_once(export, array), "export")
        best["export"] = min(best.get("export", t), t)
        del _r
        t, frame = timed(lambda: netfeat.read_features(path, args.protocol, errors="raise"), "read")
        best["read"] = min(best.get("read", t), t)
        if args.threads > 1:
            t, _r = timed(lambda: netfeat.read_features(path, args.protocol, errors="raise",
                                                        threads=args.threads), "readN")
            best["readN"] = min(best.get("readN", t), t)
            del _r
        if not args.no_user:
            t, _r = timed(lambda: user_path(export, path), "user")
            best["user"] = min(best.get("user", t), t)
            del _r
    array = None  # noqa: F841 (the text is no longer needed)

    rate = {k: mb / v for k, v in best.items()}
    print("read_features benchmark: %s log of %.1f MB, %d rows, best of %d; Python %s, pandas %s"
          % (args.protocol, mb, len(frame), args.reps, sys.version.split()[0], pd.__version__))
    print()
    print("| path | seconds | MB/s | CPU seconds | MB per CPU second |")
    print("|---|--:|--:|--:|--:|")
    names = {"export": "export alone (one call, JSON array in memory)",
             "read": "read_features (file -> DataFrame)",
             "readN": "read_features, threads=%d" % args.threads,
             "user": "user today (file, ctypes, json.loads, DataFrame)"}
    for k in ("export", "read", "readN", "user"):
        if k in best:
            print("| %s | %.3f | %.0f | %.3f | %.0f |" % (names[k], best[k], rate[k], CPU[k], mb / CPU[k]))
    print()
    cpu_rate = {k: mb / v for k, v in CPU.items()}
    print("read_features / export: %.2f by time, %.2f by CPU (target >= 0.6)"
          % (rate["read"] / rate["export"], cpu_rate["read"] / cpu_rate["export"]))
    if "user" in rate:
        print("read_features / user:   %.2f by time, %.2f by CPU (target >= 3)"
              % (rate["read"] / rate["user"], cpu_rate["read"] / cpu_rate["user"]))
    numeric = sum(frame[c].to_numpy().nbytes for c in frame.columns)
    index = frame.index.memory_usage(deep=True)
    total = frame.memory_usage(deep=True, index=True).sum()
    print("DataFrame memory: %.1f MB = numeric columns %.1f MB + index %.1f MB (+ %.3f MB other)"
          % (total / 1e6, numeric / 1e6, index / 1e6, (total - numeric - index) / 1e6))


if __name__ == "__main__":
    main()
