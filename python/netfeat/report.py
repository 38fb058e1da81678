"""The HTML report of a detection: one self-contained file, every figure a
PNG drawn by matplotlib (Agg backend, no display needed) and embedded as
base64, so it opens anywhere without network access."""
import base64
import datetime as _dt
import html
import io
import os

import numpy as np
import pandas as pd

from . import hosts as _hosts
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


def plain(texts):
    """Texts from events (matplotlib Text objects) drawn as they are: a '$'
    would start a math formula, and '$\\foo$' end the run with a parse
    error. Our own labels keep math (the log axes' 10^3)."""
    for t in texts:
        t.set_parse_math(False)
        t.set_usetex(False)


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
    # Beside the axes, never over the bars and their counts.
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=9, handles=[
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
        stride = sample.stride if sample is not None else 1
        note = "" if stride == 1 else " (every %d-th event)" % stride
        # The threshold is named in the title: a legend would cover bars.
        mark = "" if threshold is None else ", threshold %.3g (dashed)" % threshold
        ax.set_title("%s: %d events%s%s" % (p, result.events[p], mark, note), fontsize=10)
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
BINS = 96  # about this many bins over the log's span


def _bin_seconds(span, bins=BINS):
    """A round bin width giving at most about `bins` bins over `span` seconds."""
    for step in _STEPS:
        if span / step <= bins:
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


def _stamps(values):
    """Times as seconds since 1970 (UTC), NaT left out."""
    t = pd.Series(pd.to_datetime(values, utc=True, errors="coerce")).dropna()
    return t.astype("int64").to_numpy() / 1e9


def time_bins(frame):
    """Bin edges (seconds) over the span of the log's events, or None.

    The span is that of all events, unless a few stragglers (a flow that
    started days before the log, 0.1% of the events at either end) would
    stretch it more than threefold: then it is the span of the rest, and
    the stragglers are counted in the first or last bin (see _clip)."""
    if frame is None or not len(frame):
        return None
    every = _stamps(_hosts.event_times(frame))
    if not len(every):
        return None
    lo, hi = float(every.min()), float(every.max())
    q_lo, q_hi = (float(q) for q in np.quantile(every, [0.001, 0.999]))
    if hi - lo > 3 * max(q_hi - q_lo, 1.0):
        lo, hi = q_lo, q_hi
    step = _bin_seconds(max(hi - lo, 1.0))
    start = np.floor(lo / step) * step
    edges = np.arange(start, hi + step + 1e-9, step)
    return edges if len(edges) >= 2 else np.array([start, start + step])


def _clip(seconds, edges):
    """Times outside the bins, moved into the first or last one."""
    return np.clip(seconds, edges[0], edges[-1] - 1e-6)


def _outside(frame, edges):
    """A note on the events outside the bins, or ""."""
    t = _stamps(_hosts.event_times(frame))
    before, after = int((t < edges[0]).sum()), int((t >= edges[-1]).sum())
    if not before and not after:
        return ""
    return " (%d earlier and %d later events counted in the first and last bars)" % (before, after)


def _time_axis(ax, edges):
    import matplotlib.dates as mdates

    ax.set_xlim(_when(edges[0]), _when(edges[-1]))
    locator = mdates.AutoDateLocator(minticks=4, maxticks=9)
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator, tz=_dt.timezone.utc))


def _when(seconds):
    return _dt.datetime.fromtimestamp(seconds, _dt.timezone.utc)


def _stacked(ax, frame, edges, colours=True):
    """Bars per bin, stacked by protocol; returns the tops."""
    starts = [_when(e) for e in edges[:-1]]
    width = (edges[1] - edges[0]) / 86400.0 * 0.9  # in days, matplotlib's date unit
    bottom = np.zeros(len(starts))
    protocols = frame["protocol"].astype(object).to_numpy()
    for p in PROTOCOLS:
        mine = frame[protocols == p]
        if not len(mine):
            continue
        counts, _ = np.histogram(_clip(_stamps(_hosts.event_times(mine)), edges), bins=edges)
        ax.bar(starts, counts, width=width, bottom=bottom, align="edge",
               color=COLOURS[p] if colours else "#bbbbbb", label="%s (%d)" % (p, len(mine)))
        bottom += counts
    return bottom


