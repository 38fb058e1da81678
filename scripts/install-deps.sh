#!/usr/bin/env bash
# Installs what building, testing, fuzzing and benchmarking netfeat needs,
# from Debian's packages. Run as root on Debian 12.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  cmake make g++ pkg-config
  nlohmann-json3-dev
  libgtest-dev libgmock-dev
  zlib1g-dev
  # gzip logs are inflated with ISA-L's igzip, which also gives the CRC-32 of the
  # digest; zlib makes the tests' and benchmarks' gzip files and checksums.
  libisal-dev
  libsimdjson-dev python3
  # The Public Suffix List for the context features' registered domains.
  libpsl-dev
  # The Python package and its tests (for /usr/bin/python3), and the venv +
  # pip install the README shows.
  python3-numpy python3-pandas python3-sklearn python3-pytest
  python3-venv python3-pip python3-setuptools
  # Fault finding: fuzzing (clang's libFuzzer, the symbolizer) and memcheck.
  clang libclang-rt-14-dev llvm-14 valgrind
  # Detection reports (python3 -m netfeat detect --report): matplotlib draws
  # the figures; headless Chromium shows the report in its test.
  python3-matplotlib chromium
  # netfeat.dask: the package on Dask (LocalCluster in the tests).
  python3-dask python3-distributed
)
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
echo "dependencies installed"
