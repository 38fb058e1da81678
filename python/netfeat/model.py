"""The fitted detector as data: per protocol its columns, the scaling, the
trees and the fence, with the settings it was fitted with; checked settings,
scoring, and the model file.

The model file is one ``.npz`` archive (numpy's zip of arrays), read with
``allow_pickle=False``: it holds no code. Its member ``model.json`` (the
JSON text as bytes) says what the file is and which version of the format,
and holds the settings, and per protocol the column list, the threshold and
the number of fitting events; the numeric arrays are members of their own,
named ``PROTOCOL.WHAT``. A file of another kind or version, or one whose
bytes or arrays do not add up, is refused with ModelFileError.
"""
import json
import math
import os
import tempfile
import zipfile
from numbers import Integral, Real

import numpy as np

from ._errors import NetfeatError
from ._schema import PROTOCOLS
from .forest import Forest, ForestError, fit_forest

KIND = "netfeat-detector"
VERSION = 1
MODELS = ("isolation-forest", "baseline")
SEED = 0
TREES = 200
TREE_SAMPLE = 16384  # events per tree (at most)
FENCE_SPREADS = 4.0  # the fence: upper quartile + 4 * (upper quartile - median)
FENCE_SHARE = (0.002, 0.05)  # the fence flags no less and no more of the fitting sample


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


_UMASK = _umask()  # read once, at import, while no other thread makes files


class ModelFileError(NetfeatError, ValueError):
    """A model file that cannot be used: not a model file, of another
    version, or damaged."""


# -- the settings and what each may be ------------------------------------


class Options:
    def __init__(self, *values):
        self.values = values

    def accepts(self, value):
        return isinstance(value, str) and value in self.values

    def __str__(self):
        return "one of " + ", ".join(repr(v) for v in self.values)


class Interval:
    """A number of ``kind`` (int or float) within (low, high), each bound
    closed or open; None is unbounded."""

    def __init__(self, kind, low, high, closed="both"):
        self.kind, self.low, self.high, self.closed = kind, low, high, closed

    def accepts(self, value):
        if isinstance(value, bool):
            return False
        if self.kind is int and not isinstance(value, Integral):
            return False
        if not isinstance(value, Real) or not math.isfinite(value):
            return False
        if self.low is not None:
            if value < self.low or (value == self.low and self.closed in ("right", "neither")):
                return False
        if self.high is not None:
            if value > self.high or (value == self.high and self.closed in ("left", "neither")):
                return False
        return True

    def __str__(self):
        what = "a whole number" if self.kind is int else "a number"
        if self.low is not None and self.high is not None:
            left = "[" if self.closed in ("both", "left") else "("
            right = "]" if self.closed in ("both", "right") else ")"
            return "%s in %s%g, %g%s" % (what, left, self.low, self.high, right)
        if self.low is not None:
            return "%s %s %g" % (what, ">=" if self.closed in ("both", "left") else ">", self.low)
        return what


# Every fit and scoring setting, what it may be (any of the list) and its
# default: the one place they are checked.
PARAMETER_CONSTRAINTS = {
    "model": [Options(*MODELS)],
    "contamination": [None, Options("auto"), Interval(Real, 0.0, 0.5, closed="right")],
    "fit_sample": [Interval(int, 1, None)],
    "batch_size": [Interval(int, 1, None)],
    "threshold": [Interval(Real, 0.0, None, closed="neither")],
}
DEFAULTS = {
    "model": "isolation-forest",
    "contamination": None,
    "fit_sample": 100_000,
    "batch_size": 10000,
    "threshold": 6.0,
}


def check_settings(**settings):
    """The settings with their defaults filled in, each checked against
    PARAMETER_CONSTRAINTS; ValueError names the first one that fails."""
    unknown = sorted(set(settings) - set(PARAMETER_CONSTRAINTS))
    if unknown:
        raise TypeError("unknown setting %r" % unknown[0])
    out = dict(DEFAULTS)
    out.update(settings)
    for name, allowed in PARAMETER_CONSTRAINTS.items():
        value = out[name]
        if not any(value is None if c is None else c.accepts(value) for c in allowed):
            said = " or ".join("None" if c is None else str(c) for c in allowed)
            raise ValueError("%s must be %s, not %r" % (name, said, value))
        if isinstance(value, Integral) and not isinstance(value, bool) and name != "contamination":
            out[name] = int(value)
        elif isinstance(value, Real) and not isinstance(value, bool):
            out[name] = float(value)
    return out


# -- the model -------------------------------------------------------------


def squash(x):
    """sign(x) * log(1 + |x|), element-wise, as float64."""
    x = np.asarray(x, dtype=np.float64)
    return np.sign(x) * np.log1p(np.abs(x))


