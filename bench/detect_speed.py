#!/usr/bin/python3
"""Speed of detection: MB of log per second of python3 -m netfeat detect's
road, reading included, and what each part costs.

Writes a log of about --size-mb MB of all four protocols with netfeat-gen
(kept in --workdir and reused), then times, in one run:

- read: one pass of the reader with the detector's reader settings (the
  floor: what reading alone costs);
- fit: drawing the fitting sample (a pass over the log), then the fit on
  it alone (trees grown, the sample scored once for the fence: a cost of
  the sample's size, not the log's), then both;
- detect: a full detect, fit then scoring (Detector(...).run());
- model file: loading a saved model alone (Detector.load(...)), then
  scoring with it (Detector.load(...).run()), no fit;
- the scorer: scikit-learn's score_samples against the forest's native
  walk, on the same rows of each protocol (up to 20 000 of the fitting
  sample);
- Dask (unless --no-dask): netfeat.dask.detect on a LocalCluster of 1 and
  of 2 worker processes, with the busiest worker's CPU seconds (on busy
  cores the elapsed time depends on other jobs; the CPU time is what it
  would be on idle ones).

detect, the model file's run and Dask's detect keep no per-event result
(per_event=False), as the command runs them without --report or --truth.

Each figure is the best of --reps runs; the load average is printed, since
on a shared machine the figures move with it. From the repository root
after a build:

    PYTHONPATH=python NETFEAT_LIBRARY_DIR=build /usr/bin/python3 bench/detect_speed.py --size-mb 1000
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time


def _generate(gen, workdir, size_mb):
    os.makedirs(workdir, exist_ok=True)
    path = os.path.join(workdir, "mixed-%dMB.ndjson" % size_mb)
    if not os.path.exists(path):
        subprocess.run([gen, "--bytes", str(size_mb * 1000 * 1000), "--seed", "7", "--unusual", "0.01",
                        "-o", path + ".part"], check=True)
        os.replace(path + ".part", path)
    return path


def _best(reps, run):
    """(best elapsed s, its CPU s of this process, the last result)."""
    best = None
    for _ in range(reps):
        cpu, t = time.process_time(), time.perf_counter()
        result = run()
        elapsed, used = time.perf_counter() - t, time.process_time() - cpu
        if best is None or elapsed < best[0]:
            best = (elapsed, used)
    return best[0], best[1], result


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size-mb", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--workdir", default="build/detect-bench")
    ap.add_argument("--gen", default="build/tools/gen/netfeat-gen")
    ap.add_argument("--blocksize", default="128MB", help="Dask partitions (default 128MB)")
    ap.add_argument("--no-dask", action="store_true")
    ap.add_argument("--features", default=None,
                    help="feature sets, comma-separated (default: detect's own). With the context set a log is "
                         "one Dask partition, so Dask splits the work only with spec,content")
    args = ap.parse_args()

    import numpy as np

    import netfeat
    from netfeat.detect import Detector, squash

    log = _generate(args.gen, args.workdir, args.size_mb)
    mb = os.path.getsize(log) / 1e6
    print("%.0f MB log, %d cores, load average %.1f" % (mb, os.cpu_count(), os.getloadavg()[0]), flush=True)
    rows = []

    def row(what, elapsed, cpu, note=""):
        load = os.getloadavg()[0]
        rows.append((what, elapsed, cpu, load, note))
        print("%s: %.2f s (%.2f s CPU), load average %.1f %s" % (what, elapsed, cpu, load, note), flush=True)

    sets = {"features": tuple(args.features.split(","))} if args.features else {}
    fitted = Detector([log], progress=False, **sets).fit()

    def read():
        n = 0
        with netfeat.Reader(**fitted.reader_settings()) as reader:
            reader.add_file(log)
            for batch in reader.batches("ignore"):
                n += sum(len(batch[p]) for p in netfeat.PROTOCOLS)
        return n

    elapsed, cpu, events = _best(args.reps, read)
    row("read", elapsed, cpu, "%d events" % events)
    elapsed, cpu, samples = _best(args.reps, lambda: Detector([log], progress=False, **sets).sample())
    row("draw the sample", elapsed, cpu, "a reading pass")
    # The fit proper: growing the trees on the sample and scoring it once for
    # the fence; its cost is the sample's, whatever the log's size.
    elapsed, cpu, _ = _best(args.reps, lambda: Detector([log], progress=False, **sets).fit(samples=samples))
    row("fit on the sample", elapsed, cpu, "sample %s" % fitted.fit_rows)
    elapsed, cpu, _ = _best(args.reps, lambda: Detector([log], progress=False, **sets).fit())
    row("fit (both)", elapsed, cpu, "")
    elapsed, cpu, result = _best(args.reps, lambda: Detector([log], progress=False, per_event=False, **sets).run())
    row("detect", elapsed, cpu, "%d anomalies" % sum(result.anomalies.values()))
    one_process = elapsed
    with tempfile.TemporaryDirectory() as folder:
        model = os.path.join(folder, "model.npz")
        fitted.save(model)
        elapsed, cpu, _ = _best(args.reps, lambda: Detector.load(model, [log], progress=False))
        row("load the model file", elapsed, cpu, "%.0f MB" % (os.path.getsize(model) / 1e6))
        elapsed, cpu, again = _best(args.reps, lambda: Detector.load(model, [log], progress=False, per_event=False).run())
        row("model file", elapsed, cpu, "same anomalies: %s" % (again.anomalies == result.anomalies))

    # The scorer alone, on the fitting sample of each protocol: with the
    # exports' columns alone there is one forest a protocol, which
    # scikit-learn's can be set against.
    plain = Detector([log], progress=False, features=("spec",))
    plain_samples = plain.sample()
    plain.fit(samples=plain_samples)
    print("\n| protocol | rows | distinct | score_samples s | us/event | native walk s | us/event | "
          "speedup | largest difference |")
    print("|:--|--:|--:|--:|--:|--:|--:|--:|--:|")
    for p in netfeat.PROTOCOLS:
        if p not in plain_samples or p not in plain.fitted.forests:
            continue
        # At most 20 000 rows: score_samples takes tens of microseconds a row.
        y = squash(plain_samples[p].reindex(columns=plain.columns[p], fill_value=0.0).to_numpy(np.float64)[:20000])
        forest = plain.fitted.forests[p]
        reference = plain.estimators[p]  # scikit-learn's forest of the same trees, grown here, outside the timing
        sk, _, expected = _best(args.reps, lambda: reference.score_samples(y))
        own, _, mine = _best(args.reps, lambda: forest.score(y))
        distinct = len(np.unique(y.astype(np.float32), axis=0))
        print("| %s | %d | %d | %.2f | %.1f | %.3f | %.2f | %.0fx | %.1e |"
              % (p, len(y), distinct, sk, 1e6 * sk / len(y), own, 1e6 * own / len(y), sk / own,
                 np.abs(-expected - mine).max()), flush=True)

    print("\n| step | s | CPU s | MB/s | MB/s of CPU | load average | |")
    print("|:--|--:|--:|--:|--:|--:|:--|")
    for what, elapsed, cpu, load, note in rows:
        print("| %s | %.2f | %.2f | %.1f | %.1f | %.1f | %s |" % (what, elapsed, cpu, mb / elapsed, mb / cpu, load,
                                                               note))

    if args.no_dask:
        return 0
    from netfeat import dask as nfd

    dask_rows = []
    for workers in (1, 2):
        with nfd.client(n_workers=workers) as c:
            nfd.detect([log], None, blocksize=args.blocksize, fitted=fitted.fitted, per_event=False)  # warm-up
            before = c.run(time.process_time)
            t = time.perf_counter()
            nfd.detect([log], None, blocksize=args.blocksize, per_event=False, **sets)
            elapsed = time.perf_counter() - t
            after = c.run(time.process_time)
            busiest = max(after[w] - before[w] for w in after)
            load = os.getloadavg()[0]
            dask_rows.append((workers, elapsed, busiest, load))
            print("Dask detect, %d worker(s): %.2f s, busiest worker %.2f s of CPU, load average %.1f"
                  % (workers, elapsed, busiest, load), flush=True)
    print("\n| worker processes | s | MB/s | speedup | against one process's detect | busiest worker's CPU s | "
          "speedup on idle cores | load average |")
    print("|--:|--:|--:|--:|--:|--:|--:|--:|")
    for workers, elapsed, busiest, load in dask_rows:
        print("| %d | %.2f | %.1f | %.2fx | %.2fx | %.2f | %.2fx | %.1f |"
              % (workers, elapsed, mb / elapsed, dask_rows[0][1] / elapsed, one_process / elapsed, busiest,
                 dask_rows[0][2] / busiest, load))
    print("load average after the runs: %.1f" % os.getloadavg()[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
