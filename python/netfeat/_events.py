"""Turning the inputs users hold into the JSON texts the library takes."""
import json
import os

from ._errors import ColumnListError


def _dumps(value):
    # allow_nan=False: NaN and infinities are no JSON; say so here rather
    # than let the library fail on a text it cannot parse.
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


def to_json_bytes(value, what="events"):
    """JSON text (str), bytes, or Python objects (serialised with json.dumps)
    as NUL-free UTF-8 bytes for a call of the library."""
    if isinstance(value, str):
        data = value.encode("utf-8")
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    else:
        if isinstance(value, tuple):
            value = list(value)
        data = _dumps(value).encode("utf-8")
    # The library takes NUL-terminated texts: a NUL inside would silently
    # cut the text short, so refuse it (a NUL byte is never valid JSON).
    if b"\x00" in data:
        raise ValueError("%s: the text holds a NUL byte, which is never valid JSON" % what)
    return data


def column_list_bytes(columns):
    """A column list (any iterable of texts) as JSON array bytes, or None."""
    if columns is None:
        return None
    if isinstance(columns, (str, bytes)):
        raise ColumnListError(
            "columns must be a list of column names, not a single %s" % type(columns).__name__
        )
    names = list(columns)
    for name in names:
        if not isinstance(name, str):
            raise ColumnListError(
                "column names must be texts, not %r (%s)" % (name, type(name).__name__)
            )
    return to_json_bytes(names, "columns")


def looks_like_json(text):
    """Whether a text starts as a JSON array or object does."""
    return text.lstrip("\ufeff \t\r\n").startswith(("[", "{"))


def is_path(value):
    """A log path: os.PathLike, or a str that names an existing file (even
    "[2024] mon.ndjson") or does not start like JSON text."""
    if isinstance(value, os.PathLike):
        return True
    if isinstance(value, str):
        return os.path.lexists(value) or not looks_like_json(value)
    return False


def paths_of(X):
    """The list of paths when X is a path or a list of paths, else None."""
    if is_path(X):
        return [X]
    if isinstance(X, (list, tuple)) and X and all(is_path(x) for x in X):
        return list(X)
    return None
