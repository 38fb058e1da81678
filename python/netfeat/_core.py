"""extract, tag and summarize: the exports of libnetfeat.so on in-memory events."""
import ctypes
import json

import numpy as np
import pandas as pd

from . import _library, _stderr
from ._errors import LabelCountError, NetfeatError
from ._events import column_list_bytes, to_json_bytes
from ._schema import EXPORTS, check_protocol, column_dtype

# The exports that write on the error stream (their failure reason, and the
# flow extractor's empty-list notice).
_WRITERS = ("extract_flow_features_json", "extract_dns_features_json")

# Stored in *out before a call: a status-2 return of tag_anomalies_json that
# leaves it untouched means "an argument is not a JSON array", one that sets
# it to NULL means the result buffer could not be allocated.
_UNTOUCHED = 1


def _invoke(export, first, second):
    lib = _library.core()
    fn = getattr(lib, export)
    out = ctypes.c_void_p(_UNTOUCHED)
    status = fn(first, second, ctypes.byref(out))
    result = None
    if status == 0:
        try:
            result = ctypes.string_at(out.value)
        finally:
            lib.free_allocated(out)
    return status, result, out.value


def call_export(export, first, second=None):
    """Calls one export; returns the result text (bytes) or raises NetfeatError."""
    if export in _WRITERS:
        _stderr.gate.enter()
        try:
            status, result, out = _invoke(export, first, second)
        finally:
            _stderr.gate.leave()
    else:
        status, result, out = _invoke(export, first, second)
    if status == 0:
        return result
    reason, written, detail = None, "", None
    if status == 1 and export in _WRITERS:
        # The reason went to the error stream: run the call again, capturing it.
        try:
            (status2, result2, _), raw = _stderr.run_captured(lambda: _invoke(export, first, second))
        except OSError:  # no descriptor 2 to redirect (a daemon): no reason
            raw, status2 = b"", status
        written, others = _stderr.split_library_lines(raw, export)
        _stderr.write_back(others)
        if status2 == 0:  # cannot happen for a pure function; never lose a result
            return result2
        prefix = export + "() error: "
        for line in written.splitlines():
            if line.startswith(prefix):
                reason = line[len(prefix):]
    if export == "tag_anomalies_json":
        if status == 3:
            raise LabelCountError.from_status(export, status)
        if status == 2 and out == _UNTOUCHED:
            detail = "an argument is not a JSON array"
    raise NetfeatError.from_status(export, status, reason=reason, stderr=written, detail=detail)


def rows_to_frame(protocol, rows, columns=None, index=None):
    """The feature rows of one export (parsed JSON) as a DataFrame.

    Columns keep the library's order (ascending byte order of their names);
    dtypes are those of column_dtype. A row the library gave as null (a
    column list naming nothing) has no columns.
    """
    names = None
    for row in rows:
        if row is not None:
            names = list(row)
            break
    if names is None:
        names = sorted(set(columns), key=lambda s: s.encode()) if columns else []
    data = {}
    for name in names:
        dtype = column_dtype(protocol, name)
        try:
            data[name] = np.array([row[name] for row in rows], dtype=dtype)
        except OverflowError:
            raise OverflowError("%s column %r holds a value outside %s" % (protocol, name, dtype)) from None
    if index is None:
        index = pd.RangeIndex(len(rows))
    return pd.DataFrame(data, index=index, columns=pd.Index(names, dtype=object))


def extract(protocol, events, columns=None):
    """Feature rows of events held in memory, through the protocol's export.

    Args:
        protocol: "flow", "http", "dns" or "tls".
        events: a JSON text (str or bytes) of an event array, or a list of
            event dicts (serialised with json.dumps).
        columns: an optional list of column names: every row then holds
            exactly those columns (0 where the events gave none), so that
            every batch gives the same columns. For flow, an empty list leaves
            the rows as they are; for the others it leaves no column.

    Returns:
        A DataFrame with one row per event (per event holding a "dns" object
        for DNS), indexed by row number, columns in ascending byte order of
        their names: uint64 for flow and the HTTP byte counters, int64 for
        the other HTTP columns, float64 for DNS and TLS (the dtypes of
        read_features).

    Raises:
        NetfeatError: the export failed; ``reason`` holds the library's reason
            where it gives one (flow and DNS).
    """
    export = EXPORTS[check_protocol(protocol)]
    column_text = column_list_bytes(columns)
    text = call_export(export, to_json_bytes(events), column_text)
    return rows_to_frame(protocol, json.loads(text), None if columns is None else list(columns))


def _labels_bytes(labels):
    if hasattr(labels, "to_numpy"):  # pandas Series
        labels = labels.to_numpy()
    if isinstance(labels, np.ndarray):
        if labels.ndim != 1:
            raise ValueError("labels must be one-dimensional, not of shape %s" % (labels.shape,))
        labels = labels.tolist()
    return to_json_bytes(list(labels), "labels")


def tag(events, labels, raw=False):
    """Writes a detector's labels onto the events, through tag_anomalies_json.

    Args:
        events: a JSON text (str or bytes) of an event array, or a list of
            event dicts.
        labels: one label per event (list, numpy array or pandas Series),
            -1 for an anomaly as scikit-learn's outlier detectors predict.
        raw: return the tagged events as JSON text instead of dicts.

    Returns:
        The events, each with "anomaly": True where its label is -1, else
        False: a list of dicts, or a str with ``raw=True``.

    Raises:
        LabelCountError: (a ValueError) the counts of events and labels differ.
        NetfeatError: any other failure (a label that is no number, an event
            that is no object, events that are not a JSON array).
    """
    text = call_export("tag_anomalies_json", to_json_bytes(events), _labels_bytes(labels))
    return text.decode("utf-8") if raw else json.loads(text)


def summarize(batch, columns=None):
    """The summary row of a batch of tagged events, through extract_meta_features_json.

    Args:
        batch: a dict with one tagged event list per protocol under "flow",
            "http", "dns" and "tls" (each a list of dicts or the JSON text of
            an array), or the JSON text of such an object.
        columns: an optional list of the row's column names.

    Returns:
        A dict: "count_<protocol>_total" and "count_<protocol>_anomalies" for
        every protocol of the batch, and "unique_src_ips" (distinct "src_ip"
        of the flow events).
    """
    if isinstance(batch, dict):
        parts = []
        for key, value in batch.items():
            if not isinstance(key, str):
                raise TypeError("batch keys must be protocol names, not %r" % (key,))
            parts.append(json.dumps(key).encode() + b":" + to_json_bytes(value, key))
        # the protocol lists stay as given: texts are not parsed in Python
        text = b"{" + b",".join(parts) + b"}"
    else:
        text = to_json_bytes(batch, "batch")
    result = json.loads(call_export("extract_meta_features_json", text, column_list_bytes(columns)))
    row = result[0] if result else None
    return dict(row) if row else {}
