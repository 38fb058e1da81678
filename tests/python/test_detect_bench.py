"""bench/detection.py runs end to end on a small log (the figures in the
README come from its full run)."""
import os
import pathlib
import runpy
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.skipif(not os.environ.get("NETFEAT_BUILD_DIR"), reason="run through ctest")
def test_detection_benchmark_prints_both_tables(capsys, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["detection.py", "--events", "3000", "--rates", "0.03",
                                      "--build", os.environ["NETFEAT_BUILD_DIR"], "--markdown"])
    with pytest.raises(SystemExit) as done:
        runpy.run_path(str(ROOT / "bench" / "detection.py"), run_name="__main__")
    assert done.value.code == 0
    out = capsys.readouterr().out
    assert "| 3% | all | 3000 |" in out
    for kind in ("scan", "tunnel_name", "rare_state", "long_sni", "injection_url"):
        assert "| %s |" % kind in out
