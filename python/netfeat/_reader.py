"""Reading logs through libnetfeat_reader.so: Reader, read_log, read_features."""
import ctypes
import glob
import os
import warnings

import numpy as np
import pandas as pd

from . import _library
from . import _reader_api as api
from ._errors import BadLineWarning, ColumnListError, NetfeatError
from ._events import column_list_bytes, to_json_bytes
from ._schema import PROTOCOLS, check_protocol

_DTYPES = {api.U64: np.dtype(np.uint64), api.I64: np.dtype(np.int64), api.F64: np.dtype(np.float64)}
_ERRORS = ("raise", "warn", "ignore")
# How many bad lines a warning names before it only counts the rest.
_WARN_NAMED = 20


def _protocol_list(protocols):
    if protocols is None:
        return list(PROTOCOLS)
    if isinstance(protocols, str):
        protocols = [protocols]
    result = []
    for p in protocols:
        check_protocol(p)
        if p not in result:
            result.append(p)
    if not result:
        raise ValueError("protocols names no protocol")
    return result


def _copy(ptr, dtype, n):
    """n values of dtype at address ptr, copied into a new NumPy array."""
    arr = np.empty(n, dtype)
    if n:
        ctypes.memmove(arr.ctypes.data, ptr, n * arr.itemsize)
    return arr


class _Part:
    """The rows of one protocol of one batch, copied out of the reader."""

    __slots__ = ("names", "arrays", "inputs", "lines", "fields", "texts", "events")

    def __init__(self, names, arrays, inputs, lines, fields, texts, events=None):
        self.names = names
        self.arrays = arrays
        self.inputs = inputs
        self.lines = lines
        self.fields = fields
        self.texts = texts
        self.events = events


class _EventTexts:
    """The events of a protocol's rows as bytes, row for row: one buffer
    and the rows' offsets, each event cut out when it is asked for (most
    runs read the texts of a few events only: the anomalies')."""

    __slots__ = ("buffer", "offsets")

    def __init__(self, buffer, offsets):
        self.buffer = buffer
        self.offsets = offsets  # rows + 1; each event is followed by one separator byte

    def __len__(self):
        return len(self.offsets) - 1

    def __getitem__(self, k):
        if not -len(self) <= k < len(self):
            raise IndexError("event %d of %d" % (k, len(self)))
        k %= len(self)
        return self.buffer[int(self.offsets[k]):int(self.offsets[k + 1]) - 1]

    def __iter__(self):
        offsets = self.offsets.tolist()
        buf = self.buffer
        return iter([buf[a:z - 1] for a, z in zip(offsets, offsets[1:])])


class Batch:
    """One batch of ``read_log``: a DataFrame per protocol and what was skipped.

    ``batch["flow"]`` or ``batch.flow``: the flow rows (likewise http, dns,
    tls, for the protocols read), indexed by (file, line).
    ``bad_lines``: a DataFrame of the batch's bad-line records, in input
    order, with columns file, line, kind and reason. Kinds: "bad_line" (not
    one JSON object), "event_rejected" (the export refused the event),
    "no_section" (a "dns" event without a "dns" object: no row, not an
    error), "line_too_long", "read_error" (corrupt gzip, I/O error).
    ``other_types``: counts of the events of other types, by event type.
    ``lines_read``: lines this batch covered, blank ones included.
    ``lines``: with ``keep_lines``, each protocol's event lines (a list of
    str per protocol, row for row); ``events(protocol)`` gives them as the
    JSON text of an event array, ready for ``netfeat.tag``.
    ``event_texts``: with the Reader's ``keep_events``, each protocol's
    events as bytes, row for row, exactly as the extractor was handed them
    (the object's text of its line), from the reader's own offsets.
    """

    def __init__(self, frames, records, names, other_types, lines_read, lines=None, event_texts=None):
        self.event_texts = event_texts
        self.frames = frames
        self._records = records
        self._names = names
        self._bad_lines = None
        self.other_types = other_types
        self.lines_read = lines_read
        self.lines = lines

    @property
    def bad_lines(self):
        if self._bad_lines is None:  # built when asked for
            self._bad_lines = _bad_lines_frame(self._records, self._names)
        return self._bad_lines

    def __getitem__(self, protocol):
        return self.frames[protocol]

    def __getattr__(self, name):
        frames = self.__dict__.get("frames", {})
        if name in frames:
            return frames[name]
        raise AttributeError(name)

    def __iter__(self):
        return iter(self.frames)

    def __contains__(self, protocol):
        return protocol in self.frames

    def keys(self):
        return self.frames.keys()

    def items(self):
        return self.frames.items()

    def events(self, protocol):
        if self.lines is None:
            raise ValueError("the batch holds no lines: read with keep_lines=True")
        return "[" + ",".join(self.lines[protocol]) + "]"

    def __repr__(self):
        rows = ", ".join("%s=%d" % (p, len(f)) for p, f in self.frames.items())
        return "<netfeat.Batch %s, %d bad lines>" % (rows, len(self._records))


