"""extract, tag and summarize on in-memory events: the reader's event lists, and
the exports of libnetfeat.so."""
import ctypes
import json

import numpy as np
import pandas as pd

from . import _library
from . import _reader_api as api
from ._errors import LabelCountError, NetfeatError
from ._events import column_list_bytes, to_json_bytes
from ._schema import EXPORTS, check_protocol

# Stored in *out before a call: a status-2 return of tag_anomalies_json that
# leaves it untouched means "an argument is not a JSON array", one that sets
# it to NULL means the result buffer could not be allocated.
_UNTOUCHED = 1

# Limits that never end a batch or refuse a line: extract() reads its events
# in one batch, as the export reads its list in one call.
_UNLIMITED = 2**64 - 1


def call_export(export, first, second=None):
    """Calls one export that writes nothing on the error stream (tag and
    summary); returns the result text (bytes) or raises NetfeatError."""
    lib = _library.core()
    fn = getattr(lib, export)
    out = ctypes.c_void_p(_UNTOUCHED)
    status = fn(first, second, ctypes.byref(out))
    if status == 0:
        try:
            return ctypes.string_at(out.value)
        finally:
            lib.free_allocated(out)
    detail = None
    if export == "tag_anomalies_json":
        if status == 3:
            raise LabelCountError.from_status(export, status)
        if status == 2 and out.value == _UNTOUCHED:
            detail = "an argument is not a JSON array"
    raise NetfeatError.from_status(export, status, detail=detail)


def extract(protocol, events, columns=None):
    """Feature rows of events held in memory, as the protocol's export gives them.

    The events are read by the log reader as one event list: each event gets
    its own verdict, and a refused event's reason is a value, for every
    protocol.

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
        their names, with the reader's column types: uint64 for flow and the
        HTTP byte counters, int64 for the other HTTP columns, float64 for DNS
        and TLS (the dtypes of read_features).

    Raises:
        NetfeatError: an event was refused (or the text is no JSON): the
            export's name, status 1, ``reason`` the extractor's reason and
            ``line`` the event's position (from 1).
    """
    from ._reader import Reader

    export = EXPORTS[check_protocol(protocol)]
    column_list_bytes(columns)  # refuses what is no list of texts
    text = to_json_bytes(events)
    reader = Reader(protocols=[protocol],
                    columns=None if columns is None else {protocol: list(columns)},
                    batch_size=_UNLIMITED, batch_bytes=_UNLIMITED, max_line_bytes=_UNLIMITED)
    with reader:
        reader.add_events(protocol, text)
        parts = [part for part, records, _, _ in _batches(reader, export)]
    part = parts[0][protocol] if parts else None
    rows = len(part.lines) if part is not None else 0
    if part is None or (rows == 0 and columns is None):
        return pd.DataFrame(index=pd.RangeIndex(rows), columns=pd.Index([], dtype=object))
    data = dict(zip(part.names, part.arrays))
    return pd.DataFrame(data, index=pd.RangeIndex(rows), columns=pd.Index(part.names, dtype=object))


def _batches(reader, export):
    """The reader's batches; the first refused event raises NetfeatError."""
    for parts, records, others, lines_read in reader._raw_batches():
        for _, line, kind, reason in records:
            if kind == api.NO_SECTION:  # no row, as the export gives none
                continue
            prefix = export + "() error: "
            if reason.startswith(prefix):
                reason = reason[len(prefix):]
            message = "%s() failed with status 1: event %d: %s" % (export, line, reason)
            raise NetfeatError(message, export=export, status=1, reason=reason, line=line,
                               kind=api.KINDS[kind])
        yield parts, records, others, lines_read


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
