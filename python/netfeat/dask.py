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

Why the ranges are planned here: Dask's ``read_bytes`` cuts files at
newlines too, but it hands each block's bytes through Python and knows
nothing of the lines before a block; the reader reads a byte range itself
(``add_file_range``) and only needs its offset, length and first line.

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
    """Nominal [start, end) byte ranges of a file of ``size`` bytes: as few
    as hold at most ``blocksize`` each, of equal sizes (to a byte), so that
    a file's partitions keep the workers equally busy (fixed blocks leave a
    short last one: a 400 MB file in 128 MB blocks is three full
    partitions and a small one, and two workers then wait on the third)."""
    if size == 0:
        return [(0, 0)]
    if blocksize is None or blocksize >= size:
        return [(0, size)]
    n = -(-size // blocksize)
    return [(k * size // n, (k + 1) * size // n) for k in range(n)]


def _count_block(path, start, end, stamp=None):
    """Newlines in [start, end) of the file, and the position of the first
    newline at or after start - 1 (None if there is none before end, or if
    start is 0)."""
    import numpy as np

    count = 0
    first = None
    pos = max(start - 1, 0)
    buf = bytearray(_COUNT_CHUNK)
    # numpy compares a chunk's bytes at once: five times bytes.count's speed.
    view = np.frombuffer(buf, dtype=np.uint8)
    with open(path, "rb", buffering=0) as f:
        f.seek(pos)
        while pos < end:
            n = f.readinto(memoryview(buf)[: min(_COUNT_CHUNK, end - pos)])
            if not n:
                break
            lo = start - pos if pos < start else 0  # skip byte start - 1
            count += int(np.count_nonzero(view[lo:n] == 10))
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


def _splits(path, blocks):
    """Whether ``path`` is read in ``blocks`` (its _blocks), not whole: a
    gzip file is always read whole."""
    return len(blocks) > 1 and not _is_gzip(path)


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
        if not _splits(path, blocks):
            parts.append((path, None, 0))
            continue
        # The file's size and time of change go into the tasks' keys, so a
        # file rewritten between two graphs is never planned from old counts.
        stamp = os.stat(path).st_mtime_ns
        counts = [delayed(_count_block, pure=True)(path, s, e, stamp) for s, e in blocks]
        plan = delayed(_plan_file, pure=True)(size, blocks, counts)
        parts.extend((path, plan, i) for i in range(len(blocks)))
    return parts


def unsplit_logs(paths, blocksize, features):
    """The logs of ``paths`` that ``blocksize`` would split but that run as
    one partition each because ``features`` hold the context set (its
    windows start with the log). A file that cannot be read is left to the
    run, which names it."""
    if "context" not in features:
        return []
    if isinstance(blocksize, str):
        blocksize = parse_bytes(blocksize)
    try:
        files = _expand(paths)
    except (OSError, ValueError):
        return []
    out = []
    for path in files:
        try:
            if _splits(path, _blocks(os.path.getsize(path), blocksize)):
                out.append(path)
        except OSError:
            pass
    return out


# ---------------------------------------------------------------------------
# One partition, read as one machine reads it


def _reader(path, plan, index, **settings):
    """A netfeat.Reader over one partition: the whole file, or its byte
    range with the real number of its first line. Records name the path as
    given, so FILE:LINE is the same as on one machine."""
    import netfeat

    reader = netfeat.Reader(**settings)
    if plan is None:
        reader.add_file(path)
    else:
        offset, length, first_line = plan[index]
        reader.add_file_range(path, offset, length, first_line, name=path)
    return reader


def _read_part(path, plan, index, protocol, columns, fields, errors):
    """The feature rows of one partition, as netfeat.read_features gives
    them for the same bytes: the reader's batches of `protocol`, one after
    the other. Every batch has the columns of the column list, so they
    stack as they are."""
    import pandas as pd

    with _reader(path, plan, index, protocols=[protocol], columns={protocol: columns}, fields=fields) as reader:
        frames = [batch[protocol] for batch in reader.batches(errors)]
    if not frames:
        return _empty_frame(protocol, columns, fields)
    return frames[0] if len(frames) == 1 else pd.concat(frames)


def _part_columns(path, plan, index, protocol):
    """The columns one partition's events give, without a column list (for
    flow, its batches' indicators together)."""
    names = set()
    with _reader(path, plan, index, protocols=[protocol]) as reader:
        for batch in reader.batches("ignore"):
            names.update(batch[protocol].columns)
    return sorted(names)


def _union(*lists):
    # The library orders a row's members by the bytes of their names.
    return sorted(set().union(*lists), key=lambda name: name.encode())


def _empty_frame(protocol, columns, fields):
    """The empty frame of `protocol` with `columns` and `fields`: the meta.
    It is read by the reader, from one blank line, so its columns and
    dtypes are those of every partition."""
    import netfeat

    with netfeat.Reader(protocols=[protocol], columns={protocol: columns}, fields=fields) as reader:
        reader.add_memory(b"\n", 1, name="<meta>")
        for batch in reader.batches("ignore"):
            return batch[protocol].iloc[:0]
    raise RuntimeError("the reader gave no batch for a blank line")  # pragma: no cover


# ---------------------------------------------------------------------------
# Public functions


def scan_columns(paths, protocol, blocksize="256MB"):
    """The column list that covers every event of `protocol` in `paths`:
    each partition finds the columns of its own events (for flow, the
    state_/reason_ indicators it sees), and only those short lists travel to
    be united. Computed at once, on the current Dask scheduler."""
    parts = partitions(paths, blocksize)
    found = [delayed(_part_columns, pure=True)(path, plan, i, protocol) for path, plan, i in parts]
    return delayed(_union, pure=True)(*found).compute()


def read_features(paths, protocol, columns=None, blocksize="256MB", fields=(), errors="raise"):
    """The feature rows of `protocol` in `paths` (paths or globs, plain or
    gzip NDJSON) as a dask.dataframe.DataFrame, one partition per
    newline-aligned byte range of about `blocksize` bytes of an uncompressed
    file, or per gzip file.

    Its columns and dtypes are known before anything is computed: they
    follow `columns`, the column list, or, when it is None, the list
    scan_columns computes first (one pass over the logs, at once). The index
    is that of netfeat.read_features: (file, line), the path as expanded and
    the real 1-based line number, so `.compute()` gives exactly the frame
    one machine gives. Dask has no MultiIndex of its own: operations that
    work on the index (loc, joins on the index, divisions) do not apply;
    `reset_index()` per partition turns file and line into columns.

    `errors` is that of netfeat.read_features. The default here is "raise":
    a bad line stops the computation with NetfeatError naming its real
    FILE:LINE, because a warning would be given on a worker, far from the
    caller; "ignore" skips bad lines silently.
    """
    if columns is None:
        columns = scan_columns(paths, protocol, blocksize)
    columns = list(columns)
    fields = tuple(fields)
    meta = _empty_frame(protocol, columns, fields)
    parts = [
        delayed(_read_part, pure=True)(path, plan, i, protocol, columns, fields, errors)
        for path, plan, i in partitions(paths, blocksize)
    ]
    return dd.from_delayed(parts, meta=meta, prefix="netfeat-" + protocol, verify_meta=True)


# Modules each worker of a local cluster starts with already imported: its
# processes are forked from a server that imported them once, so that neither
# the start nor the first task pays for importing pandas and scikit-learn.
_WORKER_CLOSE_S = 60  # seconds a local worker is given to end before it is killed
_WORKER_MODULES = ["distributed", "numpy", "pandas", "sklearn.ensemble", "netfeat.detect"]


def _forkserver():
    """Dask's multiprocessing context for worker processes, set to the fork
    server with _WORKER_MODULES preloaded (before the server starts)."""
    from distributed.utils import get_mp_context

    ctx = get_mp_context()  # Dask's own preload list for the fork server, set once
    ctx.set_forkserver_preload(list(_WORKER_MODULES))
    return ctx


@contextlib.contextmanager
def client(scheduler=None, n_workers=None, threads_per_worker=1):
    """A distributed.Client for the duration of a with block: connected to
    the scheduler at `scheduler` ("tcp://host:8786"), or, for None or
    "local", to a LocalCluster started here with `n_workers` worker
    processes (default: one per core) of `threads_per_worker` threads.

    A local cluster's workers are forked from a server process that has
    imported the package once (they start in a few seconds), and each is
    asked to stop and given a minute to end on its own before the cluster
    closes, rather than being killed after 3.2 s."""
    from distributed import Client, LocalCluster

    if scheduler in (None, "local"):
        # Dask gives its worker processes MALLOC_TRIM_THRESHOLD_=65536 (to
        # hand freed memory back to the system at once). Setting it turns
        # off glibc's adaptive threshold, so every array above 128 kB is a
        # fresh mapping, faulted in page by page: a worker fitted a model's
        # forests with 2.5 times the page faults and 1.2 times the CPU of
        # the client process. The thread limits (OMP_NUM_THREADS...) stay.
        environ = {k: v for k, v in dask.config.get("distributed.nanny.pre-spawn-environ", {}).items()
                   if k != "MALLOC_TRIM_THRESHOLD_"}
        with dask.config.set({"distributed.worker.multiprocessing-method": "forkserver",
                              "distributed.nanny.pre-spawn-environ": environ}):
            _forkserver()
            with LocalCluster(
                n_workers=n_workers,
                threads_per_worker=threads_per_worker,
                processes=True,
                dashboard_address=":0",
            ) as cluster, Client(cluster) as c:
                try:
                    yield c
                finally:
                    # Each worker is asked to stop and given time to end on
                    # its own: the cluster's own close kills any still alive
                    # after 3.2 s, which a busy machine often exceeds. One
                    # that cannot be closed here is killed there.
                    for nanny in list(cluster.workers.values()):
                        with contextlib.suppress(Exception):
                            cluster.sync(nanny.close, timeout=_WORKER_CLOSE_S)
    else:
        with Client(scheduler) as c:
            yield c


# ---------------------------------------------------------------------------
# Detection


def _part_profile(path, plan, index, batch_size):
    """Rows and columns per protocol of one partition (no column list)."""
    from netfeat import PROTOCOLS

    rows = {p: 0 for p in PROTOCOLS}
    columns = {p: set() for p in PROTOCOLS}
    with _reader(path, plan, index, batch_size=batch_size) as reader:
        for batch in reader.batches("ignore"):
            for p in PROTOCOLS:
                rows[p] += len(batch[p])
                columns[p].update(batch[p].columns)
    return rows, columns


def _strides(totals, limit):
    """The row stride of each protocol's fitting sample: the one a single
    pass keeps (netfeat.detect.EvenSample, which doubles its stride while it
    holds more than `limit` rows): the smallest power of two that leaves at
    most `limit` of the rows numbered 0, stride, 2 * stride, ..."""
    strides = {}
    for p, n in totals.items():
        s = 1
        while -(-n // s) > limit:
            s *= 2
        strides[p] = s
    return strides


def _part_sample(path, plan, index, first_rows, strides, columns, batch_size, sets=None):
    """The rows of one partition that fall on its protocols' strides, counted
    across the whole input (first_rows: each protocol's rows before it)."""
    import numpy as np

    seen = dict(first_rows)
    kept = {p: [] for p in strides}
    with _reader(path, plan, index, columns=columns, batch_size=batch_size, **(sets or {})) as reader:
        for batch in reader.batches("ignore"):
            for p, s in strides.items():
                frame = batch[p]
                positions = np.arange(seen[p], seen[p] + len(frame))
                seen[p] += len(frame)
                keep = np.flatnonzero(positions % s == 0)
                if len(keep):
                    kept[p].append(frame.iloc[keep])
    return kept


def _concat_kept(parts):
    import pandas as pd

    out = {}
    for kept in parts:
        for p, frames in kept.items():
            out.setdefault(p, []).extend(frames)
    return {p: pd.concat(frames).fillna(0) for p, frames in out.items() if frames}


def _part_detect(path, plan, index, model, output, per_event=True):
    """Scores and tags one partition with the fitted model, through the
    Detector's public methods: a Detector of the model reads the batches of
    a Reader made with its own reader settings over the partition's byte
    range. Its tagged events go to `output` (written through a temporary
    file and renamed: a killed worker never leaves a partial `output`).
    Returns the partition's Detection and its FILE:LINE messages."""
    from netfeat.detect import Detector

    messages = []
    detector = Detector([path], tagged=output, on_message=messages.append, progress=False, fitted=model,
                        per_event=per_event)
    # The events' texts as the reader's buffers (as detect reads them on one
    # machine), not as lines decoded to str and encoded again.
    settings = dict(detector.reader_settings(), keep_lines=False)
    with _reader(path, plan, index, **settings) as reader:
        reader.keep_events = True
        result = detector.run(batches=reader.batches("ignore"))
    return result, messages


def _merge(results, fit_rows, paths):
    """One Detection from the partitions' own, in input order: counts summed,
    source address sets united (so their sizes are exact), the most
    anomalous events and the scores drawn again from all."""
    from netfeat.detect import SCORE_SAMPLE, TOP_EVENTS, Detection, EvenSample

    total = Detection(model=results[0].model, paths=list(paths))
    total.fit_rows = dict(fit_rows)
    total.feature_sets = results[0].feature_sets
    total.score_name = results[0].score_name
    total.threshold = dict(results[0].threshold)
    order = {path: i for i, path in enumerate(paths)}
    top = []
    for r in results:
        for p in r.events:
            total.events[p] += r.events[p]
            total.anomalies[p] += r.anomalies[p]
            total.sources[p] |= r.sources[p]
            total.anomaly_times[p].extend(r.anomaly_times[p])
        total.source_anomalies.update(r.source_anomalies)
        total.other_types.update(r.other_types)
        total.bad_lines += r.bad_lines
        total.rejected += r.rejected
        total.no_section += r.no_section
        top.extend(r.top)
        total.features = r.features or total.features
    for p in total.events:
        sample = EvenSample(SCORE_SAMPLE)
        for r in results:
            if p in r.scores:
                sample.add(r.scores[p].values())
        total.scores[p] = sample
    top.sort(key=lambda n: (-n.score, order.get(n.file, 0), n.line))
    total.top = top[:TOP_EVENTS]
    frames = [r.frame for r in results if r.frame is not None]
    if frames:  # the per-event results, in input order as the partitions are
        import pandas as pd

        total.frame = pd.concat(frames)
    return total


def summary(result):
    """The batch summary row of a Detection, as extract_meta_features_json
    gives it for all the tagged events at once: events and anomalies per
    protocol, and the distinct source addresses of the flow events."""
    from netfeat import PROTOCOLS

    row = {}
    for p in PROTOCOLS:
        row[f"count_{p}_anomalies"] = result.anomalies[p]
        row[f"count_{p}_total"] = result.events[p]
    row["unique_src_ips"] = len(result.sources["flow"])
    return dict(sorted(row.items()))


def detect(paths, output, blocksize="256MB", scheduler=None, on_message=None, fitted=None, per_event=True,
           **settings):
    """netfeat.detect over a Dask cluster: the whole road, distributed.

    1. Each partition counts its rows and columns per protocol; the flow
       column list is their union.
    2. The fitting sample: the rows one machine's single pass keeps (every
       stride-th row of each protocol, counted across the whole input),
       gathered from every partition; one model per protocol is fitted on
       it, here.
    3. Each partition is scored and tagged by netfeat.detect's Detector with
       those models, and its tagged events are written to
       OUTPUT/NNNNN-NAME.ndjson (NNNNN the partition's number in input
       order, NAME its file's name without .gz and .ndjson, see
       output_name): one file per input partition, complete or absent.
    4. The partitions' results are merged: counts summed, source address
       sets united, so the totals are exact.

    `output` is a folder (created), or None for no tagged events; it must
    not hold any of the inputs. The partitions are written in a folder of
    this run's own inside it, then moved to their names (a file of that name
    is replaced); no other file of the folder is touched. `scheduler` is a scheduler's address
    ("tcp://host:8786"), "local" for a LocalCluster started here, or None
    for the current Dask client (a LocalCluster when there is none).
    `settings` are netfeat.detect.Detector's (model, contamination,
    fit_sample, batch_size, threshold, features, window, lateness), with its
    defaults. With the context set (the forest's default) each log is one
    partition, whatever `blocksize` says, so that every event's windows hold
    what came before it in its log, as on one machine. FILE:LINE
    messages of skipped lines go to `on_message`, in input order. `fitted`,
    a netfeat.model.Model (Detector.load(...).fitted), skips steps 1 and 2:
    its settings are used and no model is fitted. `per_event` False leaves
    out the per-event result (Detection.frame is None): nothing of each
    event is sent back to the client then. Returns the merged
    netfeat.detect.Detection; `summary(result)` is its batch summary row.
    """
    from netfeat.detect import Detector

    if fitted is not None:
        settings = dict(fitted.settings)
    Detector([], **settings)  # the settings are checked here, before any work
    if scheduler is None:
        try:
            from distributed import default_client

            default_client()
            context = contextlib.nullcontext()
        except (ImportError, ValueError):
            context = client("local")
    else:
        context = client(scheduler)
    with context:
        output = None if output is None else os.fspath(output)
        return _detect(_expand(paths), output, settings, blocksize, on_message or (lambda text: None), fitted,
                       per_event)


_LOG_SUFFIXES = (".gz", ".ndjson", ".jsonl", ".json")


def output_name(number, path):
    """The tagged output of a partition: NNNNN-NAME.ndjson, NNNNN its number
    in input order and NAME its file's name without .gz and .ndjson (or
    .jsonl, .json): mon.ndjson.gz gives 00001-mon.ndjson."""
    name = os.path.basename(path)
    for suffix in _LOG_SUFFIXES:
        if name.endswith(suffix) and len(name) > len(suffix):
            name = name[: -len(suffix)]
    return "%05d-%s.ndjson" % (number, name)


def _check_output(output, paths):
    """Refuses an output folder that holds one of the inputs: its outputs
    would be written beside, or over, the logs being read."""
    if not os.path.isdir(output):
        return
    for path in paths:
        folder = os.path.dirname(os.path.abspath(path))
        try:
            same = os.path.samefile(folder, output)
        except OSError:
            continue
        if same:
            raise ValueError("the output folder %s holds the input %s: choose a folder without inputs"
                             % (output, path))


def _fit(probe, parts, batch_size):
    """The model, fitted once on the sample gathered from the partitions
    (the rows one machine's single pass keeps): each protocol's part on a
    worker."""
    profiles = dask.compute(
        *[delayed(_part_profile, pure=True)(path, plan, i, batch_size) for path, plan, i in parts]
    )
    totals = {p: sum(rows[p] for rows, _ in profiles) for p in profiles[0][0]} if profiles else {}
    flow_columns = _union(*[columns["flow"] for _, columns in profiles])
    column_map = {"flow": flow_columns} if flow_columns else None
    samples = {}
    if probe.model == "isolation-forest":
        strides = _strides(totals, probe.fit_sample)
        firsts, running = [], {p: 0 for p in totals}
        for rows, _ in profiles:
            firsts.append(dict(running))
            for p in running:
                running[p] += rows[p]
        kept = dask.compute(*[
            delayed(_part_sample, pure=True)(path, plan, i, first, strides, column_map, batch_size,
                                             probe.feature_settings())
            for (path, plan, i), first in zip(parts, firsts)
        ])
        samples = _concat_kept(kept)
    return probe.fit(samples=samples, fit_map=_fit_on_workers).fitted


def _fit_on_workers(prepare, grow, jobs):
    """The forests fitted side by side on the workers (each depends on its
    protocol's sample alone, so the model is the one the client would fit):
    each protocol's sample is sent to the cluster once and prepared once,
    the largest first, then each of its forests is grown where the
    prepared rows are; only the prepared parts and the forests come back."""
    from operator import getitem

    from distributed import get_client

    from netfeat.model import forest_sets

    if not jobs:
        return []
    client = get_client()
    order = sorted(range(len(jobs)), key=lambda k: -jobs[k][1].size)
    samples = client.scatter([jobs[k][1] for k in order], hash=False)
    prepared = {k: client.submit(prepare, jobs[k][0], sample, jobs[k][2], pure=False)
                for k, sample in zip(order, samples)}
    grown = {}
    for k in order:
        grown[k] = [client.submit(grow, prepared[k], s, pure=False) for s in forest_sets(jobs[k][2])]
    parts = {k: client.submit(getitem, prepared[k], 0, pure=False) for k in order}
    return [tuple(pair) for pair in client.gather([[parts[k], grown[k]] for k in range(len(jobs))])]


def _planned(parts):
    """The partitions with their files' plans computed, once: each pass of
    detect would otherwise count every block's newlines again."""
    plans = {}
    for _, plan, _ in parts:
        if plan is not None:
            plans.setdefault(id(plan), plan)
    done = dict(zip(plans, dask.compute(*plans.values()))) if plans else {}
    return [(path, None if plan is None else done[id(plan)], i) for path, plan, i in parts]


def _detect(paths, output, settings, blocksize, on_message, fitted=None, per_event=True):
    import shutil
    import tempfile

    from distributed import get_client
    from netfeat.detect import Detector

    probe = Detector(paths, **settings)
    # The context set counts what each source did before an event, from the
    # start of its log: a partition that began mid-file would start with
    # empty windows. Until partitions read a warm-up before their bytes,
    # a log read with it is one partition (logs still run side by side),
    # so that the rows are one machine's.
    parts = _planned(partitions(paths, None if "context" in probe.features else blocksize))
    if output is not None:
        _check_output(output, paths)
        os.makedirs(output, exist_ok=True)
        _check_output(output, paths)
    batch_size = probe.batch_size
    # Fitted once, here; the model (arrays only) is sent to every worker once.
    model = fitted if fitted is not None else _fit(probe, parts, batch_size)
    client = get_client()
    [model_future] = client.scatter([model], broadcast=True, hash=False)
    # The partitions write into a folder of this run's own (made here, fresh),
    # so that whatever a killed worker left half-written is this run's, and
    # removing the folder at the end removes nothing else.
    work = None if output is None else tempfile.mkdtemp(prefix=".netfeat-detect-", dir=output)
    names = [output_name(g, path) for g, (path, _, _) in enumerate(parts)]
    try:
        done = dask.compute(*[
            delayed(_part_detect, pure=False)(path, plan, i, model_future,
                                              None if work is None else os.path.join(work, name), per_event)
            for (path, plan, i), name in zip(parts, names)
        ])
        if work is not None:
            for name in names:
                os.replace(os.path.join(work, name), os.path.join(output, name))
    finally:
        if work is not None:
            shutil.rmtree(work, ignore_errors=True)
    for _, messages in done:
        for text in messages:
            on_message(text)
    return _merge([r for r, _ in done], model.fit_rows, paths)
