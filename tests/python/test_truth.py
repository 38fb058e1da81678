"""Ground truth: reading netfeat-gen's truth file, scoring a per-event result
against it, and detect --truth."""
import os
import pathlib
import subprocess
import sys

import pandas as pd
import pytest

from netfeat.truth import TruthError, evaluate, missed, read_truth

ROOT = pathlib.Path(__file__).resolve().parents[2]
GEN = os.environ.get("NETFEAT_GEN")
PYTHON = os.environ.get("NETFEAT_PYTHON", sys.executable)


def _events(rows, file="log.ndjson"):
    """A per-event result: rows of (line, protocol, anomaly)."""
    index = pd.MultiIndex.from_tuples([(file, n) for n, _, _ in rows], names=["file", "line"])
    return pd.DataFrame({"protocol": [p for _, p, _ in rows], "anomaly": [a for _, _, a in rows]},
                        index=index)


def _truth(tmp_path, text):
    path = tmp_path / "truth.tsv"
    path.write_text(text)
    return path


def test_precision_recall_and_kinds_by_hand(tmp_path):
    events = _events([(1, "flow", True), (2, "flow", False), (3, "flow", True), (4, "dns", True),
                      (5, "dns", False), (6, "http", False), (7, "flow", False)])
    truth = read_truth(_truth(tmp_path, "# netfeat-gen truth: ...\n1\tflow\tscan\n2\tflow\tscan\n"
                                        "5\tdns\tdga_name\n7\tflow\thuge_age\n"))
    per_protocol, per_kind = evaluate(events, truth)
    flow = per_protocol.loc["flow"]
    assert (flow["events"], flow["unusual"], flow["flagged"], flow["caught"]) == (4, 3, 2, 1)
    assert flow["precision"] == 0.5 and flow["recall"] == pytest.approx(1 / 3)
    assert flow["f1"] == pytest.approx(0.4)
    everything = per_protocol.loc["all"]
    assert (everything["events"], everything["unusual"], everything["flagged"], everything["caught"]) \
        == (7, 4, 3, 1)
    assert per_protocol.loc["http", "recall"] == 0.0 and per_protocol.loc["tls", "events"] == 0
    assert per_kind.loc[("flow", "scan"), "caught"] == 1 and per_kind.loc[("flow", "scan"), "events"] == 2
    assert missed(per_kind) == [("flow", "huge_age"), ("dns", "dga_name")]


@pytest.mark.parametrize("text, message", [
    ("# something else\n1\tflow\tscan\n", "not a truth file"),
    ("1\tflow\n", "LINE<TAB>PROTOCOL<TAB>KIND"),
    ("x\tflow\tscan\n", "LINE<TAB>PROTOCOL<TAB>KIND"),
    ("1\tsmtp\tscan\n", "LINE<TAB>PROTOCOL<TAB>KIND"),
])
def test_a_file_that_is_no_truth_is_refused(tmp_path, text, message):
    with pytest.raises(TruthError, match=message):
        read_truth(_truth(tmp_path, text))


@pytest.mark.parametrize("text", ["2\tdns\tdga_name\n", "9\tflow\tscan\n"])
def test_a_truth_of_another_log_is_refused(tmp_path, text):
    events = _events([(1, "flow", True), (2, "flow", False)])
    with pytest.raises(TruthError, match="another log"):
        evaluate(events, read_truth(_truth(tmp_path, text)))


def _cli(*args):
    return subprocess.run([PYTHON, "-m", "netfeat", "detect", "-q", *map(str, args)], cwd=ROOT,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.skipif(not GEN, reason="NETFEAT_GEN is not set: run through ctest")
def test_detect_truth_prints_the_tables_and_the_report_shows_them(tmp_path):
    log, truth = tmp_path / "log.ndjson", tmp_path / "truth.tsv"
    subprocess.run([GEN, "--events", "3000", "--seed", "9", "--unusual", "0.03", "--kinds", "all",
                    "--truth", str(truth), "-o", str(log)], check=True)
    assert truth.read_text().startswith("# netfeat-gen truth: ")
    report = tmp_path / "report.html"
    run = _cli("--truth", truth, "--report", report, log)
    assert run.returncode == 0, run.stderr
    table = run.stdout[run.stdout.index("against the truth:"):]
    assert "precision" in table and "per kind:" in table
    all_row = [line.split() for line in table.splitlines() if line.split()[:1] == ["all"]][0]
    assert all_row[1] == "3000"
    assert int(all_row[2]) == len(read_truth(truth))
    page = report.read_text()
    assert "Against the truth" in page and "Per kind" in page
    # A truth that does not fit the log, and a truth per log, are checked.
    other = tmp_path / "other.tsv"
    other.write_text("# netfeat-gen truth: \n999999\tflow\tscan\n")
    run = _cli("--truth", other, log)
    assert run.returncode == 1 and "another log" in run.stderr
    run = _cli("--truth", truth, log, log)
    assert run.returncode == 1 and "one per log" in run.stderr
