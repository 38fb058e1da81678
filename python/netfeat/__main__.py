"""python3 -m netfeat detect: anomaly detection over monitor logs.

Usage: python3 -m netfeat detect [--model isolation-forest|baseline]
           [--contamination auto|FRACTION] [--fit-sample N] [--tagged OUT]
           [--report REPORT.html] [--truth FILE] [--batch-size N] [--threshold T]
           [--top N] [--features SETS] [--window W[,W...]] [--lateness L]
           [--save-model FILE | --model-file FILE] [-q] LOG...
"""
import argparse
import sys

DESCRIPTION = """\
Reads the logs (NDJSON, plain or gzip), fits one model per protocol on at
most --fit-sample events drawn evenly from the whole log, scores every flow,
http, dns and tls event, writes the detector's labels back onto the events
with libnetfeat (--tagged), counts them per protocol with the library's
batch summary and prints the same table as 'netfeat run', then the most
anomalous events. --report writes an HTML report with figures.

Features: the forest reads three feature sets by default (--features
spec,content,context): each event's lengths and counts, what its texts hold,
and what its source did over the windows before it (docs/features.md); it
grows one forest per set and calls an event an anomaly when any of them
does. --features spec gives the exports' columns alone and one forest, as
before. The baseline reads the spec set unless told otherwise.

--save-model FILE writes the fitted model (per protocol its columns, the
categories it learned, scaling, trees and thresholds, with the settings and
the feature sets) to FILE; --model-file FILE scores the logs with a saved
model instead of fitting one, with the settings it was fitted with (--model,
--contamination, --fit-sample, --batch-size, --threshold, --features,
--window and --lateness cannot be given with it).

Models: isolation-forest (scikit-learn's IsolationForest on log(1 + feature),
fixed seed) or baseline (the robust z-score of 'netfeat run', per batch).

A line that is no JSON object, or an event the library rejects, is reported
as FILE:LINE on the error stream and skipped; the run goes on and ends with
exit status 2. Exit status: 0 done, 1 error, 2 done but lines were skipped.
"""


class _Parser(argparse.ArgumentParser):
    # A usage error is exit status 1, as for the netfeat command: 2 means a
    # run that skipped lines.
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(1, "%s: error: %s\n" % (self.prog, message))


def _fraction(text):
    if text == "auto":
        return text
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not 'auto' or a number: %r" % text)
    if not 0.0 < value <= 0.5:
        raise argparse.ArgumentTypeError("the contamination must lie in (0, 0.5], not %s" % text)
    return value


def _count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number: %r" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1, not %d" % value)
    return value


