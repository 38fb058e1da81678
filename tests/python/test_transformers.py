"""The scikit-learn transformers on events held in memory."""
import json

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.ensemble import IsolationForest
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import make_pipeline

import netfeat

from conftest import SAMPLE


@pytest.fixture(scope="module")
def events():
    return [json.loads(line) for line in SAMPLE.read_text().splitlines() if line.strip()]


def of(events, protocol):
    return [e for e in events if e.get("event_type") == protocol]


def flow_event(state, reason="timeout", bytes_toclient=10):
    return {"flow": {"state": state, "reason": reason, "bytes_toclient": bytes_toclient}}


def test_flow_columns_are_fixed_at_fit_and_unseen_categories_dropped():
    train = [flow_event("new"), flow_event("established", "shutdown")]
    test = [flow_event("closed", bytes_toclient=7), flow_event("new", "forced")]
    features = netfeat.FlowFeatures().fit(train)
    names = list(features.get_feature_names_out())
    assert names == ["age", "bytes_toclient", "bytes_toserver", "pkts_toclient", "pkts_toserver",
                     "reason_shutdown", "reason_timeout", "state_established", "state_new"]
    out = features.set_output(transform="pandas").transform(test)
    assert list(out.columns) == names
    assert (out.dtypes == "uint64").all()
    # "closed" and "forced" were never seen: their rows carry 0 in every indicator
    assert out.loc[0, ["state_established", "state_new"]].tolist() == [0, 0]
    assert out.loc[1, ["state_new", "reason_shutdown", "reason_timeout"]].tolist() == [1, 0, 0]
    assert out["bytes_toclient"].tolist() == [7, 10]
    # fit_transform gives what fit then transform give
    np.testing.assert_array_equal(netfeat.FlowFeatures().fit_transform(train),
                                  netfeat.FlowFeatures().fit(train).transform(train))


@pytest.mark.parametrize("cls, protocol", [
    (netfeat.FlowFeatures, "flow"), (netfeat.HttpFeatures, "http"),
    (netfeat.DnsFeatures, "dns"), (netfeat.TlsFeatures, "tls"),
])
def test_transform_equals_extract_with_the_fitted_columns(events, cls, protocol):
    X = of(events, protocol)
    features = cls().fit(X)
    expected = netfeat.extract(protocol, X, columns=list(features.columns_))
    assert list(features.get_feature_names_out()) == list(expected.columns)
    np.testing.assert_array_equal(features.transform(X), expected.to_numpy())
    np.testing.assert_array_equal(features.transform(json.dumps(X)), expected.to_numpy())
    frame = features.set_output(transform="pandas").transform(X)
    pd.testing.assert_series_equal(frame.dtypes, expected.dtypes)


def test_not_fitted_and_clone(events):
    with pytest.raises(NotFittedError):
        netfeat.HttpFeatures().transform(of(events, "http"))
    with pytest.raises(NotFittedError):
        netfeat.HttpFeatures().get_feature_names_out()
    original = netfeat.FlowFeatures(columns=["age", "state_new"], batch_size=50, errors="ignore").fit([{}])
    copy = clone(original)
    assert copy.get_params() == original.get_params()
    assert not hasattr(copy, "columns_")
    assert list(copy.fit([{}]).get_feature_names_out()) == ["age", "state_new"]
    with pytest.raises(ValueError, match="no flow rows"):
        netfeat.FlowFeatures().fit([])


def test_pipeline_with_isolation_forest_tags_the_events(events):
    train, test = of(events, "flow")[:60], of(events, "flow")[60:]
    pipeline = make_pipeline(netfeat.FlowFeatures(), IsolationForest(random_state=0))
    labels = pipeline.fit(train).predict(test)
    assert len(labels) == len(test) and set(labels) <= {-1, 1}
    tagged = netfeat.tag(test, labels)
    assert [e["anomaly"] for e in tagged] == [bool(v == -1) for v in labels]


def test_dns_row_index_keeps_labels_aligned():
    X = [{"dns": {"rrname": "a"}}, {"event_type": "dns"}, {"dns": {"rrname": "bbb"}}, {"dns": "x"}]
    features = netfeat.DnsFeatures().fit(X)
    rows = features.transform(X)
    assert len(rows) == 2
    assert list(features.row_index_) == [0, 2]
    assert list(features.transform(json.dumps(X))[:, list(features.get_feature_names_out()).index("rrname_len")]) == [1.0, 3.0]
    tagged = netfeat.tag([X[i] for i in features.row_index_], [-1, 1])
    assert tagged[0]["dns"]["rrname"] == "a" and tagged[0]["anomaly"] is True


def test_a_text_is_a_path_when_it_names_a_file_else_json(events, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for name in ["[2024] mon.ndjson", "{mon}.ndjson"]:
        (tmp_path / name).write_text(SAMPLE.read_text())
    features = netfeat.TlsFeatures().fit(SAMPLE)
    expected = features.transform(SAMPLE)
    for name in ["[2024] mon.ndjson", "{mon}.ndjson"]:
        np.testing.assert_array_equal(features.transform(name), expected)
    assert len(features.transform(json.dumps(of(events, "tls")))) == len(expected)
    # neither JSON nor an existing file: the error says both were tried
    for text in ["[2025] mon.ndjson", "mon.ndjson", '[{"tls": {"sni": "a"}']:
        with pytest.raises(netfeat.NetfeatError, match="is neither an existing file nor JSON text") as info:
            features.transform(text)
        assert "no file has that name, and as JSON: " in str(info.value)
    # JSON whose events the library refuses keeps the library's own error
    with pytest.raises(netfeat.NetfeatError) as info:
        netfeat.FlowFeatures().fit('[{"flow": {"bytes_toclient": -1}}]')
    assert "neither" not in str(info.value)


def dns_event(rcode, name="www.example.org", src="10.0.0.1"):
    return {"timestamp": "2024-01-01T00:00:00.000000+0000", "event_type": "dns", "src_ip": src,
            "dest_ip": "10.0.0.53", "dest_port": 53,
            "dns": {"type": "answer", "rrname": name, "rrtype": "A", "rcode": rcode}}


@pytest.mark.parametrize("features, first, absent", [
    (("spec", "content", "context"), "answer_count", None),
    ("content", "dns.rrname_labels", "answer_count"),
    (("content", "context"), "dns.rrname_labels", "rrname_len"),
])
def test_feature_sets_name_every_column_and_learn_categories_at_fit(features, first, absent):
    train = [dns_event("NOERROR")] * 320 + [dns_event("NXDOMAIN")] * 80 + [dns_event("REFUSED")]
    t = netfeat.DnsFeatures(features=features).set_output(transform="pandas")
    out = t.fit_transform(train)
    names = list(t.get_feature_names_out())
    assert names == list(out.columns) and names[0] == first and absent not in names
    # NOERROR 0 and NXDOMAIN 3 are kept; REFUSED (1 of 401) is pooled with what fit never saw.
    assert t.categories_["dns.rcode"] == ["0", "3"]
    rcode = ["dns.rcode=0", "dns.rcode=3", "dns.rcode=other"]
    assert [n for n in names if n.startswith("dns.rcode")] == rcode
    later = t.transform([dns_event("NXDOMAIN"), dns_event("REFUSED"), dns_event("SERVFAIL")])
    assert later[rcode].to_numpy().tolist() == [[0, 1, 0], [0, 0, 1], [0, 0, 1]]
    assert list(later.columns) == names
    assert any(n.startswith("ctx.") for n in names) == ("context" in features)