def figure_timeline(result):
    """Events (above) and anomalies (below) over time, stacked by protocol,
    in bins sized to the span of the whole log (UTC)."""
    plt = _pyplot()
    frame = result.frame
    edges = time_bins(frame)
    if edges is None:
        fig, ax = plt.subplots(figsize=(10, 3))
        ax.text(0.5, 0.5, "no events with a timestamp", ha="center", va="center",
                transform=ax.transAxes)
        ax.set_axis_off()
        return _png(fig)
    step = edges[1] - edges[0]
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 5.8), sharex=True,
                                      gridspec_kw={"height_ratios": [1, 1]})
    tops = _stacked(top, frame, edges)
    top.set_ylabel("events per %s" % _step_name(step))
    top.set_ylim(0, max(tops.max(), 1) * 1.1)
    top.set_title("All events (above) and anomalies (below) over time, per %s%s"
                  % (_step_name(step), _outside(frame, edges)), fontsize=10)
    top.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=9, title="events")
    flagged = frame[frame["anomaly"]]
    tops = _stacked(bottom, flagged, edges)
    bottom.set_ylabel("anomalies per %s" % _step_name(step))
    bottom.set_ylim(0, max(tops.max(), 1) * 1.1)
    if len(flagged):
        bottom.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=9, title="anomalies")
    else:
        bottom.text(0.5, 0.5, "no anomalies", ha="center", va="center", transform=bottom.transAxes)
    bottom.set_xlabel("time of the event (UTC)")
    for ax in (top, bottom):
        ax.grid(True, alpha=0.3)
        from matplotlib.ticker import MaxNLocator

        ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    _time_axis(bottom, edges)
    fig.tight_layout()
    return _png(fig)