def robust_centre_scale(y):
    """Median and spread of each column: 1.4826 * MAD, never below 1.2533 *
    the mean absolute deviation from the median (so that a feature that is 0
    for most events does not flag the others as one cluster)."""
    med = np.median(y, axis=0)
    dev = np.abs(y - med)
    mad = np.median(dev, axis=0)
    scale = np.maximum(1.4826 * mad, 1.2533 * dev.mean(axis=0))
    return med, scale


def score_fence(scores, spreads=FENCE_SPREADS, share=FENCE_SHARE):
    """The default anomaly threshold of the forest, from the scores of its
    fitting sample alone (no assumed share of anomalies).

    The fence is q3 + spreads * (q3 - median): the bulk's upper spread,
    measured on the upper half only because isolation scores are skewed to
    the right (ordinary events packed together, the unusual ones spread out
    above them), and by quartiles so that a few percent of anomalies barely
    move it. The share it flags then follows the size of the tail of
    unusual events, where a fixed share cuts a thin tail too low (flagging
    ordinary events) and a heavy one too high. Bounds keep it sane: it
    never flags more than share[1] of the sample (a bulk with almost no
    upper spread) nor less than share[0] (a wide bulk still shows its most
    isolated events); ties at the bound are not flagged."""
    s = np.asarray(scores, dtype=np.float64)
    if len(s) == 0:
        return 0.5
    median, q3 = np.quantile(s, [0.5, 0.75])
    fence = q3 + spreads * (q3 - median)
    low, high = np.quantile(s, [1.0 - share[1], 1.0 - share[0]])
    return float(min(max(fence, low), high))


def forest_threshold(scores, contamination):
    """The score above which the forest calls an event an anomaly, from the
    fitting sample's scores: the fence (None), scikit-learn's fixed 0.5
    ("auto"), or the score of the top ``contamination`` of the sample, as
    IsolationForest sets its offset_."""
    if contamination is None:
        return score_fence(scores)
    if contamination == "auto":
        return 0.5
    return float(-np.percentile(-np.asarray(scores, dtype=np.float64), 100.0 * contamination))


