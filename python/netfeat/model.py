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
from . import categories as _categories
from .forest import Forest, ForestError, fit_forest

KIND = "netfeat-detector"
VERSION = 4
# Version 1 files were fitted on the spec set alone; version 2 files hold no
# fills of absent members nor extreme value rules, and version 3 files knew
# no EXTREME_PAIR_Z rule: each scores as it did when it was written. Before
# version 4 an absent HTTP status read as status class 0, where it is now -1
# (OLD_CODES).
READABLE_VERSIONS = (1, 2, 3, 4)
FEATURE_SETS = ("spec", "content", "context")
# Codes that files before version 4 knew by another value: protocol ->
# {code column: (the code now, the code such a file learned for it)}.
OLD_CODES = {"http": {"http.status_class": (-1, 0)}}
MODELS = ("isolation-forest", "baseline")
SEED = 0
TREES = 200
TREE_SAMPLE = 16384  # events per tree (at most)
FENCE_SPREADS = 4.0  # the fence: upper quartile + 4 * (upper quartile - median)
FENCE_SHARE = (0.002, 0.05)  # the fence flags no less and no more of the fitting sample
# With more than one feature set, each set has a forest of its own (so that
# the many columns of one set do not dilute the splits on another's), and
# the fences are set a little higher, as an event flagged by any of them is
# an anomaly: highest for the spec forest, whose ordinary tails are long
# (lengths and counts of every size). The context forest keeps 4.5: 5 and
# more gain little on generated logs and push the slow scanner of the real
# scanning log down the ranks of scores. Tuned on generated logs of seeds
# 1, 3, 5, 8 and 9, then per set on 31, 32 and 33.
SET_FENCE_SPREADS = {"spec": 5.5, "content": 4.5, "context": 4.5}
SET_FENCE_SHARE = (0.0005, 0.05)
SET_THRESHOLD = 0.5  # the score of an event on its set forests' fences
# A category (a flow state or reason, a learned code's value or "other")
# that fewer than this share of the fitting events hold is rare: an event
# that holds one is an anomaly, whatever the forests say. A forest cuts an
# indicator column only where a tree happens to pick it, so on its own it
# misses a state seen in a few events of thousands.
RARE_SHARE = 0.003
RARE_MARGIN = 0.05  # the margin of a rare category's event, at a share of 0
# An event with a value more than EXTREME_Z robust spreads from its
# column's fitting median (squashed, as the set forests see it: the rule of
# the baseline, on the fitted sample) in an amount of the spec or content
# forest is an anomaly, whatever the forests say. A forest isolates a value
# quickly only while few events share it: a few hundred events of one kind
# (an undetermined version, long server names or subjects) form a group of
# their own that it no longer isolates, while the median and the spread
# move little until half the events are unusual. A value held or passed by
# more than 5% of the fitting events is never extreme (see extreme_rules).
# The context forest's counts are left out: a busy source's counts run far
# beyond a quiet one's, ordinary tails of that length.
EXTREME_Z = 6.0
# An event with two such amounts beyond EXTREME_PAIR_Z spreads at once is
# an anomaly too. One amount far out can be an ordinary event at the end of
# a long tail; two at once (an upload's bytes and packets, each beyond the
# largest ordinary one) seldom are, and a forest misses them when a few
# events even further out (a counter near 2^64) stretch its cuts over a
# range where they sit close to the ordinary tail. Below 4 spreads the
# ordinary pairs of a long tail come in (precision at a 1% rate fell to
# about 0.6 at 3.5 on the tuning seeds). Where more than PAIR_SHARE of the
# fitting events hold such a pair, the pairs are the log's own tail (the
# real scanning log: a tenth of its flows), and the bound rises to the
# spreads that PAIR_SHARE of them pass (extreme_pair_bound).
EXTREME_PAIR_Z = 4.5
PAIR_SHARE = 0.02
EXTREME_SETS = ("spec", "content")
# Columns the extreme value rules leave to the forests: the bits of a DNS
# label's letter pairs score how much the label reads like words, not an
# amount. Where a log's names come from a few dozen registered domains it
# takes as few values, its spread is theirs, and every query for the one
# brand that reads least like a word (a CDN's "jsdelivr", a few percent of
# the queries) lay beyond 6 spreads: DNS precision at a 1% rate fell to 0.5
# on the tuning seeds.
NOT_EXTREME = ("_cross_entropy",)
FLAG_ONE = float(np.log1p(1.0))  # a flag's 1, squashed
# The context columns of a row that its protocol's set forest takes: what
# the source did over flows (the others' context columns stay in the rows,
# for reading and for the explanations).
CONTEXT_MODEL = {"flow": ("ctx.src_flows_", "ctx.src_dests_", "ctx.src_ports_", "ctx.src_failed_share_",
                          "ctx.src_bytes_", "ctx.src_dst_ports_")}