class Reader:
    """The log reader of libnetfeat_reader.so, one batch at a time.

    Inputs (plain or gzip NDJSON, recognised by content) are read in the order
    added. Each batch routes the events by "event_type" to the exports of the
    protocols asked for and hands back typed numeric columns, copied straight
    from the reader's buffers.

    A Reader belongs to one thread at a time; use one per thread.

    Args:
        protocols: protocol names to extract (default: all four).
        columns: a mapping protocol -> column list, fixing those columns.
        batch_size: events per batch.
        fields: top-level members of the events to add as text columns, for
            example ("timestamp", "src_ip", "dest_ip"); "timestamp" is parsed
            to datetime64 (UTC).
        keep_lines: keep each event's line text on the batch (Batch.lines).
        batch_bytes, max_line_bytes: the reader's byte limits (defaults: 64 MiB
            per batch, 16 MiB per line).
    """

    def __init__(self, protocols=None, columns=None, batch_size=10000, fields=(),
                 keep_lines=False, batch_bytes=None, max_line_bytes=None, features=None,
                 window=None, lateness=None):
        self._lib = lib = _library.reader()
        self._h = None
        self._memory = []  # buffers given to add_memory, kept alive
        self._names = []
        self.protocols = _protocol_list(protocols)
        if isinstance(fields, str):
            fields = (fields,)
        self.fields = list(fields)
        self.keep_lines = bool(keep_lines)
        h = lib.netfeat_reader_new()
        if not h:
            raise MemoryError("netfeat_reader_new() could not allocate a reader")
        self._h = h
        if batch_size is not None:
            if int(batch_size) < 1:
                raise ValueError("batch_size must be at least 1, not %r" % (batch_size,))
            self._check(lib.netfeat_reader_set_batch_events(h, int(batch_size)),
                        "netfeat_reader_set_batch_events")
        if batch_bytes is not None:
            self._check(lib.netfeat_reader_set_batch_bytes(h, int(batch_bytes)),
                        "netfeat_reader_set_batch_bytes")
        if max_line_bytes is not None:
            self._check(lib.netfeat_reader_set_max_line_bytes(h, int(max_line_bytes)),
                        "netfeat_reader_set_max_line_bytes")
        mask = 0
        for p in self.protocols:
            mask |= 1 << PROTOCOLS.index(p)
        self._check(lib.netfeat_reader_set_protocols(h, mask), "netfeat_reader_set_protocols")
        for protocol, names in (columns or {}).items():
            check_protocol(protocol)
            text = column_list_bytes(names)
            rc = lib.netfeat_reader_set_columns(h, PROTOCOLS.index(protocol), text)
            self._check(rc, "netfeat_reader_set_columns", ColumnListError,
                        "column list of %s" % protocol)
        if self.fields:
            for f in self.fields:
                if not isinstance(f, str):
                    raise TypeError("field names must be texts, not %r" % (f,))
            self._check(lib.netfeat_reader_set_fields(h, to_json_bytes(self.fields, "fields")),
                        "netfeat_reader_set_fields")
        if self.keep_lines:
            self._check(lib.netfeat_reader_set_keep_lines(h, 1), "netfeat_reader_set_keep_lines")
        self.features = _feature_sets(features)
        if self.features != ("spec",):
            mask = 0
            for name in self.features:
                mask |= 1 << api.FEATURE_SETS.index(name)
            self._check(lib.netfeat_reader_set_feature_sets(h, mask),
                        "netfeat_reader_set_feature_sets")
        if window is not None or lateness is not None:
            windows = _windows(window if window is not None else ("60s", "1h"))
            late = 120 if lateness is None else _seconds(lateness, "lateness")
            array = (ctypes.c_uint32 * len(windows))(*windows)
            if lib.netfeat_reader_set_context(h, array, len(windows), late) != 0:
                reason = (lib.netfeat_reader_error(h) or b"").decode("utf-8", "backslashreplace")
                raise ValueError("context windows refused: " + reason)

    # -- errors and life cycle ---------------------------------------------
    def _check(self, rc, export, cls=NetfeatError, what=None):
        """Raises cls when rc is not 0. The message is the reader's reason,
        which says what was wrong with the argument or the input (for a
        file: "cannot read FILE: why"), after ``what`` where that names the
        argument; the C function stays on the exception (``export``)."""
        if rc == 0:
            return
        reason = (self._lib.netfeat_reader_error(self._h) or b"").decode("utf-8", "backslashreplace")
        message = reason or "%s() failed" % export
        if what:
            message = "%s: %s" % (what, message)
        raise cls(message, export=export, status=rc, reason=reason or None)

    def close(self):
        """Frees the reader (also done when it is garbage-collected)."""
        h, self._h = self._h, None
        if h:
            self._lib.netfeat_reader_free(h)
        self._memory = []

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _handle(self):
        if not self._h:
            raise ValueError("the reader is closed")
        return self._h

    # -- inputs -------------------------------------------------------------
    # Each add_* names its input only once the reader has taken it: a call
    # that fails leaves the reader as it was, so the next input's rows keep
    # their own name.
    def _add(self, add, args, name, export):
        self._check(add(self._handle(), *args, os.fsencode(name)), export)
        self._names.append(name)

    def add_file(self, path, name=None):
        """Adds a log file (plain or gzip). Records name it ``name``, by
        default the path as given; "-" reads the standard input."""
        path = os.fspath(path)
        if path in ("-", b"-"):
            return self.add_fd(0, "<stdin>" if name is None else name)
        self._add(self._lib.netfeat_reader_add_file, (os.fsencode(path),),
                  os.fsdecode(path) if name is None else name, "netfeat_reader_add_file")

    def add_file_range(self, path, offset, length, first_line=1, name=None):
        """Adds the bytes [offset, offset + length) of a plain log file, whose
        first line is line ``first_line`` of the file (a byte range that
        starts at a line boundary, as a partition of a big log)."""
        path = os.fspath(path)
        self._add(self._lib.netfeat_reader_add_file_range,
                  (os.fsencode(path), int(offset), int(length), int(first_line)),
                  os.fsdecode(path) if name is None else name, "netfeat_reader_add_file_range")

    def add_fd(self, fd, name=None):
        """Adds an open file descriptor (not closed by the reader)."""
        if name is None:
            name = "<fd %d>" % fd if fd else "<stdin>"
        self._add(self._lib.netfeat_reader_add_fd, (int(fd),), name, "netfeat_reader_add_fd")

    def add_memory(self, data, first_line=1, name="<memory>"):
        """Adds NDJSON held in memory (bytes, bytearray, memoryview or str).
        The buffer is not copied; the Reader keeps a reference to it."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        if isinstance(data, bytes):
            address = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value
            size = len(data)
        else:
            view = memoryview(data).cast("B")
            if view.readonly:
                data = bytes(view)
                address = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value
            else:
                data = (ctypes.c_char * len(view)).from_buffer(view)
                address = ctypes.addressof(data)
            size = len(view)
        self._add(self._lib.netfeat_reader_add_memory, (address, size, int(first_line)),
                  "<memory>" if name is None else name, "netfeat_reader_add_memory")
        self._memory.append(data)

    def add_events(self, protocol, data, name="<events>"):
        """Adds an event list held in memory (the JSON text of an array, as
        bytes or str): every event goes to ``protocol``'s extractor whatever
        its "event_type", and event i (from 1) is line i. The text is copied."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        data = bytes(data)
        self._add(self._lib.netfeat_reader_add_events,
                  (PROTOCOLS.index(check_protocol(protocol)), ctypes.c_char_p(data), len(data)),
                  name, "netfeat_reader_add_events")

    @property
    def input_names(self):
        """The names of the inputs, in the order added."""
        return list(self._names)

    @property
    def bytes_read(self):
        """Raw bytes consumed so far (for progress)."""
        return int(self._lib.netfeat_reader_bytes_read(self._handle()))

    @property
    def late_events(self):
        """Events the context windows met more than the lateness behind the
        latest time read so far, since the first batch (or the last rewind).
        They still got their rows; their windows count only what was still
        held."""
        return int(self._lib.netfeat_reader_late_events(self._handle()))

    @property
    def untimed_events(self):
        """Events the context windows could not place (no readable
        "timestamp" or no "src_ip"): their context columns are 0."""
        return int(self._lib.netfeat_reader_untimed_events(self._handle()))

    # -- batches --------------------------------------------------------------
    def _raw_batches(self):
        """Yields (parts by protocol, bad-line records, other types, lines read)."""
        lib = self._lib
        b = ctypes.c_void_p()
        while True:
            # The reader writes nothing on the error stream: every reason is
            # in its records.
            rc = lib.netfeat_reader_next(self._handle(), ctypes.byref(b))
            if rc == 0:
                return
            if rc != 1:
                self._check(rc if rc else -1, "netfeat_reader_next")
            yield self._copy_batch(b)

    def _copy_batch(self, b):
        lib = self._lib
        parts = {}
        for protocol in self.protocols:
            p = PROTOCOLS.index(protocol)
            rows = lib.netfeat_batch_rows(b, p)
            names, arrays = [], []
            for c in range(lib.netfeat_batch_columns(b, p)):
                name = ctypes.string_at(lib.netfeat_batch_column_name(b, p, c),
                                        lib.netfeat_batch_column_name_length(b, p, c))
                names.append(name.decode("utf-8"))
                dtype = _DTYPES[lib.netfeat_batch_column_type(b, p, c)]
                arrays.append(_copy(lib.netfeat_batch_column_data(b, p, c), dtype, rows))
            inputs = _copy(lib.netfeat_batch_row_inputs(b, p), np.dtype(np.uint32), rows)
            lines = _copy(lib.netfeat_batch_row_lines(b, p), np.dtype(np.uint64), rows)
            fields = [self._texts(lib.netfeat_batch_field, (b, p, i), rows)
                      for i in range(len(self.fields))]
            texts = self._texts(lib.netfeat_batch_lines, (b, p), rows, False) if self.keep_lines else None
            events = self._events(b, p, rows) if self.keep_events else None
            parts[protocol] = _Part(names, arrays, inputs, lines, fields, texts, events)
        records = []
        kind, inp, line, reason = ctypes.c_int(), ctypes.c_uint32(), ctypes.c_uint64(), ctypes.c_char_p()
        for i in range(lib.netfeat_batch_bad_lines(b)):
            lib.netfeat_batch_bad_line(b, i, ctypes.byref(kind), ctypes.byref(inp), ctypes.byref(line),
                                       ctypes.byref(reason))
            records.append((inp.value, line.value, kind.value,
                            (reason.value or b"").decode("utf-8", "backslashreplace")))
        others = {}
        event_type, count = ctypes.c_void_p(), ctypes.c_uint64()
        for i in range(lib.netfeat_batch_other_types(b)):
            lib.netfeat_batch_other_type(b, i, ctypes.byref(event_type), ctypes.byref(count))
            # The whole type: one may hold a NUL byte ("flow\u0000x" is not "flow").
            n = lib.netfeat_batch_other_type_length(b, i)
            name = ctypes.string_at(event_type.value, n) if event_type.value else b""
            others[name.decode("utf-8", "backslashreplace")] = count.value
        return parts, records, others, int(lib.netfeat_batch_lines_read(b))

    @property
    def keep_events(self):
        """Whether each row's event text (bytes) is kept on the batch:
        Batch.event_texts. Set it before the first batch."""
        return getattr(self, "_keep_events", False)

    @keep_events.setter
    def keep_events(self, keep):
        self._check(self._lib.netfeat_reader_set_keep_events(self._handle(), 1 if keep else 0),
                    "netfeat_reader_set_keep_events")
        self._keep_events = bool(keep)

    def _events(self, b, p, rows):
        """The events of a protocol's rows as bytes, cut at the reader's
        offsets (each event is followed by one separator byte)."""
        if not rows:
            return []
        offsets_p = ctypes.POINTER(ctypes.c_uint64)()
        ptr = self._lib.netfeat_batch_events(b, p, ctypes.byref(offsets_p))
        if not ptr:
            return []
        offsets = np.ctypeslib.as_array(offsets_p, (rows + 1,)).copy()
        return _EventTexts(ctypes.string_at(ptr, int(offsets[-1])), offsets)

    @staticmethod
    def _texts(fn, args, rows, flagged=True):
        """Texts of rows given as one buffer and rows + 1 offsets (with a
        presence flag per row when flagged: None where absent)."""
        offsets_p = ctypes.POINTER(ctypes.c_uint64)()
        if not flagged:
            ptr = fn(*args, ctypes.byref(offsets_p))
            present = None
        else:
            present_p = ctypes.POINTER(ctypes.c_uint8)()
            ptr = fn(*args, ctypes.byref(offsets_p), ctypes.byref(present_p))
            present = np.ctypeslib.as_array(present_p, (rows,)).copy() if rows else np.zeros(0, np.uint8)
        if not rows:
            return np.empty(0, dtype=object)
        offsets = np.ctypeslib.as_array(offsets_p, (rows + 1,)).tolist()
        base = offsets[0]
        buf = ctypes.string_at(ptr + base, offsets[-1] - base) if offsets[-1] > base else b""
        if buf.isascii():
            text = buf.decode("ascii")
            values = [text[a - base:z - base] for a, z in zip(offsets, offsets[1:])]
        else:
            values = [buf[a - base:z - base].decode("utf-8", "replace") for a, z in zip(offsets, offsets[1:])]
        out = np.empty(rows, dtype=object)
        out[:] = values
        if present is not None:
            out[present == 0] = None
        return out

    def batches(self, errors="ignore"):
        """Yields a Batch for each batch of the inputs (see read_log)."""
        _check_errors(errors)
        for parts, records, others, lines_read in self._raw_batches():
            _apply_errors(records, self._names, errors, stacklevel=3)
            frames = {p: _frame(part, self._names, self.fields) for p, part in parts.items()}
            lines = ({p: part.texts.tolist() for p, part in parts.items()}
                     if self.keep_lines else None)
            events = {p: part.events for p, part in parts.items()} if self.keep_events else None
            yield Batch(frames, records, list(self._names), others, lines_read, lines, events)

    def __iter__(self):
        return self.batches()


