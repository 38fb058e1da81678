"""Anomaly detection over monitor logs: one model per protocol, every event
scored, the verdicts written back through the library.

The road is that of ``netfeat run``, in Python on top of the package:
``read_log`` gives the feature rows of every event, a model per protocol
labels them (-1 anomaly, 1 normal), ``tag`` writes the labels onto the
events and ``summarize`` counts them per protocol.

Two models:

- ``isolation-forest``: scikit-learn's ``IsolationForest``, fitted per
  protocol on at most ``fit_sample`` events drawn evenly from the whole log
  (a first pass), then scoring every event (a second pass), so that a log
  of any size is fitted in bounded time and memory. Features enter as
  ``sign(x) * log(1 + |x|)``: counters span twenty orders of magnitude and
  the forest splits uniformly between a node's extremes, so on raw values
  every ordinary event would sit in one sliver next to a single huge one.
  Each of the 200 trees grows on up to 16384 events (scikit-learn's default
  of 256 seldom holds one of the rare values, a flow state or a TLS version
  seen once in thousands of events, so its trees never split on them).
  The score is ``-score_samples`` (in (0, 1], higher is more unusual); an
  event is an anomaly above the threshold ``-offset_``. By default the
  threshold is a fence over the fitting sample's own scores (see
  ``score_fence``), so that the share of anomalies follows the data rather
  than a fixed budget. With ``contamination=FRACTION`` it is the score of
  the top FRACTION of the fitting sample; with ``contamination="auto"``
  scikit-learn's fixed 0.5, which on these features (lengths and counts
  with few distinct values) flags a third of all events or more.
- ``baseline``: the robust z-score of ``netfeat run``, per batch and
  protocol, bit for bit the same rule (see ``baseline_scores``).

Random seeds are fixed: two runs on the same logs give the same labels.
"""
import heapq
import os
import re
import sys
from collections import Counter
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

from . import explain
from ._schema import PROTOCOLS
from .model import (_UMASK, DEFAULTS, FENCE_SHARE, FENCE_SPREADS, MODELS, SEED, TREE_SAMPLE, TREES,  # noqa: F401
                    SET_FENCE_SPREADS, Model, ModelFileError, PARAMETER_CONSTRAINTS, check_settings,
                    robust_centre_scale, score_fence, squash, unremarkable)
from .tagged import tag_event

# The text members read for each event: to place it in time, to say who
# talked to whom, and to count source addresses as 'netfeat run' does.
FIELDS = ("timestamp", "src_ip", "dest_ip")
# Read as well, for the per-event result and the report's host sections:
# the ports a source reached, and the transport protocol of a flow.
REPORT_FIELDS = ("src_port", "dest_port", "proto")
# A flow event is written when the flow ends (or when the monitor flushes
# its table): its "timestamp" can be hours after the flow. The "flow"
# object's text is read too, for its "start".
FLOW_SECTION = "flow"
BASELINE_THRESHOLD = DEFAULTS["threshold"]  # 'netfeat run --threshold' default
MIN_EVENTS = 10  # the baseline judges no batch with fewer events of a protocol
TOP_EVENTS = 25  # the most anomalous events kept for the report
SCORE_SAMPLE = 200_000  # scores kept per protocol for the distribution figure
CONTAMINATION = DEFAULTS["contamination"]  # the forest's default: the score fence, no fixed share


_robust_centre_scale = robust_centre_scale


def robust_z(values, centre, scale):
    """|z| of each feature of each row against a centre and spread from
    ``_robust_centre_scale``; 0 where the spread is 0 (a constant feature)."""
    y = squash(values)
    with np.errstate(divide="ignore", invalid="ignore"):
        z = np.abs(y - centre) / scale
    z[:, ~(scale > 0)] = 0.0
    return np.nan_to_num(z, nan=0.0, posinf=0.0)


def baseline_scores(values):
    """The baseline detector of 'netfeat run' on one batch of one protocol.

    ``values`` is rows x features. Each feature x becomes y = log(1 + x)
    (sign kept), and each row scores its largest robust |z| over the
    features, z = (y - median) / s with s = 1.4826 * MAD, never below 1.2533
    * the mean absolute deviation; a constant feature scores 0, a batch of
    fewer than 10 rows scores 0 everywhere. Returns (score, feature index of
    the largest |z|, the first on a tie).
    """
    values = np.asarray(values, dtype=np.float64)
    rows = values.shape[0]
    score = np.zeros(rows)
    which = np.zeros(rows, dtype=np.intp)
    if rows < MIN_EVENTS or values.shape[1] == 0:
        return score, which
    y = squash(np.where(np.isfinite(values), values, 0.0))
    med, scale = _robust_centre_scale(y)
    for f in range(values.shape[1]):
        if not scale[f] > 0:
            continue
        z = np.abs(y[:, f] - med[f]) / scale[f]
        better = z > score
        score[better] = z[better]
        which[better] = f
    return score, which


