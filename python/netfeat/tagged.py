"""Tagged events as the user wrote them: each event's own bytes, with the
detector's members added at its end.

``python3 -m netfeat detect --tagged`` writes every scored event exactly as
it stands on its line (the object's text, as the reader handed it to the
extractor: same key order, same number text, same escapes, nested members
untouched) and adds, before its closing brace:

- ``"anomaly"``: true or false;
- ``"anomaly_score"``: the model's score of the event;
- ``"anomaly_reasons"``, for anomalies only: the features that stand out
  (see ``netfeat.explain``).

Removing those members gives back the event's text byte for byte
(``untag``). No JSON parser touches the event: the reader's own offsets say
where each event starts and ends, so an event nested as deep as the reader
accepts is written like any other. ``netfeat tag`` and ``netfeat.tag``
instead give the library's canonical form (members sorted by name, numbers
and texts as the library prints them).

An event that already holds members of these names (the output of an
earlier run, read again) keeps them; the new ones follow, and JSON readers
that keep the last of a repeated name (jq, Python's json, JavaScript) see
the new verdict.
"""
import json
import math

MEMBERS = ("anomaly", "anomaly_score", "anomaly_reasons")


def _number(x):
    x = float(x)
    if not math.isfinite(x):
        return "null"
    return repr(round(x, 6))


def members(anomaly, score, reasons=None):
    """The added members' text (without the leading comma), as bytes."""
    text = '"anomaly":%s,"anomaly_score":%s' % ("true" if anomaly else "false", _number(score))
    if anomaly and reasons is not None:
        text += ',"anomaly_reasons":' + json.dumps(reasons, ensure_ascii=False, separators=(",", ":"),
                                                  allow_nan=False)
    return text.encode("utf-8")


def tag_event(event, anomaly, score, reasons=None):
    """The event's text (bytes of one JSON object, as the reader gives it)
    with the members added before its closing brace."""
    end = event.rindex(b"}")
    added = members(anomaly, score, reasons)
    if event[1:end].strip(b" \t\r\n"):
        added = b"," + added
    return event[:end] + added + event[end:]


def untag(line):
    """The event's own text again: ``line`` without the members that
    ``tag_event`` added (bytes in, bytes out). The added members are the
    last ones of the object, and their texts hold no unescaped quote, so
    the last '"anomaly":' that follows a ',' or the opening '{' starts them."""
    end = line.rindex(b"}")
    start = line.rindex(b'"anomaly":', 0, end)
    if line[start - 1:start] == b",":
        start -= 1
    return line[:start] + line[end:]


__all__ = ["MEMBERS", "members", "tag_event", "untag"]
