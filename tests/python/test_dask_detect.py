"""netfeat.dask.detect on a LocalCluster of two worker processes: the tagged
events and the totals of one machine, one complete output file per
partition, and a worker killed mid-run changes nothing."""

import gzip
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import netfeat
from netfeat import dask as nfd

from netfeat.detect import Detector

from conftest import run_gen as _gen


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    d = tmp_path_factory.mktemp("detect-logs")
    return [
        _gen(d / "mon.ndjson", "--events", "2500", "--seed", "11", "--unusual", "0.03"),
        _gen(d / "tue.ndjson", "--events", "1500", "--seed", "12", "--unusual", "0.03"),
    ]


def _outputs(folder):
    names = sorted(os.listdir(folder))
    return names, b"".join(open(os.path.join(folder, n), "rb").read() for n in names)


@pytest.mark.parametrize("fit_sample, features, per_event", [(100_000, ("spec",), True), (700, ("spec",), False),
                                                          (700, None, True)])
def test_same_tagged_events_and_totals_as_one_machine(client, logs, tmp_path, fit_sample, features, per_event):
    messages = []
    result = nfd.detect(logs, tmp_path / "out", fit_sample=fit_sample, blocksize="160kB", on_message=messages.append,
                        features=features, per_event=per_event)
    names, tagged = _outputs(tmp_path / "out")
    if features == ("spec",):
        assert len(names) == len(nfd.partitions(logs, "160kB")) > 10
    else:  # the context set: one partition per log, whose windows start with the log
        assert len(names) == len(logs)
    assert all(n.endswith(".ndjson") for n in names)

    one = Detector(logs, fit_sample=fit_sample, tagged=str(tmp_path / "one.ndjson"), progress=False,
                   features=features).run()
    assert tagged == (tmp_path / "one.ndjson").read_bytes()
    assert result.events == one.events and result.anomalies == one.anomalies
    assert result.sources == one.sources
    assert [n.line for n in result.top] == [n.line for n in one.top]
    if per_event:
        assert result.frame["score"].to_numpy().tolist() == one.frame["score"].to_numpy().tolist()
    else:
        assert result.frame is None
    assert sum(result.anomalies.values()) > 0
    assert messages == []

    # The totals are those of the library's summary of all the tagged events at once.
    lists = {p: [] for p in netfeat.PROTOCOLS}
    for line in tagged.decode().splitlines():
        event = json.loads(line)
        lists[event["event_type"]].append(event)
    assert nfd.summary(result) == netfeat.summarize(lists)


def test_bad_lines_are_reported_with_their_real_place(client, logs, tmp_path):
    with open(logs[0], "rb") as f:
        lines = f.read().split(b"\n")
    lines[1999] = b"{not json"
    path = tmp_path / "bad.ndjson"
    path.write_bytes(b"\n".join(lines))
    messages = []
    result = nfd.detect([str(path)], tmp_path / "out", blocksize="200kB", on_message=messages.append)
    assert result.bad_lines == 1
    assert len(messages) == 1 and messages[0].startswith(f"{path}:2000: bad line skipped")


def test_a_worker_killed_mid_run_changes_nothing(client, logs, tmp_path):
    big = [_gen(tmp_path / f"big{i}.ndjson", "--events", "6000", "--seed", str(20 + i)) for i in range(2)]
    # The spec set: partitions within each log (the context set reads a log whole).
    quiet = nfd.detect(big, tmp_path / "quiet", blocksize="400kB", features=("spec",))
    expected = _outputs(tmp_path / "quiet")
    parts = len(expected[0])

    out = tmp_path / "killed"
    done = {}
    run = threading.Thread(target=lambda: done.update(result=nfd.detect(big, out, blocksize="400kB",
                                                                        features=("spec",))))
    run.start()
    pids = client.run(os.getpid)
    killed = None
    deadline = time.monotonic() + 120
    while killed is None and time.monotonic() < deadline and run.is_alive():
        # The partitions are written in the run's own folder inside OUT.
        work = [os.path.join(out, d) for d in os.listdir(out)] if out.exists() else []
        written = [n for d in work if os.path.isdir(d) for n in os.listdir(d)]
        finished = [n for n in written if n.endswith(".ndjson")]
        busy = [w for w, keys in client.processing().items() if any("_part_detect" in str(k) for k in keys)]
        if finished and busy:
            assert len(finished) < parts, "the run must still be going when the worker dies"
            killed = pids[busy[0]]
            os.kill(killed, signal.SIGKILL)
        time.sleep(0.01)
    run.join(300)
    assert killed is not None, "no worker was caught writing"
    assert not run.is_alive()
    assert _outputs(out) == expected  # the same complete files, and nothing else (no temporary left)
    assert nfd.summary(done["result"]) == nfd.summary(quiet)
    client.wait_for_workers(2, timeout=60)


def test_outputs_are_named_by_log_and_no_file_of_the_user_is_touched(client, logs, tmp_path):
    gz = tmp_path / "tue.ndjson.gz"
    gz.write_bytes(gzip.compress(open(logs[1], "rb").read()))
    out = tmp_path / "out"
    out.mkdir()
    # A file of the user's named as an output of another run, and one with a temporary's name.
    (out / "00007-mine.ndjson").write_text("mine\n")
    (out / ".00000-mon.ndjson.part").write_text("also mine\n")
    nfd.detect([logs[0], str(gz)], out, blocksize=None)
    assert sorted(os.listdir(out)) == [".00000-mon.ndjson.part", "00000-mon.ndjson", "00001-tue.ndjson",
                                       "00007-mine.ndjson"]
    assert (out / "00007-mine.ndjson").read_text() == "mine\n"
    assert (out / ".00000-mon.ndjson.part").read_text() == "also mine\n"


def test_an_output_folder_holding_an_input_is_refused_and_the_input_kept(client, logs, tmp_path):
    # The log has an output's name: an earlier version deleted it before reading.
    log = tmp_path / "00001-mon.ndjson"
    data = open(logs[0], "rb").read()
    log.write_bytes(data)
    with pytest.raises(ValueError, match="holds the input"):
        nfd.detect([str(log)], tmp_path, blocksize="160kB")
    assert log.read_bytes() == data
    assert sorted(os.listdir(tmp_path)) == ["00001-mon.ndjson"]


def test_the_command_prints_what_one_machine_prints(client, logs, tmp_path):
    python = os.environ.get("NETFEAT_PYTHON", sys.executable)

    def run(*options):
        return subprocess.run([python, "-m", "netfeat", "detect", *options, *logs],
                              capture_output=True, text=True, timeout=300)

    one = run("-q", "--tagged", str(tmp_path / "one.ndjson"))
    # On the running cluster, through its scheduler's address.
    many = run("--scheduler", client.scheduler.address, "--blocksize", "300kB", "--tagged", str(tmp_path / "many"))
    assert one.returncode == many.returncode == 0, many.stderr
    assert many.stdout == one.stdout and "anomalies" in one.stdout
    # The context set keeps the larger log whole, and the user is told so.
    assert "so 2 logs are not split by --blocksize" in many.stderr
    assert _outputs(tmp_path / "many")[1] == (tmp_path / "one.ndjson").read_bytes()
