"""The HTML report of a detection: one self-contained file, every figure a
PNG drawn by matplotlib (Agg backend, no display needed) and embedded as
base64, so it opens anywhere without network access."""
import base64
import datetime as _dt
import html
import io

import numpy as np

from ._schema import PROTOCOLS

# One colour per protocol, the same in every figure (matplotlib's default
# cycle, colour-blind friendly enough for four series).
COLOURS = {"flow": "#1f77b4", "http": "#ff7f0e", "dns": "#2ca02c", "tls": "#9467bd"}
TOP_SOURCES = 15


def _pyplot():
    import matplotlib

    matplotlib.use("Agg", force=True)
    import matplotlib.pyplot as plt

    return plt


def _png(fig):
    plt = _pyplot()
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=100, bbox_inches="tight")
    plt.close(fig)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


def figure_counts(result):
    """Events and anomalies per protocol (bars, log scale)."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(8, 4.5))
    x = np.arange(len(PROTOCOLS))
    events = [result.events[p] for p in PROTOCOLS]
    anomalies = [result.anomalies[p] for p in PROTOCOLS]
    ax.bar(x - 0.2, events, 0.4, label="events", color="#c7c7c7", edgecolor="#555555")
    ax.bar(x + 0.2, anomalies, 0.4, label="anomalies", color=[COLOURS[p] for p in PROTOCOLS])
    ax.set_yscale("log")
    top = max(events + [1])
    ax.set_ylim(0.8, top * 6)
    for i, (n, a) in enumerate(zip(events, anomalies)):
        ax.annotate("%d" % n, (i - 0.2, max(n, 1)), ha="center", va="bottom", fontsize=9,
                    xytext=(0, 2), textcoords="offset points")
        share = 100.0 * a / n if n else 0.0
        ax.annotate("%d\n(%.2f%%)" % (a, share), (i + 0.2, max(a, 1)), ha="center", va="bottom",
                    fontsize=9, xytext=(0, 2), textcoords="offset points")
    ax.set_xticks(x, PROTOCOLS)
    ax.set_xlabel("protocol")
    ax.set_ylabel("events (count, log scale)")
    ax.set_title("Events and anomalies per protocol")
    ax.legend(loc="upper right", handles=[
        plt.Rectangle((0, 0), 1, 1, color="#c7c7c7", ec="#555555", label="events"),
        plt.Rectangle((0, 0), 1, 1, color="#444444", label="anomalies (protocol colour)"),
    ])
    return _png(fig)


def figure_scores(result):
    """The distribution of scores per protocol, with the threshold."""
    plt = _pyplot()
    fig, axes = plt.subplots(2, 2, figsize=(10, 6.5))
    for ax, p in zip(axes.flat, PROTOCOLS):
        sample = result.scores.get(p)
        values = sample.values() if sample is not None else np.empty(0)
        threshold = result.threshold.get(p)
        if len(values):
            hi = max(float(values.max()), threshold or 0.0)
            lo = min(float(values.min()), threshold if threshold is not None else hi)
            if result.model == "isolation-forest":
                lo, hi = min(lo, 0.3), max(hi, 0.8)
            bins = np.linspace(lo, hi * 1.02 + 1e-9, 60)
            ax.hist(values, bins=bins, color=COLOURS[p], alpha=0.85)
            ax.set_yscale("log")
        else:
            ax.text(0.5, 0.5, "no %s events" % p, ha="center", va="center", transform=ax.transAxes)
        if threshold is not None:
            ax.axvline(threshold, color="#d62728", linestyle="--", linewidth=1.5,
                       label="threshold %.3g" % threshold)
            ax.legend(loc="upper right", fontsize=9)
        stride = sample.stride if sample is not None else 1
        note = "" if stride == 1 else " (every %d-th event)" % stride
        ax.set_title("%s: %d events%s" % (p, result.events[p], note), fontsize=11)
        ax.set_xlabel(_score_label(result))
        ax.set_ylabel("events (count, log scale)")
    fig.suptitle("Distribution of anomaly scores per protocol (events right of the dashed line "
                 "are anomalies)", fontsize=12)
    fig.tight_layout()
    return _png(fig)


def _score_label(result):
    if result.model == "isolation-forest":
        return "isolation score (unitless, 0 to 1)"
    return "largest robust |z| (unitless)"


_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
          86400, 172800, 604800]


def _bin_seconds(span):
    """A round bin width giving about 60 bins over `span` seconds."""
    for step in _STEPS:
        if span / step <= 60:
            return step
    return _STEPS[-1]


def _step_name(seconds):
    if seconds < 60:
        return "%d s" % seconds
    if seconds < 3600:
        return "%d min" % (seconds // 60)
    if seconds < 86400:
        return "%d h" % (seconds // 3600)
    return "%d days" % (seconds // 86400)


def figure_timeline(result):
    """Anomalies over time per protocol, from the events' timestamps (UTC)."""
    plt = _pyplot()
    import matplotlib.dates as mdates

    fig, ax = plt.subplots(figsize=(10, 4.5))
    stamps = {p: np.array([t.timestamp() for t in result.anomaly_times[p]], dtype=np.float64)
              for p in PROTOCOLS}
    every = np.concatenate([s for s in stamps.values()]) if stamps else np.empty(0)
    if len(every) == 0:
        ax.text(0.5, 0.5, "no anomalies with a timestamp", ha="center", va="center",
                transform=ax.transAxes)
        ax.set_xlabel("time (UTC)")
        ax.set_ylabel("anomalies (count)")
    else:
        lo, hi = float(every.min()), float(every.max())
        step = _bin_seconds(max(hi - lo, 1.0))
        start = np.floor(lo / step) * step
        edges = np.arange(start, hi + step + 1e-9, step)
        if len(edges) < 2:
            edges = np.array([start, start + step])
        starts = [_dt.datetime.fromtimestamp(e, _dt.timezone.utc) for e in edges[:-1]]
        width = step / 86400.0 * 0.9  # bar width in days, matplotlib's date unit
        bottom = np.zeros(len(starts))
        for p in PROTOCOLS:
            if len(stamps[p]) == 0:
                continue
            counts, _ = np.histogram(stamps[p], bins=edges)
            ax.bar(starts, counts, width=width, bottom=bottom, align="edge", color=COLOURS[p],
                   label="%s (%d)" % (p, len(stamps[p])))
            bottom += counts
        locator = mdates.AutoDateLocator(minticks=4, maxticks=9)
        ax.xaxis.set_major_locator(locator)
        ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator, tz=_dt.timezone.utc))
        ax.set_xlabel("time of the event (UTC)")
        ax.set_ylabel("anomalies per %s (count)" % _step_name(step))
        ax.set_ylim(0, max(bottom.max(), 1) * 1.1)
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=9, title="protocol")
    ax.set_title("Anomalies over time per protocol")
    ax.grid(True, alpha=0.3)
    return _png(fig)


