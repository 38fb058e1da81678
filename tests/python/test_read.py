"""read_log, read_features and Reader against the exports' own rows."""
import ctypes
import gzip
import json
import os
import re
import threading
import warnings

import numpy as np
import pandas as pd
import pytest

import netfeat
from netfeat import _library

from conftest import SAMPLE, monitor_logs

DTYPES = {"flow": "uint64", "http": "int64", "dns": "float64", "tls": "float64"}


def routed_events(path, protocol):
    """(line numbers, events) of the lines that are JSON objects of the
    protocol's event type and have a row (a "dns" object for DNS)."""
    lines, events = [], []
    with open(path, "rb") as f:
        for number, line in enumerate(f, 1):
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if not isinstance(event, dict) or event.get("event_type") != protocol:
                continue
            if protocol == "dns" and not isinstance(event.get("dns"), dict):
                continue
            lines.append(number)
            events.append(event)
    return lines, events


def export_frame(protocol, events, columns=None):
    """The export's own rows for the events (called through ctypes, not
    through the reader), as a frame of the reader's dtypes; None when the
    export refuses the list."""
    lib = _library.core()
    out = ctypes.c_void_p()
    export = getattr(lib, "extract_%s_features_json" % protocol)
    cols = None if columns is None else json.dumps(columns).encode()
    if export(json.dumps(events).encode(), cols, ctypes.byref(out)) != 0:
        return None
    try:
        rows = json.loads(ctypes.string_at(out.value))
    finally:
        lib.free_allocated(out)
    names = list(rows[0]) if rows else sorted(columns or [], key=lambda s: s.encode())
    data = {}
    for name in names:
        dtype = "uint64" if name.startswith("bytes_") else DTYPES[protocol]
        data[name] = np.array([row[name] for row in rows], dtype=dtype)
    return pd.DataFrame(data, columns=names)


def expected_frame(path, protocol, columns=None):
    """The export's rows for the protocol's events of the log, indexed by
    (file, line); events the export rejects on their own are left out."""
    lines, events = routed_events(path, protocol)
    frame = export_frame(protocol, events, columns)
    if frame is None:
        keep = [i for i, event in enumerate(events) if export_frame(protocol, [event]) is not None]
        lines = [lines[i] for i in keep]
        frame = export_frame(protocol, [events[i] for i in keep], columns)
    frame.index = pd.MultiIndex.from_arrays(
        [[str(path)] * len(lines), np.asarray(lines, dtype=np.uint64)], names=["file", "line"])
    return frame


def assert_same(frame, expected):
    assert list(frame.columns) == list(expected.columns)
    assert list(frame.index) == list(expected.index)
    assert frame.index.names == ["file", "line"]
    for name in expected.columns:
        assert frame[name].dtype == expected[name].dtype, name
        np.testing.assert_array_equal(frame[name].to_numpy(), expected[name].to_numpy(), err_msg=name)


@pytest.mark.parametrize("protocol", ["flow", "http", "dns", "tls"])
def test_read_features_equals_the_export_on_generated_logs(gen_log, protocol):
    path = gen_log(3000, seed=3, unusual=0.05)
    expected = expected_frame(path, protocol)
    assert len(expected) > 300
    # small batches: the flow indicators of one call over all events must
    # come out of many batches that each see only some of them
    frame = netfeat.read_features(str(path), protocol, batch_size=97)
    assert_same(frame, expected)
    for name in frame.columns:
        assert frame[name].dtype == ("uint64" if name.startswith("bytes_") else DTYPES[protocol])
    columns = {"flow": ["age", "state_new", "state_never_seen"], "http": ["status", "no_such"],
               "dns": ["rrname_len"], "tls": ["sni_len", "ja3_len"]}[protocol]
    assert_same(netfeat.read_features(str(path), protocol, columns=columns, batch_size=500),
                expected_frame(path, protocol, columns))


@pytest.mark.parametrize("path", monitor_logs(), ids=lambda p: p.name)
def test_read_features_equals_the_export_on_real_logs(path):
    for protocol in netfeat.PROTOCOLS:
        frame = netfeat.read_features(str(path), protocol, errors="ignore")
        expected = expected_frame(path, protocol)
        if len(expected) == 0:
            assert len(frame) == 0
            continue
        assert_same(frame, expected)