# -- errors ---------------------------------------------------------------------
def _feature_sets(features):
    """The feature sets asked for, as a tuple in the reader's order."""
    if features is None:
        return ("spec",)
    if isinstance(features, str):
        features = (features,)
    names = []
    for name in features:
        if name not in api.FEATURE_SETS:
            raise ValueError("unknown feature set %r: choose among %s"
                             % (name, ", ".join(api.FEATURE_SETS)))
        names.append(name)
    if not names:
        raise ValueError("features names no set: choose among %s" % ", ".join(api.FEATURE_SETS))
    return tuple(n for n in api.FEATURE_SETS if n in names)


_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400}


def _seconds(value, what):
    """Seconds of a duration: an integer, or a text such as "60s", "5m", "1h"."""
    if isinstance(value, str):
        text = value.strip().lower()
        unit = _UNITS.get(text[-1:], None)
        number = text[:-1] if unit is not None else text
        if not number.isdigit():
            raise ValueError("%s must be seconds or a text such as '60s' or '1h', not %r"
                             % (what, value))
        return int(number) * (unit or 1)
    if isinstance(value, bool) or int(value) != value or value < 0:
        raise ValueError("%s must be a whole number of seconds, not %r" % (what, value))
    return int(value)


def _windows(window):
    """The context windows in seconds: one duration or a sequence of them."""
    if isinstance(window, (str, int)):
        window = (window,)
    return [_seconds(w, "window") for w in window]