def figure_sources(result):
    """The source addresses with the most anomalies, by protocol."""
    plt = _pyplot()
    per_source = {}
    for (address, p), n in result.source_anomalies.items():
        per_source.setdefault(address, {}).setdefault(p, 0)
        per_source[address][p] += n
    ranked = sorted(per_source.items(), key=lambda kv: (-sum(kv[1].values()), kv[0]))[:TOP_SOURCES]
    height = 1.2 + 0.35 * max(len(ranked), 3)
    fig, ax = plt.subplots(figsize=(9, height))
    if not ranked:
        ax.text(0.5, 0.5, "no anomalies", ha="center", va="center", transform=ax.transAxes)
        ax.set_yticks([])
    else:
        ranked = ranked[::-1]  # the largest on top
        y = np.arange(len(ranked))
        left = np.zeros(len(ranked))
        for p in PROTOCOLS:
            counts = np.array([kv[1].get(p, 0) for kv in ranked], dtype=float)
            if counts.any():
                ax.barh(y, counts, left=left, color=COLOURS[p], label=p)
                left += counts
        ax.set_yticks(y, [kv[0] for kv in ranked], fontsize=9, fontfamily="monospace")
        for yi, total in zip(y, left):
            ax.annotate("%d" % total, (total, yi), xytext=(3, 0), textcoords="offset points",
                        va="center", fontsize=9)
        ax.set_xlim(0, left.max() * 1.12)
        # Counts are whole numbers; the legend stands beside the bars, never on them.
        from matplotlib.ticker import MaxNLocator

        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=9, title="protocol")
    ax.set_xlabel("anomalous events (count)")
    ax.set_ylabel("source address")
    ax.set_title("Top %d source addresses by anomalies" % min(len(per_source), TOP_SOURCES))
    return _png(fig)


def _value_text(value):
    if isinstance(value, (float, np.floating)):
        return "%g" % float(value)
    return str(value)


