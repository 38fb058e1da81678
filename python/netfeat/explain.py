"""Why an event is an anomaly: the features that stand out, with the event's
own text behind each.

A feature stands out by its robust |z|: the distance of log(1 + value) from
the median of the fitted sample, in units of its spread (1.4826 * MAD, see
``netfeat.detect.robust_z``). Each reason is a small dict, ready for JSON:

    {"feature": "url_len", "value": 1056, "z": 14.2, "typical": 23,
     "text": "/index.php?id=1%20UNION%20SELECT..."}

``typical`` is the feature's value at the fitted sample's median; ``text``
is the member the feature measures (the URL, the server name, the query
name, the version, the flow's state...), read from the event itself, cut
to ``TEXT_CHARS`` characters (then ending in an ellipsis; ``text_bytes``
gives the whole text's length in bytes). Counters carry no text: their
value is the fact.
"""
import json

import numpy as np

TOP_REASONS = 3
TEXT_CHARS = 200

# The member behind each feature that measures a text: (section, member, ...).
_TEXTS = {
    ("http", "url_len"): ("http", "url"),
    ("http", "user_agent_len"): ("http", "http_user_agent"),
    ("http", "method_len"): ("http", "http_method"),
    ("http", "content_type_len"): ("http", "http_content_type"),
    ("http", "status"): ("http", "status"),
    ("dns", "rrname_len"): ("dns", "rrname"),
    ("dns", "rrtype_len"): ("dns", "rrtype"),
    ("dns", "rcode_len"): ("dns", "rcode"),
    ("dns", "opcode_len"): ("dns", "opcode"),
    ("tls", "sni_len"): ("tls", "sni"),
    ("tls", "version_len"): ("tls", "version"),
    ("tls", "ja3_len"): ("tls", "ja3", "hash"),
    ("tls", "ja3s_len"): ("tls", "ja3s", "hash"),
}
# The text shown beside an event of each protocol in the report: what it
# was about, whatever stood out.
SUBJECT = {
    "flow": ("proto", "app_proto"),
    "http": ("http.hostname", "http.url", "http.http_user_agent"),
    "dns": ("dns.rrname", "dns.rrtype", "dns.rcode"),
    "tls": ("tls.sni", "tls.version"),
}


def parse_event(text):
    """The event as a dict, or None when Python's json cannot take it (an
    event nested deeper than its recursion allows: the reader accepts what
    json refuses)."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "replace")
    try:
        event = json.loads(text)
    except (ValueError, RecursionError):
        return None
    return event if isinstance(event, dict) else None


def member(event, path):
    """The value at a path of member names (a tuple, or a dotted text), or
    None where any step is missing or not an object."""
    if isinstance(path, str):
        path = tuple(path.split("."))
    value = event
    for name in path:
        if not isinstance(value, dict) or name not in value:
            return None
        value = value[name]
    return value


def _text(value):
    if value is None:
        return None
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return str(value)
    return json.dumps(value, ensure_ascii=False)


def _cut(text):
    return text if len(text) <= TEXT_CHARS else text[:TEXT_CHARS] + "\u2026"


def _plain(value, digits=None):
    """A feature's value as JSON keeps it: an integer stays one (a uint64
    counter exactly), a double is rounded (to ``digits`` significant
    digits when given)."""
    if isinstance(value, (np.integer, int)):
        return int(value)
    value = float(value)
    if digits is not None and value != 0 and np.isfinite(value):
        value = float("%.*g" % (digits, value))
    return int(value) if value.is_integer() and abs(value) < 2 ** 53 else round(value, 6)


def feature_text(protocol, feature, event):
    """The event's own text behind a feature, or None."""
    if event is None:
        return None
    path = _TEXTS.get((protocol, feature))
    if path is None:
        for prefix in ("state_", "reason_"):
            if protocol == "flow" and feature.startswith(prefix):
                path = ("flow", prefix[:-1])
    return None if path is None else _text(member(event, path))


STANDS_OUT = 2.0  # |z| from which a feature is named beside the first


def _family(name):
    """The category an indicator column belongs to (a flow's state or
    reason, a learned code's values), or None for an amount."""
    if name.startswith(("state_", "reason_")):
        return name[:name.index("_") + 1]
    if "=" in name:
        return name[:name.index("=") + 1]
    return None


def _held_instead(names, value_of):
    """The indicators at 0 whose category the event holds another value of:
    what it is ("reason_timeout" 1) tells more than what it is not
    ("reason_shutdown" 0)."""
    held = set()
    for f, name in enumerate(names):
        family = _family(name)
        if family is not None and value_of(f) == 1:
            held.add(family)
    return [f for f, name in enumerate(names) if _family(name) in held and value_of(f) == 0]


def reasons(protocol, names, values, z, centre=None, event=None, top=TOP_REASONS):
    """The reasons of one event: its feature of the largest robust |z|, and
    up to ``top`` - 1 more whose |z| is at least STANDS_OUT, largest first;
    an indicator at 0 is left out where the event holds another value of
    its category (that one speaks for it).
    ``values`` is the event's row (or a function of a feature's index, for
    the exact integers of a typed row), ``z`` its |z| row, ``centre`` the
    fitted medians of log(1 + x) (or None), ``event`` the parsed event (or
    None)."""
    z = np.array(z, dtype=np.float64)
    value_of = values if callable(values) else values.__getitem__
    z[_held_instead(names, value_of)] = 0.0
    out = []
    for f in np.argsort(-z, kind="stable")[:top]:
        if not z[f] > 0 or (out and z[f] < STANDS_OUT):
            break
        item = {"feature": names[f], "value": _plain(value_of(f)), "z": round(float(z[f]), 1)}
        if centre is not None:
            c = float(centre[f])
            item["typical"] = _plain(np.sign(c) * np.expm1(abs(c)), digits=3)
        text = feature_text(protocol, names[f], event)
        if text is not None:
            item["text"] = _cut(text)
            if len(item["text"]) != len(text):
                item["text_bytes"] = len(text.encode("utf-8"))
        out.append(item)
    return out


def subject(protocol, event):
    """What the event was about, as a short text (for the report)."""
    if event is None:
        return ""
    parts = []
    for path in SUBJECT.get(protocol, ()):
        text = _text(member(event, path))
        if text:
            parts.append(_cut(text))
    return " ".join(parts)


def describe(reason):
    """One reason as a line of plain text: ``url_len = 1056 (typical 23,
    |z| 14.2): /index.php?...``."""
    line = "%s = %s" % (reason["feature"], reason["value"])
    extra = []
    if "typical" in reason:
        extra.append("typical %s" % reason["typical"])
    extra.append("|z| %.1f" % reason["z"])
    line += " (%s)" % ", ".join(extra)
    if reason.get("text") is not None:
        line += ": " + reason["text"]
    return line


__all__ = ["reasons", "feature_text", "parse_event", "member", "subject", "describe", "TOP_REASONS"]
