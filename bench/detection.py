#!/usr/bin/python3
"""Detection quality against ground truth: precision, recall and F1 of the
isolation forest and of the baseline of python3 -m netfeat detect.

For each unusual rate, netfeat-gen writes a log (all unusual kinds, attacks
included) with --truth, both models score every event, and the events they
tag as anomalies are compared with the truth file, per protocol and overall,
then per unusual kind (its count, its share of the events, and how many of
its events each model caught).

    /usr/bin/python3 bench/detection.py [--events 100000] [--rates 0.01,0.03]
        [--build build] [--seed 11] [--markdown]

Run from the repository root after building (netfeat-gen, libnetfeat.so,
libnetfeat_reader.so). Needs Debian's python3-numpy, -pandas, -sklearn.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
from collections import Counter

ROOT = pathlib.Path(__file__).resolve().parents[1]
PROTOCOLS = ("flow", "http", "dns", "tls")
MODELS = ("isolation-forest", "baseline")


def _setup(build):
    os.environ.setdefault("NETFEAT_LIBRARY_DIR", str(build))
    sys.path.insert(0, str(ROOT / "python"))


def _prf(tp, flagged, unusual):
    precision = tp / flagged if flagged else 0.0
    recall = tp / unusual if unusual else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    return precision, recall, f1


def _run(log, model, folder, contamination):
    from netfeat.detect import Detector

    tagged = folder / ("%s.ndjson" % model)
    start = time.perf_counter()
    Detector([str(log)], model=model, contamination=contamination, tagged=str(tagged),
             progress=False).run()
    seconds = time.perf_counter() - start
    # A generated log holds only the four protocols and no bad line, so the
    # tagged output's line i is the log's line i.
    flags = [json.loads(line)["anomaly"] for line in tagged.open(encoding="utf-8")]
    tagged.unlink()
    return flags, seconds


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
            protocol_of = []
            with log.open(encoding="utf-8") as f:
                for line in f:
                    protocol_of.append(json.loads(line)["event_type"])
            truth = {}
            for row in truth_file.read_text().splitlines():
                line, protocol, kind = row.split("\t")
                truth[int(line)] = (protocol, kind)
            results = {}
            for model in MODELS:
                flags, seconds = _run(log, model, folder, args.contamination)
                assert len(flags) == len(protocol_of), "the tagged output lost events"
                results[model] = flags
                timing.append((rate, model, seconds))
            cells = {}
            for scope in PROTOCOLS + ("all",):
                events = [i for i, p in enumerate(protocol_of, 1) if scope in ("all", p)]
                unusual = sum(1 for i in events if i in truth)
                row = [("%g%%" % (rate * 100)), scope, str(len(events)), str(unusual)]
                for model in MODELS:
                    flags = results[model]
                    flagged = sum(1 for i in events if flags[i - 1])
                    tp = sum(1 for i in events if flags[i - 1] and i in truth)
                    p, r, f = _prf(tp, flagged, unusual)
                    row += [str(flagged), "%.3f" % p, "%.3f" % r, "%.3f" % f]
                    cells[(scope, model)] = f
                quality_rows.append(row)
            counts = Counter(truth.values())
            for model in MODELS:
                caught = Counter(v for i, v in truth.items() if results[model][i - 1])
                for key, total in counts.items():
                    entry = kind_rows.setdefault(key, {})
                    entry[(rate, "count")] = total
                    entry[(rate, model)] = caught[key]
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