# Columns whose low side is ordinary: a short name or URL has a low
# entropy, and only a high one (random or encoded text) is unusual. The set
# forests see them floored at their fitting median.
UPPER_ONLY = ("_entropy",)
# Columns no forest takes: a port number is a name, not an amount.
NOT_MODELLED = ("flow.dest_port",)
# Columns whose 0 says that the event lacks what they measure: a monitor
# writes a JA3, a server name or a certificate only when the handshake
# showed one (a resumed session shows none), a DNS answer without records
# has no type, a response without a body no content type, and a flow
# without ports (ICMP) no count of its destination's ports. What the
# monitor did not see is no evidence either way, yet a forest isolates the
# few events lacking a member (or two at once) as fast as any unusual
# value. The set forests see such a 0 as the column's median over the
# fitting events that have one. (A code's absence, -1, keeps an indicator
# of its own: netfeat.categories.)
ABSENT_AT_ZERO = {
    "flow": ("ctx.src_dst_ports_60s", "ctx.src_dst_ports_1h"),
    "http": ("content_type_len",),
    "dns": ("rrtype_len",),
    "tls": ("ja3_len", "ja3s_len", "sni_len", "tls.ja3_string_len", "tls.ja3_ciphers", "tls.ja3s_present",
            "tls.sni_labels", "tls.sni_entropy", "tls.subject_len", "tls.issuer_len", "tls.cert_days"),
}


def unremarkable(protocol, names, values, median):
    """Where a value says nothing unusual, however far it lies from its
    column's median, as the set forests read it: the low side of an
    UPPER_ONLY column (a short name has a low entropy) and the 0 of an
    ABSENT_AT_ZERO column (a member the event lacks). ``values`` are raw
    rows (events x names), ``median`` the squashed medians; a boolean array
    of the same shape."""
    values = np.asarray(values, dtype=np.float64)
    out = np.zeros(values.shape, dtype=bool)
    absent = ABSENT_AT_ZERO.get(protocol, ())
    for i, c in enumerate(names):
        if c.endswith(UPPER_ONLY):
            out[:, i] = squash(values[:, i]) < median[i]
        elif c in absent:
            out[:, i] = values[:, i] == 0
    return out


def is_category(column):
    """Whether a column is a category's indicator: a flow state or reason,
    or a learned code's value (netfeat.categories)."""
    return column.startswith(("state_", "reason_")) or "=" in column


def rare_categories(names, y):
    """(index, share) of the indicator columns that are 1 in fewer than
    RARE_SHARE of the rows ``y`` (squashed, so 1 reads as log 2)."""
    out = []
    absent = "=" + _categories.ABSENT_TEXT
    for i, c in enumerate(names):
        if is_category(c) and not c.endswith(absent):
            share = float((y[:, i] > 0).mean()) if len(y) else 0.0
            if 0 < share < RARE_SHARE:
                out.append((i, share))
    return out


def extreme_pair_bound(y, rules):
    """The spreads beyond which two amounts of the EXTREME_Z ``rules`` flag
    an event: EXTREME_PAIR_Z, or more where more than PAIR_SHARE of the
    fitting rows ``y`` (squashed, filled and floored) lie beyond it twice."""
    if len(rules) < 2 or not len(y):
        return EXTREME_PAIR_Z
    index = [i for i, _, _ in rules]
    median = np.array([m for _, m, _ in rules])
    spread = np.array([v for _, _, v in rules])
    second = np.partition(np.abs(y[:, index] - median) / spread, -2, axis=1)[:, -2]
    # Ties at the bound are not flagged.
    return float(max(EXTREME_PAIR_Z, np.quantile(second, 1.0 - PAIR_SHARE) * (1.0 + 1e-9)))


