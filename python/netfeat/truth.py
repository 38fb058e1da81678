"""Ground truth: netfeat-gen's truth file, and how a detection compares.

``netfeat-gen --truth FILE`` writes a header line, then one line per event
it made unusual, ``LINE<TAB>PROTOCOL<TAB>KIND`` (LINE: the 1-based line of
the generated log)::

    # netfeat-gen truth: line, protocol, kind of each unusual event (tab-separated); seed=3 ...
    17	flow	huge_age
    230	dns	tunnel_name

Every event of the log that the file does not name is ordinary. A file
without the header (an older generator's) is read the same way.

``evaluate`` lines a detection's per-event result (``Detector.score``: a
DataFrame indexed by (file, line) with ``protocol`` and ``anomaly``) up
with the truth: precision, recall and F1 per protocol and overall, and per
kind how many of its events were flagged.
"""
import os

import numpy as np
import pandas as pd

from ._schema import PROTOCOLS

HEADER = "# netfeat-gen truth"


class TruthError(ValueError):
    """A truth file that cannot be read, or that does not describe the log."""


def read_truth(path):
    """The truth file as a DataFrame with columns line (int64), protocol
    and kind, in the file's order."""
    path = os.fspath(path)
    lines, protocols, kinds = [], [], []
    try:
        with open(path, encoding="utf-8") as f:
            for number, text in enumerate(f, 1):
                text = text.rstrip("\n")
                if number == 1 and text.startswith("#"):
                    if not text.startswith(HEADER):
                        raise TruthError("%s:1: not a truth file of netfeat-gen (its first line "
                                         "starts with %r)" % (path, HEADER))
                    continue
                if not text.strip():
                    continue
                cells = text.split("\t")
                if len(cells) != 3 or not cells[0].isdigit() or cells[1] not in PROTOCOLS:
                    raise TruthError("%s:%d: expected LINE<TAB>PROTOCOL<TAB>KIND, got %r"
                                     % (path, number, text[:80]))
                lines.append(int(cells[0]))
                protocols.append(cells[1])
                kinds.append(cells[2])
    except UnicodeDecodeError as e:
        raise TruthError("%s: not a truth file of netfeat-gen (%s)" % (path, e)) from None
    return pd.DataFrame({"line": np.asarray(lines, dtype=np.int64),
                         "protocol": pd.Series(protocols, dtype=object),
                         "kind": pd.Series(kinds, dtype=object)})


def _prf(tp, flagged, unusual):
    precision = tp / flagged if flagged else 0.0
    recall = tp / unusual if unusual else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    return precision, recall, f1


def match(events, truth, file):
    """The truth's kind of every event of ``file`` in ``events`` (None for
    ordinary ones), as a Series aligned with those events. Raises
    TruthError when the truth names a line that is no scored event of its
    protocol there: the file describes another log."""
    rows = events.xs(file, level="file", drop_level=False) if file is not None else events
    lines = rows.index.get_level_values("line").astype(np.int64)
    position = pd.Series(np.arange(len(rows)), index=lines)
    kind = np.full(len(rows), None, dtype=object)
    protocols = rows["protocol"].astype(object).to_numpy()
    for line, protocol, k in truth.itertuples(index=False):
        at = position.get(line)
        if at is None or protocols[at] != protocol:
            found = "no scored event" if at is None else "a %s event" % protocols[at]
            raise TruthError("the truth names line %d of %s as a %s event, but that line holds %s: "
                             "is it the truth of another log?" % (line, file, protocol, found))
        kind[at] = k
    return pd.Series(kind, index=rows.index, name="kind")