def test_batches_carry_frames_records_and_counts():
    total = sum(1 for _ in open(SAMPLE))
    batches = list(netfeat.read_log(str(SAMPLE), protocols=["flow", "dns"], batch_size=64))
    assert len(batches) > 1
    flow = pd.concat([b.flow for b in batches])
    assert flow.equals(pd.concat([b["flow"] for b in batches]))
    assert len(flow) == 95 and sum(len(b.dns) for b in batches) == 105
    assert sum(b.lines_read for b in batches) == total
    others = {}
    for b in batches:
        assert set(b) == {"flow", "dns"}
        for event_type, count in b.other_types.items():
            others[event_type] = others.get(event_type, 0) + count
    assert others == {"http": 98, "tls": 102}
    with pytest.raises(KeyError):
        batches[0]["http"]


def test_an_event_type_is_its_whole_text(tmp_path):
    # "flow\u0000x" is a type of its own, not a flow and not "flow\u0000y".
    log = tmp_path / "nul.ndjson"
    log.write_text('{"event_type":"flow\\u0000x","flow":{}}\n{"event_type":"flow\\u0000y","flow":{}}\n'
                   '{"event_type":"flow\\u0000x","flow":{}}\n{"event_type":"flow","flow":{}}\n')
    (batch,) = netfeat.read_log(str(log))
    assert len(batch.flow) == 1
    assert batch.other_types == {"flow\x00x": 2, "flow\x00y": 1}


@pytest.fixture
def bad_log(tmp_path):
    lines = SAMPLE.read_text().splitlines()[:40]
    lines[4] = "this is no JSON"
    lines[9] = '{"event_type":"flow","flow":{"bytes_toclient":-1}}'
    lines[30] = lines[30][:25]  # truncated
    lines[6] = "\udcff"  # a byte that is no UTF-8
    path = tmp_path / "bad.ndjson"
    path.write_bytes(("\n".join(lines) + "\n").encode("utf-8", "surrogateescape"))
    return path


def test_bad_lines_under_each_errors_mode(bad_log):
    with pytest.raises(netfeat.NetfeatError) as info:
        list(netfeat.read_log(str(bad_log), errors="raise"))
    e = info.value
    assert (e.file, e.line, e.kind) == (str(bad_log), 5, "bad_line")
    assert str(e).startswith("%s:5: " % bad_log) and e.reason

    with pytest.warns(netfeat.BadLineWarning) as caught:
        batches = list(netfeat.read_log(str(bad_log), batch_size=15, errors="warn"))
    # one warning per batch with bad lines, naming each of them
    assert len(caught) == 2
    assert ":5: " in str(caught[0].message) and ":10: " in str(caught[0].message)
    assert ":7: " in str(caught[0].message) and ":31: " in str(caught[1].message)

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        batches = list(netfeat.read_log(str(bad_log), errors="ignore"))
    bad = pd.concat([b.bad_lines for b in batches])
    assert bad["line"].tolist() == [5, 7, 10, 31]
    assert bad["kind"].tolist() == ["bad_line", "bad_line", "event_rejected", "bad_line"]
    assert (bad["file"] == str(bad_log)).all()
    assert "bytes_toclient" in bad["reason"].iloc[2]
    # a byte that is no UTF-8 is named, not replaced by a stand-in character
    assert "\\xff" in bad["reason"].iloc[1] and "\ufffd" not in bad["reason"].iloc[1]
    # the rejected flow event has no row; the others do
    flow = netfeat.read_features(str(bad_log), "flow", errors="ignore")
    assert 10 not in flow.index.get_level_values("line")


def test_bad_arguments(tmp_path):
    with pytest.raises(netfeat.ColumnListError):
        netfeat.read_log(str(SAMPLE), columns={"flow": ["age", 1]})
    with pytest.raises(ValueError):
        netfeat.read_log(str(SAMPLE), errors="skip")
    with pytest.raises(ValueError):
        netfeat.read_features(str(SAMPLE), "smtp")
    # the message says what is wrong with the file, not which C call failed
    missing = tmp_path / "missing.ndjson"
    for path, why in [(missing, "No such file or directory"), (tmp_path, "it is a directory")]:
        with pytest.raises(netfeat.NetfeatError) as info:
            netfeat.read_log(str(path))
        assert str(info.value) == "cannot read %s: %s" % (path, why)
        assert info.value.export == "netfeat_reader_add_file"


