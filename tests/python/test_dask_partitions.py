"""Partitions of netfeat.dask: newline-aligned byte ranges with their real
first line numbers, checked against plain Python on the whole file."""

import gzip

import dask
import pytest

from netfeat import dask as nfd

# Texts whose lines a block boundary can cut anywhere: no final newline,
# blank lines, CR LF, a line longer than many blocks, only newlines.
TEXTS = {
    "plain": b"a1\nbb2\nccc3\n",
    "no_final_newline": b"a1\nbb2\nccc3",
    "blank_lines": b"\n\na\n\n\nbb\n\n",
    "crlf": b"one\r\ntwo\r\n\r\nthree\r\n",
    "long_line": b"x\n" + b"y" * 50 + b"\nz\n" + b"w" * 23,
    "only_newlines": b"\n" * 9,
    "one_line": b"lonely",
    "empty": b"",
}
BLOCKSIZES = [1, 2, 3, 5, 8, 13, 64, None]


def _lines_by_number(data):
    """{line number: line text} of a whole file, as a reader counts them."""
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return {i + 1: line for i, line in enumerate(lines)}


def _ranges(path, blocksize):
    parts = nfd.partitions([str(path)], blocksize=blocksize)
    plans = dask.compute([plan for _, plan, _ in parts], scheduler="sync")[0]
    size = path.stat().st_size
    return [(0, size, 1) if plan is None else plan[i] for (_, _, i), plan in zip(parts, plans)]


@pytest.mark.parametrize("chunk", [3, nfd._COUNT_CHUNK])
@pytest.mark.parametrize("blocksize", BLOCKSIZES)
@pytest.mark.parametrize("name", sorted(TEXTS))
def test_ranges_cover_the_file_at_line_starts_with_real_line_numbers(
    tmp_path, monkeypatch, name, blocksize, chunk
):
    monkeypatch.setattr(nfd, "_COUNT_CHUNK", chunk)  # counting reads a block in chunks
    data = TEXTS[name]
    path = tmp_path / f"{name}.ndjson"
    path.write_bytes(data)
    ranges = _ranges(path, blocksize)
    if blocksize is not None and len(data) > blocksize:
        assert len(ranges) == -(-len(data) // blocksize)  # one partition per block
    else:
        assert len(ranges) == 1  # a file no larger than a block is one partition
    expected = _lines_by_number(data)
    seen = {}
    position = 0
    for offset, length, first_line in ranges:
        if length == 0:
            continue
        assert offset == position, "ranges are contiguous and in order"
        assert offset == 0 or data[offset - 1 : offset] == b"\n", "a range starts at a line start"
        assert first_line == data[:offset].count(b"\n") + 1
        for i, line in _lines_by_number(data[offset : offset + length]).items():
            seen[first_line + i - 1] = line
        position = offset + length
    assert position == len(data)
    assert seen == expected


def test_gzip_files_are_whole_partitions_and_globs_expand_sorted(tmp_path):
    (tmp_path / "b.ndjson").write_bytes(b"1\n" * 100)
    with gzip.open(tmp_path / "a.ndjson.gz", "wb") as f:
        f.write(b"2\n" * 1000)
    (tmp_path / "c.txt").write_bytes(b"3\n")
    parts = nfd.partitions([str(tmp_path / "*.ndjson*"), str(tmp_path / "c.txt")], blocksize=16)
    names = [p.rsplit("/", 1)[-1] for p, _, _ in parts]
    assert names == ["a.ndjson.gz"] + ["b.ndjson"] * 13 + ["c.txt"]
    assert parts[0][1] is None  # the gzip file, far larger than a block, is read whole


def test_the_logs_the_context_set_keeps_whole_are_named(tmp_path):
    (tmp_path / "big.ndjson").write_bytes(b"1\n" * 100)
    (tmp_path / "small.ndjson").write_bytes(b"1\n")
    with gzip.open(tmp_path / "big.ndjson.gz", "wb") as f:
        f.write(b"2\n" * 1000)
    paths = [str(tmp_path / n) for n in ("big.ndjson", "small.ndjson", "big.ndjson.gz", "absent.ndjson")]
    assert nfd.unsplit_logs(paths, 16, ("spec", "content", "context")) == paths[:1]
    assert nfd.unsplit_logs(paths, "1kB", ("context",)) == []
    assert nfd.unsplit_logs(paths, 16, ("spec", "content")) == []
    assert nfd.unsplit_logs([str(tmp_path / "*.none")], 16, ("context",)) == []


def test_a_glob_that_matches_nothing_is_an_error(tmp_path):
    with pytest.raises(FileNotFoundError, match="no file matches"):
        nfd.partitions([str(tmp_path / "*.ndjson")])
    with pytest.raises(ValueError, match="blocksize"):
        nfd.partitions([str(tmp_path)], blocksize=0)


@pytest.mark.parametrize("rows, limit", [(0, 5), (1, 1), (10, 10), (11, 10), (1000, 7), (4096, 64), (4097, 64)])
def test_sample_strides_keep_the_rows_a_single_pass_keeps(rows, limit):
    import numpy as np
    import pandas as pd

    EvenSample = pytest.importorskip("netfeat.detect").EvenSample

    one_pass = EvenSample(limit)
    for chunk in np.array_split(np.arange(rows), 7):
        one_pass.add(pd.DataFrame({"x": chunk.astype(float)}))
    kept = [] if one_pass.frame() is None else one_pass.frame()["x"].astype(int).tolist()
    stride = nfd._strides({"flow": rows}, limit)["flow"]
    assert kept == list(range(0, rows, stride))