def _check_errors(errors):
    if errors not in _ERRORS:
        raise ValueError("errors must be one of %s, not %r" % (", ".join(_ERRORS), errors))


def _record_file(record, names):
    return names[record[0]] if record[0] < len(names) else None


def _record_kind(record):
    return api.KINDS[record[2]] if 0 <= record[2] < len(api.KINDS) else str(record[2])


def _bad_lines_frame(records, names):
    return pd.DataFrame({
        "file": pd.Series([_record_file(r, names) for r in records], dtype=object),
        "line": np.asarray([r[1] for r in records], dtype=np.uint64),
        "kind": pd.Series([_record_kind(r) for r in records], dtype=object),
        "reason": pd.Series([r[3] for r in records], dtype=object),
    })


def _apply_errors(records, names, errors, stacklevel):
    """errors="raise": the first bad line raises; "warn": one warning for
    the batch; "ignore": nothing. A "dns" event without a "dns" object is
    no error (it simply has no row) and is only kept on the batch."""
    if errors == "ignore" or not records:
        return
    bad = [r for r in records if r[2] != api.NO_SECTION]
    if not bad:
        return
    if errors == "raise":
        first = bad[0]
        file, kind = _record_file(first, names), _record_kind(first)
        raise NetfeatError("%s:%d: %s: %s" % (file, first[1], kind.replace("_", " "), first[3]),
                           export="netfeat_reader_next", status=None, reason=first[3],
                           file=file, line=int(first[1]), kind=kind)
    named = ["%s:%d: %s" % (_record_file(r, names), r[1], r[3]) for r in bad[:_WARN_NAMED]]
    more = len(bad) - len(named)
    message = "%d bad line%s skipped: %s" % (len(bad), "" if len(bad) == 1 else "s", "; ".join(named))
    if more:
        message += "; and %d more (the batch's bad_lines holds them all)" % more
    warnings.warn(message, BadLineWarning, stacklevel=stacklevel + 1)


