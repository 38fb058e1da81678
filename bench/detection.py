#!/usr/bin/python3
"""Detection quality against ground truth: precision, recall and F1 of the
isolation forest and of the baseline of python3 -m netfeat detect.

For each unusual rate, netfeat-gen writes a log (all unusual kinds, attacks
included) with --truth, both models score every event, and the events they
flag as anomalies are compared with the truth file by netfeat.truth (the
code of detect --truth), per protocol and overall, then per unusual kind (its count, its share of the events, and how many of
its events each model caught).

    /usr/bin/python3 bench/detection.py [--events 100000] [--rates 0.01,0.03]
        [--build build] [--seed 11] [--markdown]

Run from the repository root after building (netfeat-gen, libnetfeat.so,
libnetfeat_reader.so). Needs Debian's python3-numpy, -pandas, -sklearn.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
PROTOCOLS = ("flow", "http", "dns", "tls")
MODELS = ("isolation-forest", "baseline")


def _setup(build):
    os.environ.setdefault("NETFEAT_LIBRARY_DIR", str(build))
    sys.path.insert(0, str(ROOT / "python"))


def _run(log, truth_file, model, contamination):
    """The model's per-event result on the log, compared with the truth by
    netfeat.truth (the code of detect --truth)."""
    from netfeat.detect import Detector
    from netfeat.truth import evaluate, read_truth

    start = time.perf_counter()
    frame = Detector([str(log)], model=model, contamination=contamination, progress=False).score_events()
    seconds = time.perf_counter() - start
    per_protocol, per_kind = evaluate(frame, read_truth(truth_file))
    return per_protocol, per_kind, seconds


def _table(header, rows, markdown):
    if markdown:
        out = ["| " + " | ".join(header) + " |",
               "|" + "|".join("---" if i == 0 else "--:" for i in range(len(header))) + "|"]
        out += ["| " + " | ".join(r) + " |" for r in rows]
        return "\n".join(out)
    widths = [max(len(x) for x in col) for col in zip(header, *rows)]
    lines = ["  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in
                       enumerate(zip(r, widths))) for r in [header] + rows]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=100_000)
    parser.add_argument("--rates", default="0.01,0.03")
    parser.add_argument("--seed", type=int, default=11,
                        help="seed of the first log (the next rate takes the next seed)")
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--contamination", default=None,
                        help="the forest's share of anomalies, or 'auto' (default: the command's "
                             "default, the fence over the fitted scores)")
    parser.add_argument("--markdown", action="store_true", help="tables in Markdown")
    args = parser.parse_args(argv)
    build = pathlib.Path(args.build).resolve()
    _setup(build)
    gen = build / "tools" / "gen" / "netfeat-gen"
    rates = [float(r) for r in args.rates.split(",")]

    quality_rows, kind_rows, timing = [], {}, []
    with tempfile.TemporaryDirectory(prefix="netfeat-detection-") as tmp:
        folder = pathlib.Path(tmp)
        for n, rate in enumerate(rates):
            seed = args.seed + n
            log, truth_file = folder / "log.ndjson", folder / "truth.tsv"
            subprocess.run([str(gen), "--events", str(args.events), "--seed", str(seed), "--unusual",
                            str(rate), "--kinds", "all", "--truth", str(truth_file), "-o", str(log)],
                           check=True)
            results = {}
            for model in MODELS:
                per_protocol, per_kind, seconds = _run(log, truth_file, model, args.contamination)
                results[model] = (per_protocol, per_kind)
                timing.append((rate, model, seconds))
            table = results[MODELS[0]][0]
            for scope in PROTOCOLS + ("all",):
                row = [("%g%%" % (rate * 100)), scope, str(table.loc[scope, "events"]),
                       str(table.loc[scope, "unusual"])]
                for model in MODELS:
                    r = results[model][0].loc[scope]
                    row += [str(r["flagged"]), "%.3f" % r["precision"], "%.3f" % r["recall"],
                            "%.3f" % r["f1"]]
                quality_rows.append(row)
            for model in MODELS:
                for key, r in results[model][1].iterrows():
                    entry = kind_rows.setdefault(key, {})
                    entry[(rate, "count")] = int(r["events"])
                    entry[(rate, model)] = int(r["caught"])
            log.unlink()

    header = ["rate", "protocol", "events", "unusual"]
    for model in ("forest", "baseline"):
        header += ["%s flagged" % model, "P", "R", "F1"]
    rule = ("the score fence" if args.contamination is None
            else "contamination %s" % args.contamination)
    print("Precision, recall and F1 per protocol (%d events per log, --kinds all, forest "
          "threshold: %s)\n" % (args.events, rule))
    print(_table(header, quality_rows, args.markdown))
    print()
    header = ["kind", "protocol"]
    for rate in rates:
        header += ["events at %g%%" % (rate * 100), "share", "forest", "baseline"]
    rows = []
    for (protocol, kind), entry in sorted(kind_rows.items()):
        row = [kind, protocol]
        for rate in rates:
            total = entry.get((rate, "count"), 0)
            row += [str(total), "%.3f%%" % (100.0 * total / args.events),
                    "%d" % entry.get((rate, "isolation-forest"), 0),
                    "%d" % entry.get((rate, "baseline"), 0)]
        rows.append(row)
    print("Unusual kinds: events per log, share of all events, events each model caught\n")
    print(_table(header, rows, args.markdown))
    print()
    for rate, model, seconds in timing:
        print("time at %g%%, %s: %.1f s (read, fit, score, tag, summarise)" % (rate * 100, model, seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
