"""netfeat on Dask: the same rows and summaries as one machine, over many.

A log is cut into partitions: an uncompressed file into newline-aligned byte
ranges of about ``blocksize`` bytes, a gzip file (recognised by its first
two bytes) whole, since a gzip stream cannot be entered in the middle. Every
partition is read by the same function one machine uses, through the reader,
so the rows, their dtypes and the bad-line records are those of
``netfeat.read_features`` on the same bytes.

Line numbers. A partition that starts in the middle of a file needs the
number of newlines before it. No task reads the whole file for that: a first
cheap task per block counts the newlines of its block and finds its first
one; one small task per file then turns those counts into every
partition's byte range and first line number (the cumulative sum of the
counts before it); each partition depends on that plan only. The counting
is a ``bytes.count`` over the block, far cheaper than extracting it.

Every path must be readable under the same name by the client (which only
reads each file's size and first two bytes) and by every worker: a shared
file system, or the same copy on every machine.
"""

import contextlib
import glob as _glob
import os

import dask
import dask.dataframe as dd
from dask import delayed
from dask.utils import parse_bytes

__all__ = ["read_features", "scan_columns", "detect", "client", "partitions"]

_GZIP_MAGIC = b"\x1f\x8b"
# Bytes read at a time when counting the newlines of a block: the memory a
# counting task needs, whatever the block size.
_COUNT_CHUNK = 8 << 20


# ---------------------------------------------------------------------------
# Inputs and partitions


def _expand(paths):
    """The files of ``paths`` (a path, a glob or a list of them), in order:
    each pattern's matches sorted, patterns in the order given. A pattern
    without wildcards is kept as written, even when it does not exist (the
    error then names it); a glob that matches nothing is an error."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    files = []
    for pattern in paths:
        pattern = os.fspath(pattern)
        if _glob.has_magic(pattern):
            matches = sorted(_glob.glob(pattern))
            if not matches:
                raise FileNotFoundError(f"no file matches {pattern!r}")
            files.extend(matches)
        else:
            files.append(pattern)
    if not files:
        raise ValueError("no input paths given")
    return files


def _is_gzip(path):
    with open(path, "rb") as f:
        return f.read(2) == _GZIP_MAGIC


def _blocks(size, blocksize):
    """Nominal [start, end) byte ranges of a file of ``size`` bytes."""
    if size == 0:
        return [(0, 0)]
    if blocksize is None or blocksize >= size:
        return [(0, size)]
    return [(s, min(s + blocksize, size)) for s in range(0, size, blocksize)]


def _count_block(path, start, end, stamp=None):
    """Newlines in [start, end) of the file, and the position of the first
    newline at or after start - 1 (None if there is none before end, or if
    start is 0)."""
    count = 0
    first = None
    pos = max(start - 1, 0)
    buf = bytearray(_COUNT_CHUNK)
    with open(path, "rb", buffering=0) as f:
        f.seek(pos)
        while pos < end:
            n = f.readinto(memoryview(buf)[: min(_COUNT_CHUNK, end - pos)])
            if not n:
                break
            lo = start - pos if pos < start else 0  # skip byte start - 1
            count += buf.count(b"\n", lo, n)
            if first is None and start > 0:
                i = buf.find(b"\n", 0, n)
                if i >= 0:
                    first = pos + i
            pos += n
    return count, first


def _plan_file(size, blocks, counts):
    """Each block's partition as (offset, length, first_line), from the
    blocks' newline counts. A block holds the lines that start inside it: the
    first begins after the first newline at or after its start - 1, so a line
    cut by a block boundary belongs to the block it starts in. A block where
    no line starts gets an empty range."""
    starts = []  # (offset, first_line) or None per block
    before = 0  # newlines before the block's start
    for (start, end), (count, first) in zip(blocks, counts):
        if start == 0:
            starts.append((0, 1) if end > 0 else None)
        elif first is None or first + 1 >= end:
            starts.append(None)
        else:
            offset = first + 1
            # The newline at `first` is before the block when first == start - 1.
            starts.append((offset, before + 1 + (1 if offset > start else 0)))
        before += count
    plan = []
    following = size
    for entry in reversed(starts):
        if entry is None:
            plan.append((following, 0, 0))
        else:
            offset, line = entry
            plan.append((offset, following - offset, line))
            following = offset
    plan.reverse()
    return plan


def partitions(paths, blocksize="256MB"):
    """The partitions of ``paths`` as a list of ``(path, plan, index)``:
    ``plan`` is None for a whole file (gzip, or no larger than a block),
    otherwise a delayed list of (offset, length, first_line) per block of
    that file, and ``index`` the block's place in it."""
    if isinstance(blocksize, str):
        blocksize = parse_bytes(blocksize)
    if blocksize is not None and blocksize < 1:
        raise ValueError("blocksize must be at least 1 byte")
    parts = []
    for path in _expand(paths):
        size = os.path.getsize(path)
        blocks = _blocks(size, blocksize)
        if len(blocks) == 1 or _is_gzip(path):
            parts.append((path, None, 0))
            continue
        # The file's size and time of change go into the tasks' keys, so a
        # file rewritten between two graphs is never planned from old counts.
        stamp = os.stat(path).st_mtime_ns
        counts = [delayed(_count_block, pure=True)(path, s, e, stamp) for s, e in blocks]
        plan = delayed(_plan_file, pure=True)(size, blocks, counts)
        parts.extend((path, plan, i) for i in range(len(blocks)))
    return parts
