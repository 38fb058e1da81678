"""Protocols, their exports and the dtypes of their feature columns."""
import numpy as np

PROTOCOLS = ("flow", "http", "dns", "tls")

EXPORTS = {
    "flow": "extract_flow_features_json",
    "http": "extract_http_features_json",
    "dns": "extract_dns_features_json",
    "tls": "extract_tls_features_json",
}

# The dtype of every column of a protocol, the one the reader's typed columns
# have too (libnetfeat_reader.so): flow counters and indicators and the HTTP
# byte counters are unsigned 64-bit integers, the other HTTP columns signed
# 64-bit integers (the status is a signed number), the DNS and TLS features
# doubles. A column that a column list adds (always 0) takes its protocol's
# dtype, so a column's dtype never depends on whether a batch produced it.
_DTYPES = {
    "flow": np.dtype(np.uint64),
    "http": np.dtype(np.int64),
    "dns": np.dtype(np.float64),
    "tls": np.dtype(np.float64),
}
_UNSIGNED_HTTP = ("bytes_toclient", "bytes_toserver")


def column_dtype(protocol, name):
    if protocol == "http" and name in _UNSIGNED_HTTP:
        return np.dtype(np.uint64)
    return _DTYPES[protocol]


def check_protocol(protocol):
    if protocol not in EXPORTS:
        raise ValueError("protocol must be one of %s, not %r" % (", ".join(PROTOCOLS), protocol))
    return protocol