class Model:
    """A fitted detector: what scoring an event needs, and nothing of a run.

    Attributes:
        settings: the checked settings (see PARAMETER_CONSTRAINTS).
        columns: protocol -> the feature columns, in the order the rows give
            them to the forest.
        centre: protocol -> (median, spread) of each squashed column over the
            fitting sample, for explanations.
        forests: protocol -> Forest (isolation forest only).
        thresholds: protocol -> the score above which an event is an anomaly.
        fit_rows: protocol -> the number of events fitted on.
    """

    def __init__(self, settings, columns=None, centre=None, forests=None, thresholds=None, fit_rows=None):
        self.settings = check_settings(**settings)
        self.columns = dict(columns or {})
        self.centre = dict(centre or {})
        self.forests = dict(forests or {})
        self.thresholds = dict(thresholds or {})
        self.fit_rows = dict(fit_rows or {})

    @classmethod
    def fit(cls, samples, settings):
        """Fits one model per protocol on ``samples`` (protocol -> DataFrame
        of feature columns). Columns are ordered by the bytes of their names,
        as the library orders a row's members. Returns the Model and the
        scikit-learn forests it was taken from (protocol -> IsolationForest)."""
        model = cls(settings)
        estimators = {}
        for p in PROTOCOLS:
            frame = samples.get(p)
            if frame is None or len(frame) == 0:
                continue
            names = sorted(frame.columns, key=lambda s: s.encode())
            frame = frame.reindex(columns=names, fill_value=0.0)
            y = squash(frame.to_numpy(dtype=np.float64))
            model.columns[p] = names
            model.centre[p] = robust_centre_scale(y)
            model.fit_rows[p] = len(frame)
            if model.settings["model"] == "isolation-forest" and names:
                forest, estimators[p] = fit_forest(y, TREES, TREE_SAMPLE, SEED)
                model.forests[p] = forest
                # The fitting sample is scored once, by the same walk as
                # every event later, for the threshold.
                model.thresholds[p] = forest_threshold(forest.score(y), model.settings["contamination"])
        return model, estimators

    def score(self, protocol, values):
        """(score, labels) of one protocol's rows (events x self.columns[p],
        raw feature values): the isolation score and -1 (anomaly: score
        above the threshold) or 1. A protocol the model was not fitted on
        scores 0, normal."""
        forest = self.forests.get(protocol)
        n = len(values)
        if forest is None:
            return np.zeros(n), np.ones(n, dtype=np.int64)
        score = forest.score(squash(values))
        return score, np.where(score > self.thresholds[protocol], -1, 1).astype(np.int64)

    # -- the file --------------------------------------------------------

    def save(self, path):
        """Writes the model file (see the module's description), through a
        temporary name in the same folder: ``path`` is whole or untouched."""
        path = os.fspath(path)
        meta = {"kind": KIND, "version": VERSION, "settings": self.settings, "protocols": {}}
        arrays = {}
        for p in PROTOCOLS:
            if p not in self.columns:
                continue
            entry = {"columns": list(self.columns[p]), "fit_rows": int(self.fit_rows.get(p, 0))}
            med, scale = self.centre[p]
            arrays[p + ".median"] = np.asarray(med, dtype=np.float64)
            arrays[p + ".spread"] = np.asarray(scale, dtype=np.float64)
            if p in self.forests:
                named, numbers = self.forests[p].arrays()
                entry["forest"] = numbers
                entry["threshold"] = float(self.thresholds[p])
                for name, a in named.items():
                    arrays["%s.%s" % (p, name)] = a
            meta["protocols"][p] = entry
        arrays["model.json"] = np.frombuffer(json.dumps(meta, sort_keys=True).encode("utf-8"), dtype=np.uint8)
        folder = os.path.dirname(os.path.abspath(path))
        fd, temporary = tempfile.mkstemp(prefix=".netfeat-model-", suffix=".part", dir=folder)
        try:
            with os.fdopen(fd, "wb") as f:
                np.savez_compressed(f, **arrays)
            os.chmod(temporary, 0o666 & ~_UMASK)  # a new file's mode, not the temporary's private one
            os.replace(temporary, path)
        except BaseException:
            os.unlink(temporary)
            raise

    @classmethod
    def load(cls, path):
        """The model in a model file; ModelFileError if it is not one this
        version of netfeat writes, or is damaged."""
        path = os.fspath(path)
        try:
            with open(path, "rb") as f:
                head = f.read(4)
        except OSError as e:
            raise ModelFileError("cannot read the model file %s: %s" % (path, e.strerror or e)) from e
        if head[:2] != b"PK":
            raise ModelFileError("%s is not a netfeat model file (not an .npz archive)" % path)
        try:
            with np.load(path, allow_pickle=False) as archive:
                if "model.json" not in archive.files:
                    raise ModelFileError("%s is not a netfeat model file (no model.json in it)" % path)
                meta = json.loads(archive["model.json"].tobytes().decode("utf-8"))
                cls._check_meta(path, meta)
                arrays = {name: archive[name] for name in archive.files if name != "model.json"}
        except ModelFileError:
            raise
        except (OSError, ValueError, KeyError, EOFError, zipfile.BadZipFile, UnicodeDecodeError) as e:
            raise ModelFileError("the model file %s is damaged: %s" % (path, e)) from e
        try:
            return cls._from_parts(meta, arrays)
        except (KeyError, TypeError, ValueError, ForestError) as e:
            raise ModelFileError("the model file %s is damaged: %s" % (path, e)) from e

    @staticmethod
    def _check_meta(path, meta):
        if not isinstance(meta, dict) or meta.get("kind") != KIND:
            raise ModelFileError("%s is not a netfeat model file (kind %r)"
                                 % (path, meta.get("kind") if isinstance(meta, dict) else None))
        if meta.get("version") != VERSION:
            raise ModelFileError("%s is a model file of format version %r; this netfeat reads version %d "
                                 "only: fit the model again with this version (detect --save-model)"
                                 % (path, meta.get("version"), VERSION))

    @classmethod
    def _from_parts(cls, meta, arrays):
        model = cls(meta["settings"])
        for p, entry in meta["protocols"].items():
            if p not in PROTOCOLS:
                raise ValueError("unknown protocol %r" % p)
            names = entry["columns"]
            if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
                raise ValueError("the columns of %s are not a list of names" % p)
            med = arrays[p + ".median"].astype(np.float64)
            scale = arrays[p + ".spread"].astype(np.float64)
            if med.shape != (len(names),) or scale.shape != (len(names),):
                raise ValueError("the scaling of %s does not match its %d columns" % (p, len(names)))
            model.columns[p] = names
            model.centre[p] = (med, scale)
            model.fit_rows[p] = int(entry["fit_rows"])
            if "forest" in entry:
                numbers = entry["forest"]
                forest = Forest(max_samples=numbers["max_samples"], n_features=numbers["n_features"],
                                **{name: arrays["%s.%s" % (p, name)] for name in Forest.ARRAYS})
                if forest.n_features != len(names):
                    raise ValueError("the forest of %s does not match its %d columns" % (p, len(names)))
                threshold = float(entry["threshold"])
                if not math.isfinite(threshold):
                    raise ValueError("the threshold of %s is not a number" % p)
                model.forests[p] = forest
                model.thresholds[p] = threshold
        return model