def _positive(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be above 0, not %s" % text)
    return value


def _size(text):
    from dask.utils import parse_bytes

    try:
        value = parse_bytes(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a size such as 64MB: %r" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1 byte, not %r" % text)
    return value


_UNSET = object()  # --contamination's own "not given" (None is a value of it)
_SETTINGS = {"model": "--model", "contamination": "--contamination", "fit_sample": "--fit-sample",
             "batch_size": "--batch-size", "threshold": "--threshold", "features": "--features",
             "window": "--window", "lateness": "--lateness"}


def _set_list(text):
    names = [n.strip() for n in text.split(",") if n.strip()]
    known = ("spec", "content", "context")
    if not names or any(n not in known for n in names):
        raise argparse.ArgumentTypeError("needs feature sets among %s, comma-separated, not %r"
                                         % (", ".join(known), text))
    return tuple(names)


def _durations(text):
    return tuple(t.strip() for t in text.split(",") if t.strip()) or text


def _parser():
    parser = _Parser(prog="python3 -m netfeat")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    d = commands.add_parser("detect", help="score every event of logs with a model",
                            description=DESCRIPTION,
                            formatter_class=argparse.RawDescriptionHelpFormatter)
    d.error = parser.error
    d.add_argument("--model", choices=("isolation-forest", "baseline"), default=None,
                   help="the detector (default isolation-forest)")
    d.add_argument("--contamination", type=_fraction, default=_UNSET,
                   help="isolation forest: the share of events to call anomalies, in (0, 0.5], "
                        "or 'auto' for scikit-learn's fixed threshold (default: a fence over the "
                        "fitted scores, q3 + 4 * (q3 - median))")
    d.add_argument("--fit-sample", type=_count, default=None, metavar="N",
                   help="isolation forest: fit on at most N events per protocol, drawn evenly "
                        "(default 100000)")
    d.add_argument("--tagged", metavar="OUT",
                   help="write every scored event as NDJSON to OUT: its own text, with "
                        "\"anomaly\", \"anomaly_score\" and, for anomalies, \"anomaly_reasons\" "
                        "added")
    d.add_argument("--report", metavar="REPORT.html", help="write an HTML report with figures")
    d.add_argument("--truth", metavar="FILE", action="append",
                   help="netfeat-gen's truth file of the log: print precision, recall and F1 per "
                        "protocol and per kind (and show them in the report); with several logs, "
                        "one --truth per log, in the same order")
    d.add_argument("--batch-size", type=_count, default=None, metavar="N",
                   help="events per batch (default 10000); the baseline judges each batch alone")
    d.add_argument("--threshold", type=_positive, default=None, metavar="T",
                   help="baseline: the |z| above which an event is an anomaly (default 6)")
    d.add_argument("--top", type=int, default=5, metavar="N",
                   help="how many of the most anomalous events to list (default 5)")
    d.add_argument("--features", type=_set_list, default=None, metavar="SETS",
                   help="the feature sets read, comma-separated among spec, content, context "
                        "(default all three for the forest, spec for the baseline)")
    d.add_argument("--window", type=_durations, default=None, metavar="W[,W...]",
                   help="the context set's windows, in seconds or as 60s, 5m, 1h (default 60s,1h)")
    d.add_argument("--lateness", default=None, metavar="L",
                   help="how late an event may come to the context windows (default 1d: a log "
                        "written at the end of a capture is hours out of order)")
    d.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no notes")
    d.add_argument("--scheduler", metavar="ADDRESS|local",
                   help="run on a Dask cluster (netfeat.dask): a scheduler's address "
                        "(tcp://host:8786) or 'local' for one on this machine; --tagged is then "
                        "a folder of one NDJSON file per partition")
    d.add_argument("--blocksize", type=_size, default="256MB",
                   help="with --scheduler: bytes per partition of an uncompressed log (default 256MB); "
                        "with the context set (the forest's default) each log is one partition")
    saved = d.add_mutually_exclusive_group()
    saved.add_argument("--save-model", metavar="FILE",
                       help="write the fitted model to FILE (a versioned .npz of JSON and arrays)")
    saved.add_argument("--model-file", metavar="FILE",
                       help="score with the model saved in FILE, without fitting")
    d.add_argument("logs", nargs="+", metavar="LOG", help="monitor logs (NDJSON, plain or gzip)")
    return parser


def detect_main(args, out=None, err=None):
    """The detect command; returns its exit status."""
    out = out if out is not None else sys.stdout
    err = err if err is not None else sys.stderr
    from .detect import Detector, finish_messages, summary_text
    from ._errors import NetfeatError

    def say(text):
        err.write("netfeat detect: %s\n" % text)
        err.flush()

    def message(text):
        err.write(text + "\n")
        err.flush()

    if not 0 <= args.top <= 1000:
        say("option '--top' needs a whole number from 0 to 1000")
        return 1
    truths = None
    if args.truth:
        from .truth import TruthError, read_truth

        if len(args.truth) != len(args.logs):
            say("%d --truth files for %d logs: give one per log, in the same order"
                % (len(args.truth), len(args.logs)))
            return 1
        try:
            truths = {log: read_truth(path) for log, path in zip(args.logs, args.truth)}
        except (TruthError, OSError) as e:
            say("cannot read the truth: %s" % e)
            return 1
    if args.save_model and args.scheduler:
        say("option '--save-model' cannot be given with --scheduler: fit and save on one machine, "
            "then score on the cluster with --model-file")
        return 1
    given = {name: getattr(args, name) for name in _SETTINGS
             if getattr(args, name) is not (_UNSET if name == "contamination" else None)}
    fitted = None
    if args.model_file:
        if given:
            say("option '%s' cannot be given with --model-file: the model file holds the settings"
                % _SETTINGS[sorted(given)[0]])
            return 1
        from .model import Model

        try:
            fitted = Model.load(args.model_file)
        except NetfeatError as e:
            say(str(e))
            return 1
        settings = dict(fitted.settings)
    else:
        from .model import check_settings

        try:
            settings = check_settings(**given)
        except ValueError as e:
            say(str(e))
            return 1
    args.contamination, args.threshold = settings["contamination"], settings["threshold"]
    # The per-event result is kept only for what reads it: the report and
    # the ground truth's comparison (it grows with the log).
    per_event = bool(args.report or args.truth)
    try:
        if args.scheduler:
            from .dask import detect as detect_on_dask
            from .dask import unsplit_logs

            unsplit = unsplit_logs(args.logs, args.blocksize, settings["features"])
            if unsplit and not args.quiet:
                say("with the context set each log is one partition (its windows start with the log), so %s "
                    "%s not split by --blocksize; --features spec,content splits a log"
                    % (unsplit[0] if len(unsplit) == 1 else "%d logs" % len(unsplit),
                       "is" if len(unsplit) == 1 else "are"))

            result = detect_on_dask(args.logs, args.tagged, blocksize=args.blocksize,
                                    scheduler=args.scheduler, on_message=message, fitted=fitted,
                                    per_event=per_event,
                                    **({} if fitted is not None else settings))
        else:
            if fitted is not None:
                detector = Detector(args.logs, tagged=args.tagged, on_message=message,
                                    progress=not args.quiet, err=err, fitted=fitted, per_event=per_event)
            else:
                detector = Detector(args.logs, tagged=args.tagged, on_message=message,
                                    progress=not args.quiet, err=err, per_event=per_event, **settings)
            result = detector.run()
            if args.save_model:
                try:
                    detector.save(args.save_model)
                except OSError as e:
                    say("cannot write the model file %s: %s" % (args.save_model, e.strerror or e))
                    return 1
    except (NetfeatError, OSError, ValueError) as e:
        say(str(e))
        return 1
    out.write(summary_text(result, args.contamination, args.threshold, args.top))
    scored = None
    if truths is not None:
        from .truth import TruthError, evaluate, truth_text

        try:
            if result.frame is None:
                raise TruthError("this run keeps no per-event result to compare")
            scored = evaluate(result.frame, truths)
        except TruthError as e:
            out.flush()
            say(str(e))
            return 1
        out.write("\n" + truth_text(*scored))
    out.flush()
    if args.report:
        from .report import write_report

        try:
            write_report(result, args.report, contamination=args.contamination, truth=scored)
        except OSError as e:
            say("cannot write the report: %s" % e)
            return 1
    return finish_messages(result, say, quiet=args.quiet)


def main(argv=None):
    args = _parser().parse_args(argv)
    if args.command == "detect":
        return detect_main(args)
    return 1


if __name__ == "__main__":
    sys.exit(main())
