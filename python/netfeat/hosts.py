"""What each source address did: the report's host sections, drawn from the
per-event result of a detection (``Detector.score``)."""
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

from ._schema import PROTOCOLS

TOP_HOSTS = 5  # sections per ranking: by anomalies, then by score
HOST_EVENTS = 5  # anomalous events listed per host


@dataclass
class Host:
    """One source address."""

    address: str
    rank: str  # why it is shown: "anomalies" or "score"
    events: dict  # protocol -> events
    anomalies: dict  # protocol -> anomalies
    max_score: float
    destinations: int
    ports: int
    top_destinations: list  # (address, events), most first
    port_list: list  # the ports reached, as numbers, ascending
    first_seen: object
    last_seen: object
    times: np.ndarray = field(repr=False, default=None)  # event times (s since 1970)
    anomaly_times: np.ndarray = field(repr=False, default=None)
    top: pd.DataFrame = field(repr=False, default=None)  # its most anomalous events


def event_times(frame):
    """When each event happened: a flow's "start" (its "timestamp" is when
    it was written, which can be hours later), else the event's timestamp."""
    when = frame["timestamp"]
    if "start" in frame.columns:
        when = frame["start"].where(frame["start"].notna(), when)
    return when


def _seconds(stamps):
    t = pd.to_datetime(stamps, utc=True, errors="coerce")
    t = pd.Series(t).dropna()
    return t.astype("int64").to_numpy() / 1e9


def _ports(values):
    out = set()
    for v in values:
        if isinstance(v, str) and v.isdigit():
            out.add(int(v))
    return sorted(out)


def rank_hosts(events, top=TOP_HOSTS):
    """The addresses to look at first: the ``top`` sources with the most
    anomalies (ties: the higher score), then the ``top`` with the highest
    score, then the ``top`` that reached the most distinct destination
    ports (a scan: each probe an ordinary event, their number the attack),
    each ranking skipping the addresses already chosen. Returns
    [(address, rank)] with rank "anomalies", "score" or "ports"."""
    rows = events[events["src_ip"].notna()]
    if not len(rows):
        return []
    by = rows.groupby("src_ip", sort=True).agg(anomalies=("anomaly", "sum"), score=("score", "max"))
    if "dest_port" in rows.columns:
        # The most distinct ports it reached on any one destination.
        triples = rows[["src_ip", "dest_ip", "dest_port"]].dropna().drop_duplicates()
        per_host = triples.groupby(["src_ip", "dest_ip"]).size()
        by["ports"] = per_host.groupby(level=0).max().reindex(by.index, fill_value=0)
    else:
        by["ports"] = 0
    by = by.reset_index()
    chosen, taken = [], set()
    rankings = [
        ("anomalies", by[by["anomalies"] > 0].sort_values(["anomalies", "score"], ascending=False,
                                                          kind="stable")),
        ("score", by.sort_values("score", ascending=False, kind="stable")),
        ("ports", by[by["ports"] > 1].sort_values(["ports", "score"], ascending=False, kind="stable")),
    ]
    for rank, ordered in rankings:
        added = 0
        for address in ordered["src_ip"]:
            if added >= top:
                break
            if address not in taken:
                chosen.append((address, rank))
                taken.add(address)
                added += 1
    return chosen


def hosts(events, top=TOP_HOSTS, listed=HOST_EVENTS):
    """The Host of every address ``rank_hosts`` chooses."""
    out = []
    for address, rank in rank_hosts(events, top):
        mine = events[events["src_ip"] == address]
        protocols = mine["protocol"].astype(object)
        n = {p: int((protocols == p).sum()) for p in PROTOCOLS}
        a = {p: int(((protocols == p) & mine["anomaly"]).sum()) for p in PROTOCOLS}
        dests = mine["dest_ip"].dropna().value_counts()
        ports = _ports(mine["dest_port"]) if "dest_port" in mine.columns else []
        when = event_times(mine)
        stamps = when.dropna()
        flagged = mine[mine["anomaly"]].sort_values("score", ascending=False, kind="stable")
        out.append(Host(
            address=address, rank=rank, events=n, anomalies=a, max_score=float(mine["score"].max()),
            destinations=int(len(dests)), ports=len(ports),
            top_destinations=[(d, int(c)) for d, c in dests.head(5).items()], port_list=ports,
            first_seen=stamps.min() if len(stamps) else None,
            last_seen=stamps.max() if len(stamps) else None,
            times=_seconds(when), anomaly_times=_seconds(event_times(flagged)),
            top=flagged.head(listed)))
    return out


def port_text(ports, shown=12):
    """A short text of many ports: the first ones, and the range."""
    if not ports:
        return ""
    text = ", ".join(str(p) for p in ports[:shown])
    if len(ports) > shown:
        text += ", \u2026 (%d ports from %d to %d)" % (len(ports), ports[0], ports[-1])
    return text


__all__ = ["Host", "hosts", "rank_hosts", "port_text", "event_times", "TOP_HOSTS"]