# -- DataFrames -----------------------------------------------------------------
def _index(inputs, lines, names):
    """(file, line) MultiIndex: file codes from the input numbers, line
    levels from the line numbers (no per-row Python object)."""
    name_codes, unique_names = pd.factorize(np.asarray(names, dtype=object)) if names else ([], [])
    name_codes = np.asarray(name_codes, dtype=np.int32)
    file_codes = name_codes[inputs] if len(inputs) else np.zeros(0, np.int32)
    if len(lines) < 2 or bool(np.all(lines[1:] > lines[:-1])):
        line_levels, line_codes = lines, np.arange(len(lines), dtype=np.int64)
    else:
        line_levels, line_codes = np.unique(lines, return_inverse=True)
    return pd.MultiIndex(
        levels=[pd.Index(np.asarray(unique_names, dtype=object)), pd.Index(line_levels, dtype=np.uint64)],
        codes=[file_codes, line_codes], names=["file", "line"], verify_integrity=False)


def _columns_frame(names, arrays, index):
    """A DataFrame of numeric columns, the columns of the most common dtype
    in one 2-D block (one copy, no consolidation later), the others
    inserted beside it."""
    n = len(index)
    if not names:
        return pd.DataFrame(index=index)
    dtypes = [a.dtype for a in arrays]
    main = max(set(dtypes), key=dtypes.count)
    main_pos = [i for i, d in enumerate(dtypes) if d == main]
    block = np.empty((len(main_pos), n), dtype=main)
    for row, i in enumerate(main_pos):
        block[row] = arrays[i]
    frame = pd.DataFrame(block.T, index=index, columns=[names[i] for i in main_pos], copy=False)
    for i, (name, arr) in enumerate(zip(names, arrays)):
        if arr.dtype != main:
            frame.insert(i, name, arr)
    return frame


