"""Protocols, their exports and the dtypes of their feature columns."""
import numpy as np

PROTOCOLS = ("flow", "http", "dns", "tls")

EXPORTS = {
    "flow": "extract_flow_features_json",
    "http": "extract_http_features_json",
    "dns": "extract_dns_features_json",
    "tls": "extract_tls_features_json",
}

# The dtype of every column is the one that holds the library's numbers
# exactly: flow counters and indicators and HTTP lengths and counters are
# unsigned 64-bit integers, the HTTP status a signed 32-bit number (held in
# int64), the DNS and TLS features doubles. A column that a column list adds
# (always 0) takes its protocol's dtype, so a column's dtype never depends on
# whether a batch produced it.
_FLOAT_PROTOCOLS = ("dns", "tls")
_SIGNED_COLUMNS = {("http", "status")}


def column_dtype(protocol, name):
    if protocol in _FLOAT_PROTOCOLS:
        return np.dtype(np.float64)
    if (protocol, name) in _SIGNED_COLUMNS:
        return np.dtype(np.int64)
    return np.dtype(np.uint64)


def check_protocol(protocol):
    if protocol not in EXPORTS:
        raise ValueError("protocol must be one of %s, not %r" % (", ".join(PROTOCOLS), protocol))
    return protocol