def _take(rows, positions):
    return rows.iloc[positions] if hasattr(rows, "iloc") else rows[positions]


class EvenSample:
    """At most ``limit`` rows drawn evenly from a stream of unknown length:
    every ``stride``-th row, the stride doubling (and every other kept row
    dropped) whenever more than ``limit`` are held. In one pass, with memory
    bounded by ``limit`` rows; the result holds between limit/2 and limit
    rows of a long stream, all of a short one."""

    def __init__(self, limit):
        self.limit = max(1, int(limit))
        self.stride = 1
        self.seen = 0
        self.parts = []  # (positions, frame)
        self.held = 0

    def add(self, frame):
        n = len(frame)
        if n == 0:
            return
        positions = np.arange(self.seen, self.seen + n)
        self.seen += n
        keep = positions % self.stride == 0
        if keep.any():
            self.parts.append((positions[keep], _take(frame, np.flatnonzero(keep))))
            self.held += int(keep.sum())
        while self.held > self.limit:
            self.stride *= 2
            parts, self.held = [], 0
            for pos, part in self.parts:
                k = pos % self.stride == 0
                if k.any():
                    parts.append((pos[k], _take(part, np.flatnonzero(k))))
                    self.held += int(k.sum())
            self.parts = parts

    def frame(self):
        if not self.parts:
            return None
        return pd.concat([p for _, p in self.parts]).fillna(0)

    def values(self):
        """The kept values of a 1-D stream (added as Series or arrays)."""
        if not self.parts:
            return np.empty(0)
        return np.concatenate([np.asarray(p) for _, p in self.parts])


@dataclass
class Notable:
    """One of the most anomalous events."""

    score: float
    protocol: str
    file: str
    line: int
    timestamp: object
    src_ip: str
    dest_ip: str
    # (feature, value, |z|) of the features that stand out, largest |z| first
    features: list


@dataclass
class Detection:
    """What a run found; the report is drawn from it."""

    model: str
    paths: list
    threshold: dict = field(default_factory=dict)  # per protocol
    score_name: str = ""
    events: dict = field(default_factory=lambda: {p: 0 for p in PROTOCOLS})
    anomalies: dict = field(default_factory=lambda: {p: 0 for p in PROTOCOLS})
    sources: dict = field(default_factory=lambda: {p: set() for p in PROTOCOLS})
    source_anomalies: Counter = field(default_factory=Counter)  # (src_ip, protocol) -> n
    anomaly_times: dict = field(default_factory=lambda: {p: [] for p in PROTOCOLS})
    scores: dict = field(default_factory=dict)  # protocol -> EvenSample of scores
    top: list = field(default_factory=list)  # Notable, most anomalous first
    bad_lines: int = 0
    rejected: int = 0
    no_section: int = 0
    other_types: Counter = field(default_factory=Counter)
    fit_rows: dict = field(default_factory=dict)
    feature_sets: tuple = ("spec",)  # the sets the model read
    features: dict = field(default_factory=dict)  # protocol -> column names
    # The per-event result (see Detector.score): one row per scored event.
    frame: object = None

    def all_sources(self):
        out = set()
        for s in self.sources.values():
            out |= s
        return out


class _Progress:
    """A one-line progress bar on the error stream, only on a terminal."""

    def __init__(self, paths, label, stream=None):
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.total = 0
        for p in paths:
            try:
                self.total += os.path.getsize(p)
            except OSError:
                pass
        self.label = label
        self.shown = False

    def update(self, done, events):
        if not self.enabled:
            return
        width = 30
        share = min(1.0, done / self.total) if self.total else 0.0
        bar = "#" * int(share * width)
        self.stream.write("\r%s [%-*s] %3d%%  %d events" % (self.label, width, bar, share * 100, events))
        self.stream.flush()
        self.shown = True

    def clear(self):
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self.shown = False


def _feature_columns(frame, fields=FIELDS):
    return [c for c in frame.columns if c not in fields and c not in FIELDS]


def _event_texts(batch, p):
    """The events of a protocol's rows as bytes: the reader's own texts,
    else the kept lines (a reader made elsewhere), else None."""
    texts = getattr(batch, "event_texts", None)
    if texts is not None and p in texts:
        return texts[p]
    lines = getattr(batch, "lines", None)
    if lines is not None and p in lines:
        return [t.encode("utf-8") for t in lines[p]]
    return None


_COLUMNS = ("protocol", "score", "anomaly", "reasons", "timestamp", "start", "src_ip", "dest_ip") + \
    REPORT_FIELDS + ("about",)