# The times datetime64[ns] holds, in the microseconds the monitor writes.
_NS_MIN = np.datetime64(pd.Timestamp.min.ceil("us").to_datetime64(), "us")
_NS_MAX = np.datetime64(pd.Timestamp.max.floor("us").to_datetime64(), "us")


def _split_offsets(present):
    """(local times, offsets in minutes) of monitor timestamps that all have
    one length (as the monitor writes them), split in bulk on their code
    points; None where they do not (one at a time then)."""
    if not len(present):
        return None
    try:
        text = present.astype("U")
    except (TypeError, ValueError):
        return None
    width = text.dtype.itemsize // 4
    if width <= 5:
        return None
    points = text.view(np.uint32).reshape(len(text), width)
    sign, digits = points[:, width - 5], points[:, width - 4:].astype(np.int64) - ord("0")
    # A shorter text ends in zeros; one not in the layout is split one at a time.
    if not (((sign == ord("+")) | (sign == ord("-"))).all() and ((digits >= 0) & (digits <= 9)).all()):
        return None
    minutes = (digits[:, 0] * 10 + digits[:, 1]) * 60 + digits[:, 2] * 10 + digits[:, 3]
    minutes = np.where(sign == ord("+"), minutes, -minutes).astype("timedelta64[m]")
    local = np.ascontiguousarray(points[:, :width - 5]).view("U%d" % (width - 5)).ravel()
    return local.astype("datetime64[us]"), minutes


def _parse_timestamps(values):
    """Monitor timestamps ("2024-04-18T19:46:58.223841+0100", None where
    absent) as datetime64[ns, UTC].

    pandas (1.5) parses a "+hhmm" offset one element at a time through
    Python (about 10 us a row). For the monitor's own layout numpy parses
    the local time in C and the offset is subtracted as minutes, about ten
    times faster; anything else goes to pandas.to_datetime.
    """
    mask = np.array([v is not None for v in values], dtype=bool)
    present = np.asarray(values, dtype=object)[mask] if len(values) else np.empty(0, dtype=object)
    try:
        split = _split_offsets(present)
        if split is None:
            present = present.tolist()
            if not all(isinstance(v, str) and len(v) > 5 and v[-5] in "+-" and v[-4:].isdigit()
                       for v in present):
                raise ValueError("not the monitor's layout")
            local = np.array([v[:-5] for v in present], dtype="datetime64[us]")
            minutes = np.array([(int(v[-4:-2]) * 60 + int(v[-2:])) * (1 if v[-5] == "+" else -1)
                                for v in present], dtype="timedelta64[m]")
        else:
            local, minutes = split
        utc = np.full(len(values), np.datetime64("NaT"), dtype="datetime64[ns]")
        exact = local - minutes
        # datetime64[ns] spans the years 1677 to 2262; numpy's cast wraps a
        # time outside it round to another date, pandas gives NaT for it.
        outside = (exact < _NS_MIN) | (exact > _NS_MAX)
        exact[outside] = np.datetime64("NaT")
        utc[mask] = exact.astype("datetime64[ns]")
        return pd.DatetimeIndex(utc).tz_localize("UTC")
    except (ValueError, OverflowError):
        return pd.to_datetime(values, utc=True, errors="coerce")


def _frame(part, names, fields, timestamp_parsed=False):
    index = _index(part.inputs, part.lines, names)
    frame = _columns_frame(part.names, part.arrays, index)
    for name, values in zip(fields, part.fields):
        if name in frame.columns:
            raise ValueError("field %r has the name of a feature column" % name)
        if name == "timestamp" and not timestamp_parsed:
            values = _parse_timestamps(values)
        frame[name] = values.array if isinstance(values, pd.DatetimeIndex) else values
    return frame


def _concat_parts(parts, protocol):
    """One _Part of all the batches' parts of a protocol: columns missing
    from a batch (flow indicators a batch did not see, without a column
    list) are 0 there, and the columns keep the library's order."""
    if len(parts) == 1:
        return parts[0]
    names = []
    dtype_of = {}
    for part in parts:
        for name, arr in zip(part.names, part.arrays):
            if name not in dtype_of:
                dtype_of[name] = arr.dtype
                names.append(name)
    if any(part.names != names for part in parts):
        names = sorted(names, key=lambda s: s.encode())
    arrays = []
    for name in names:
        pieces = []
        for part in parts:
            try:
                pieces.append(part.arrays[part.names.index(name)])
            except ValueError:
                pieces.append(np.zeros(len(part.lines), dtype_of[name]))
        arrays.append(np.concatenate(pieces))
    inputs = np.concatenate([p.inputs for p in parts])
    lines = np.concatenate([p.lines for p in parts])
    fields = [np.concatenate([p.fields[i] for p in parts]) for i in range(len(parts[0].fields))]
    return _Part(names, arrays, inputs, lines, fields, None)