def _time_text(t):
    try:
        if t is None or t != t:
            return ""
        return t.strftime("%Y-%m-%d %H:%M:%S.%f")
    except (AttributeError, ValueError, TypeError):
        return ""


_CSS = """
body { font-family: sans-serif; margin: 2em auto; max-width: 1100px; color: #222; }
h1 { font-size: 1.6em; } h2 { font-size: 1.25em; margin-top: 1.6em; }
table { border-collapse: collapse; margin: 0.5em 0; font-size: 0.92em; }
table.events { width: 100%; font-size: 0.85em; }
table.events code { word-break: break-all; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }
th { background: #f0f0f0; } td.n { text-align: right; font-variant-numeric: tabular-nums; }
code { font-size: 0.95em; } img { max-width: 100%; height: auto; display: block; }
p.note { color: #555; font-size: 0.9em; }
"""


def render(result, contamination=None):
    """The report as one HTML text."""
    from .detect import describe_model

    e = html.escape
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             "<title>netfeat detection report</title>", "<style>%s</style></head><body>" % _CSS,
             "<h1>netfeat detection report</h1>",
             "<p>%s</p>" % e(describe_model(result, contamination)),
             "<p>Logs: %s</p>" % ", ".join("<code>%s</code>" % e(p) for p in result.paths)]
    parts.append("<h2>Summary</h2><table><tr><th>protocol</th>"
                 "<th>events</th><th>anomalies</th><th>share</th><th>source addresses</th></tr>")
    for p in PROTOCOLS:
        n, a = result.events[p], result.anomalies[p]
        parts.append('<tr><td>%s</td><td class="n">%d</td><td class="n">%d</td>'
                     '<td class="n">%.2f%%</td><td class="n">%d</td></tr>'
                     % (p, n, a, 100.0 * a / n if n else 0.0, len(result.sources[p])))
    total, anomalies = sum(result.events.values()), sum(result.anomalies.values())
    parts.append('<tr><th>all</th><th class="n">%d</th><th class="n">%d</th><th class="n">%.2f%%'
                 '</th><th class="n">%d</th></tr></table>'
                 % (total, anomalies, 100.0 * anomalies / total if total else 0.0,
                    len(result.all_sources())))
    figures = [
        ("Events and anomalies per protocol", figure_counts(result)),
        ("Anomaly scores per protocol", figure_scores(result)),
        ("Anomalies over time", figure_timeline(result)),
        ("Top source addresses by anomalies", figure_sources(result)),
    ]
    for title, data in figures:
        parts.append('<h2>%s</h2><img alt="%s" src="data:image/png;base64,%s">'
                     % (e(title), e(title), data))
    parts.append("<h2>The most anomalous events</h2>")
    parts.append('<p class="note">Features that stand out: the robust |z| of log(1 + value) '
                 "within the event's protocol (median and 1.4826 &times; MAD of %s).</p>"
                 % ("the fitting sample" if result.model == "isolation-forest" else "its batch"))
    if not result.top:
        parts.append("<p>No event was labelled an anomaly.</p>")
    else:
        parts.append('<table class="events"><tr><th>#</th><th>score</th><th>protocol</th>'
                     "<th>event (FILE:LINE)</th><th>timestamp (UTC)</th><th>source</th>"
                     "<th>destination</th><th>features that stand out</th></tr>")
        for i, item in enumerate(result.top, 1):
            stand = "<br>".join("<code>%s</code>&nbsp;=&nbsp;%s (|z|&nbsp;%.1f)"
                                % (e(name), e(_value_text(v)), z)
                                for name, v, z in item.features)
            parts.append('<tr><td class="n">%d</td><td class="n">%.3f</td><td>%s</td>'
                         "<td><code>%s:%d</code></td><td>%s</td><td><code>%s</code></td>"
                         "<td><code>%s</code></td><td>%s</td></tr>"
                         % (i, item.score, item.protocol, e(str(item.file)), item.line,
                            e(_time_text(item.timestamp)), e(item.src_ip or ""),
                            e(item.dest_ip or ""), stand))
        parts.append("</table>")
    parts.append("</body></html>\n")
    return "\n".join(parts)


def write_report(result, path, contamination=None):
    """Writes the report to `path` (under a temporary name, then renamed)."""
    import os

    text = render(result, contamination)
    part = path + ".part"
    with open(part, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(part, path)