def _concat_events(frames, asked, order):
    """One per-event DataFrame of the batches' pieces, in input order."""
    columns = list(_COLUMNS) + [f for f in asked if f not in _COLUMNS]
    if not frames:
        index = pd.MultiIndex.from_arrays([pd.Index([], dtype=object), pd.Index([], dtype=np.uint64)],
                                          names=["file", "line"])
        empty = pd.DataFrame(index=index, columns=columns)
        empty["protocol"] = pd.Categorical([], categories=PROTOCOLS)
        empty["score"] = empty["score"].astype(np.float64)
        empty["anomaly"] = empty["anomaly"].astype(bool)
        empty["timestamp"] = pd.to_datetime(empty["timestamp"], utc=True)
        empty["start"] = pd.to_datetime(empty["start"], utc=True)
        return empty
    out = pd.concat(frames)
    # Each file's place in the input, looked up once per file, not per event.
    files = out.index.levels[0]
    rank = np.array([order.get(f, 0) for f in files], dtype=np.int64)[out.index.codes[0]]
    lines = out.index.get_level_values(1).to_numpy(dtype=np.uint64)
    out = out.iloc[np.lexsort((lines, rank))]
    out["protocol"] = pd.Categorical(out["protocol"], categories=PROTOCOLS)
    return out[columns]


def _bad_records(batch):
    """The batch's bad-line records as (kind, file, line, reason)."""
    records = getattr(batch, "bad_lines", None)
    if records is None:
        return []
    if isinstance(records, pd.DataFrame):
        return [
            (r.kind, r.file, int(r.line), r.reason)
            for r in records.itertuples(index=False)
        ]
    out = []
    for r in records:
        if isinstance(r, dict):
            out.append((r["kind"], r["file"], int(r["line"]), r.get("reason", "")))
        elif hasattr(r, "kind"):
            out.append((r.kind, r.file, int(r.line), getattr(r, "reason", "")))
        else:
            out.append(tuple(r))
    return out


def _other_types(batch):
    other = getattr(batch, "other_types", None)
    if other is None:
        return {}
    return dict(other)


def _frame(batch, protocol):
    try:
        frame = batch[protocol]
    except (KeyError, AttributeError):
        return None
    return frame


def _timestamps(frame):
    if "timestamp" not in frame.columns:
        return pd.Series(pd.NaT, index=frame.index)
    t = frame["timestamp"]
    if not pd.api.types.is_datetime64_any_dtype(t):
        t = pd.to_datetime(t, utc=True, errors="coerce")
    elif getattr(t.dt, "tz", None) is None:
        t = t.dt.tz_localize("UTC")
    else:
        t = t.dt.tz_convert("UTC")
    return t


# The "start" member of a flow object's text, where the object is flat (one
# "{") and the value a plain string: in valid JSON a quote inside a string is
# escaped, so this finds only a top-level member's key and its exact value.
_FLOW_START = re.compile(r'[{,]\s*"start"\s*:\s*"([^"\\]*)"')


def _flow_starts(frame):
    """The "start" of each flow event's "flow" object (datetime64, UTC; NaT
    where absent), from the object's text the reader gives: found by
    ``_FLOW_START`` where that is certain (a flat object with one such
    member), else parsed by json."""
    from ._reader import _parse_timestamps
    from .explain import parse_event

    if FLOW_SECTION not in frame.columns:
        return pd.Series(pd.NaT, index=frame.index, dtype="datetime64[ns, UTC]").array
    starts = []
    find = _FLOW_START.findall
    for text in frame[FLOW_SECTION]:
        if not isinstance(text, str):
            starts.append(None)
            continue
        found = find(text) if text.find("{", 1) < 0 else ()
        if len(found) == 1:
            starts.append(found[0])
            continue
        section = parse_event(text)
        value = section.get("start") if section is not None else None
        starts.append(value if isinstance(value, str) else None)
    return _parse_timestamps(starts).array


def _text_field(frame, name):
    if name not in frame.columns:
        return pd.Series([None] * len(frame), index=frame.index, dtype=object)
    return frame[name]


