"""extract, tag and summarize against the exports' own JSON, and their errors."""
import ctypes
import json
import os
import subprocess
import sys
import threading

import numpy as np
import pandas as pd
import pytest

import netfeat
from netfeat import _library

from conftest import SAMPLE

U64_MAX = 18446744073709551615


def export_rows(export, events_text, columns=None):
    """The export's own result, called directly through ctypes."""
    lib = _library.core()
    out = ctypes.c_void_p()
    cols = None if columns is None else json.dumps(columns).encode()
    status = getattr(lib, export)(events_text.encode(), cols, ctypes.byref(out))
    assert status == 0
    try:
        return json.loads(ctypes.string_at(out.value))
    finally:
        lib.free_allocated(out)


@pytest.fixture(scope="module")
def sample_events():
    return [json.loads(line) for line in SAMPLE.read_text().splitlines() if line.strip()]


@pytest.mark.parametrize(
    "protocol, export, columns",
    [
        ("flow", "extract_flow_features_json", None),
        ("flow", "extract_flow_features_json", ["age", "state_new", "reason_timeout"]),
        ("http", "extract_http_features_json", None),
        ("http", "extract_http_features_json", ["status", "url_len", "not_a_feature"]),
        ("dns", "extract_dns_features_json", None),
        ("tls", "extract_tls_features_json", None),
        ("tls", "extract_tls_features_json", ["sni_len", "not_a_feature"]),
    ],
)
def test_extract_equals_the_exports_rows(sample_events, protocol, export, columns):
    events = [e for e in sample_events if e.get("event_type") == protocol]
    text = json.dumps(events)
    rows = export_rows(export, text, columns)
    frame = netfeat.extract(protocol, events, columns=columns)
    assert list(frame.columns) == list(rows[0])
    assert frame.to_dict("records") == rows
    for name in frame.columns:
        expected = {"flow": "uint64", "http": "int64", "dns": "float64", "tls": "float64"}[protocol]
        if name.startswith("bytes_"):
            expected = "uint64"
        assert frame[name].dtype == expected, name
    # the three forms of input give the same frame
    pd.testing.assert_frame_equal(netfeat.extract(protocol, text, columns), frame)
    pd.testing.assert_frame_equal(netfeat.extract(protocol, text.encode(), columns), frame)


def test_extract_keeps_values_exact():
    events = [
        {"flow": {"bytes_toclient": U64_MAX, "state": "new"}, "http": {"status": -1}},
        {"flow": {"bytes_toserver": 2**63}, "http": {"status": 2**32 + 200}},
    ]
    flow = netfeat.extract("flow", events)
    assert flow["bytes_toclient"].tolist() == [U64_MAX, 0]
    assert flow["bytes_toserver"].tolist() == [0, 2**63]
    assert flow["state_new"].tolist() == [1, 0]
    http = netfeat.extract("http", events)
    assert http["status"].tolist() == [-1, 200]
    assert http["bytes_toclient"].tolist() == [U64_MAX, 0]



def test_extract_edge_shapes():
    # DNS: an event without a "dns" object has no row
    dns = netfeat.extract("dns", [{"dns": {"rrname": "a.b"}}, {"event_type": "dns"}, {"dns": None}])
    assert dns["rrname_len"].tolist() == [3.0]
    # an empty list: no rows; a column list still names the columns
    assert netfeat.extract("http", []).shape == (0, 0)
    empty = netfeat.extract("tls", [], columns=["sni_len", "ja3_len"])
    assert list(empty.columns) == ["ja3_len", "sni_len"] and len(empty) == 0
    # a column list naming nothing leaves HTTP rows without columns
    assert netfeat.extract("http", [{}, {}], columns=[]).shape == (2, 0)
    with pytest.raises(ValueError):
        netfeat.extract("smtp", [])
    # a state with a NUL character names its column in full
    flow = netfeat.extract("flow", [{"flow": {"state": "a\x00x"}}, {"flow": {"state": "a\x00y"}}])
    assert {"state_a\x00x", "state_a\x00y"} <= set(flow.columns)


@pytest.mark.parametrize("columns", [["age", 3], "age", [None]])
def test_bad_column_list(columns):
    with pytest.raises(netfeat.ColumnListError) as info:
        netfeat.extract("flow", [{}], columns=columns)
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize(
    "protocol, events, line, reason",
    [
        ("flow", [{}, {"flow": {"bytes_toclient": -1}}], 2,
         "Expected a non-negative uint64 integer: bytes_toclient"),
        ("flow", [None], 1, "[json.exception.type_error.306] cannot use value() with null"),
        ("http", [{"http": {"url": 5}}], 1,
         "[json.exception.type_error.302] type must be string, but is number"),
        ("tls", [{"tls": {"sni": "a"}}, {}, {"tls": {"sni": 5}}], 3,
         "[json.exception.type_error.302] type must be string, but is number"),
        ("dns", "[{]", 1, "[json.exception.parse_error.101] parse error at line 1, column 3: "
         "syntax error while parsing object key - unexpected ']'; expected string literal"),
    ],
)
def test_failure_reasons_are_values(protocol, events, line, reason):
    with pytest.raises(netfeat.NetfeatError) as info:
        netfeat.extract(protocol, events)
    e = info.value
    assert (e.export, e.status, e.line) == ("extract_%s_features_json" % protocol, 1, line)
    assert e.reason == reason and reason in str(e)


