"""scikit-learn transformers: events in, feature rows out, with stable columns."""
import glob
import json
import os

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from . import _core
from . import categories as _categories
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

    def __init__(self, columns=None, batch_size=10000, errors="warn", features=None, window=None,
                 lateness=None):
        self.columns = columns
        self.batch_size = batch_size
        self.errors = errors
        self.features = features
        self.window = window
        self.lateness = lateness

    def _sets(self):
        """The feature sets asked for, in the reader's order."""
        from ._reader import _feature_sets

        return _feature_sets(self.features)

    def _set_settings(self):
        return dict(features=self._sets(), window=self.window, lateness=self.lateness)

    # -- extraction -------------------------------------------------------
    def _frame(self, X, columns):
        if "spec" not in self._sets():
            columns = None
        paths = paths_of(X)
        if paths is not None:
            from ._reader import read_features

            if isinstance(X, str) and not _names_files(X):
                raise _neither(X, "it does not start as a JSON array does")
            frame = read_features(paths, self.protocol, columns=columns,
                                  batch_size=self.batch_size, errors=self.errors, **self._set_settings())
            return frame, frame.index
        if isinstance(X, np.ndarray):
            X = X.tolist()
        if self._sets() != ("spec",):
            return self._frame_of_events(X, columns)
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

    def _frame_of_events(self, X, columns):
        """The rows of in-memory events with the other sets: the events,
        one a line, read by a Reader (the exports give the spec set only).
        Rows are numbered by the events' positions in X."""
        from ._reader import Reader

        events = json.loads(to_json_bytes(X)) if isinstance(X, (str, bytes, bytearray)) else list(X)
        if not isinstance(events, list):
            raise ValueError("%s: the events are not a JSON array or a list" % type(self).__name__)
        data = "".join(json.dumps(e, separators=(",", ":"), ensure_ascii=False) + "\n" for e in events)
        parts = []
        with Reader(protocols=[self.protocol], columns=None if columns is None else {self.protocol: columns},
                    batch_size=self.batch_size, **self._set_settings()) as reader:
            reader.add_memory(data.encode("utf-8"))
            for batch in reader.batches(errors="raise" if self.errors == "raise" else "ignore"):
                parts.append(batch[self.protocol])
        frame = pd.concat(parts) if parts else pd.DataFrame()
        positions = frame.index.get_level_values(1).to_numpy(dtype=np.int64) - 1 if len(frame) else []
        frame = frame.reset_index(drop=True)
        return frame, pd.Index(np.asarray(positions, dtype=np.int64), name="event")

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
        # The spec columns: the other sets' columns are whole per protocol.
        return [c for c in frame.columns if "." not in c], (frame, index)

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
        self.columns_, learned = self._learn(X)
        self._learn_categories(X, learned)
        return self

    def _learn_categories(self, X, learned):
        """The categories of the code columns (content set), learned on the
        fitting rows: values of at least 0.3% of them get an indicator, the
        rest are pooled as "other" (netfeat.categories)."""
        self.categories_ = {}
        if "content" in self._sets():
            frame = learned[0] if learned is not None else self._frame(X, self.columns_)[0]
            self.categories_ = _categories.learn(self.protocol, frame)
        return learned

    def _encode(self, frame):
        if not getattr(self, "categories_", None):
            return frame
        return _categories.encode(frame, self.categories_)

    def fit_transform(self, X, y=None, **fit_params):
        columns, learned = self._learn(X)
        self.columns_ = columns
        self._learn_categories(X, learned)
        if learned is None:  # a fixed column list: extract with it
            return self.transform(X)
        # The rows that taught the columns are exactly the rows that
        # extracting with those columns gives: no second extraction.
        frame, index = learned
        return self._output(self._encode(frame), index)

    def transform(self, X):
        """Feature rows of X with exactly the fitted columns.

        A column the events of X do not produce is 0; an indicator X brings
        that fit never saw is dropped. Returns a NumPy array, or a DataFrame
        after ``set_output(transform="pandas")``.
        """
        check_is_fitted(self, "columns_")
        frame, index = self._frame(X, self.columns_)
        return self._output(self._encode(frame), index)

    def get_feature_names_out(self, input_features=None):
        """The fitted columns, in the order of the output: the spec
        columns (ordered by the bytes of their names), then the content
        columns with each code column as its learned indicators
        (``dns.rcode=3``, ``dns.rcode=other``), then the context columns."""
        check_is_fitted(self, "columns_")
        spec = sorted(set(self.columns_), key=lambda s: s.encode())
        sets = self._sets()
        if sets == ("spec",):
            return np.asarray(spec, dtype=object)
        from ._reader import Reader

        with Reader(protocols=[self.protocol], columns={self.protocol: self.columns_}, features=sets,
                    window=self.window, lateness=self.lateness) as reader:
            names = reader.column_names(self.protocol) if hasattr(reader, "column_names") else None
        if names is None:
            names = self._names_of_an_empty_read()
        names = [n for n in names if "spec" in sets or "." in n]
        return np.asarray(_categories.encoded_columns(names, getattr(self, "categories_", {})), dtype=object)

    def _names_of_an_empty_read(self):
        """The reader's columns for this transformer's settings: those of a
        read of one event of the protocol with no members."""
        frame, _ = self._frame_of_events([{"event_type": self.protocol, self.protocol: {}}], self.columns_)
        return list(frame.columns)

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
        columns: a fixed (spec) column list instead of learning one.
        features: the feature sets, any of "spec" (the default), "content"
            and "context" (docs/features.md). With "content", the code
            columns (a DNS rcode, a TLS version...) are categories learned
            at fit: each value of at least 0.3% of the fitting rows gets an
            indicator column (``dns.rcode=3``), the others, and any value fit
            never saw, go to ``dns.rcode=other``.
        window, lateness: the context set's windows and lateness (see
            ``netfeat.read_log``).
        batch_size: events per batch when X is a path.
        errors: "raise", "warn" or "ignore" for bad lines when X is a path
            (see ``netfeat.read_log``).

    Attributes:
        columns_: the fitted (spec) column list.
        categories_: code column -> the values learned at fit (content set).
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
