"""netfeat: a network monitor's JSON event log as pandas DataFrames and
scikit-learn features, on libnetfeat.so and libnetfeat_reader.so (ctypes).

    read_log(paths, ...)          batches of DataFrames, one per protocol
    read_features(paths, proto)   one DataFrame of a protocol's rows
    extract(proto, events)        feature rows of events held in memory
    tag(events, labels)           the events with the detector's "anomaly"
    summarize(batch)              events and anomalies per protocol
    FlowFeatures, HttpFeatures, DnsFeatures, TlsFeatures: transformers
    Reader                        the reader itself (files, byte ranges, memory)

The libraries are found next to the package (an install), through the
environment variable NETFEAT_LIBRARY_DIR (a build tree), or through the
system's loader.
"""
import sys as _sys

# The first python3 on a machine's PATH may be an interpreter without the
# packages netfeat stands on: say what to do instead of where it failed.
try:
    import numpy as _numpy  # noqa: F401
    import pandas as _pandas  # noqa: F401
    import sklearn as _sklearn  # noqa: F401
except ModuleNotFoundError as _missing:
    if (_missing.name or "").partition(".")[0] not in ("numpy", "pandas", "sklearn"):
        raise
    raise ModuleNotFoundError(
        "netfeat needs numpy, pandas and scikit-learn; on Debian, use /usr/bin/python3 "
        "(apt-get install python3-pandas python3-sklearn). This interpreter (%s) has no "
        "module named %r." % (_sys.executable, _missing.name), name=_missing.name) from None

from ._core import extract, summarize, tag
from ._errors import BadLineWarning, ColumnListError, LabelCountError, LibraryNotFoundError, NetfeatError
from ._reader import Batch, Reader, read_features, read_log
from ._schema import PROTOCOLS
from .transformers import DnsFeatures, FlowFeatures, HttpFeatures, TlsFeatures

__version__ = "0.1.0"

__all__ = [
    "read_log",
    "read_features",
    "extract",
    "tag",
    "summarize",
    "NetfeatError",
    "LabelCountError",
    "ColumnListError",
    "LibraryNotFoundError",
    "BadLineWarning",
    "FlowFeatures",
    "HttpFeatures",
    "DnsFeatures",
    "TlsFeatures",
    "Reader",
    "Batch",
    "PROTOCOLS",
]