def evaluate(events, truths):
    """Precision, recall and F1 of a per-event result against the truth.

    ``events``: the per-event DataFrame (index (file, line); columns
    ``protocol`` and ``anomaly``). ``truths``: a mapping file -> truth
    DataFrame (``read_truth``), or one truth DataFrame when ``events`` holds
    one file. Only the files named are scored.

    Returns (per_protocol, per_kind): per_protocol indexed by protocol (and
    "all") with events, unusual, flagged, caught, precision, recall, f1;
    per_kind indexed by (protocol, kind) with events, caught, recall,
    sorted by protocol then by recall.
    """
    if isinstance(truths, pd.DataFrame):
        files = events.index.get_level_values("file").unique()
        if len(files) > 1:
            raise TruthError("one truth file for %d logs: give one truth file per log" % len(files))
        truths = {files[0] if len(files) else None: truths}
    parts = []
    for file, truth in truths.items():
        kind = match(events, truth, file)
        part = events.loc[kind.index, ["protocol", "anomaly"]].copy()
        part["kind"] = kind
        parts.append(part)
    joined = pd.concat(parts) if parts else pd.DataFrame(columns=["protocol", "anomaly", "kind"])
    joined["protocol"] = joined["protocol"].astype(object)
    unusual = joined["kind"].notna()
    flagged = joined["anomaly"].astype(bool)
    rows = []
    for scope in PROTOCOLS + ("all",):
        mine = joined["protocol"] == scope if scope != "all" else np.ones(len(joined), dtype=bool)
        n, u, f = int(mine.sum()), int((mine & unusual).sum()), int((mine & flagged).sum())
        tp = int((mine & unusual & flagged).sum())
        rows.append((scope, n, u, f, tp) + _prf(tp, f, u))
    per_protocol = pd.DataFrame(rows, columns=["protocol", "events", "unusual", "flagged", "caught",
                                               "precision", "recall", "f1"]).set_index("protocol")
    planted = joined[unusual]
    if len(planted):
        per_kind = (planted.assign(caught=planted["anomaly"].astype(bool))
                    .groupby(["protocol", "kind"], sort=False)["caught"].agg(["size", "sum"])
                    .rename(columns={"size": "events", "sum": "caught"}))
        per_kind["caught"] = per_kind["caught"].astype(np.int64)
        per_kind["recall"] = per_kind["caught"] / per_kind["events"]
        order = {p: i for i, p in enumerate(PROTOCOLS)}
        keys = sorted(per_kind.index, key=lambda k: (order[k[0]], -per_kind.loc[k, "recall"], k[1]))
        per_kind = per_kind.loc[keys]
    else:
        per_kind = pd.DataFrame(columns=["events", "caught", "recall"],
                                index=pd.MultiIndex.from_tuples([], names=["protocol", "kind"]))
    return per_protocol, per_kind


def missed(per_kind):
    """The kinds of which no event was flagged."""
    return [k for k, row in per_kind.iterrows() if row["caught"] == 0]


def truth_text(per_protocol, per_kind):
    """The two tables as plain text, as ``detect --truth`` prints them."""
    head = ["protocol", "events", "unusual", "flagged", "caught", "precision", "recall", "F1"]
    rows = [head]
    for p, r in per_protocol.iterrows():
        rows.append([p, "%d" % r["events"], "%d" % r["unusual"], "%d" % r["flagged"], "%d" % r["caught"],
                     "%.3f" % r["precision"], "%.3f" % r["recall"], "%.3f" % r["f1"]])
    out = "against the truth:\n" + _table(rows, "lrrrrrrr")
    rows = [["protocol", "kind", "events", "caught", "recall"]]
    for (p, k), r in per_kind.iterrows():
        rows.append([p, k, str(int(r["events"])), str(int(r["caught"])), "%.3f" % r["recall"]])
    out += "\nper kind:\n" + _table(rows, "llrrr")
    gone = missed(per_kind)
    if gone:
        out += "\nmissed entirely: %s\n" % ", ".join("%s %s" % k for k in gone)
    return out


def _table(rows, align):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = []
    for r in rows:
        cells = [c.ljust(w) if a == "l" else c.rjust(w) for c, w, a in zip(r, widths, align)]
        lines.append("  " + "  ".join(cells).rstrip())
    return "\n".join(lines) + "\n"


__all__ = ["read_truth", "evaluate", "match", "missed", "truth_text", "TruthError", "HEADER"]