def same_file(a, b):
    """Whether two paths name the same existing file."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


class _OutputFile:
    """An output written through a temporary file of its own beside it
    (a fresh name that no other file has), renamed over ``path`` when
    complete: a failed run leaves ``path`` as it was and removes only the
    file it created. An output that is one of the inputs is refused."""

    def __init__(self, path, inputs=()):
        import tempfile

        path = os.fspath(path)
        for given in inputs:
            if same_file(path, given):
                raise ValueError("the output %s is one of the input logs" % path)
        folder = os.path.dirname(os.path.abspath(path))
        fd, self.temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".part",
                                              dir=folder)
        self.path = path
        self.file = os.fdopen(fd, "wb")

    def write(self, data):
        self.file.write(data)

    def close(self):
        self.file.close()

    def commit(self):
        self.file.close()
        # A temporary file is made private; the output gets a new file's mode.
        os.chmod(self.temporary, 0o666 & ~_UMASK)
        os.replace(self.temporary, self.path)

    def discard(self):
        self.file.close()
        try:
            os.unlink(self.temporary)
        except OSError:
            pass


class Detector:
    """Runs one detection over logs: fits a model (or takes a fitted one),
    then scores, tags and counts every event.

    Args:
        paths: log paths (plain or gzip NDJSON).
        model: "isolation-forest" or "baseline".
        contamination: None (default) for the score fence of
            ``score_fence``, a fraction in (0, 0.5] for the share of the
            fitting sample the forest calls anomalies, or "auto" for
            scikit-learn's fixed threshold (isolation forest only).
        fit_sample: the most events per protocol the forest is fitted on.
        batch_size: events per batch read; the baseline judges each batch
            on its own, as 'netfeat run --batch-size' does.
        threshold: the baseline's |z| above which an event is an anomaly.
        tagged: a path to write the tagged events to (NDJSON), or None:
            each event's own text with "anomaly", "anomaly_score" and, for
            anomalies, "anomaly_reasons" added (see netfeat.tagged).
        fields: more members of the events for the per-event result: top-
            level names ("proto", "flow_id") or paths into the event
            ("http.url", "tls.sni"; read from each event's text, which
            costs a parse per event).
        on_message: called with each FILE:LINE message of a skipped line.
        progress: whether to draw the bar (on a terminal only).
        fitted: a fitted netfeat.model.Model to score with (its settings
            replace the five above and the three below), or None to fit on
            the logs.
        features: the feature sets of the rows ("spec", "content",
            "context"; default all three, docs/features.md); ("spec",) gives
            the exports' columns alone.
        window: the context set's windows (seconds or texts such as "1h";
            default 60 s and 1 h).
        lateness: how late an event may come to the context windows
            (default a day: see netfeat.model.DEFAULTS).
        per_event: whether ``run`` keeps the per-event result
            (``Detection.frame``, which ``score_events``, the report and the
            ground truth's comparison read). Without it the frame is None,
            and a run's memory does not grow with the log.

    The settings are checked by ``netfeat.model.check_settings`` against
    ``PARAMETER_CONSTRAINTS``. Typical use::

        Detector(paths).fit().save("monday.npz")
        result = Detector.load("monday.npz", ["tuesday.ndjson"]).run()
    """

    def __init__(self, paths=(), model="isolation-forest", contamination=CONTAMINATION, fit_sample=100_000,
                 batch_size=10000, threshold=BASELINE_THRESHOLD, tagged=None, on_message=None,
                 progress=True, err=None, fitted=None, fields=(), features=DEFAULTS["features"],
                 window=DEFAULTS["window"], lateness=DEFAULTS["lateness"], per_event=True):
        if fitted is not None:
            settings = dict(fitted.settings)
        else:
            settings = check_settings(model=model, contamination=contamination, fit_sample=fit_sample,
                                      batch_size=batch_size, threshold=threshold, features=features,
                                      window=window, lateness=lateness)
        self.settings = settings
        self.paths = [os.fspath(p) for p in paths]
        self.model = settings["model"]
        self.contamination = settings["contamination"]
        self.fit_sample = settings["fit_sample"]
        self.batch_size = settings["batch_size"]
        self.threshold = settings["threshold"]
        self.features = settings["features"]
        self.tagged = tagged
        self.per_event = bool(per_event)
        self.on_message = on_message or (lambda text: None)
        self.progress = progress
        self.err = err if err is not None else sys.stderr
        self.fitted = fitted
        self.estimators = {}  # protocol -> the scikit-learn IsolationForest of the last fit here
        if isinstance(fields, str):
            fields = (fields,)
        self.fields = [f for f in fields if f not in FIELDS]

    # What the fitted model holds, per protocol.
    @property
    def columns(self):
        return self.fitted.columns if self.fitted is not None else {}

    @property
    def centre(self):
        return self.fitted.centre if self.fitted is not None else {}

    @property
    def fit_rows(self):
        return self.fitted.fit_rows if self.fitted is not None else {}

    # -- the model file ---------------------------------------------------

    def save(self, path):
        """Writes the fitted model to ``path`` (see netfeat.model); the
        detector must have been fitted or loaded."""
        if self.fitted is None:
            raise ValueError("the detector is not fitted: call fit() first")
        self.fitted.save(path)
        return self

    @classmethod
    def load(cls, path, paths=(), **options):
        """A Detector scoring with the model saved in ``path``, without
        fitting; ``options`` are the run's own (tagged, on_message,
        progress, err, per_event). Raises ModelFileError for a file that is not a
        model file of this version, or is damaged."""
        return cls(paths, fitted=Model.load(path), **options)

    def _fields(self):
        """The top-level members read with every event: those the counts and
        the reasons need, and those of the per-event result where it is
        kept (a flow's object text, its ports: a tenth of reading a log)."""
        out = list(FIELDS)
        if self.per_event:
            out += list(REPORT_FIELDS) + [FLOW_SECTION]
        out += [f for f in self.fields if "." not in f and f not in out]
        return tuple(out)

    # -- reading --------------------------------------------------------

    def reader_settings(self):
        """The netfeat.Reader settings that give the batches ``run`` scores:
        the fitted column lists (so that a flow state or reason the fit
        never saw is dropped and one it saw is 0, as at fit), the text
        fields and the event lines for tagging, the batch size."""
        columns = self.fitted.reader_columns() if self.model == "isolation-forest" and self.fitted else {}
        return dict(columns=columns or None, fields=self._fields(), keep_lines=True,
                    batch_size=self.batch_size, **self.feature_settings())

    def feature_settings(self):
        """The netfeat.Reader settings of the feature sets: the sets, and
        with the context set its windows and lateness."""
        out = dict(features=self.features)
        if "context" in self.features:
            out.update(window=self.settings["window"], lateness=self.settings["lateness"])
        return out

    def _batches(self, paths, columns=None, fields=FIELDS, keep_lines=True):
        """The batches of the logs, read by the package's Reader (kept on
        self._reader for the bytes it has read, which the bar shows)."""
        from . import Reader

        # With the context set each log is read by a reader of its own: its
        # windows start with the log, as on Dask, where a log is a partition.
        groups = [[path] for path in paths] if "context" in self.features else [list(paths)]
        self._bytes_before = 0
        for group in groups:
            with Reader(columns=columns, batch_size=self.batch_size, fields=fields,
                        keep_lines=False, **self.feature_settings()) as reader:
                # The events' own texts, for the tagged output and the reasons.
                reader.keep_events = keep_lines
                for path in group:
                    reader.add_file(path)
                self._reader = reader
                yield from reader.batches(errors="ignore")
                self._bytes_before += reader.bytes_read

    def _bytes_read(self):
        """Bytes the readers of this pass have read, for the bar."""
        return self._bytes_before + self._reader.bytes_read

    # -- pass 1: the evenly drawn sample each model is fitted on ----------

    def sample(self, paths=None):
        """The fitting sample of every protocol (a pass over the logs): at
        most ``fit_sample`` events per protocol drawn evenly from the whole
        log, as protocol -> DataFrame of feature columns."""
        paths = self.paths if paths is None else [os.fspath(p) for p in paths]
        samples = {p: EvenSample(self.fit_sample) for p in PROTOCOLS}
        bar = _Progress(paths, "fitting", self.err) if self.progress else None
        events = 0
        for batch in self._batches(paths, fields=(), keep_lines=False):
            for p in PROTOCOLS:
                frame = _frame(batch, p)
                if frame is None or len(frame) == 0:
                    continue
                samples[p].add(frame[_feature_columns(frame)].astype(np.float64))
                events += len(frame)
            if bar:
                bar.update(self._bytes_read(), events)
        if bar:
            bar.clear()
        out = {}
        for p in PROTOCOLS:
            frame = samples[p].frame()
            if frame is not None:
                out[p] = frame
        return out

    def fit(self, paths=None, samples=None, fit_map=None):
        """Fits one model per protocol and fixes its columns: on
        ``samples`` (protocol -> DataFrame of feature columns, fitted on
        whole) when given, else on the sample drawn from ``paths`` (default:
        the detector's). The fit's cost is that of the sample: the forest
        grows on it and scores it once for the threshold. ``fit_map`` fits
        the protocols side by side (see netfeat.model.Model.fit). Returns
        self."""
        if samples is None:
            samples = self.sample(paths) if self.model == "isolation-forest" else {}
        self.fitted, self.estimators = Model.fit(samples, self.settings, fit_map=fit_map)
        return self

    def score(self, protocol, features):
        """(score, labels) of one protocol's rows: ``features`` a DataFrame
        of its feature columns (reindexed to the fitted columns, a missing
        one 0) or an array in the fitted columns' order. Labels are -1
        (anomaly) or 1. The baseline judges the rows as one batch."""
        if isinstance(features, pd.DataFrame):
            if protocol in self.columns:
                features = self.fitted.encode(protocol, features)
            features = features.to_numpy(dtype=np.float64)
        return self._score(protocol, np.asarray(features, dtype=np.float64))

    # -- pass 2: every event scored, tagged, counted ----------------------

    def run(self, paths=None, batches=None):
        """Scores and tags every event of ``paths`` (default: the
        detector's), fitting first unless the detector is fitted; returns a
        Detection, whose ``frame`` is the per-event result (see
        ``score_events``) and whose counts are drawn from it. ``batches``, when given, are the netfeat.Reader batches
        to score instead of reading ``paths`` (a Reader made with
        ``reader_settings()``); ``paths`` then only orders their files."""
        if paths is not None:
            self.paths = [os.fspath(p) for p in paths]
        if self.fitted is None:
            self.fit()
        result = Detection(model=self.model, paths=list(self.paths))
        result.fit_rows = dict(self.fit_rows)
        result.feature_sets = tuple(self.features)
        for p in PROTOCOLS:
            result.scores[p] = EvenSample(SCORE_SAMPLE)
        if self.model == "isolation-forest":
            result.score_name = "isolation score (-score_samples)"
            result.threshold = dict(self.fitted.thresholds)
        else:
            result.score_name = "largest robust |z| of log(1 + feature)"
            result.threshold = {p: self.threshold for p in PROTOCOLS}
        self._order = {path: i for i, path in enumerate(self.paths)}
        out = _OutputFile(self.tagged, self.paths) if self.tagged is not None else None
        bar = _Progress(self.paths, "scoring", self.err) if self.progress else None
        heap = []  # ((score, input order), Notable): the TOP_EVENTS largest
        frames = []  # the per-event result, batch by batch
        seen = 0
        if batches is None:
            settings = self.reader_settings()
            for name in ("batch_size", "features", "window", "lateness"):
                settings.pop(name, None)
            batches = self._batches(self.paths, **settings)
        else:
            bar = None  # the bytes read are the caller's reader's
        try:
            for batch in batches:
                self._messages(batch, result)
                for kind, n in _other_types(batch).items():
                    result.other_types[kind] += n
                pieces = []  # (input order, tagged text) of the batch's events
                for p in PROTOCOLS:
                    frame = _frame(batch, p)
                    if frame is None or len(frame) == 0:
                        continue
                    texts = _event_texts(batch, p)
                    part = self._protocol(p, frame, texts, result, heap)
                    if self.per_event:
                        frames.append(part)
                    seen += len(frame)
                    result.events[p] += len(part)
                    result.anomalies[p] += int(part["anomaly"].sum())
                    if out is not None:
                        files = frame.index.get_level_values(0)
                        lines = frame.index.get_level_values(1)
                        flags = part["anomaly"].to_numpy()
                        scores = part["score"].to_numpy()
                        why = part["reasons"].to_numpy()
                        for k, text in enumerate(texts):
                            pieces.append(((self._order.get(files[k], 0), int(lines[k])),
                                           tag_event(text, flags[k], scores[k], why[k])))
                if out is not None:
                    pieces.sort(key=lambda x: x[0])
                    out.write(b"".join(t + b"\n" for _, t in pieces))
                if bar:
                    bar.update(self._bytes_read(), seen)
            if out is not None:
                out.commit()
                out = None
        finally:
            if bar:
                bar.clear()
            if out is not None:  # failed: no partial output is left behind
                out.discard()
        result.top = [e[1] for e in sorted(heap, key=lambda e: e[0], reverse=True)]
        result.features = dict(self.columns)
        result.frame = _concat_events(frames, self.fields, self._order) if self.per_event else None
        return result

    def score_events(self, paths=None):
        """The per-event result of a run over ``paths`` (default: the
        detector's): a DataFrame indexed by (file,
        line), one row per scored event in input order, with

        - ``protocol`` (categorical), ``score`` (float64: the model's
          score, higher is more unusual), ``anomaly`` (bool);
        - ``reasons``: for anomalies, a list of dicts (feature, value, z,
          typical, text: see netfeat.explain), None for other events;
        - ``timestamp`` (datetime64, UTC), ``src_ip``, ``dest_ip``,
          ``src_port``, ``dest_port``, ``proto`` (texts, None where absent);
        - ``about``: for anomalies, what the event was about (its URL, name,
          server name...), None for other events;
        - the ``fields`` asked for.

        Fits first (isolation forest), as ``run`` does; tags too when
        ``tagged`` is set."""
        if not self.per_event:
            raise ValueError("this Detector keeps no per-event result: make it with per_event=True")
        return self.run(paths).frame

    def _protocol(self, p, frame, texts, result, heap):
        """Scores one protocol's rows of a batch, records what the summary
        needs, and returns the rows' per-event result (a DataFrame)."""
        # Each feature's column as the reader typed it (the exact integers
        # the reasons show), code columns as their learned indicators, a
        # fitted column the batch lacks as 0; and the rows for the model,
        # filled column by column (no frame copied).
        if p in self.columns:
            names = self.columns[p]
            raw = self.fitted.encoded_columns(p, frame)
        else:
            names = _feature_columns(frame, self._fields())
            raw = [frame[n].to_numpy() for n in names]
        values = np.empty((len(frame), len(names)))
        for j, column in enumerate(raw):
            values[:, j] = column
        score, labels = self._score(p, values)
        times = _timestamps(frame)
        src = _text_field(frame, "src_ip")
        dest = _text_field(frame, "dest_ip")
        files = frame.index.get_level_values(0)
        lines = frame.index.get_level_values(1)
        result.scores[p].add(score)
        src, dest = src.to_numpy(), dest.to_numpy()
        distinct = pd.unique(src)
        result.sources[p].update(distinct[pd.notna(distinct)])
        anomalous = np.flatnonzero(labels == -1)
        result.anomaly_times[p].extend(t for t in times.iloc[anomalous] if not pd.isna(t))
        for k in anomalous:
            if isinstance(src[k], str):
                result.source_anomalies[(src[k], p)] += 1
        reasons = np.full(len(frame), None, dtype=object)
        about = np.full(len(frame), None, dtype=object)
        parsed = {}
        if len(anomalous):
            # The features that stand out: each feature's robust |z| within
            # its protocol (for the baseline, the batch's own, which is what
            # it judged by), with the event's own text behind it.
            centre = self._centre(p, values)
            z = robust_z(values[anomalous], *centre)
            if self.model == "isolation-forest":
                # What the forests read as ordinary is no reason: a low
                # entropy, a member the event lacks.
                z[unremarkable(p, names, values[anomalous], centre[0])] = 0.0
            for j, k in enumerate(anomalous):
                event = explain.parse_event(texts[k]) if texts is not None else None
                parsed[k] = event
                reasons[k] = explain.reasons(p, names, lambda f, k=k: raw[f][k], z[j], centre[0], event)
                about[k] = explain.subject(p, event)
                key = (float(score[k]), (-self._order.get(files[k], 0), -int(lines[k])))
                if len(heap) == TOP_EVENTS and key <= heap[0][0]:
                    continue
                stand = [(r["feature"], raw[names.index(r["feature"])][k], r["z"]) for r in reasons[k]]
                item = Notable(float(score[k]), p, files[k], int(lines[k]), times.iloc[k],
                               src[k], dest[k], stand)
                if len(heap) < TOP_EVENTS:
                    heapq.heappush(heap, (key, item))
                else:
                    heapq.heapreplace(heap, (key, item))
        # The columns are made first and the frame once: inserting them one
        # by one copied the frame's blocks for each (their order is set when
        # the pieces are joined).
        columns = {"score": score.astype(np.float64), "anomaly": labels == -1, "reasons": reasons}
        if not self.per_event:  # what tagging and counting read
            return pd.DataFrame(columns, index=frame.index)
        columns["protocol"] = pd.Categorical.from_codes(np.full(len(frame), PROTOCOLS.index(p), dtype=np.int8),
                                                        categories=PROTOCOLS)
        columns["timestamp"] = times.array if hasattr(times, "array") else times
        columns["start"] = (_flow_starts(frame) if p == "flow"
                            else pd.Series(pd.NaT, index=frame.index, dtype="datetime64[ns, UTC]").array)
        columns["src_ip"], columns["dest_ip"] = src, dest
        for name in REPORT_FIELDS:
            columns[name] = _text_field(frame, name).to_numpy()
        columns["about"] = about
        for name in self.fields:
            if "." not in name:
                columns[name] = _text_field(frame, name).to_numpy()
                continue
            section = name.split(".", 1)[0]
            values_of = np.full(len(frame), None, dtype=object)
            if texts is not None and (section == p or section not in PROTOCOLS):
                for k in range(len(frame)):
                    event = parsed[k] if k in parsed else explain.parse_event(texts[k])
                    values_of[k] = explain._text(explain.member(event, name)) if event else None
            columns[name] = values_of
        return pd.DataFrame(columns, index=frame.index)

    def _centre(self, p, values):
        if p in self.centre:
            return self.centre[p]
        return _robust_centre_scale(squash(values))

    def _score(self, p, values):
        """Scores and labels (-1 anomaly, 1 normal) of one protocol's rows."""
        if self.model == "baseline":
            score, _ = baseline_scores(values)
            return score, np.where(score > self.threshold, -1, 1).astype(np.int64)
        # One walk down each tree per event: the labels come from the same scores.
        return self.fitted.score(p, values)

    def _messages(self, batch, result):
        for kind, file, line, reason in _bad_records(batch):
            kind = str(kind).lower()
            where = "%s:%d" % (file, line)
            if kind in ("no_section", "2"):
                result.no_section += 1
                self.on_message(
                    "%s: dns event without a \"dns\" object left out (the DNS extractor gives it no row)"
                    % where
                )
            elif kind in ("event_rejected", "1"):
                result.rejected += 1
                self.on_message("%s: event skipped: %s" % (where, reason))
            elif kind in ("read_error", "4"):
                result.bad_lines += 1
                self.on_message("%s: %s; the rest of this input is skipped" % (where, reason))
            else:
                result.bad_lines += 1
                self.on_message("%s: bad line skipped: %s" % (where, reason))


# -- the summary table, as 'netfeat run' prints it -------------------------


def _percent(part, whole):
    return "%.2f%%" % (100.0 * part / whole) if whole else "0.00%"


def _table(rows, align):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    out = []
    for r in rows:
        cells = []
        for i, cell in enumerate(r):
            cells.append(cell.ljust(widths[i]) if align[i] == "l" else cell.rjust(widths[i]))
        out.append("  ".join(cells).rstrip())
    return "\n".join(out) + "\n"


def describe_model(result, contamination=CONTAMINATION, threshold=BASELINE_THRESHOLD):
    if result.model == "baseline":
        return ("baseline detector: robust z-score of log(1 + feature) per batch and protocol, "
                "anomaly where |z| > %g" % threshold)
    fitted = ", ".join("%s %d" % (p, result.fit_rows[p]) for p in PROTOCOLS if p in result.fit_rows)
    sets = tuple(result.feature_sets)
    if contamination is not None:
        rule = "contamination %s" % contamination
    elif len(sets) == 1:
        rule = "threshold q3 + %g * (q3 - median) of the fitted scores" % FENCE_SPREADS
    else:
        # Each set's forest has a fence of its own; a protocol with one
        # forest (its other sets give it no modelled column) has the plain one.
        rule = ("thresholds q3 + k * (q3 - median) of each forest's fitted scores (k: %s; %g for a protocol "
                "with one forest)" % (", ".join("%s %g" % (s, SET_FENCE_SPREADS[s]) for s in sets), FENCE_SPREADS))
    forests = ("isolation forest per protocol" if sets == ("spec",)
               else "isolation forests per protocol and feature set (%s)" % ", ".join(sets))
    return ("%s on log(1 + feature), %s, seed %d; "
            "fitted on %s events" % (forests, rule, SEED, fitted or "no"))


def summary_text(result, contamination=CONTAMINATION, threshold=BASELINE_THRESHOLD, top=5):
    """The table 'netfeat run' prints, then the most anomalous events."""
    rows = [["protocol", "events", "anomalies", "share", "source addresses"]]
    for p in PROTOCOLS:
        rows.append([p, str(result.events[p]), str(result.anomalies[p]),
                     _percent(result.anomalies[p], result.events[p]), str(len(result.sources[p]))])
    total = sum(result.events.values())
    anomalies = sum(result.anomalies.values())
    rows.append(["all", str(total), str(anomalies), _percent(anomalies, total),
                 str(len(result.all_sources()))])
    text = describe_model(result, contamination, threshold) + "\n\n" + _table(rows, "lrrrr")
    others = sum(result.other_types.values())
    if others:
        text += "(%d %s of other types not scored)\n" % (others, "event" if others == 1 else "events")
    if top > 0:
        if not result.top:
            text += "\nno event exceeded the threshold\n"
        else:
            text += "\nmost anomalous events:\n"
            head = "|z|" if result.model == "baseline" else "score"
            rows = [[head, "protocol", "event", "feature", "value"]]
            for item in result.top[:top]:
                feature, value = ("", "")
                if item.features:
                    feature, value = item.features[0][0], _number(item.features[0][1])
                fmt = "%.1f" if result.model == "baseline" else "%.3f"
                rows.append([fmt % item.score, item.protocol, "%s:%d" % (item.file, item.line),
                             feature, value])
            text += "".join("  " + line + "\n" for line in _table(rows, "rlllr").splitlines())
    return text


def _number(value):
    """A feature value as the library printed it: the exact integer of a
    counter or length, a double with its decimal point."""
    if isinstance(value, (float, np.floating)):
        return repr(float(value))
    return str(value)


def finish_messages(result, say, quiet=False):
    """The closing notes of the command; returns the exit status. The count
    of skipped lines is said even when quiet, as the netfeat command does."""
    if result.no_section and not quiet:
        say("%d dns %s without a \"dns\" object got no row"
            % (result.no_section, "event" if result.no_section == 1 else "events"))
    skipped = result.bad_lines + result.rejected
    if not skipped:
        return 0
    text = "%d %s skipped: " % (skipped, "line" if skipped == 1 else "lines")
    parts = []
    if result.bad_lines:
        parts.append("%d bad %s" % (result.bad_lines, "line" if result.bad_lines == 1 else "lines"))
    if result.rejected:
        parts.append("%d %s rejected by the library"
                     % (result.rejected, "event" if result.rejected == 1 else "events"))
    say(text + ", ".join(parts))
    return 2


def detect(paths, **kwargs):
    """Runs a detection (see Detector) and returns its Detection."""
    return Detector(paths, **kwargs).run()


def score_events(paths, **kwargs):
    """The per-event result of a detection over ``paths`` (see
    Detector.score_events): a DataFrame indexed by (file, line)."""
    return Detector(paths, **kwargs).score_events()


__all__ = ["Detector", "Detection", "detect", "score_events", "baseline_scores", "robust_z", "score_fence",
           "squash", "Model", "ModelFileError", "check_settings", "PARAMETER_CONSTRAINTS",
           "EvenSample", "summary_text", "MODELS"]
