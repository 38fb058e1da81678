#!/usr/bin/python3
"""Speedup of netfeat.dask from one worker process to two.

Writes about --size-mb MB of generated flow logs in --files files with
netfeat-gen (kept in --workdir and reused when already there), computes the
column list once, then times

    netfeat.dask.read_features(logs, "flow", columns=...).sum().compute()

on a LocalCluster of 1 and one of 2 worker processes (one thread each),
taking turns for --reps rounds after a warm-up run, and prints the best
time of each in a Markdown table, with the CPU seconds of the busiest
worker process: on a machine whose cores are busy with other jobs, the
elapsed time depends on them, while the busiest worker's CPU time is what
the elapsed time would be on idle cores (its ratio, the speedup there).

Run with the interpreter that has Debian's Dask, from the repository root
after a build:
    PYTHONPATH=python NETFEAT_LIBRARY_DIR=build/... /usr/bin/python3 bench/dask_scaling.py
"""

import argparse
import glob
import os
import subprocess
import sys
import time


def _generate(gen, workdir, size_mb, files):
    os.makedirs(workdir, exist_ok=True)
    per_file = size_mb * 1000 * 1000 // files
    paths = []
    for i in range(files):
        path = os.path.join(workdir, f"flow-{i:02d}.ndjson")
        stamp = path + f".{per_file}"
        if not (os.path.exists(path) and os.path.exists(stamp)):
            for old in glob.glob(path + ".*"):
                os.remove(old)
            subprocess.run(
                [gen, "--bytes", str(per_file), "--seed", str(i + 1), "--protocols", "flow", "--unusual", "0.01", "-o", path],
                check=True,
            )
            open(stamp, "w").close()
        paths.append(path)
    return paths


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size-mb", type=int, default=800)
    ap.add_argument("--files", type=int, default=8)
    ap.add_argument("--blocksize", default="64MB")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--workdir", default="build/dask-bench")
    ap.add_argument("--gen", default="build/tools/gen/netfeat-gen")
    args = ap.parse_args()

    from netfeat import dask as nfd

    paths = _generate(args.gen, args.workdir, args.size_mb, args.files)
    mb = sum(os.path.getsize(p) for p in paths) / 1e6
    with nfd.client(n_workers=2):
        columns = nfd.scan_columns(paths, "flow", blocksize=args.blocksize)
    cores = os.cpu_count()
    load = os.getloadavg()[0]
    print(f"{mb:.0f} MB of flow events in {len(paths)} files, blocks of {args.blocksize}, "
          f"{len(columns)} columns; {cores} cores, load average {load:.1f}", flush=True)
    # Both clusters stay up and take turns, round after round, so that the
    # load of a shared machine weighs on both alike.
    with nfd.client(n_workers=1) as one, nfd.client(n_workers=2) as two:
        ddf = nfd.read_features(paths, "flow", columns=columns, blocksize=args.blocksize)
        clusters = {1: one, 2: two}
        times = {1: [], 2: []}
        cpu = {1: [], 2: []}  # per run: the CPU seconds of the busiest worker
        for c in clusters.values():
            c.compute(ddf.sum(), sync=True)  # warm-up: workers import the package, files enter the cache
        for _ in range(args.reps):
            for workers, c in clusters.items():
                before = c.run(time.process_time)
                t = time.perf_counter()
                total = c.compute(ddf.sum(), sync=True)
                times[workers].append(time.perf_counter() - t)
                after = c.run(time.process_time)
                cpu[workers].append(max(after[w] - before[w] for w in after))
                print(f"{workers} worker(s): {times[workers][-1]:.2f} s, busiest worker "
                      f"{cpu[workers][-1]:.2f} s of CPU", flush=True)
    rows = []
    for workers in (1, 2):
        best = min(times[workers])
        rows.append((workers, ddf.npartitions, best, mb / best, min(cpu[workers])))
    print(f"load average after the runs: {os.getloadavg()[0]:.1f}")
    base = rows[0][2]
    print()
    base_cpu = rows[0][4]
    print("| worker processes | partitions | best s | MB/s | speedup | busiest worker's CPU s | "
          "speedup on idle cores |")
    print("|--:|--:|--:|--:|--:|--:|--:|")
    for workers, parts, best, rate, busiest in rows:
        print(f"| {workers} | {parts} | {best:.2f} | {rate:.0f} | {base / best:.2f}x | "
              f"{busiest:.2f} | {base_cpu / busiest:.2f}x |")
    print(f"\nsum of bytes_toserver: {int(total['bytes_toserver']) if 'bytes_toserver' in total else 'n/a'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
