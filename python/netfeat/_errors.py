"""The package's exceptions and warnings."""

# What each status of the exports means, for messages (the extractors'
# reasons come from the reader as values).
_STATUS_MEANING = {
    1: "the work failed (malformed JSON, a member of the wrong type, an invalid "
    "counter, input nested too deeply, or memory exhaustion)",
    2: "the result buffer could not be allocated",
    3: "the events and the labels differ in length",
}


class NetfeatError(Exception):
    """A call of libnetfeat or of its reader failed.

    Attributes:
        export: the C function that failed, e.g. ``"extract_flow_features_json"``
            or ``"netfeat_reader_next"``.
        status: the status it returned (0 to 3 for the exports, -1 for the reader).
        reason: the library's own reason where it gives one, else None.
        file, line: for a bad line of a log read with ``errors="raise"``, where
            it is (the path as given, 1-based line); for an event extract()
            refused, line is its position (from 1); else None.
        kind: for a bad line, its kind (``"bad_line"``, ``"event_rejected"``,
            ``"line_too_long"``, ``"read_error"``, ...); else None.
    """

    def __init__(self, message, export=None, status=None, reason=None,
                 file=None, line=None, kind=None):
        super().__init__(message)
        self.export = export
        self.status = status
        self.reason = reason
        self.file = file
        self.line = line
        self.kind = kind

    @classmethod
    def from_status(cls, export, status, reason=None, detail=None):
        meaning = reason or detail or _STATUS_MEANING.get(status, "unexpected status")
        message = "%s() failed with status %d: %s" % (export, status, meaning)
        return cls(message, export=export, status=status, reason=reason)


class LabelCountError(NetfeatError, ValueError):
    """tag(): the events and the labels differ in length (status 3)."""


class ColumnListError(NetfeatError, ValueError):
    """A column list the library (or its reader) refused."""


class LibraryNotFoundError(NetfeatError, ImportError):
    """libnetfeat.so or libnetfeat_reader.so could not be found or loaded."""


class BadLineWarning(UserWarning):
    """Lines of a log were skipped (``read_log(..., errors="warn")``)."""