def extreme_rules(names, y, column_lists):
    """(index, median, spread) of the columns in ``column_lists`` that the
    EXTREME_Z rule reads, from the fitting rows ``y`` (squashed, filled and
    floored): each column that is an amount (no category's indicator, no
    flag of 0s and 1s, which says yes or no and not how much, no
    NOT_EXTREME score) with its robust centre and spread
    (robust_centre_scale)."""
    tested = sorted(i for keep in column_lists for i in keep
                    if not is_category(names[i]) and not names[i].endswith(NOT_EXTREME)
                    and not np.isin(y[:, i], (0.0, FLAG_ONE)).all())
    if not tested or not len(y):
        return []
    med, spread = robust_centre_scale(y[:, tested])
    # A value that more than SET_FENCE_SHARE[1] of the fitting events hold
    # or pass is a mode of the log, not an outlier (a tenth of the events at
    # one length, the rest at another: the spread of a column that is almost
    # constant is tiny): the spread is widened until that share lies within
    # EXTREME_Z of the median, ties at the bound not flagged.
    z = np.abs(y[:, tested] - med) / np.where(spread > 0, spread, 1.0)
    wide = np.quantile(z, 1.0 - SET_FENCE_SHARE[1], axis=0) / EXTREME_Z
    spread = spread * np.maximum(wide * (1.0 + 1e-9), 1.0)
    return [(i, float(m), float(v)) for i, m, v in zip(tested, med, spread) if v > 0]


def feature_set(column):
    """The feature set a column comes from, by its name."""
    if column.startswith("ctx."):
        return "context"
    return "content" if "." in column else "spec"


def modelled(column):
    """Whether the set forests take a column: not a name (a port number),
    and of a category's indicators only "other" (a value held by at least
    0.3% of the events is no anomaly in itself, yet a forest isolates the
    few events of any minority value; the rare ones are pooled in "other",
    and the rarest are flagged by the rule of RARE_SHARE)."""
    if column in NOT_MODELLED:
        return False
    return "=" not in column or column.endswith("=other")


def set_groups(protocol, names):
    """The forests of one protocol: (set, indices of its columns in
    ``names``) for each feature set with columns, in set order. One set
    alone is one forest over all the columns."""
    sets = {}
    for i, c in enumerate(names):
        sets.setdefault(feature_set(c), []).append(i)
    if len(sets) <= 1:
        return [(name, list(range(len(names)))) for name in sets]
    out = []
    for name in FEATURE_SETS:
        keep = [i for i in sets.get(name, ()) if modelled(names[i])]
        if name == "context":
            wanted = CONTEXT_MODEL.get(protocol, ())
            keep = [i for i in keep if names[i].startswith(wanted)] if wanted else []
        if keep:
            out.append((name, keep))
    return out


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


class SetNames:
    """A non-empty list of feature set names, each once."""

    def accepts(self, value):
        if isinstance(value, str) or not isinstance(value, (list, tuple)) or not value:
            return False
        return all(isinstance(v, str) and v in FEATURE_SETS for v in value) and len(set(value)) == len(value)

    def __str__(self):
        return "a list of feature sets among " + ", ".join(FEATURE_SETS)


class Durations:
    """Seconds: a whole number, or a text such as "60s", "5m", "1h"; with
    ``many``, a non-empty list of them too."""

    def __init__(self, many=False, low=0):
        self.many, self.low = many, low

    def seconds(self, value):
        if self.many and isinstance(value, (list, tuple)):
            if not value:
                raise ValueError("no duration")
            return tuple(self._one(v) for v in value)
        return (self._one(value),) if self.many else self._one(value)

    def _one(self, value):
        from ._reader import _seconds

        if isinstance(value, bool) or not isinstance(value, (str, Integral)):
            raise ValueError("not a duration")
        seconds = _seconds(value, "duration")
        if seconds < self.low:
            raise ValueError("too short")
        return seconds

    def accepts(self, value):
        try:
            self.seconds(value)
        except (ValueError, TypeError):
            return False
        return True

    def __str__(self):
        what = "seconds or a text such as '60s' or '1h'"
        return ("a duration or a list of durations (%s)" % what) if self.many else what


