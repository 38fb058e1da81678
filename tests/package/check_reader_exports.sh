#!/usr/bin/env bash
# The reader library exports exactly the functions its header declares.
set -euo pipefail
lib="$1"
header="$2"
expected=$(grep -oE '\b(netfeat_reader|netfeat_batch)_[a-z_]+\(' "$header" | tr -d '(' | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "unexpected exports:"; diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "reader exports ok ($(echo "$actual" | wc -l) functions)"