def figure_host(host, edges):
    """A small timeline of one source: its events and its anomalies over the
    span of the whole log."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(8, 1.9))
    starts = [_when(e) for e in edges[:-1]]
    width = (edges[1] - edges[0]) / 86400.0 * 0.9
    events, _ = np.histogram(_clip(host.times, edges), bins=edges)
    anomalies, _ = np.histogram(_clip(host.anomaly_times, edges), bins=edges)
    ax.bar(starts, events, width=width, align="edge", color="#bbbbbb", label="events")
    ax.bar(starts, anomalies, width=width, align="edge", color="#d62728", label="anomalies")
    ax.set_ylabel("per %s" % _step_name(edges[1] - edges[0]), fontsize=9)
    ax.set_ylim(0, max(events.max(), 1) * 1.15)
    from matplotlib.ticker import MaxNLocator

    ax.yaxis.set_major_locator(MaxNLocator(integer=True, nbins=4))
    ax.tick_params(labelsize=8)
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8)
    _time_axis(ax, edges)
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
        plain(ax.get_yticklabels())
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


def _time_text(t):
    try:
        if t is None or t != t:
            return ""
        return t.strftime("%Y-%m-%d %H:%M:%S")
    except (AttributeError, ValueError, TypeError):
        return ""


TOP_PER_PROTOCOL = 8

_CSS = """
body { font-family: sans-serif; margin: 2em auto; max-width: 1200px; padding: 0 1em; color: #222; }
h1 { font-size: 1.6em; } h2 { font-size: 1.3em; margin-top: 1.8em; border-bottom: 1px solid #ddd; }
h3 { font-size: 1.1em; margin-top: 1.4em; }
table { border-collapse: collapse; margin: 0.5em 0; font-size: 0.9em; }
table.events { width: 100%; table-layout: fixed; font-size: 0.84em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.5em; text-align: left; vertical-align: top; }
/* Long tokens (a 1 KB URL, an expanded IPv6 address) break where they must,
   not in the middle of every word. */
td { overflow-wrap: anywhere; }
th { background: #f0f0f0; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.anomaly { color: #b00; font-weight: bold; }
code { font-size: 0.95em; } img { max-width: 100%; height: auto; display: block; }
p.note { color: #555; font-size: 0.9em; }
ul.why { margin: 0; padding-left: 1.1em; } ul.why li { margin: 0.1em 0; }
.host { border-left: 4px solid #d62728; padding-left: 0.8em; margin: 1.2em 0; }
"""


def _cells(values, numeric=()):
    return "".join('<td class="n">%s</td>' % v if i in numeric else "<td>%s</td>" % v
                   for i, v in enumerate(values))


def _why(reasons):
    """The reasons of one event as an HTML list (texts escaped)."""
    if not reasons:
        return ""
    e = html.escape
    items = []
    for r in reasons:
        line = "<code>%s</code> = %s" % (e(r["feature"]), e(str(r["value"])))
        extra = []
        if "typical" in r:
            extra.append("typical %s" % e(str(r["typical"])))
        extra.append("|z| %.1f" % r["z"])
        line += " <span class=\"note\">(%s)</span>" % ", ".join(extra)
        if r.get("text") is not None:
            line += ": <code>%s</code>" % e(r["text"])
            if "text_bytes" in r:
                line += " <span class=\"note\">(%d bytes in all)</span>" % r["text_bytes"]
        items.append("<li>%s</li>" % line)
    return '<ul class="why">%s</ul>' % "".join(items)


def _endpoint(address, port):
    if address is None or address != address:
        return ""
    if isinstance(port, str) and port:
        return "%s port %s" % (address, port)
    return str(address)


def _event_table(rows, score_format="%.3f", show_source=True):
    """A table of events of the per-event result (already chosen)."""
    e = html.escape
    head = ['<table class="events"><colgroup><col style="width:6%"><col style="width:11%">'
            + '<col style="width:%s">' % ("17%" if show_source else "12%"),
            '<col style="width:12%"><col style="width:22%"><col></colgroup>',
            "<tr><th class=\"n\">score</th><th>time (UTC; a flow's start)</th><th>%s</th><th>event: file, line</th>"
            "<th>what it was about</th><th>why: the features that stand out</th></tr>"
            % ("source &rarr; destination" if show_source else "destination")]
    out = head
    for (file, line), r in rows.iterrows():
        where = _endpoint(r.get("dest_ip"), r.get("dest_port"))
        if show_source:
            where = "%s &rarr; %s" % (e(_endpoint(r.get("src_ip"), r.get("src_port"))), e(where))
        else:
            where = e(where)
        about = r.get("about") or ""
        when = r["start"] if "start" in r and not pd.isna(r["start"]) else r["timestamp"]
        out.append("<tr>" + _cells([score_format % r["score"], e(_time_text(when)), where,
                                    '<code title="%s">%s</code><br>line %d'
                                    % (e(str(file)), e(os.path.basename(str(file))), line),
                                    "%s <code>%s</code>" % (e(str(r["protocol"])), e(about)),
                                    _why(r["reasons"])], numeric=(0,)) + "</tr>")
    out.append("</table>")
    return "\n".join(out)


def _truth_html(truth):
    from .truth import missed

    per_protocol, per_kind = truth
    e = html.escape
    out = ["<h2>Against the truth</h2>",
           '<p class="note">The events the truth file names as unusual, against those the model '
           "flagged. Precision: the share of flagged events that are unusual; recall: the share "
           "of unusual events flagged.</p>",
           "<table><tr><th>protocol</th><th class=\"n\">events</th><th class=\"n\">unusual</th>"
           "<th class=\"n\">flagged</th><th class=\"n\">caught</th><th class=\"n\">precision</th>"
           "<th class=\"n\">recall</th><th class=\"n\">F1</th></tr>"]
    for p, r in per_protocol.iterrows():
        tag = "th" if p == "all" else "td"
        out.append("<tr>" + "".join("<%s%s>%s</%s>" % (tag, ' class="n"' if i else "", v, tag)
                                    for i, v in enumerate([
                                        e(p), "%d" % r["events"], "%d" % r["unusual"],
                                        "%d" % r["flagged"], "%d" % r["caught"],
                                        "%.3f" % r["precision"], "%.3f" % r["recall"],
                                        "%.3f" % r["f1"]])) + "</tr>")
    out.append("</table>")
    gone = missed(per_kind)
    if gone:
        out.append("<p><b>Missed entirely</b> (no event of the kind flagged): %s.</p>"
                   % ", ".join("%s <code>%s</code>" % (e(p), e(k)) for p, k in gone))
    else:
        out.append("<p>Every planted kind was caught at least once.</p>")
    out.append("<h3>Per kind</h3><table><tr><th>protocol</th><th>kind</th><th class=\"n\">events"
               "</th><th class=\"n\">caught</th><th class=\"n\">recall</th></tr>")
    for (p, k), r in per_kind.iterrows():
        cls = ' class="anomaly"' if r["caught"] == 0 else ""
        out.append("<tr><td>%s</td><td%s><code>%s</code></td><td class=\"n\">%d</td>"
                   "<td class=\"n\">%d</td><td class=\"n\">%.3f</td></tr>"
                   % (e(p), cls, e(k), r["events"], r["caught"], r["recall"]))
    out.append("</table>")
    return "\n".join(out)


_RANKS = {"anomalies": "most anomalies", "score": "highest score",
          "ports": "most destination ports"}


def _host_html(i, host, edges, score_format):
    e = html.escape
    total, flagged = sum(host.events.values()), sum(host.anomalies.values())
    out = ['<div class="host"><h3 id="host-%d">%d. <code>%s</code></h3>' % (i, i, e(host.address)),
           "<p>Among the sources with the %s. %d %s, %d %s; %d distinct destinations, %d distinct "
           "destination ports; first seen %s, last seen %s (UTC).</p>"
           % (_RANKS.get(host.rank, host.rank), total, "event" if total == 1 else "events",
              flagged, "anomaly" if flagged == 1 else "anomalies", host.destinations, host.ports,
              e(_time_text(host.first_seen)), e(_time_text(host.last_seen)))]
    out.append("<table><tr><th></th>%s</tr><tr><th>events</th>%s</tr><tr><th>anomalies</th>%s</tr>"
               "</table>" % ("".join("<th class=\"n\">%s</th>" % p for p in PROTOCOLS),
                            "".join('<td class="n">%d</td>' % host.events[p] for p in PROTOCOLS),
                            "".join('<td class="n">%d</td>' % host.anomalies[p] for p in PROTOCOLS)))
    if host.top_destinations:
        out.append("<p>Destinations (most events first): %s%s.</p>" % (
            ", ".join("<code>%s</code> (%d)" % (e(d), n) for d, n in host.top_destinations),
            ", &hellip;" if host.destinations > len(host.top_destinations) else ""))
    if host.port_list:
        out.append("<p>Destination ports: <code>%s</code>.</p>" % e(_hosts.port_text(host.port_list)))
    if edges is not None and len(host.times):
        out.append('<img alt="events and anomalies of %s over time" src="data:image/png;base64,%s">'
                   % (e(host.address), figure_host(host, edges)))
    if len(host.top):
        out.append("<p>Its most anomalous events:</p>")
        out.append(_event_table(host.top, score_format, show_source=False))
    out.append("</div>")
    return "\n".join(out)


def render(result, contamination=None, truth=None):
    """The report as one HTML text. ``truth``: (per_protocol, per_kind) of
    netfeat.truth.evaluate, or None."""
    from .detect import describe_model

    e = html.escape
    frame = result.frame
    score_format = "%.1f" if result.model == "baseline" else "%.3f"
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             "<title>netfeat detection report</title>", "<style>%s</style></head><body>" % _CSS,
             "<h1>netfeat detection report</h1>",
             "<p>%s</p>" % e(describe_model(result, contamination)),
             "<p>Logs: %s</p>" % ", ".join("<code>%s</code>" % e(p) for p in result.paths)]
    chosen = _hosts.hosts(frame) if frame is not None and len(frame) else []
    edges = time_bins(frame)
    if frame is not None and len(frame):
        stamps = _hosts.event_times(frame).dropna()
        if len(stamps):
            parts.append("<p>Events from %s to %s (UTC).</p>"
                         % (e(_time_text(stamps.min())), e(_time_text(stamps.max()))))
    parts.append("<h2>Hosts to look at first</h2>")
    if not chosen:
        parts.append("<p>No source address in the log.</p>")
    else:
        parts.append('<p class="note">The sources with the most anomalies, then those with the '
                     "highest score, then those that reached the most destination ports (a scan "
                     "is many ordinary probes). Each has its section below.</p>")
        parts.append('<table><tr><th class="n">#</th><th>source</th><th>shown for</th>'
                     '<th class="n">events</th><th class="n">anomalies</th>'
                     '<th class="n">top score</th><th class="n">destinations</th>'
                     '<th class="n">ports</th><th>first seen</th><th>last seen</th></tr>')
        for i, h in enumerate(chosen, 1):
            parts.append("<tr>" + _cells([
                i, '<a href="#host-%d"><code>%s</code></a>' % (i, e(h.address)),
                _RANKS.get(h.rank, h.rank), sum(h.events.values()), sum(h.anomalies.values()),
                score_format % h.max_score, h.destinations, h.ports, e(_time_text(h.first_seen)),
                e(_time_text(h.last_seen))], numeric=(0, 3, 4, 5, 6, 7)) + "</tr>")
        parts.append("</table>")
    parts.append("<h2>Summary</h2><table><tr><th>protocol</th>"
                 '<th class="n">events</th><th class="n">anomalies</th><th class="n">share</th>'
                 '<th class="n">source addresses</th></tr>')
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
    if truth is not None:
        parts.append(_truth_html(truth))
    figures = [
        ("Events and anomalies over time", figure_timeline(result)),
        ("Events and anomalies per protocol", figure_counts(result)),
        ("Top source addresses by anomalies", figure_sources(result)),
        ("Anomaly scores per protocol", figure_scores(result)),
    ]
    for title, data in figures:
        parts.append('<h2>%s</h2><img alt="%s" src="data:image/png;base64,%s">'
                     % (e(title), e(title), data))
    parts.append("<h2>The most anomalous events of each protocol</h2>")
    parts.append('<p class="note">Why: the features that stand out, each with its value, the '
                 "typical value and its robust |z| (the distance of log(1 + value) from the "
                 "median of %s, in units of 1.4826 &times; MAD), and the event's own text behind "
                 "it.</p>" % ("the fitting sample" if result.model == "isolation-forest"
                              else "its batch"))
    for p in PROTOCOLS:
        parts.append("<h3>%s</h3>" % p)
        if frame is None:
            continue
        mine = frame[(frame["protocol"] == p) & frame["anomaly"]]
        if not len(mine):
            parts.append("<p>No %s event was labelled an anomaly (%d scored).</p>"
                         % (p, result.events[p]))
            continue
        rows = mine.sort_values("score", ascending=False, kind="stable").head(TOP_PER_PROTOCOL)
        parts.append("<p>%d of %d anomalies, highest score first.</p>" % (len(rows), len(mine)))
        parts.append(_event_table(rows, score_format))
    if chosen:
        parts.append("<h2>The hosts, one by one</h2>")
        for i, h in enumerate(chosen, 1):
            parts.append(_host_html(i, h, edges, score_format))
    parts.append("</body></html>\n")
    return "\n".join(parts)


def write_report(result, path, contamination=None, truth=None):
    """Writes the report to `path` (under a temporary name, then renamed)."""
    import os

    text = render(result, contamination, truth)
    part = path + ".part"
    with open(part, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(part, path)
