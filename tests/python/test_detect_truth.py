"""netfeat-gen --truth: the lines it names hold what it says, and the log is
the same bytes with or without it."""
import json
import os
import subprocess

import pytest

GEN = os.environ.get("NETFEAT_GEN")
pytestmark = pytest.mark.skipif(not GEN, reason="NETFEAT_GEN is not set: run through ctest")


def _gen(*args):
    return subprocess.run([GEN, *args], check=True, stdout=subprocess.PIPE).stdout


@pytest.mark.parametrize("kinds", ["classic", "all"])
def test_truth_leaves_the_log_unchanged(tmp_path, kinds):
    args = ["--events", "3000", "--seed", "5", "--unusual", "0.2", "--kinds", kinds]
    plain = _gen(*args)
    with_truth = _gen(*args, "--truth", str(tmp_path / "truth.tsv"))
    assert plain == with_truth
    assert (tmp_path / "truth.tsv").stat().st_size > 0
    if kinds == "classic":  # today's options give today's bytes
        assert plain == _gen("--events", "3000", "--seed", "5", "--unusual", "0.2")


def _url(e):
    return e["http"].get("url", "")


def _agent(e):
    return e["http"].get("http_user_agent", "")


def _rrname(e):
    return e["dns"].get("rrname", "")


# What each kind must show in its event: the value that makes it unusual.
CHECKS = {
    ("flow", "huge_bytes_toclient"): lambda e: e["flow"]["bytes_toclient"] >= 10 ** 12,
    ("flow", "huge_bytes_toserver"): lambda e: e["flow"]["bytes_toserver"] > 2 ** 64 - 1002,
    ("flow", "huge_age"): lambda e: e["flow"]["age"] >= 10 ** 7,
    ("flow", "rare_state"): lambda e: e["flow"]["state"] in ("bypassed", "unknown"),
    ("flow", "rare_reason"): lambda e: e["flow"]["reason"] in ("forced", "unknown"),
    ("flow", "exfiltration"): lambda e: e["flow"]["bytes_toserver"] >= 3 * 10 ** 8
    and e["flow"]["bytes_toclient"] < e["flow"]["bytes_toserver"] / 10,
    ("flow", "scan"): lambda e: e["flow"]["pkts_toserver"] == 1 and e["flow"]["age"] == 0
    and e["proto"] == "TCP",
    ("http", "long_url"): lambda e: len(_url(e)) >= 1024,
    ("http", "injection_url"): lambda e: "UNION%20SELECT" in _url(e) and len(_url(e)) >= 140,
    ("http", "traversal_url"): lambda e: "../../etc/passwd" in _url(e),
    ("http", "long_user_agent"): lambda e: len(_agent(e)) >= 1024,
    ("http", "odd_user_agent"): lambda e: len(_agent(e)) <= 4 or _agent(e).startswith("${jndi:"),
    ("http", "odd_status"): lambda e: e["http"]["status"] in (0, 1, 99, 600, 999, 1000, 65535,
                                                              4294967496),
    ("http", "huge_length"): lambda e: e["http"]["length"] >= 10 ** 9,
    ("dns", "long_rrname"): lambda e: len(_rrname(e)) >= 120,
    ("dns", "tunnel_name"): lambda e: 59 <= len(_rrname(e)) <= 140
    and _rrname(e).endswith(".t.cdn-sync.net"),
    ("dns", "dga_name"): lambda e: _rrname(e).count(".") == 1 and e["dns"].get("rcode") in
    (None, "NXDOMAIN"),
    ("dns", "many_answers"): lambda e: len(e["dns"]["answers"]) >= 20,
    ("dns", "odd_opcode"): lambda e: e["dns"]["opcode"] != 0,
    ("dns", "odd_rcode"): lambda e: e["dns"]["rcode"] in ("SERVFAIL", "REFUSED", "NOTIMP",
                                                          "YXDOMAIN"),
    ("tls", "long_sni"): lambda e: len(e["tls"]["sni"]) >= 120,
    ("tls", "undetermined_version"): lambda e: e["tls"]["version"] == "UNDETERMINED",
    ("tls", "obsolete_version"): lambda e: e["tls"]["version"] in ("SSLv2", "SSLv3", "TLS 1.0"),
    ("tls", "long_ja3_string"): lambda e: len(e["tls"]["ja3"]["string"]) > 1000,
    ("tls", "long_subject"): lambda e: len(e["tls"]["subject"]) >= 1000,
}


@pytest.mark.parametrize("fmt", ["ndjson", "array"])
def test_truth_names_the_unusual_events(tmp_path, fmt):
    truth = tmp_path / "truth.tsv"
    text = _gen("--events", "20000", "--seed", "3", "--unusual", "0.05", "--kinds", "all",
                "--format", fmt, "--truth", str(truth)).decode()
    lines = text.split("\n")
    header, *rows = truth.read_text().splitlines()
    assert header.startswith("# netfeat-gen truth: ") and "seed=3" in header
    named = {}
    for row in rows:
        line, protocol, kind = row.split("\t")
        named[int(line)] = (protocol, kind)
    assert set(k for _, k in named.values()) == set(k for _, k in CHECKS)  # every kind occurs
    for number, (protocol, kind) in named.items():
        event = json.loads(lines[number - 1].lstrip("[").rstrip(",]"))
        assert event["event_type"] == protocol, number
        assert CHECKS[(protocol, kind)](event), (number, kind, lines[number - 1][:300])
    # Unnamed events hold none of the unmistakable values.
    for number, line in enumerate(lines, 1):
        if number in named or not line.strip("[]"):
            continue
        event = json.loads(line.lstrip("[").rstrip(",]"))
        if event["event_type"] == "flow":
            assert event["flow"]["state"] not in ("bypassed", "unknown"), number
        if event["event_type"] == "http":
            assert len(_url(event)) < 1024 and "UNION%20SELECT" not in _url(event), number
        if event["event_type"] == "tls":
            assert event["tls"].get("version") not in ("UNDETERMINED", "SSLv2", "SSLv3"), number


def test_truth_refuses_the_batch_format(tmp_path):
    run = subprocess.run([GEN, "--events", "10", "--format", "batch", "--truth",
                          str(tmp_path / "t.tsv")], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert run.returncode == 2
    assert b"--truth" in run.stderr