def test_events_that_are_no_objects_go_to_the_extractor_as_the_export_hands_them():
    # the DNS export gives them no row; the others refuse them (above)
    assert netfeat.extract("dns", '[1, "x", null, {"dns": {"rrname": "ab"}}]')["rrname_len"].tolist() == [2.0]
    assert netfeat.extract("dns", "5").shape == (0, 0)


def test_statuses_of_silent_exports():
    with pytest.raises(netfeat.NetfeatError) as info:
        netfeat.tag("[1]", [1])  # an event that is no object
    assert info.value.status == 1
    with pytest.raises(netfeat.NetfeatError) as info:
        netfeat.tag("{}", [1])
    assert info.value.status == 2 and "not a JSON array" in str(info.value)
    with pytest.raises(ValueError, match="NUL"):
        netfeat.extract("tls", '[{"tls":{"sni":"a"}}]\x00')


def test_concurrent_failures_each_get_their_own_reason():
    keys = ["bytes_toclient", "bytes_toserver", "pkts_toclient", "pkts_toserver", "age"]
    good = [{"flow": {"bytes_toclient": 5, "state": "new"}}] * 50
    results = {}

    def work(i):
        key = keys[i % len(keys)]
        out = []
        for _ in range(20):
            if i % 2:
                try:
                    netfeat.extract("flow", [{"flow": {key: "x"}}])
                except netfeat.NetfeatError as e:
                    out.append(e.reason)
            else:
                out.append(int(netfeat.extract("flow", good)["bytes_toclient"].sum()))
        results[i] = (key, out)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (key, out) in results.items():
        if i % 2:
            assert out == ["Expected a non-negative uint64 integer: " + key] * 20
        else:
            assert out == [250] * 20


@pytest.mark.parametrize(
    "labels",
    [[-1, 1, 0], np.array([-1, 1, 0]), pd.Series([-1.0, 1.0, 0.0]), np.array([-1, 1, 1], dtype=np.int8)],
)
def test_tag_takes_lists_arrays_and_series(labels):
    events = [{"src_ip": "a"}, {"src_ip": "b"}, {"src_ip": "c"}]
    tagged = netfeat.tag(events, labels)
    assert [e["anomaly"] for e in tagged] == [True, False, False]
    assert [e["src_ip"] for e in tagged] == ["a", "b", "c"]
    raw = netfeat.tag(json.dumps(events), labels, raw=True)
    assert isinstance(raw, str) and json.loads(raw) == tagged


def test_tag_length_mismatch_is_a_value_error():
    with pytest.raises(netfeat.LabelCountError) as info:
        netfeat.tag([{}, {}, {}], [1, -1])
    assert isinstance(info.value, ValueError) and isinstance(info.value, netfeat.NetfeatError)
    assert info.value.status == 3
    with pytest.raises(ValueError):
        netfeat.tag([{}], [float("nan")])
    with pytest.raises(ValueError):
        netfeat.tag([{}], np.zeros((1, 1)))


def test_summarize():
    flow = netfeat.tag([{"src_ip": "10.0.0.1"}, {"src_ip": "10.0.0.1"}, {"src_ip": "10.0.0.2"}], [-1, 1, -1])
    dns = json.dumps([{"anomaly": True}, {"anomaly": 1}])
    row = netfeat.summarize({"flow": flow, "dns": dns})
    assert row == {
        "count_dns_anomalies": 1, "count_dns_total": 2,
        "count_flow_anomalies": 2, "count_flow_total": 3, "unique_src_ips": 2,
    }
    assert netfeat.summarize(json.dumps({"flow": flow}), columns=["count_tls_total", "unique_src_ips"]) == {
        "count_tls_total": 0, "unique_src_ips": 2}
    assert netfeat.summarize({}, columns=[]) == {}
    with pytest.raises(netfeat.NetfeatError) as info:
        netfeat.summarize({"flow": [{"src_ip": None}]})
    assert info.value.export == "extract_meta_features_json"


def test_a_missing_library_says_what_to_set(monkeypatch, tmp_path):
    monkeypatch.setattr(_library, "_loaded", {})
    monkeypatch.setattr(_library, "_file_names", lambda stem: ["lib%s_absent.so" % stem])
    monkeypatch.setenv("NETFEAT_LIBRARY_DIR", str(tmp_path))
    with pytest.raises(netfeat.LibraryNotFoundError) as info:
        netfeat.extract("flow", [])
    message = str(info.value)
    assert "NETFEAT_LIBRARY_DIR" in message and str(tmp_path) in message
    assert isinstance(info.value, ImportError)


@pytest.mark.parametrize("module", ["numpy", "pandas", "sklearn"])
def test_an_interpreter_without_numpy_pandas_or_sklearn_says_which_to_use(module):
    # A None entry in sys.modules makes importing that module fail as if it
    # were not installed, as under a python3 that lacks it.
    code = "import sys; sys.modules[%r] = None; import netfeat" % module
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 1
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith(
        "ModuleNotFoundError: netfeat needs numpy, pandas and scikit-learn; on Debian, use "
        "/usr/bin/python3 (apt-get install python3-pandas python3-sklearn)")
    assert repr(module) in last
