"""python3 -m netfeat detect: what it finds, what it writes, how it fails."""
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import netfeat
from netfeat import detect as nd
from netfeat.tagged import untag
from netfeat.truth import read_truth

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "sample.ndjson"
GEN = os.environ.get("NETFEAT_GEN")
BUILD = os.environ.get("NETFEAT_BUILD_DIR")
PYTHON = os.environ.get("NETFEAT_PYTHON", sys.executable)
needs_tools = pytest.mark.skipif(not (GEN and BUILD), reason="run through ctest (NETFEAT_GEN, NETFEAT_BUILD_DIR)")

# Kinds whose values no ordinary event comes near: a detector worth the
# name flags every one of them in the fixture.
OBVIOUS = {"huge_bytes_toserver", "rare_state", "rare_reason", "long_url", "long_rrname",
           "long_sni", "undetermined_version"}


def _cli(*args, cwd=ROOT):
    return subprocess.run([PYTHON, "-m", "netfeat", *map(str, args)], cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.fixture(scope="module")
def truth_log(tmp_path_factory):
    """A generated log of 4000 events, 1% unusual, with its truth."""
    if not GEN:
        pytest.skip("NETFEAT_GEN is not set: run through ctest")
    folder = tmp_path_factory.mktemp("truth")
    log, truth = folder / "log.ndjson", folder / "truth.tsv"
    subprocess.run([GEN, "--events", "4000", "--seed", "3", "--unusual", "0.01", "--truth", str(truth),
                    "-o", str(log)], check=True)
    rows = read_truth(truth)
    return log, {int(n): (p, k) for n, p, k in rows.itertuples(index=False)}


def _flags(tagged):
    return [json.loads(line)["anomaly"] for line in pathlib.Path(tagged).read_text().splitlines()]


def test_isolation_forest_finds_the_obvious_events(truth_log, tmp_path):
    log, truth = truth_log
    obvious = [n for n, (_, kind) in truth.items() if kind in OBVIOUS]
    assert len(obvious) >= 15
    # Asked for a share, the forest flags that share of each protocol, and
    # every obvious event lies within it.
    tagged = tmp_path / "share.ndjson"
    asked = nd.Detector([log], contamination=0.02, tagged=str(tagged), progress=False,
                        features=("spec",)).run()
    flags = _flags(tagged)  # the log holds only the four protocols: line i is event i
    assert not [(n, truth[n]) for n in obvious if not flags[n - 1]]
    assert 0.015 < sum(asked.anomalies.values()) / sum(asked.events.values()) < 0.025
    # The default fence follows the log's 1% rather than a fixed share: it
    # flags fewer events, most of them unusual. On a fit of 1000 events per
    # protocol a rare flow state can score among the tail of ordinary flows,
    # below the fence: nearly all, not all, obvious events are caught.
    tagged = tmp_path / "fence.ndjson"
    result = nd.Detector([log], tagged=str(tagged), progress=False).run()
    flags = _flags(tagged)
    flagged = [n for n, f in enumerate(flags, 1) if f]
    assert sum(result.anomalies.values()) == len(flagged) < sum(asked.anomalies.values())
    assert sum(n in truth for n in flagged) > len(flagged) / 2
    assert sum(flags[n - 1] for n in obvious) >= 0.9 * len(obvious)


def test_tagged_output_holds_every_event_in_order_with_the_models_labels(truth_log, tmp_path):
    log, _ = truth_log
    tagged = tmp_path / "tagged.ndjson"
    detector = nd.Detector([log], tagged=str(tagged), progress=False, batch_size=700, features=("spec",))
    detector.run()
    events = [json.loads(line) for line in log.read_text().splitlines()]
    out = [json.loads(line) for line in tagged.read_text().splitlines()]
    assert len(out) == len(events)
    for before, after, text in zip(log.read_bytes().splitlines(), out,
                                   tagged.read_bytes().splitlines()):
        assert after["anomaly"] in (True, False)
        assert untag(text) == before
    # The labels are the fitted forest's scores on every event's row, above its threshold.
    flags = np.array([e["anomaly"] for e in map(json.loads, tagged.read_text().splitlines())])
    lines = np.arange(1, len(events) + 1)
    for p in netfeat.PROTOCOLS:
        frame = netfeat.read_features([str(log)], p, columns=detector.columns[p])
        mine = lines[[e["event_type"] == p for e in events]]
        assert list(frame.index.get_level_values("line")) == list(mine)
        score = -detector.estimators[p].score_samples(nd.squash(frame.to_numpy(np.float64)))
        assert list(score > detector.fitted.thresholds[p]) == list(flags[mine - 1]), p
    # Fixed seeds: a second run writes the same bytes.
    again = tmp_path / "again.ndjson"
    nd.Detector([log], tagged=str(again), progress=False, batch_size=700, features=("spec",)).run()
    assert again.read_bytes() == tagged.read_bytes()


@needs_tools
def test_baseline_is_netfeat_run(tmp_path):
    netfeat_cli = pathlib.Path(BUILD) / "tools" / "netfeat"
    ours, theirs = tmp_path / "ours.ndjson", tmp_path / "theirs.ndjson"
    mine = _cli("detect", "--model", "baseline", "--tagged", ours, "examples/sample.ndjson")
    run = subprocess.run([str(netfeat_cli), "run", "--tagged", str(theirs), "examples/sample.ndjson"],
                         cwd=ROOT, stdout=subprocess.PIPE, text=True, check=True)
    assert mine.returncode == 0, mine.stderr
    assert mine.stdout == run.stdout  # the same table, the same five anomalies
    _same_verdicts(ours, theirs)


def _same_verdicts(ours, theirs):
    """The same events and verdicts as netfeat run's tagged output (which
    is the library's canonical form, where ours keeps the events' own text)."""
    mine = [json.loads(line) for line in ours.read_text().splitlines()]
    run = [json.loads(line) for line in theirs.read_text().splitlines()]
    assert len(mine) == len(run)
    for a, b in zip(mine, run):
        for name in ("anomaly_score", "anomaly_reasons"):
            a.pop(name, None)
        assert a == b


@needs_tools
def test_baseline_judges_each_batch_as_netfeat_run_does(tmp_path):
    log = tmp_path / "log.ndjson"
    subprocess.run([GEN, "--events", "25000", "--seed", "8", "--unusual", "0.02", "-o", str(log)],
                   check=True)
    ours, theirs = tmp_path / "ours.ndjson", tmp_path / "theirs.ndjson"
    mine = _cli("detect", "--model", "baseline", "--batch-size", "4000", "--tagged", ours, log)
    run = subprocess.run([str(pathlib.Path(BUILD) / "tools" / "netfeat"), "run", "--batch-size",
                          "4000", "--tagged", str(theirs), str(log)], stdout=subprocess.PIPE,
                         text=True, check=True)
    assert mine.stdout == run.stdout
    _same_verdicts(ours, theirs)


def test_bad_lines_are_reported_and_skipped(tmp_path):
    lines = SAMPLE.read_text().splitlines()[:60]
    lines[4] = '{"event_type":"flow","flow":'  # truncated
    lines[9] = '{"event_type":"flow","flow":{"bytes_toserver":-1}}'  # rejected by the library
    lines[14] = '{"event_type":"dns","src_ip":"10.0.0.1"}'  # no "dns" object: no row
    log = tmp_path / "bad.ndjson"
    log.write_text("\n".join(lines) + "\n")
    tagged = tmp_path / "tagged.ndjson"
    run = _cli("detect", "--model", "baseline", "--tagged", tagged, log)
    assert run.returncode == 2, run.stderr
    err = run.stderr.splitlines()
    assert any(line.startswith("%s:5: bad line skipped: " % log) for line in err), err
    assert any(line.startswith("%s:10: event skipped: " % log) and "bytes_toserver" in line
               for line in err), err
    assert any(line.startswith("%s:15: dns event without a \"dns\" object" % log) for line in err)
    assert err[-1] == "netfeat detect: 2 lines skipped: 1 bad line, 1 event rejected by the library"
    assert len(tagged.read_text().splitlines()) == 57


@pytest.mark.parametrize("args, message", [
    (["--model", "svm", "examples/sample.ndjson"], "invalid choice"),
    (["--contamination", "0.9", "examples/sample.ndjson"], "(0, 0.5]"),
    (["--fit-sample", "0", "examples/sample.ndjson"], "at least 1"),
    ([], "required"),
])
def test_usage_errors_exit_1(args, message):
    run = _cli("detect", *args)
    assert run.returncode == 1
    assert message in run.stderr


def test_a_missing_log_is_an_error(tmp_path):
    run = _cli("detect", tmp_path / "nowhere.ndjson")
    assert run.returncode == 1
    assert run.stderr.startswith("netfeat detect: ") and "nowhere.ndjson" in run.stderr
    tagged = tmp_path / "out.ndjson"
    run = _cli("detect", "--tagged", tagged, tmp_path / "nowhere.ndjson")
    assert not tagged.exists() and not (tmp_path / "out.ndjson.part").exists()


def test_even_sample_spreads_over_the_whole_stream():
    sample = nd.EvenSample(100)
    for start in range(0, 1000, 37):  # uneven pieces
        sample.add(np.arange(start, min(start + 37, 1000)))
    kept = sample.values()
    assert 50 < len(kept) <= 100
    steps = np.diff(kept)
    assert (steps == steps[0]).all() and kept[0] == 0  # evenly spaced from the first
    assert kept[-1] >= 1000 - steps[0]  # ... to the last


@pytest.mark.parametrize("outliers", [0, 40, 120, 300])
def test_score_fence_cuts_off_a_cluster_of_outliers_and_not_the_bulk(outliers):
    # Isolation scores of an ordinary bulk (skewed to the right, as the
    # forest's are) and a separate cluster of 0 to 3% unusual events.
    rng = np.random.default_rng(1)
    bulk = 0.40 + rng.gamma(4.0, 0.01, size=10000 - outliers)
    cluster = rng.uniform(0.68, 0.80, size=outliers)
    fence = nd.score_fence(np.concatenate([bulk, cluster]))
    assert (cluster > fence).all()
    # Of the bulk only the far end of its own tail, whatever the cluster's
    # size: the share flagged follows the data, not a fixed budget.
    assert (bulk > fence).mean() < 0.01


@pytest.mark.parametrize("scores, most", [
    (np.full(1000, 0.5), 0),  # all alike: nothing stands out
    (np.r_[np.full(990, 0.5), np.linspace(0.501, 0.6, 10)], 10),  # a spread of 0: still bounded
    (np.linspace(0.3, 0.7, 1000), 50),  # no bulk at all: at most 5%
])
def test_score_fence_stays_within_its_bounds(scores, most):
    flagged = (scores > nd.score_fence(scores)).sum()
    assert flagged <= most


def test_baseline_scores_follow_the_rule():
    rng = np.random.default_rng(0)
    values = rng.integers(100, 200, size=(50, 3)).astype(float)
    values[:, 2] = 7  # constant: scores 0
    values[10, 0] = 1e15
    score, which = nd.baseline_scores(values)
    y = np.log1p(values[:, 0])
    med = np.median(y)
    scale = max(1.4826 * np.median(np.abs(y - med)), 1.2533 * np.abs(y - med).mean())
    assert score[10] == pytest.approx(abs(y[10] - med) / scale)
    assert which[10] == 0 and score.argmax() == 10
    assert (nd.baseline_scores(values[:9])[0] == 0).all()  # too few events to judge


def test_tagged_output_touches_no_file_it_did_not_make(tmp_path):
    log = tmp_path / "log.ndjson"
    log.write_bytes(SAMPLE.read_bytes())
    # A file of the user's with the name an output's temporary once had.
    (tmp_path / "out.ndjson.part").write_text("mine\n")
    nd.Detector([log], tagged=str(tmp_path / "out.ndjson"), progress=False).run()
    assert (tmp_path / "out.ndjson.part").read_text() == "mine\n"
    assert sorted(os.listdir(tmp_path)) == ["log.ndjson", "out.ndjson", "out.ndjson.part"]
    # An output that is the input would replace the log being read.
    with pytest.raises(ValueError, match="is one of the input logs"):
        nd.Detector([log], tagged=str(log), progress=False).run()
    assert log.read_bytes() == SAMPLE.read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["log.ndjson", "out.ndjson", "out.ndjson.part"]


@pytest.mark.skipif(not GEN, reason="run through ctest (NETFEAT_GEN)")
def test_detection_quality_on_a_generated_log_of_every_kind(tmp_path):
    """detect's defaults on 20 000 generated events of every kind, 1%
    unusual: a lower bar than the benchmark's targets (bench/detection.py),
    on a fixed seed, so that it says when detection falls back."""
    from netfeat.truth import evaluate

    log, truth = tmp_path / "log.ndjson", tmp_path / "truth.tsv"
    subprocess.run([GEN, "--events", "20000", "--seed", "21", "--unusual", "0.01", "--kinds", "all",
                    "--truth", str(truth), "-o", str(log)], check=True)
    per_protocol, per_kind = evaluate(nd.score_events([log], progress=False), read_truth(truth))
    overall = per_protocol.loc["all"]
    assert overall["f1"] >= 0.6 and overall["precision"] >= 0.5, overall
    caught = per_kind["recall"]
    assert (caught > 0).mean() >= 0.9, caught[caught == 0]


SCANS = ROOT.parent / "shared" / "data" / "monitor-logs" / "internet-host-scans.ndjson"


@pytest.mark.skipif(not SCANS.is_file(), reason="the real monitor logs are absent")
def test_the_slow_vertical_scanner_of_the_real_log_is_among_the_top_sources():
    """193.46.255.92 probed 482 ports of one host over a day, never more than
    4 a minute: the hour's window sees it, and so must detect's report."""
    frame = nd.score_events([SCANS], progress=False)
    flagged = frame[frame["anomaly"]].groupby("src_ip").size().sort_values(ascending=False, kind="stable")
    assert "193.46.255.92" in list(flagged.index[:5]), flagged.head(8)
    ranked = frame.sort_values("score", ascending=False, kind="stable")
    assert "193.46.255.92" in set(ranked["src_ip"].iloc[:100])
