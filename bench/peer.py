#!/usr/bin/env python3
"""The Python standard-library code a user would write instead of netfeat.

For one export it reads the input text from a file (not timed), then times
json.loads, the walk over the dicts and json.dumps of the result, and prints
"seconds=<best time of one call>" for the benchmark harness. Each function
computes the same rows as the export it stands for.
"""
import argparse
import json
import sys
import time


def text_len(value):
    """Byte length of a text in UTF-8."""
    return len(value) if value.isascii() else len(value.encode("utf-8"))


def dumps(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def flow(text, _labels):
    events = json.loads(text)
    records, states, reasons = [], set(), set()
    for event in events:
        f = event.get("flow", {})
        record = (
            f.get("age", 0),
            f.get("bytes_toclient", 0),
            f.get("bytes_toserver", 0),
            f.get("pkts_toclient", 0),
            f.get("pkts_toserver", 0),
            f.get("state", ""),
            f.get("reason", ""),
        )
        if record[5]:
            states.add(record[5])
        if record[6]:
            reasons.add(record[6])
        records.append(record)
    states, reasons = sorted(states), sorted(reasons)
    rows = []
    for age, btc, bts, ptc, pts, state, reason in records:
        row = {
            "age": age,
            "bytes_toclient": btc,
            "bytes_toserver": bts,
            "pkts_toclient": ptc,
            "pkts_toserver": pts,
        }
        for r in reasons:
            row["reason_" + r] = 1 if reason == r else 0
        for s in states:
            row["state_" + s] = 1 if state == s else 0
        rows.append(row)
    return dumps(rows)


def to_int32(value):
    value = int(value) & 0xFFFFFFFF
    return value - (1 << 32) if value >= 1 << 31 else value


def http(text, _labels):
    rows = []
    for event in json.loads(text):
        h = event.get("http", {})
        f = event.get("flow", {})
        rows.append({
            "bytes_toclient": f.get("bytes_toclient", 0),
            "bytes_toserver": f.get("bytes_toserver", 0),
            "content_type_len": text_len(h.get("http_content_type", "")),
            "method_len": text_len(h.get("http_method", "")),
            "status": to_int32(h.get("status", 0)),
            "url_len": text_len(h.get("url", "")),
            "user_agent_len": text_len(h.get("http_user_agent", "")),
        })
    return dumps(rows)


def field_text_length(section, key):
    value = section.get(key)
    if value is None:
        return 0
    if isinstance(value, str):
        return text_len(value)
    if isinstance(value, int) and not isinstance(value, bool):
        return len(str(to_int32(value)))
    return len(dumps(value))


def dns(text, _labels):
    rows = []
    for event in json.loads(text):
        d = event.get("dns") if isinstance(event, dict) else None
        if not isinstance(d, dict):
            continue
        answers = d.get("answers")
        rows.append({
            "answer_count": float(len(answers) if isinstance(answers, list) else 0),
            "opcode_len": float(field_text_length(d, "opcode")),
            "rcode_len": float(field_text_length(d, "rcode")),
            "rrname_len": float(field_text_length(d, "rrname")),
            "rrtype_len": float(field_text_length(d, "rrtype")),
        })
    return dumps(rows)


def hash_len(fingerprint):
    return text_len(fingerprint.get("hash", "")) if isinstance(fingerprint, dict) else 0


def tls(text, _labels):
    rows = []
    for event in json.loads(text):
        t = event.get("tls", {})
        rows.append({
            "ja3_len": float(hash_len(t.get("ja3"))),
            "ja3s_len": float(hash_len(t.get("ja3s"))),
            "sni_len": float(text_len(t.get("sni", ""))),
            "version_len": float(text_len(t.get("version", ""))),
        })
    return dumps(rows)


def tag(text, labels):
    events = json.loads(text)
    for event, label in zip(events, json.loads(labels)):
        event["anomaly"] = label == -1
    return dumps(events)


def summary(text, _labels):
    batch = json.loads(text)
    row = {}
    for protocol in ("flow", "http", "dns", "tls"):
        if protocol not in batch:
            continue
        total = anomalies = 0
        for event in batch[protocol]:
            if isinstance(event, dict):
                total += 1
                if event.get("anomaly") is True:
                    anomalies += 1
        row["count_%s_total" % protocol] = total
        row["count_%s_anomalies" % protocol] = anomalies
    row["unique_src_ips"] = len({e["src_ip"] for e in batch.get("flow", [])
                                 if isinstance(e, dict) and "src_ip" in e})
    return dumps([row])


EXPORTS = {"flow": flow, "http": http, "dns": dns, "tls": tls, "tag": tag, "summary": summary}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--export", required=True, choices=sorted(EXPORTS))
    parser.add_argument("--events", required=True, help="file holding the input text")
    parser.add_argument("--labels", help="file holding the label array (tag)")
    parser.add_argument("--min-time", type=float, default=1.0)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()

    with open(args.events, "rb") as f:
        text = f.read()
    labels = None
    if args.labels:
        with open(args.labels, "rb") as f:
            labels = f.read()
    work = EXPORTS[args.export]

    # Same protocol as the harness: a warm-up call, then blocks of at least
    # 20 ms until min-time has passed and reps blocks ran; best block wins.
    start = time.perf_counter()
    output = work(text, labels)
    first = time.perf_counter() - start
    per_block = 1 if first >= 0.02 else min(100000, int(0.02 / (first + 1e-9)) + 1)
    best, spent, block = float("inf"), 0.0, 0
    while block < args.reps or spent < args.min_time:
        start = time.perf_counter()
        for _ in range(per_block):
            work(text, labels)
        elapsed = time.perf_counter() - start
        spent += elapsed
        best = min(best, elapsed / per_block)
        block += 1
    print("seconds=%.9g output_bytes=%d" % (best, len(output.encode("utf-8"))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
