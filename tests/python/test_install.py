"""The two ways the README installs the package, each used as a user would:
cmake --install (libraries found next to the package), and pip in a venv
with the system's packages (libraries found through NETFEAT_LIBRARY_DIR)."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT, SAMPLE

USE = (
    "import netfeat, netfeat._library as l;"
    "f = netfeat.read_features(%r, 'flow') if %r else netfeat.extract('tls', [{'tls': {'sni': 'abc'}}]);"
    "print(netfeat.__file__); print(l.library_paths()['netfeat']); print(len(f));"
    "l.forest(); print(l.library_paths()['netfeat_forest'])"
)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("NETFEAT_LIBRARY_DIR", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env.update(extra)
    return env


def build_dir():
    path = os.environ.get("NETFEAT_BUILD_DIR")
    if not path:
        pytest.skip("NETFEAT_BUILD_DIR is not set: run through ctest")
    return path


def has_reader(build):
    return any(name.startswith("libnetfeat_reader.so") for _, _, files in os.walk(build) for name in files)


def test_cmake_install_finds_the_libraries_next_to_the_package(tmp_path):
    build = build_dir()
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    site = next(prefix.glob("lib/python3*/dist-packages"))
    read = has_reader(build)
    out = subprocess.run([sys.executable, "-c", USE % (str(SAMPLE), read)], cwd=tmp_path,
                         env=clean_env(PYTHONPATH=str(site)), check=True,
                         capture_output=True, text=True).stdout.split()
    assert out[0].startswith(str(site))
    assert out[1].startswith(str(prefix)) and out[3].startswith(str(prefix))
    assert int(out[2]) == (95 if read else 1)


def test_pip_install_in_a_venv_with_system_site_packages(tmp_path):
    build = build_dir()
    source = tmp_path / "src"
    shutil.copytree(ROOT / "python", source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    pip = [str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "--no-build-isolation",
           "--no-deps", "--no-index", str(source)]
    subprocess.run(pip, check=True, cwd=tmp_path, env=clean_env(PIP_DISABLE_PIP_VERSION_CHECK="1"))
    libs = os.environ.get("NETFEAT_LIBRARY_DIR", build)
    read = has_reader(build)
    out = subprocess.run([str(venv / "bin" / "python"), "-c", USE % (str(SAMPLE), read)], cwd=tmp_path,
                         env=clean_env(NETFEAT_LIBRARY_DIR=libs), check=True,
                         capture_output=True, text=True).stdout.split()
    assert out[0].startswith(str(venv))
    assert int(out[2]) == (95 if read else 1)
