"""Protocols and their exports. Column names and types come from the reader."""

PROTOCOLS = ("flow", "http", "dns", "tls")

EXPORTS = {
    "flow": "extract_flow_features_json",
    "http": "extract_http_features_json",
    "dns": "extract_dns_features_json",
    "tls": "extract_tls_features_json",
}


def check_protocol(protocol):
    if protocol not in EXPORTS:
        raise ValueError("protocol must be one of %s, not %r" % (", ".join(PROTOCOLS), protocol))
    return protocol
