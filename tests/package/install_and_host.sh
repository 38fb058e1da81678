#!/usr/bin/env bash
# Installs the library into a scratch prefix, then builds the example host
# against it twice, as a host would: through the CMake package and through
# pkg-config. Both hosts must tag the built-in events.
set -euo pipefail
build_dir="$1"
source_dir="$2"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libnetfeat.so' -printf '%h\n' | head -n 1)
expected='[{"anomaly":false,"flow":{"bytes_toserver":320},"src_ip":"10.0.0.1"},{"anomaly":true,"flow":{"bytes_toserver":99000000},"src_ip":"10.0.0.2"}]'

cmake -S "$source_dir/examples" -B "$scratch/host" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/host" >/dev/null
out=$(LD_LIBRARY_PATH="$libdir" "$scratch/host/tag_events")
[ "$out" = "$expected" ] || { echo "CMake host printed: $out"; exit 1; }

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -o "$scratch/pc_host" "$source_dir/examples/tag_events.c" $(pkg-config --cflags --libs netfeat)
out=$(LD_LIBRARY_PATH="$libdir" "$scratch/pc_host")
[ "$out" = "$expected" ] || { echo "pkg-config host printed: $out"; exit 1; }
echo "installed package ok"