def test_paths_are_globs_path_likes_or_names_that_exist(tmp_path):
    text = SAMPLE.read_bytes()
    for name in ["b.ndjson", "a.ndjson", "2 mon.ndjson", "[2024] mon.ndjson"]:
        (tmp_path / name).write_bytes(text)

    def files(paths):
        return netfeat.read_features(paths, "tls").index.get_level_values("file").unique().tolist()

    folder = str(tmp_path) + os.sep
    assert files(str(tmp_path / "?.ndjson")) == [folder + "a.ndjson", folder + "b.ndjson"]
    assert files([tmp_path / "b.ndjson", str(tmp_path / "[a].ndjson")]) == [folder + "b.ndjson",
                                                                            folder + "a.ndjson"]
    # a name that exists is that file, though "[2024]" would match "2 mon.ndjson" as a glob
    assert files(tmp_path / "[2024] mon.ndjson") == [folder + "[2024] mon.ndjson"]
    assert len(list(netfeat.read_log(tmp_path / "[2024] mon.ndjson"))) == 1
    with pytest.raises(FileNotFoundError, match="no file matches"):
        netfeat.read_features(str(tmp_path / "*.gz"), "tls")
    # an open file is refused by what it is, not read line by line as names
    with open(SAMPLE) as f:
        for paths in (f, [f]):
            with pytest.raises(TypeError, match="not an open file object") as info:
                netfeat.read_features(paths, "tls")
            assert "event_type" not in str(info.value)
            with pytest.raises(TypeError, match="not an open file object"):
                netfeat.read_log(paths)


@pytest.mark.parametrize("add", [
    lambda r, where: r.add_file(where / "missing.ndjson"),
    lambda r, where: r.add_file(where),
    lambda r, where: r.add_file_range(where / "missing.ndjson", 0, 10),
    lambda r, where: r.add_fd(-1),
], ids=["missing file", "folder", "missing range", "bad descriptor"])
def test_a_failed_add_leaves_the_reader_as_it_was(tmp_path, add):
    with netfeat.Reader(protocols=["tls"]) as reader:
        with pytest.raises(netfeat.NetfeatError):
            add(reader, tmp_path)
        reader.add_file(SAMPLE)
        frame = pd.concat([b.tls for b in reader.batches()])
        assert set(frame.index.get_level_values("file")) == {str(SAMPLE)}
        assert reader.input_names == [str(SAMPLE)] and len(frame) == 102


def test_fields_gzip_and_several_files(tmp_path):
    packed = tmp_path / "sample.ndjson.gz"
    packed.write_bytes(gzip.compress(SAMPLE.read_bytes()))
    frame = netfeat.read_features([str(SAMPLE), str(packed)], "http",
                                  fields=("timestamp", "src_ip", "dest_port", "no_such_member"))
    plain = frame.xs(str(SAMPLE), level="file")
    pd.testing.assert_frame_equal(plain, frame.xs(str(packed), level="file"))
    assert len(plain) == 98
    assert str(frame["timestamp"].dtype) == "datetime64[ns, UTC]"
    first = json.loads(SAMPLE.read_text().splitlines()[int(plain.index[0]) - 1])
    assert plain["timestamp"].iloc[0] == pd.Timestamp(first["timestamp"])
    assert plain["src_ip"].iloc[0] == first["src_ip"]
    assert plain["dest_port"].iloc[0] == str(first["dest_port"])
    assert plain["no_such_member"].isna().all()


def test_memory_is_the_numeric_buffers_and_the_index(gen_log):
    frame = netfeat.read_features(str(gen_log(2000, seed=4, protocols="flow")), "flow")
    assert all(dtype == np.uint64 for dtype in frame.dtypes)
    numeric = sum(frame[c].to_numpy().nbytes for c in frame.columns)
    assert frame.memory_usage(deep=True, index=False).sum() == numeric


def test_read_log_on_several_threads_gives_the_same_results(gen_log):
    path = str(gen_log(4000, seed=6))

    def read():
        return {p: pd.concat([b[p] for b in netfeat.read_log(path, batch_size=300)]) for p in netfeat.PROTOCOLS}

    alone = read()
    results = [None] * 4

    def work(i):
        results[i] = read()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for result in results:
        for p in netfeat.PROTOCOLS:
            pd.testing.assert_frame_equal(result[p], alone[p])


