"""What detect hands an analyst: tagged events that are the user's own bytes
plus a score and reasons, and the per-event DataFrame."""
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from netfeat import detect as nd
from netfeat.tagged import members, tag_event, untag

from conftest import monitor_logs

ROOT = pathlib.Path(__file__).resolve().parents[2]
GEN = os.environ.get("NETFEAT_GEN")
PYTHON = os.environ.get("NETFEAT_PYTHON", sys.executable)


@pytest.mark.parametrize("event", [
    b"{}",
    b"{ }",
    b'{"b":1,"a":2}',
    b'{"z":{"y":[1,{"x":"\\u00e9\\/"}]} }',
    b'{"anomaly":false,"event_type":"flow"}',  # an earlier run's output, read again
])
@pytest.mark.parametrize("anomaly, reasons", [(False, None), (True, [{"feature": "url_len",
                                                                      "text": "a\"}b,\"anomaly\":"}])])
def test_added_members_come_off_byte_for_byte(event, anomaly, reasons):
    line = tag_event(event, anomaly, 0.75, reasons)
    assert untag(line) == event
    parsed = json.loads(line)
    assert parsed["anomaly"] is anomaly and parsed["anomaly_score"] == 0.75
    assert ("anomaly_reasons" in parsed) == anomaly
    assert line[:-1].endswith(members(anomaly, 0.75, reasons))  # the last members


def _lines(path):
    with open(path, "rb") as f:
        return f.read().split(b"\n")


def _check_tagged(log, tagged, frame):
    """Every tagged line is the log's line of its event plus the added
    members, in the per-event result's order, with its score and verdict."""
    source = _lines(log)
    out = _lines(tagged)
    assert out[-1] == b""
    out = out[:-1]
    assert len(out) == len(frame)
    for (file, line), row, text in zip(frame.index, frame.itertuples(), out):
        assert untag(text) == source[line - 1], (file, line)
        added = json.loads(text)
        assert added["anomaly"] == row.anomaly
        assert added["anomaly_score"] == pytest.approx(row.score, abs=1e-6)
        assert ("anomaly_reasons" in added) == row.anomaly
        if row.anomaly:
            assert added["anomaly_reasons"] == json.loads(json.dumps(row.reasons))


@pytest.fixture(scope="module")
def odd_log(tmp_path_factory):
    """A generated log whose events are rewritten with unsorted keys, escapes
    and spaces, as monitors and people write them."""
    if not GEN:
        pytest.skip("NETFEAT_GEN is not set: run through ctest")
    folder = tmp_path_factory.mktemp("odd")
    plain = folder / "plain.ndjson"
    subprocess.run([GEN, "--events", "3000", "--seed", "6", "--unusual", "0.03", "--kinds", "all",
                    "-o", str(plain)], check=True)
    lines = []
    for i, line in enumerate(plain.read_text().splitlines()):
        event = json.loads(line)
        event = dict(reversed(list(event.items())))  # the keys in another order
        text = json.dumps(event, ensure_ascii=(i % 2 == 0), separators=(", ", ": ") if i % 3 else (",", ":"))
        lines.append(text.replace("/", "\\/") if i % 5 == 0 else text)
    log = folder / "odd.ndjson"
    log.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return log


@pytest.mark.parametrize("model", ["isolation-forest", "baseline"])
def test_tagged_events_are_the_users_own_with_score_and_reasons(odd_log, tmp_path, model):
    tagged = tmp_path / "tagged.ndjson"
    detector = nd.Detector([odd_log], model=model, tagged=str(tagged), progress=False, batch_size=700)
    result = detector.run()
    frame = result.frame
    _check_tagged(odd_log, tagged, frame)
    assert frame["anomaly"].sum() > 10
    # The reasons name fitted features, with the event's own text where the
    # feature measures one.
    columns = {p: detector.columns.get(p) for p in ("flow", "http", "dns", "tls")}
    events = {n: json.loads(t) for n, t in enumerate(odd_log.read_text().splitlines(), 1)}
    texts = 0
    for (_, line), row in frame[frame["anomaly"]].iterrows():
        assert 1 <= len(row.reasons) <= 3
        for r in row.reasons:
            if columns[row.protocol]:
                assert r["feature"] in columns[row.protocol]
            assert r["z"] > 0
            behind = {"url_len": ("http", "url"), "sni_len": ("tls", "sni")}.get(r["feature"])
            if behind:
                text = events[line][behind[0]].get(behind[1])
                assert r["value"] == len((text or "").encode())
                assert ("text" in r) == (text is not None)
                if text is not None:
                    assert text.startswith(r["text"].rstrip("\u2026"))
                    texts += 1
    assert texts > 0


