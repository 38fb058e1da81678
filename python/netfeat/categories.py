"""Categories learned at fit: code columns of the content set become
indicator columns, one per value seen often enough, the rare ones pooled as
"other".

The content set gives a code where a value is a category rather than an
amount (a DNS rcode, a TLS version): its number means nothing to a model
that cuts between extremes, and a value seen once in thousands of events
is what matters. ``learn`` keeps, per code column, the values that make at
least ``MIN_SHARE`` of the fitting rows (at most ``MOST`` of them); ``encode``
then replaces the code column by ``COLUMN=VALUE`` indicators, and
``COLUMN=other`` for any other value, including one fit never saw. A frame
encoded with the same categories has the same columns in every batch.
"""
import numpy as np
import pandas as pd

# The code columns of each protocol's content set (docs/features.md).
CATEGORICAL = {
    "flow": ("flow.dest_port_class",),
    "http": ("status", "http.status_class"),
    "dns": ("dns.opcode", "dns.rcode", "dns.rrtype"),
    "tls": ("tls.version",),
}
MIN_SHARE = 0.003  # a value below this share of the fitting rows is "other"
MOST = 16  # the most values kept per column
OTHER = "other"
ABSENT = -1  # the code of a member the event lacks (docs/features.md)
ABSENT_TEXT = str(ABSENT)


def indicator(column, value):
    """The name of a value's indicator column."""
    return "%s=%s" % (column, value)


def _value_text(v):
    """A code as it appears in a column name: an integer as itself."""
    f = float(v)
    return str(int(f)) if f.is_integer() else repr(f)


def learn(protocol, frame, min_share=MIN_SHARE, most=MOST):
    """The categories of ``frame``'s code columns: column -> the kept values
    (as texts, most frequent first). Columns the frame lacks are left out."""
    out = {}
    n = len(frame)
    for column in CATEGORICAL.get(protocol, ()):
        if column not in frame.columns or n == 0:
            continue
        counts = pd.Series(frame[column].to_numpy()).value_counts(sort=False)
        items = sorted(((int(c), _value_text(v)) for v, c in counts.items()),
                       key=lambda item: (-item[0], item[1]))
        kept = [text for count, text in items[:most] if count >= min_share * n]
        # An event that lacks the member is no odd value of it, however few
        # lack it (a DNS answer without records has no type): absence keeps
        # an indicator of its own.
        if any(text == ABSENT_TEXT for _, text in items) and ABSENT_TEXT not in kept:
            kept.append(ABSENT_TEXT)
        out[column] = kept
    return out


def encoded_columns(columns, categories):
    """The column list after encoding: each code column replaced, in place,
    by its value indicators and its "other" indicator."""
    out = []
    for c in columns:
        if c in categories:
            out += [indicator(c, v) for v in categories[c]] + [indicator(c, OTHER)]
        else:
            out.append(c)
    return out


def indicators(values, kept):
    """A code column's indicators (uint64 0/1): kept value (as text) -> its
    indicator, and OTHER -> the indicator of every other value."""
    values = np.asarray(values, dtype=np.float64)
    out = {}
    any_kept = np.zeros(len(values), dtype=bool)
    for v in kept:
        hit = values == float(v)
        any_kept |= hit
        out[v] = hit.astype(np.uint64)
    out[OTHER] = (~any_kept).astype(np.uint64)
    return out


def encode(frame, categories):
    """``frame`` with each learned code column replaced by its indicators
    (uint64 0/1). A code column the frame lacks gives indicators of 0."""
    if not categories:
        return frame
    parts, names = {}, []
    for c in frame.columns:
        if c not in categories:
            parts[c] = frame[c]
            names.append(c)
            continue
        hits = indicators(frame[c].to_numpy(dtype=np.float64), categories[c])
        for v in list(categories[c]) + [OTHER]:
            parts[indicator(c, v)] = hits[v]
            names.append(indicator(c, v))
    return pd.DataFrame(parts, index=frame.index, columns=names)