# -- the public readers -----------------------------------------------------------
def _as_paths(paths):
    """The files of ``paths`` (a path, a glob or a list of them; str, bytes
    or os.PathLike), in order: each glob's matches sorted, in the order
    given. A name that exists is taken as it is, even with glob characters
    ("[2024] mon.ndjson"); a glob that matches nothing is an error; any
    other name is kept (the reader's error then names it)."""
    if _is_file_object(paths):
        raise TypeError(_FILE_OBJECT % (paths,))
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    files = []
    for path in paths:
        if _is_file_object(path):
            raise TypeError(_FILE_OBJECT % (path,))
        path = os.fspath(path)
        if not os.path.lexists(path) and glob.has_magic(path):
            matches = sorted(glob.glob(path))
            if not matches:
                raise FileNotFoundError("no file matches %r" % (os.fsdecode(path),))
            files.extend(matches)
        else:
            files.append(path)
    if not files:
        raise ValueError("no log to read: paths is empty")
    return files


_FILE_OBJECT = ("paths are names of files (str, bytes, os.PathLike or a glob), not an open file "
                "object (%r): pass its name, or its descriptor to Reader.add_fd")


def _is_file_object(value):
    return hasattr(value, "read") and not isinstance(value, (str, bytes, os.PathLike))


def _open(paths, protocols, columns, batch_size, fields, keep_lines=False, **sets):
    reader = Reader(protocols=protocols, columns=columns, batch_size=batch_size, fields=fields,
                    keep_lines=keep_lines, **sets)
    for path in _as_paths(paths):
        reader.add_file(path)
    return reader


def read_log(paths, protocols=None, columns=None, batch_size=10000, fields=(), errors="warn",
             keep_lines=False, features=None, window=None, lateness=None):
    """Iterates over the batches of one or more NDJSON logs (plain or gzip).

    Args:
        paths: a path, a glob or a list of them (str, bytes or
            os.PathLike; not an open file); a glob's matches are read in
            sorted order, and a name that exists is that file even with glob
            characters in it ("[2024] mon.ndjson"); "-" is the standard input.
        protocols: the protocols to extract ("flow", "http", "dns", "tls");
            default all four.
        columns: a mapping protocol -> column list: those protocols' rows
            hold exactly the listed columns in every batch.
        batch_size: events per batch.
        fields: top-level members to add as columns, e.g. ("timestamp",
            "src_ip", "dest_ip"): text (None where missing; numbers as their
            JSON text), "timestamp" parsed to datetime64 (UTC).
        errors: what a bad line does: "raise" raises NetfeatError with
            FILE:LINE and the reason at the first one; "warn" (default) issues
            one BadLineWarning per batch naming them; "ignore" keeps them on
            the batch (Batch.bad_lines) only.
        keep_lines: keep each row's event line on the batch (Batch.lines,
            Batch.events), e.g. to write a detector's labels back with tag.
        features: the feature sets of the columns, any of "spec" (the
            export's columns, the default), "content" (what each event's
            texts and values hold) and "context" (what the events before it
            say about its source): docs/features.md defines every column.
        window: the context windows: a duration or a sequence of them, in
            seconds or as texts such as "60s" or "1h" (default 60 s and 1 h).
        lateness: how late (seconds or a text) an event may come for the
            context windows (default 120 s).

    Yields:
        Batch objects: ``batch["flow"]`` / ``batch.flow`` is a DataFrame
        indexed by (file, line) with the export's columns and exact dtypes
        (uint64 flow columns and HTTP byte counters, other HTTP
        columns int64, float64 DNS and TLS).
    """
    _check_errors(errors)
    reader = _open(paths, protocols, columns, batch_size, fields, keep_lines,
                   features=features, window=window, lateness=lateness)
    return _read_log(reader, errors)


def _read_log(reader, errors):
    with reader:
        for batch in reader.batches(errors):
            yield batch


# read_features splits a big plain log into this many bytes per thread at
# least (smaller pieces would cost more in set-up than they save).
_MIN_RANGE_BYTES = 16 << 20