def test_per_event_result(odd_log):
    detector = nd.Detector([odd_log], progress=False, fields=("http.url", "flow_id"))
    frame = detector.score_events()
    events = [json.loads(t) for t in odd_log.read_text().splitlines()]
    assert list(frame.index.names) == ["file", "line"]
    assert list(frame.index.get_level_values("line")) == list(range(1, len(events) + 1))
    assert set(frame.index.get_level_values("file")) == {str(odd_log)}
    assert str(frame["timestamp"].dtype) == "datetime64[ns, UTC]"
    assert frame["score"].dtype == np.float64 and frame["anomaly"].dtype == bool
    for (_, line), row in frame.iterrows():
        e = events[line - 1]
        assert row.protocol == e["event_type"]
        assert row.src_ip == e.get("src_ip") and row.dest_ip == e.get("dest_ip")
        assert row["flow_id"] == (str(e["flow_id"]) if "flow_id" in e else None)
        assert row["http.url"] == (e["http"].get("url") if row.protocol == "http" else None)
        assert (row.reasons is not None) == row.anomaly
    # The verdict is the score against the protocol's threshold, and the
    # counts are the result's own.
    result = nd.Detector([odd_log], progress=False).run()
    for p, t in result.threshold.items():
        mine = result.frame[result.frame["protocol"] == p]
        assert (mine["anomaly"] == (mine["score"] > t)).all()
        assert result.events[p] == len(mine) and result.anomalies[p] == mine["anomaly"].sum()


def test_tagged_on_the_real_logs_keeps_every_byte(tmp_path):
    logs = monitor_logs()
    if not logs:
        pytest.skip("../shared/data/monitor-logs is absent")
    for log in logs:
        tagged = tmp_path / (log.name + ".tagged")
        result = nd.Detector([str(log)], model="baseline", tagged=str(tagged), progress=False).run()
        _check_tagged(log, tagged, result.frame)


def _deep(depth):
    """An anomalous flow event nested `depth` levels deep (its object, then arrays)."""
    return '{"event_type":"flow","src_ip":"10.0.0.9","flow":{"bytes_toserver":%d},"x":%s%s}' % (
        10 ** 15, "[" * (depth - 1), "]" * (depth - 1))


def test_an_event_nested_as_deep_as_the_reader_takes_is_tagged(tmp_path):
    ordinary = ['{"event_type":"flow","src_ip":"10.0.0.%d","flow":{"bytes_toserver":%d}}' % (i, 100 + i)
                for i in range(30)]
    log = tmp_path / "deep.ndjson"
    # 999 levels: the deepest the reader takes (Python's json gives up sooner).
    log.write_text("\n".join(ordinary[:15] + [_deep(999)] + ordinary[15:]) + "\n")
    tagged = tmp_path / "tagged.ndjson"
    run = subprocess.run([PYTHON, "-m", "netfeat", "detect", "-q", "--model", "baseline", "--tagged",
                          str(tagged), str(log)], cwd=ROOT, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    assert run.returncode == 0, run.stderr
    out = _lines(tagged)
    assert len(out) == 32
    assert [untag(t) for t in out[:-1]] == _lines(log)[:-1]
    assert b',"anomaly":true,"anomaly_score":' in out[15]
    assert b'"anomaly_reasons":[{"feature":"bytes_toserver"' in out[15]


@pytest.mark.parametrize("text, start", [
    ('{"pkts_toserver":1,"start":"2024-04-18T19:46:58.223841+0100","end":"x"}', "2024-04-18 18:46:58.223841"),
    ('{ "start" : "2024-04-18T19:46:58+0000" }', "2024-04-18 19:46:58"),
    # Where a plain search could be wrong, the object is parsed: a nested
    # object's "start", an escaped value, the key twice (the last counts).
    ('{"app":{"start":"2000-01-01T00:00:00+0000"},"start":"2024-04-18T19:46:58+0000"}', "2024-04-18 19:46:58"),
    ('{"start":"2024-04-18T19:46:5\\u0038+0000"}', "2024-04-18 19:46:58"),
    ('{"start":"2000-01-01T00:00:00+0000","start":"2024-04-18T19:46:58+0000"}', "2024-04-18 19:46:58"),
    ('{"note":"a \\"start\\":\\"2000-01-01T00:00:00+0000\\""}', None),
    ('{"app":{"start":"2000-01-01T00:00:00+0000"}}', None),
    ('{"start":17}', None),
    (None, None),
])
def test_the_start_of_a_flow(text, start):
    import pandas as pd

    got = nd._flow_starts(pd.DataFrame({"flow": [text]}))[0]
    assert (pd.isna(got) if start is None else got == pd.Timestamp(start, tz="UTC")), got


def test_a_run_without_the_per_event_result_tags_and_counts_the_same(odd_log, tmp_path):
    """per_event=False (the command without --report or --truth) keeps no
    frame, and changes no tagged byte, count or top event."""
    runs = {}
    for keep in (True, False):
        tagged = tmp_path / ("tagged-%s.ndjson" % keep)
        detector = nd.Detector([odd_log], tagged=str(tagged), progress=False, batch_size=700, per_event=keep)
        runs[keep] = (detector.run(), tagged.read_bytes())
    (kept, kept_bytes), (light, light_bytes) = runs[True], runs[False]
    assert light.frame is None and kept.frame is not None
    assert light_bytes == kept_bytes
    assert light.events == kept.events and light.anomalies == kept.anomalies and light.top == kept.top
    assert nd.summary_text(light) == nd.summary_text(kept)
    with pytest.raises(ValueError, match="per_event=True"):
        nd.Detector([odd_log], progress=False, per_event=False).score_events()
