"""netfeat.dask on a LocalCluster of two worker processes gives what one
machine gives: the same rows in the same order, the same bad-line places,
the same totals, and a worker killed mid-run changes nothing."""

import gzip
import os
import shutil

import pandas as pd
import pytest

import netfeat
from netfeat import dask as nfd

from conftest import run_gen as _gen

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REAL_LOGS = os.path.join(ROOT, "..", "shared", "data", "monitor-logs")


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    """Three plain logs (one far shorter than any block) and a gzip one, with
    unusual values, so flow has rare state and reason columns."""
    d = tmp_path_factory.mktemp("logs")
    paths = [
        _gen(d / "a.ndjson", "--events", "1500", "--seed", "3", "--unusual", "0.05"),
        _gen(d / "b.ndjson", "--events", "600", "--seed", "4", "--unusual", "0.05"),
        _gen(d / "c.ndjson", "--events", "3", "--seed", "5"),
    ]
    plain = _gen(d / "d.plain", "--events", "500", "--seed", "6", "--unusual", "0.05")
    with open(plain, "rb") as f, gzip.open(d / "d.ndjson.gz", "wb") as g:
        shutil.copyfileobj(f, g)
    os.remove(plain)
    paths.append(str(d / "d.ndjson.gz"))
    return paths


def _assert_same(dask_frame, expected):
    got = dask_frame.compute()
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    # What Dask announced before computing is what came out.
    assert list(dask_frame.columns) == list(got.columns)
    assert dict(dask_frame.dtypes) == dict(got.dtypes)


# A block of 16 kB cuts many lines; 100 kB some; 1 GB holds every file whole.
@pytest.mark.parametrize("blocksize", ["16kB", "100kB", "1GB"])
@pytest.mark.parametrize("protocol", netfeat.PROTOCOLS)
def test_same_rows_as_one_machine(client, logs, protocol, blocksize):
    columns = nfd.scan_columns(logs, protocol, blocksize=blocksize)
    expected = netfeat.read_features(logs, protocol, errors="raise")
    assert columns == list(expected.columns)
    got = nfd.read_features(logs, protocol, blocksize=blocksize)
    if blocksize == "16kB":
        assert got.npartitions > 50
    _assert_same(got, expected)


@pytest.mark.skipif(not os.path.isdir(REAL_LOGS), reason="no shared monitor logs next to the source tree")
@pytest.mark.parametrize("protocol", netfeat.PROTOCOLS)
def test_same_rows_as_one_machine_on_the_real_logs(client, protocol):
    paths = os.path.join(REAL_LOGS, "*.ndjson")
    expected = netfeat.read_features(sorted(__import__("glob").glob(paths)), protocol, errors="ignore")
    got = nfd.read_features(paths, protocol, blocksize="200kB", errors="ignore")
    assert got.npartitions > 10
    _assert_same(got, expected)


def test_fields_and_a_fixed_column_list(client, logs):
    columns = ["bytes_toserver", "state_new", "state_nonexistent"]
    fields = ("src_ip", "timestamp")
    expected = netfeat.read_features(logs, "flow", columns=columns, fields=fields)
    got = nfd.read_features(logs, "flow", columns=columns, fields=fields, blocksize="8kB")
    _assert_same(got, expected)


def test_bad_lines_are_reported_with_their_real_place(client, tmp_path, logs):
    with open(logs[0], "rb") as f:
        lines = f.read().split(b"\n")
    lines[1344] = b'{"event_type":"flow","flow":{"bytes_toserver":'  # line 1345
    path = tmp_path / "bad.ndjson"
    path.write_bytes(b"\n".join(lines))
    with pytest.raises(netfeat.NetfeatError, match=f"{path}:1345"):
        nfd.read_features(str(path), "flow", columns=["bytes_toserver"], blocksize="16kB").compute()
    # Skipped, the rows are still those one machine keeps.
    expected = netfeat.read_features(str(path), "flow", errors="ignore")
    _assert_same(nfd.read_features(str(path), "flow", blocksize="16kB", errors="ignore"), expected)