def _ranges(path, threads):
    """Newline-aligned (start, end) byte ranges of a plain log for `threads`
    readers, or None to read it whole (gzip, small, not a regular file)."""
    if threads < 2:
        return None
    try:
        if not os.path.isfile(path):
            return None
        size = os.path.getsize(path)
        n = min(threads, size // _MIN_RANGE_BYTES)
        if n < 2:
            return None
        with open(path, "rb") as f:
            if f.read(2) == b"\x1f\x8b":  # gzip cannot be entered mid-stream
                return None
            cuts = [0]
            for k in range(1, n):
                pos = max(k * size // n, cuts[-1])
                f.seek(pos)
                while True:
                    chunk = f.read(1 << 16)
                    if not chunk:
                        pos = size
                        break
                    i = chunk.find(b"\n")
                    if i >= 0:
                        pos += i + 1
                        break
                    pos += len(chunk)
                if cuts[-1] < pos < size:
                    cuts.append(pos)
    except OSError:
        return None  # the reader reports it
    cuts.append(size)
    return list(zip(cuts[:-1], cuts[1:]))


def _read_job(job, protocol, column_map, batch_size, fields, sets):
    """[(part, records, lines read)] of each batch of one file or byte range."""
    path, start, end = job
    out = []
    with Reader([protocol], column_map, batch_size, fields, **sets) as reader:
        if start is None:
            reader.add_file(path)
        else:
            reader.add_file_range(path, start, end - start, 1, name=os.fsdecode(path))
        for parts, records, _, lines_read in reader._raw_batches():
            out.append((parts[protocol], records, lines_read))
    return out


def _read_parallel(paths, protocol, column_map, batch_size, fields, threads, errors, sets):
    """The parts of every batch of the logs, big plain logs read as byte
    ranges on several threads (each range its own reader; ctypes releases
    the GIL during the reader's calls). Line numbers of a range are counted
    from 1 by its reader and shifted afterwards by the lines of the ranges
    before it (the batches' lines_read), so they are the file's."""
    from concurrent.futures import ThreadPoolExecutor

    jobs, owners = [], []
    for i, path in enumerate(paths):
        ranges = _ranges(path, threads)
        for start, end in ranges or [(None, None)]:
            jobs.append((path, start, end))
            owners.append(i)
    run = lambda job: _read_job(job, protocol, column_map, batch_size, fields, sets)  # noqa: E731
    if len(jobs) == 1:
        results = [run(jobs[0])]
    else:
        with ThreadPoolExecutor(max_workers=min(threads, len(jobs))) as pool:
            results = list(pool.map(run, jobs))
    names = [os.fsdecode(p) for p in paths]
    parts, offset, previous = [], 0, None
    for owner, batches in zip(owners, results):
        if owner != previous:
            offset, previous = 0, owner
        # A range's reader numbers its lines from 1 across all its batches:
        # every batch of the range is shifted by the same offset, the lines
        # of the file's ranges before it.
        for part, records, _ in batches:
            part.inputs[:] = owner
            part.lines += np.uint64(offset)
            records = [(owner, line + offset, kind, reason) for _, line, kind, reason in records]
            _apply_errors(records, names, errors, stacklevel=3)
            parts.append(part)
        offset += sum(lines_read for _, _, lines_read in batches)
    return parts, names


def read_features(paths, protocol, columns=None, **kwargs):
    """One DataFrame of all the rows of one protocol of one or more logs.

    ``paths`` are read_log's (paths, globs, os.PathLike);
    ``columns`` is that protocol's (spec) column list; the other keyword
    arguments are read_log's (batch_size, fields, errors, features, window,
    lateness) and ``threads`` (default 1; the context set reads the logs on
    one thread, in order, whatever it says):
    with more, a big plain log (32 MB or more) is read as newline-aligned
    byte ranges by that many readers at once, which pays on a machine with
    idle cores (on a busy one it can cost more than it saves). Rows, line numbers and the bad lines named are
    the same either way (warnings group them by batch, and the batches of
    byte ranges end elsewhere). Without a column list the flow columns are every
    indicator any batch saw (0 elsewhere), as one call of the export over
    all the events would give.
    """
    check_protocol(protocol)
    errors = kwargs.pop("errors", "warn")
    _check_errors(errors)
    batch_size = kwargs.pop("batch_size", 10000)
    fields = kwargs.pop("fields", ())
    threads = kwargs.pop("threads", None)
    sets = {k: kwargs.pop(k) for k in ("features", "window", "lateness") if k in kwargs}
    if kwargs:
        raise TypeError("read_features() got unexpected arguments: %s" % ", ".join(kwargs))
    threads = 1 if threads is None else int(threads)
    if threads < 1:
        raise ValueError("threads must be at least 1, not %r" % (threads,))
    if isinstance(fields, str):
        fields = (fields,)
    column_map = None if columns is None else {protocol: columns}
    paths = _as_paths(paths)
    if "context" in _feature_sets(sets.get("features")):
        threads = 1  # the windows read every event before a row, in order
    if threads > 1 and any(_ranges(p, threads) for p in paths):
        parts, names = _read_parallel(paths, protocol, column_map, batch_size, fields, threads, errors,
                                      sets)
    else:
        parts = []
        with _open(paths, [protocol], column_map, batch_size, fields, **sets) as reader:
            for batch_parts, records, _, _ in reader._raw_batches():
                _apply_errors(records, reader._names, errors, stacklevel=2)
                parts.append(batch_parts[protocol])
            names = reader.input_names
    if not parts:
        part = _Part([], [], np.zeros(0, np.uint32), np.zeros(0, np.uint64),
                     [np.empty(0, dtype=object) for _ in fields], None)
    else:
        part = _concat_parts(parts, protocol)
    parts = None
    return _frame(part, names, list(fields))
