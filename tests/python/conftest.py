"""Shared fixtures: the repository, the generator, the real monitor logs."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MONITOR_LOGS = ROOT.parent / "shared" / "data" / "monitor-logs"
SAMPLE = ROOT / "examples" / "sample.ndjson"


@pytest.fixture(scope="session")
def gen_log(tmp_path_factory):
    """gen_log(events, seed=1, protocols=None, unusual=None) -> path of a
    log written by netfeat-gen (cached per arguments)."""
    gen = os.environ.get("NETFEAT_GEN")
    if not gen:
        pytest.skip("NETFEAT_GEN (the netfeat-gen binary) is not set: run through ctest")
    folder = tmp_path_factory.mktemp("gen")
    made = {}

    def make(events, seed=1, protocols=None, unusual=None):
        key = (events, seed, protocols, unusual)
        if key not in made:
            path = folder / ("log%d.ndjson" % len(made))
            cmd = [gen, "--events", str(events), "--seed", str(seed), "-o", str(path)]
            if protocols:
                cmd += ["--protocols", protocols]
            if unusual is not None:
                cmd += ["--unusual", str(unusual)]
            subprocess.run(cmd, check=True)
            made[key] = path
        return made[key]

    return make


def monitor_logs():
    return sorted(p for p in MONITOR_LOGS.glob("*.ndjson")) if MONITOR_LOGS.is_dir() else []


def run_gen(path, *options):
    """Writes a log with netfeat-gen (NETFEAT_GEN, else the build tree's) and
    returns its path."""
    gen = os.environ.get("NETFEAT_GEN", str(ROOT / "build" / "tools" / "gen" / "netfeat-gen"))
    subprocess.run([gen, *options, "-o", str(path)], check=True)
    return str(path)


@pytest.fixture(scope="module")
def client():
    """A LocalCluster of two worker processes, for one test module."""
    from netfeat import dask as nfd

    with nfd.client(n_workers=2) as c:
        yield c
