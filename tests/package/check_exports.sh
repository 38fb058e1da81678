#!/usr/bin/env bash
# The shared library exports the seven C functions of netfeat.h and nothing else.
set -euo pipefail
lib="$1"
expected="extract_dns_features_json
extract_flow_features_json
extract_http_features_json
extract_meta_features_json
extract_tls_features_json
free_allocated
tag_anomalies_json"
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "unexpected exports:"; diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports ok"
