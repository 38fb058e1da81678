"""read_features and read_log with the content and context feature sets."""
import numpy as np
import pytest

import netfeat

LOG = b"".join(
    b'{"timestamp":"2021-06-06T10:00:%02d.000000+0000","event_type":"flow","src_ip":"10.0.0.1",'
    b'"dest_ip":"10.0.0.9","dest_port":%d,"flow":{"pkts_toserver":1,"pkts_toclient":0,'
    b'"bytes_toserver":60,"bytes_toclient":0}}\n' % (i, 1000 + i)
    for i in range(20)
) + (
    b'{"timestamp":"2021-06-06T10:00:30.000000+0000","event_type":"dns","src_ip":"10.0.0.1",'
    b'"dest_ip":"10.0.0.53","dest_port":53,"dns":{"type":"query","rrname":"qzx4kj.example.com"}}\n'
)


@pytest.fixture
def log(tmp_path):
    path = tmp_path / "scan.ndjson"
    path.write_bytes(LOG)
    return str(path)


def test_spec_alone_is_the_default(log):
    spec = netfeat.read_features(log, "flow")
    same = netfeat.read_features(log, "flow", features=("spec",))
    assert list(spec.columns) == list(same.columns)
    assert not any(c.startswith(("ctx.", "flow.")) for c in spec.columns)


def test_content_and_context_columns_with_their_dtypes(log):
    df = netfeat.read_features(log, "flow", features=("spec", "content", "context"),
                               window="60s")
    assert df["flow.dest_port_class"].dtype == np.uint64
    assert df["flow.bytes_per_pkt_toserver"].dtype == np.float64
    assert list(df["ctx.src_flows_60s"]) == list(range(1, 21))
    assert list(df["ctx.src_dst_ports_60s"]) == list(range(1, 21))
    assert df["ctx.src_failed_share_60s"].eq(1.0).all()
    assert not any(c.endswith("_1h") for c in df.columns)
    # The flows before it count for the DNS row: the windows read every event.
    dns = netfeat.read_features(log, "dns", features="context", window=["60s", "1h"])
    assert dns["ctx.src_flows_60s"].tolist() == [20]
    assert dns["ctx.src_dns_queries_1h"].tolist() == [1]
    content = netfeat.read_features(log, "dns", features=("content",))
    assert content["dns.rrname_labels"].tolist() == [3]
    assert content["dns.rcode"].dtype == np.int64


def test_same_rows_for_any_batch_size(log):
    one = netfeat.read_features(log, "flow", features=("context",), batch_size=1)
    many = netfeat.read_features(log, "flow", features=("context",), batch_size=10000,
                                 threads=4)
    assert one.equals(many)


@pytest.mark.parametrize("kwargs", [
    {"features": ("spec", "bogus")},
    {"features": ()},
    {"features": "context", "window": "90s"},
    {"features": "context", "window": "an hour"},
    {"features": "context", "lateness": -1},
])
def test_bad_sets_and_windows(log, kwargs):
    with pytest.raises(ValueError):
        netfeat.read_features(log, "flow", **kwargs)


def test_the_reader_counts_late_and_untimed_events(tmp_path):
    path = tmp_path / "late.ndjson"
    late = LOG.replace(b"10:00:30", b"10:10:30")  # the DNS query ten minutes on
    path.write_bytes(late + LOG.splitlines(keepends=True)[0] + b'{"event_type":"flow","flow":{}}\n')
    with netfeat.Reader(features=("context",)) as reader:
        reader.add_file(str(path))
        rows = sum(len(b["flow"]) for b in reader.batches())
        assert (rows, reader.late_events, reader.untimed_events) == (22, 1, 1)
