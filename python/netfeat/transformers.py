"""scikit-learn transformers: events in, feature rows out, with stable columns."""
import glob
import json
import os

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from . import _core
from ._errors import NetfeatError
from ._events import paths_of, to_json_bytes

try:  # scikit-learn >= 1.2
    from sklearn.utils._set_output import _get_output_config
except ImportError:  # older: always NumPy output
    _get_output_config = None


def _names_files(text):
    """Whether a text names an existing file, or is a glob that matches one."""
    return os.path.lexists(text) or bool(glob.has_magic(text) and glob.glob(text))


def _neither(text, json_reason):
    shown = text if len(text) <= 80 else text[:77] + "..."
    return NetfeatError("%r is neither an existing file nor JSON text: no file has that name, "
                        "and as JSON: %s" % (shown, json_reason), reason=json_reason)


class _Features(TransformerMixin, BaseEstimator):
    protocol = None

    def __init__(self, columns=None, batch_size=10000, errors="warn"):
        self.columns = columns
        self.batch_size = batch_size
        self.errors = errors

    # -- extraction -------------------------------------------------------
    def _frame(self, X, columns):
        paths = paths_of(X)
        if paths is not None:
            from ._reader import read_features

            if isinstance(X, str) and not _names_files(X):
                raise _neither(X, "it does not start as a JSON array does")
            frame = read_features(paths, self.protocol, columns=columns,
                                  batch_size=self.batch_size, errors=self.errors)
            return frame, frame.index
        if isinstance(X, np.ndarray):
            X = X.tolist()
        try:
            frame = _core.extract(self.protocol, X, columns)
        except NetfeatError as e:
            # A text that names no file and fails as events: say which it
            # is not, unless it is JSON and the events themselves failed.
            if isinstance(X, str):
                try:
                    json.loads(X)
                except ValueError as not_json:
                    raise _neither(X, str(not_json)) from e
                except RecursionError:
                    pass  # deeper than Python parses: the library's reason stands
            raise
        return frame, self._event_positions(X, len(frame))

    def _event_positions(self, X, rows):
        return pd.RangeIndex(rows, name="event")

    def _learn(self, X):
        if self.columns is not None:
            return list(self.columns), None
        frame, index = self._frame(X, None)
        if len(frame) == 0:
            raise ValueError(
                "%s.fit: the training events gave no %s rows to learn the columns from"
                % (type(self).__name__, self.protocol)
            )
        return list(frame.columns), (frame, index)

    def _output(self, frame, index):
        self.row_index_ = index
        pandas_out = (
            _get_output_config is not None
            and _get_output_config("transform", self)["dense"] == "pandas"
        )
        if pandas_out:
            frame.index = index
            return frame
        return frame.to_numpy()

    # -- scikit-learn API -------------------------------------------------
    def fit(self, X, y=None):
        """Learns the column list from the training events X.

        X: a JSON text (str or bytes) of an event array, a list of event
        dicts, the path of a log (NDJSON, plain or gzip; os.PathLike, or a
        str that names an existing file, whatever its first character, or
        does not start like JSON) or a list of paths.
        With ``columns`` given, that list is used as it is.
        """
        self.columns_, _ = self._learn(X)
        return self

    def fit_transform(self, X, y=None, **fit_params):
        columns, learned = self._learn(X)
        self.columns_ = columns
        if learned is None:  # a fixed column list: extract with it
            return self.transform(X)
        # The rows that taught the columns are exactly the rows that
        # extracting with those columns gives: no second extraction.
        return self._output(*learned)

    def transform(self, X):
        """Feature rows of X with exactly the fitted columns.

        A column the events of X do not produce is 0; an indicator X brings
        that fit never saw is dropped. Returns a NumPy array, or a DataFrame
        after ``set_output(transform="pandas")``.
        """
        check_is_fitted(self, "columns_")
        frame, index = self._frame(X, self.columns_)
        return self._output(frame, index)

    def get_feature_names_out(self, input_features=None):
        """The fitted columns, in the order of the output."""
        check_is_fitted(self, "columns_")
        return np.asarray(sorted(set(self.columns_), key=lambda s: s.encode()), dtype=object)

    def _more_tags(self):
        return {"X_types": ["string", "dict"], "stateless": False, "requires_y": False}


# scikit-learn (1.2) wraps transform and fit_transform to give the output
# container that set_output asks for, taking the index from ``X.index``:
# for a list X that is the list's index method. _output gives the container
# itself (DataFrames with exact dtypes and the row index), so the package
# keeps its own methods and only takes set_output from scikit-learn.
for _method in ("transform", "fit_transform"):
    _own = getattr(_Features.__dict__.get(_method), "__wrapped__", None)
    if _own is not None:
        setattr(_Features, _method, _own)


class FlowFeatures(_Features):
    """Flow features: five counters and the state/reason indicators.

    ``fit`` learns every "state_" and "reason_" indicator of the training
    events, and ``transform`` extracts with exactly those columns, so a state
    that only appears at scoring time is dropped (its row has 0 in every
    indicator), as ``OneHotEncoder(handle_unknown="ignore")`` does.

    Parameters:
        columns: a fixed column list instead of learning one.
        batch_size: events per batch when X is a path.
        errors: "raise", "warn" or "ignore" for bad lines when X is a path
            (see ``netfeat.read_log``).

    Attributes:
        columns_: the fitted column list.
        row_index_: where each row of the last transform came from: event
            positions for in-memory X, (file, line) for paths.
    """

    protocol = "flow"


class HttpFeatures(_Features):
    """HTTP features: lengths of the method, URL, user agent and content
    type, the status and the flow's two byte counters (see FlowFeatures for
    the parameters and attributes)."""

    protocol = "http"


class TlsFeatures(_Features):
    """TLS features: lengths of the SNI, the version and the JA3/JA3S
    hashes (see FlowFeatures for the parameters and attributes)."""

    protocol = "tls"


class DnsFeatures(_Features):
    """DNS features: lengths of the query name, type, opcode and rcode, and
    the answer count (see FlowFeatures for the parameters).

    An event without a "dns" object gives no row, so the output can have
    fewer rows than X has events. To keep labels aligned with events, either
    filter first (``[e for e in events if isinstance(e.get("dns"), dict)]``)
    or use ``row_index_`` after ``transform``: the positions in X of the
    events that gave the rows (for in-memory X), or their (file, line) (for
    paths). For example ``tag([events[i] for i in dns.row_index_], labels)``.
    """

    protocol = "dns"

    def _event_positions(self, X, rows):
        # Which events have a row follows the extractor's rule ("dns" is an
        # object); it is read here only to number the rows, and checked
        # against the library's count.
        events = json.loads(to_json_bytes(X)) if isinstance(X, (str, bytes, bytearray)) else X
        if not isinstance(events, list):
            return pd.RangeIndex(rows, name="event")
        positions = [i for i, e in enumerate(events)
                     if isinstance(e, dict) and isinstance(e.get("dns"), dict)]
        if len(positions) != rows:
            raise RuntimeError("DNS rows and events with a \"dns\" object differ in number")
        return pd.Index(np.asarray(positions, dtype=np.int64), name="event")