# Every fit and scoring setting, what it may be (any of the list) and its
# default: the one place they are checked.
PARAMETER_CONSTRAINTS = {
    "model": [Options(*MODELS)],
    "contamination": [None, Options("auto"), Interval(Real, 0.0, 0.5, closed="right")],
    "fit_sample": [Interval(int, 1, None)],
    "batch_size": [Interval(int, 1, None)],
    "threshold": [Interval(Real, 0.0, None, closed="neither")],
    "features": [None, SetNames()],
    "window": [Durations(many=True, low=1)],
    "lateness": [Durations()],
}
DEFAULTS = {
    "model": "isolation-forest",
    "contamination": None,
    "fit_sample": 100_000,
    "batch_size": 10000,
    "threshold": 6.0,
    # The feature sets read: a row's own lengths and counts, what its texts
    # hold, and what its source did before it (docs/features.md). None is
    # the model's own: all three for the forest, the spec set for the
    # baseline (the rule of 'netfeat run', on its columns).
    "features": None,
    "window": (60, 3600),  # the context windows, seconds
    # Seconds an event may come late to the context windows. A monitor that
    # reads a capture writes its flows when the capture ends, hours out of
    # the order of their starts: a day keeps every source of such a log in
    # its windows, at the cost of holding the sources of a day (docs/features.md).
    "lateness": 86400,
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
        if name == "features":
            if value is None:
                value = FEATURE_SETS if out["model"] == "isolation-forest" else ("spec",)
            out[name] = tuple(n for n in FEATURE_SETS if n in value)
        elif name in ("window", "lateness"):
            out[name] = allowed[0].seconds(value)
        elif isinstance(value, Integral) and not isinstance(value, bool) and name != "contamination":
            out[name] = int(value)
        elif isinstance(value, Real) and not isinstance(value, bool):
            out[name] = float(value)
    return out


# -- the model -------------------------------------------------------------


def squash(x):
    """sign(x) * log(1 + |x|), element-wise, as float64."""
    x = np.asarray(x, dtype=np.float64)
    y = np.abs(x)
    np.log1p(y, out=y)
    y *= np.sign(x)
    return y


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


def forest_threshold(scores, contamination, spreads=FENCE_SPREADS, share=FENCE_SHARE):
    """The score above which the forest calls an event an anomaly, from the
    fitting sample's scores: the fence (None), scikit-learn's fixed 0.5
    ("auto"), or the score of the top ``contamination`` of the sample, as
    IsolationForest sets its offset_."""
    if contamination is None:
        return score_fence(scores, spreads, share)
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
        forests: protocol -> Forest (isolation forest only), over all its
            columns: the one forest of a model of one feature set.
        thresholds: protocol -> the score above which an event is an anomaly.
        groups: protocol -> [(set, column indices, Forest, fence)]: with
            more than one feature set, one forest per set instead, and the
            score is SET_THRESHOLD plus the largest margin of a set's score
            over its fence (so an event is an anomaly when any set's forest
            calls it one).
        fit_rows: protocol -> the number of events fitted on.
        categories: protocol -> {code column: the values learned at fit}
            (see netfeat.categories); the columns hold their indicators.
    """

    def __init__(self, settings, columns=None, centre=None, forests=None, thresholds=None, fit_rows=None,
                 categories=None):
        self.settings = check_settings(**settings)
        self.columns = dict(columns or {})
        self.categories = dict(categories or {})
        self.centre = dict(centre or {})
        self.forests = dict(forests or {})
        self.groups = {}
        self.rare = {}  # protocol -> [(column index, share at fit)] of the rare categories
        self.floors = {}  # protocol -> [(column index, squashed floor)] of the UPPER_ONLY columns
        self.fills = {}  # protocol -> [(column index, squashed fill)] of the ABSENT_AT_ZERO columns
        self.extremes = {}  # protocol -> [(column index, squashed median, spread)] of the EXTREME_Z rule
        self.pair_rule = True  # whether two amounts far out flag an event (not in older files)
        self.pair_z = {}  # protocol -> the spreads of that rule (extreme_pair_bound)
        self.old_codes = {}  # protocol -> OLD_CODES' part, for a file of an older version
        self.thresholds = dict(thresholds or {})
        self.fit_rows = dict(fit_rows or {})

    def _set_plan(self, protocol):
        """What scoring a protocol's set forests needs, worked out once: the
        columns any of them takes (indices into the fitted columns), each
        forest's columns among those, and the floors of those columns."""
        plans = self.__dict__.setdefault("_plans", {})
        plan = plans.get(protocol)
        if plan is None:
            groups = self.groups[protocol]
            used = sorted({i for _, keep, _, _ in groups for i in keep})
            where = {c: j for j, c in enumerate(used)}
            forests = [(np.array([where[i] for i in keep], dtype=np.intp), forest, fence)
                       for _, keep, forest, fence in groups]
            floors = [(where[i], floor) for i, floor in self.floors.get(protocol, ()) if i in where]
            fills = [(where[i], fill) for i, fill in self.fills.get(protocol, ()) if i in where]
            extremes = self.extremes.get(protocol, ())
            extremes = (np.array([where[i] for i, _, _ in extremes], dtype=np.intp),
                        np.array([m for _, m, _ in extremes], dtype=np.float64),
                        np.array([v for _, _, v in extremes], dtype=np.float64))
            plan = plans[protocol] = (np.array(used, dtype=np.intp), forests, fills, floors, extremes)
        return plan

    def __getstate__(self):
        state = dict(self.__dict__)
        state.pop("_plans", None)  # a cache, made again where needed
        return state

    def reader_columns(self):
        """protocol -> the spec columns of the fitted columns: the column
        list a reader is given, so that a flow state or reason the fit never
        saw is dropped and one it saw is 0 (the other sets' columns are
        whole per protocol)."""
        out = {}
        for p, names in self.columns.items():
            codes = [c for c in self.categories.get(p, {}) if "." not in c]
            out[p] = [c for c in names if "." not in c and "=" not in c] + codes
        return out

    def encode(self, protocol, frame):
        """The rows of ``frame`` (a DataFrame of a reader's columns) as the
        model's columns: code columns as their learned indicators, a column
        the frame lacks 0, in the fitted order."""
        frame = _categories.encode(self._as_learned(protocol, frame), self.categories.get(protocol, {}))
        return frame.reindex(columns=self.columns.get(protocol, []), fill_value=0)

    def _as_learned(self, protocol, frame):
        """``frame`` with the codes an older model file knew by another
        value (OLD_CODES) read as that value."""
        old = self.old_codes.get(protocol)
        if not old:
            return frame
        changed = {c: frame[c].mask(frame[c] == now, then) for c, (now, then) in old.items()
                   if c in frame.columns}
        return frame.assign(**changed) if changed else frame

    def encoded_columns(self, protocol, frame):
        """The model's columns of ``frame`` as a list of arrays, in the
        fitted order: the values and types ``encode`` gives, without a frame
        built for them (each code column read once for all its indicators)."""
        categories = self.categories.get(protocol, {})
        frame = self._as_learned(protocol, frame)
        present = set(frame.columns)
        codes = {}  # code column -> its indicators, by value
        out = []
        for name in self.columns.get(protocol, []):
            code, _, value = name.partition("=")
            if code in categories and code in present and value:
                if code not in codes:
                    codes[code] = _categories.indicators(frame[code].to_numpy(dtype=np.float64),
                                                         categories[code])
                hit = codes[code].get(value)
                if hit is None:  # a column of a value the categories do not list
                    hit = (frame[code].to_numpy(dtype=np.float64) == float(value)).astype(np.uint64)
                out.append(hit)
            elif name in present and name not in categories:
                out.append(frame[name].to_numpy())
            else:
                out.append(np.zeros(len(frame), dtype=np.int64))
        return out

    # Each protocol's part of a fitted model.
    PER_PROTOCOL = ("columns", "categories", "centre", "forests", "groups", "rare", "floors", "fills",
                    "extremes", "pair_z", "thresholds", "fit_rows")

    @classmethod
    def fit(cls, samples, settings, fit_map=None):
        """Fits one model per protocol on ``samples`` (protocol -> DataFrame
        of feature columns), code columns learned as categories and
        encoded as indicators first. Columns are ordered by the bytes of their names,
        as the library orders a row's members. Returns the Model and the
        scikit-learn forests it was taken from (protocol -> IsolationForest,
        the first set forest's where there are several).

        ``fit_map`` fits the forests side by side (on a cluster's workers):
        fit_map(prepare_protocol, grow_forest, jobs), jobs a list of
        (protocol, frame, settings), returns for each job in order the pair
        (prepare_protocol(*job)[0], [grow_forest(prepare_protocol(*job),
        s) for s in forest_sets(settings)]): each protocol's columns
        prepared once, then each of its forests grown on its own, so that
        they need not wait on each other. Each forest depends on its
        protocol's sample and the settings alone, so the model is the same;
        no scikit-learn forest is sent back then, and the second value is
        empty."""
        model = cls(settings)
        jobs = [(p, samples[p], model.settings) for p in PROTOCOLS
                if samples.get(p) is not None and len(samples[p]) > 0]
        if fit_map is None:
            done = []
            for job in jobs:
                prepared = prepare_protocol(*job)
                done.append((prepared[0], [grow_forest(prepared, s, keep_estimator=True)
                                           for s in forest_sets(model.settings)]))
        else:
            done = fit_map(prepare_protocol, grow_forest, jobs)
        estimators = {}
        for (p, _, _), (part, grown) in zip(jobs, done):
            for name in cls.PER_PROTOCOL:
                if p in getattr(part, name):
                    getattr(model, name)[p] = getattr(part, name)[p]
            for item in grown:
                if item is None:
                    continue
                kind, value, estimator = item
                if kind == "forest":
                    model.forests[p], model.thresholds[p] = value
                else:
                    model.groups[p].append(value)
                if estimator is not None and p not in estimators:
                    estimators[p] = estimator
        return model, estimators

    def _prepare(self, p, frame):
        """Prepares protocol p's part of this model from its sample
        ``frame``: categories, columns, scaling (and for set forests the
        floors, the rare categories and the threshold). Returns what its
        forests grow on, (rows, [(set, columns)], one forest over all the
        columns or not), or None when no forest is grown."""
        # The spec set alone keeps the exports' columns as they are.
        spec_only = tuple(self.settings["features"]) == ("spec",)
        self.categories[p] = {} if spec_only else _categories.learn(p, frame)
        frame = _categories.encode(frame, self.categories[p])
        names = sorted(frame.columns, key=lambda s: s.encode())
        frame = frame.reindex(columns=names, fill_value=0.0)
        y = squash(frame.to_numpy(dtype=np.float64))
        self.columns[p] = names
        self.centre[p] = robust_centre_scale(y)
        self.fit_rows[p] = len(frame)
        if self.settings["model"] != "isolation-forest" or not names:
            return None
        groups = set_groups(p, names)
        if len(groups) == 1 and len(groups[0][1]) == len(names):
            return y, groups, True
        absent = ABSENT_AT_ZERO.get(p, ())
        self.fills[p] = [(i, float(np.median(y[y[:, i] != 0, i]))) for i, c in enumerate(names)
                         if c in absent and (y[:, i] != 0).any()]
        y = _fill_and_floor(np.array(y, copy=True), self.fills[p], ())
        self.floors[p] = [(i, float(np.median(y[:, i]))) for i, c in enumerate(names) if c.endswith(UPPER_ONLY)]
        y = _fill_and_floor(y, (), self.floors[p])
        self.groups[p] = []
        self.extremes[p] = extreme_rules(names, y, [keep for name, keep in groups if name in EXTREME_SETS])
        self.pair_z[p] = extreme_pair_bound(y, self.extremes[p])
        self.rare[p] = rare_categories(names, y)
        self.thresholds[p] = SET_THRESHOLD
        return y, groups, False

    def score(self, protocol, values):
        """(score, labels) of one protocol's rows (events x self.columns[p],
        raw feature values): the isolation score and -1 (anomaly: score
        above the threshold) or 1. A protocol the model was not fitted on
        scores 0, normal."""
        forest = self.forests.get(protocol)
        n = len(values)
        if protocol in self.groups:
            used, forests, fills, floors, (extreme, median, spread) = self._set_plan(protocol)
            # Only the columns a set forest takes are squashed, filled,
            # floored and made floats, once for all the protocol's forests.
            y = squash(values[:, used])
            _fill_and_floor(y, fills, floors)
            z = np.abs(y[:, extreme] - median) / spread
            y = y.astype(np.float32)
            margin = np.full(n, -np.inf)
            for keep, forest, fence in forests:
                margin = np.maximum(margin, forest.score(y[:, keep]) - fence)
            if self.pair_rule and len(extreme) >= 2 and n:
                bound = self.pair_z.get(protocol, EXTREME_PAIR_Z)
                second = np.partition(z, -2, axis=1)[:, -2]
                hit = second > bound
                margin[hit] = np.maximum(margin[hit], RARE_MARGIN * (1.0 - bound / second[hit]) + 1e-6)
            if len(extreme) and n:
                top = z.max(axis=1)
                hit = top > EXTREME_Z
                margin[hit] = np.maximum(margin[hit], RARE_MARGIN * (1.0 - EXTREME_Z / top[hit]) + 1e-6)
            for i, share in self.rare.get(protocol, ()):
                hit = values[:, i] > 0
                margin[hit] = np.maximum(margin[hit], RARE_MARGIN * (1.0 - share / RARE_SHARE) + 1e-6)
            score = SET_THRESHOLD + margin
            return score, np.where(score > SET_THRESHOLD, -1, 1).astype(np.int64)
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
            entry = {"columns": list(self.columns[p]), "fit_rows": int(self.fit_rows.get(p, 0)),
                     "categories": {c: list(v) for c, v in self.categories.get(p, {}).items()}}
            med, scale = self.centre[p]
            arrays[p + ".median"] = np.asarray(med, dtype=np.float64)
            arrays[p + ".spread"] = np.asarray(scale, dtype=np.float64)
            if p in self.forests:
                named, numbers = self.forests[p].arrays()
                entry["forest"] = numbers
                entry["threshold"] = float(self.thresholds[p])
                entry["rare"] = [[int(i), float(share)] for i, share in self.rare.get(p, ())]
                entry["floors"] = [[int(i), float(v)] for i, v in self.floors.get(p, ())]
                for name, a in named.items():
                    arrays["%s.%s" % (p, name)] = a
            if p in self.groups:
                entry["sets"] = []
                for g, (name, keep, forest, fence) in enumerate(self.groups[p]):
                    named, numbers = forest.arrays()
                    entry["sets"].append({"set": name, "columns": [int(i) for i in keep], "forest": numbers,
                                          "fence": float(fence)})
                    for array, a in named.items():
                        arrays["%s.set%d.%s" % (p, g, array)] = a
                entry["threshold"] = float(self.thresholds[p])
                entry["rare"] = [[int(i), float(share)] for i, share in self.rare.get(p, ())]
                entry["floors"] = [[int(i), float(v)] for i, v in self.floors.get(p, ())]
                entry["fills"] = [[int(i), float(v)] for i, v in self.fills.get(p, ())]
                entry["extremes"] = [[int(i), float(m), float(v)] for i, m, v in self.extremes.get(p, ())]
                entry["pair_z"] = float(self.pair_z.get(p, EXTREME_PAIR_Z))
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
        if meta.get("version") not in READABLE_VERSIONS:
            raise ModelFileError("%s is a model file of format version %r; this netfeat reads versions %s "
                                 "only: fit the model again with this version (detect --save-model)"
                                 % (path, meta.get("version"), " and ".join(map(str, READABLE_VERSIONS))))

    @classmethod
    def _from_parts(cls, meta, arrays):
        settings = dict(meta["settings"])
        if meta["version"] == 1:
            settings.setdefault("features", ["spec"])
        model = cls(settings)
        model.pair_rule = meta["version"] >= 4
        if meta["version"] < 4:
            model.old_codes = {p: dict(codes) for p, codes in OLD_CODES.items()}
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
            learned = entry.get("categories", {})
            if not isinstance(learned, dict) or not all(
                    isinstance(c, str) and isinstance(v, list) and all(isinstance(x, str) for x in v)
                    for c, v in learned.items()):
                raise ValueError("the categories of %s are not lists of values" % p)
            model.columns[p] = names
            model.categories[p] = learned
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
            if "sets" in entry:
                model.groups[p] = []
                for g, item in enumerate(entry["sets"]):
                    keep = [int(i) for i in item["columns"]]
                    if not keep or min(keep) < 0 or max(keep) >= len(names):
                        raise ValueError("a forest of %s names columns it does not have" % p)
                    numbers = item["forest"]
                    forest = Forest(max_samples=numbers["max_samples"], n_features=numbers["n_features"],
                                    **{name: arrays["%s.set%d.%s" % (p, g, name)] for name in Forest.ARRAYS})
                    fence = float(item["fence"])
                    if forest.n_features != len(keep) or not math.isfinite(fence):
                        raise ValueError("a forest of %s does not match its columns" % p)
                    model.groups[p].append((str(item["set"]), keep, forest, fence))
                rare = [(int(i), float(share)) for i, share in entry.get("rare", [])]
                if any(not 0 <= i < len(names) for i, _ in rare):
                    raise ValueError("a rare category of %s names a column it does not have" % p)
                model.rare[p] = rare
                floors = [(int(i), float(v)) for i, v in entry.get("floors", [])]
                if any(not 0 <= i < len(names) or not math.isfinite(v) for i, v in floors):
                    raise ValueError("a floor of %s names a column it does not have" % p)
                model.floors[p] = floors
                fills = [(int(i), float(v)) for i, v in entry.get("fills", [])]
                if any(not 0 <= i < len(names) or not math.isfinite(v) for i, v in fills):
                    raise ValueError("a fill of %s names a column it does not have" % p)
                model.fills[p] = fills
                extremes = [(int(i), float(m), float(v)) for i, m, v in entry.get("extremes", [])]
                if any(not 0 <= i < len(names) or not math.isfinite(m) or not v > 0 or not math.isfinite(v)
                       for i, m, v in extremes):
                    raise ValueError("an extreme value rule of %s names a column it does not have" % p)
                if any(not any(i in keep for _, keep, _, _ in model.groups[p]) for i, _, _ in extremes):
                    raise ValueError("an extreme value rule of %s names a column no forest takes" % p)
                model.extremes[p] = extremes
                pair_z = float(entry.get("pair_z", EXTREME_PAIR_Z))
                if not pair_z >= EXTREME_PAIR_Z or not math.isfinite(pair_z):
                    raise ValueError("the bound of the extreme pairs of %s is not a number of spreads" % p)
                model.pair_z[p] = pair_z
                model.thresholds[p] = SET_THRESHOLD
        return model


def _fill_and_floor(y, fills, floors):
    """In place on squashed rows ``y``: each (column, fill) of ``fills``
    replaces that column's zeros (a member the event lacks), then each
    (column, floor) of ``floors`` raises that column to the floor. Returns
    ``y``."""
    for i, fill in fills:
        column = y[:, i]
        column[column == 0] = fill
    for i, floor in floors:
        np.maximum(y[:, i], floor, out=y[:, i])
    return y


def forest_sets(settings):
    """The feature sets of the settings in the order a protocol's forests
    are listed (FEATURE_SETS order)."""
    return [s for s in FEATURE_SETS if s in settings["features"]]


def prepare_protocol(protocol, frame, settings):
    """(part, grown-on): one protocol's part of a Model prepared from its
    sample ``frame`` (its columns, categories and scaling; no forest yet),
    and what its forests grow on (see Model._prepare). Model.fit's first
    unit of work per protocol, which a fit_map may run elsewhere."""
    part = Model(settings)
    return part, part._prepare(protocol, frame)


def grow_forest(prepared, feature_set, keep_estimator=False):
    """One forest of a protocol prepared by prepare_protocol: the forest of
    ``feature_set`` (None when the protocol has none of that set), as
    ("forest", (Forest, threshold), estimator) for a protocol of one forest
    or ("set", (set, columns, Forest, fence), estimator) for one of its set
    forests; estimator the scikit-learn forest with ``keep_estimator``,
    else None. Model.fit's second unit of work, one per protocol and set."""
    part, grown_on = prepared
    if grown_on is None:
        return None
    y, groups, single = grown_on
    for name, keep in groups:
        if name != feature_set:
            continue
        if single:
            forest, estimator = fit_forest(y, TREES, TREE_SAMPLE, SEED)
            # The fitting sample is scored once, by the same walk as every
            # event later, for the threshold.
            threshold = forest_threshold(forest.score(y), part.settings["contamination"])
            return "forest", (forest, threshold), estimator if keep_estimator else None
        rows = y[:, keep]
        forest, estimator = fit_forest(rows, TREES, TREE_SAMPLE, SEED)
        fence = forest_threshold(forest.score(rows), part.settings["contamination"], SET_FENCE_SPREADS[name],
                                 SET_FENCE_SHARE)
        return "set", (name, keep, forest, fence), estimator if keep_estimator else None
    return None