def test_reader_byte_ranges_and_memory_keep_real_line_numbers():
    data = SAMPLE.read_bytes()
    cut = data.index(b"\n", len(data) // 2) + 1
    first_line = data[:cut].count(b"\n") + 1
    whole = netfeat.read_features(str(SAMPLE), "tls")
    with netfeat.Reader(protocols=["tls"]) as reader:
        reader.add_file_range(str(SAMPLE), 0, cut, 1)
        reader.add_memory(bytearray(data[cut:]), first_line=first_line, name=str(SAMPLE))
        parts = pd.concat([b.tls for b in reader.batches()])
    pd.testing.assert_frame_equal(parts, whole)


def test_keep_lines_writes_predictions_back():
    for batch in netfeat.read_log(str(SAMPLE), protocols=["dns"], keep_lines=True):
        labels = np.where(batch.dns["rrname_len"] > 20, -1, 1)
        tagged = netfeat.tag(batch.events("dns"), labels)
        assert len(tagged) == len(batch.dns)
        assert [len(e["dns"].get("rrname", "").encode()) > 20 for e in tagged] == [e["anomaly"] for e in tagged]


def test_transformers_take_paths(gen_log):
    train, test = str(gen_log(1500, seed=8)), str(gen_log(1500, seed=9, unusual=0.2))
    features = netfeat.FlowFeatures(batch_size=200).fit(train)
    assert list(features.get_feature_names_out()) == list(netfeat.read_features(train, "flow").columns)
    out = features.set_output(transform="pandas").transform([test, test])
    assert list(out.columns) == list(features.get_feature_names_out())
    assert list(features.row_index_.names) == ["file", "line"] and len(out) == 2 * len(
        netfeat.read_features(test, "flow"))
    dns = netfeat.DnsFeatures().fit(train)
    dns.transform(test)
    lines = dns.row_index_.get_level_values("line")
    assert list(lines) == routed_events(test, "dns")[0]


@pytest.mark.parametrize("protocol", ["flow", "dns"])
def test_read_features_on_threads_equals_one_reader(gen_log, monkeypatch, tmp_path, protocol):
    from netfeat import _reader

    monkeypatch.setattr(_reader, "_MIN_RANGE_BYTES", 1 << 16)
    path = gen_log(3000, seed=11, unusual=0.1)
    lines = path.read_text().splitlines()
    lines[1500] = "no JSON here"
    lines[2500] = lines[2500][:40]
    bad = tmp_path / "bad.ndjson"
    bad.write_text("\n".join(lines) + "\n")
    assert len(_reader._ranges(str(bad), 3)) == 3
    paths = [str(bad), str(SAMPLE), str(bad)]
    with pytest.warns(netfeat.BadLineWarning) as caught:
        alone = netfeat.read_features(paths, protocol, threads=1, batch_size=400)
    with pytest.warns(netfeat.BadLineWarning) as caught_threads:
        threaded = netfeat.read_features(paths, protocol, threads=3, batch_size=400)
    pd.testing.assert_frame_equal(threaded, alone)
    # the same bad lines are named (grouped by other batches)
    named = lambda ws: [m for w in ws for m in re.findall(r"(\S+:\d+): ", str(w.message))]  # noqa: E731
    assert named(caught_threads) == named(caught) and len(named(caught)) == 4
    with pytest.raises(netfeat.NetfeatError) as info:
        netfeat.read_features(str(bad), protocol, threads=3, errors="raise")
    assert (info.value.file, info.value.line) == (str(bad), 1501)


def test_threads_number_lines_as_one_reader_over_several_batches_per_range(gen_log, monkeypatch):
    from netfeat import _reader

    monkeypatch.setattr(_reader, "_MIN_RANGE_BYTES", 1 << 16)
    path = str(gen_log(3000, seed=11, protocols="flow"))
    ranges = _reader._ranges(path, 2)
    assert len(ranges) == 2
    with netfeat.Reader(["flow"], batch_size=50) as reader:  # the second range alone
        reader.add_file_range(path, ranges[1][0], ranges[1][1] - ranges[1][0])
        assert len(list(reader.batches())) > 2
    alone = netfeat.read_features(path, "flow", batch_size=50)
    threaded = netfeat.read_features(path, "flow", batch_size=50, threads=2)
    assert list(alone.index.get_level_values("line")) == routed_events(path, "flow")[0]
    pd.testing.assert_index_equal(threaded.index, alone.index)


@pytest.mark.parametrize("values", [
    ["2024-04-18T20:38:33.746544-0500", None, "2024-04-18T20:38:33.761831+0130"],
    ["2024-04-18T20:38:33.746544+0000", "2024-01-01T00:00:00Z"],  # another layout: pandas
    ["2024-02-30T00:00:00.000000+0000"],  # no such day: NaT, as pandas says
    # outside the years datetime64[ns] holds: NaT, never a date wrapped round
    ["2300-01-01T00:00:00.000000+0000", "1600-01-01T00:00:00.000000+0000",
     "2262-04-11T23:47:16.854775+0000", "2262-04-11T23:47:16.854776+0000",
     "1677-09-21T00:12:43.145225+0000", "1677-09-21T00:12:43.145224+0000"],
])
def test_timestamps_parse_as_pandas_does(values):
    from netfeat._reader import _parse_timestamps

    values = np.array(values, dtype=object)
    expected = pd.to_datetime(values, utc=True, errors="coerce")
    pd.testing.assert_index_equal(_parse_timestamps(values), expected)
