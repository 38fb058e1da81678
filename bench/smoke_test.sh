#!/usr/bin/env bash
# Smoke test of the benchmark tools: netfeat-gen is deterministic and writes
# valid JSON in every format, and netfeat-bench runs every export and every
# reference on tiny inputs. No timing is checked.
# usage: smoke_test.sh <netfeat-gen> <netfeat-bench> <work dir>
set -euo pipefail
gen=$1 bench=$2 work=$3
rm -rf "$work" && mkdir -p "$work"

"$gen" --events 300 --unusual 0.3 --seed 7 -o "$work/a.ndjson"
"$gen" --events 300 --unusual 0.3 --seed 7 >"$work/b.ndjson"
cmp "$work/a.ndjson" "$work/b.ndjson"
"$gen" --events 300 --unusual 0.3 --seed 8 -o "$work/c.ndjson"
! cmp -s "$work/a.ndjson" "$work/c.ndjson" || { echo "the seed changes nothing"; exit 1; }
test "$(wc -l <"$work/a.ndjson")" -eq 300
test "$(wc -l < <("$gen" --bytes 1))" -eq 1
"$gen" --events 300 --unusual 0.3 --seed 7 --format array -o "$work/array.json"
"$gen" --bytes 200k --protocols dns,tls --format batch -o "$work/batch.json"

python=()
if command -v python3 >/dev/null; then
  python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
lines = [json.loads(l) for l in open(work + "/a.ndjson", "rb")]
array = json.load(open(work + "/array.json", "rb"))
assert lines == array, "ndjson and array hold different events"
assert {e["event_type"] for e in array} == {"flow", "http", "dns", "tls"}
batch = json.load(open(work + "/batch.json", "rb"))
assert sorted(batch) == ["dns", "tls"] and all("anomaly" in e for e in batch["dns"])
PY
else
  echo "python3 not found: JSON checks and the Python peer skipped"
  python=(--no-python)
fi

# Generated texts at both sizes, then the real logs (when present) in small
# batches only, to keep the test short.
"$bench" --size-mb 0.05 --small-events 3 --min-time 0 --reps 1 "${python[@]}" \
  --sources generated --work-dir "$work/data" --csv "$work/rows.csv" | tee "$work/table.md"
"$bench" --small-events 3 --min-time 0 --reps 1 "${python[@]}" --sources real --sizes small \
  --work-dir "$work/data"
# The netfeat command's cost, on tiny logs.
"$bench" --tool --size-mb 0.2 --reps 1 --work-dir "$work/data" | tee "$work/tool.md"
grep -q "| run | mixed.ndjson |" "$work/tool.md" || { echo "no row for netfeat run"; exit 1; }
grep -q "| tag -p tls, of all four | [0-9]" "$work/tool.md" || { echo "no row comparing one protocol of a mixed log"; exit 1; }
# The log reader next to the export, on tiny logs.
"$bench" --reader --size-mb 0.2 --reps 1 --work-dir "$work/data" | tee "$work/reader.md"
for protocol in flow http dns tls; do
  grep -q "^| $protocol | " "$work/reader.md" || { echo "no reader row for $protocol"; exit 1; }
done
for export in flow http dns tls tag summary; do
  grep -q "| $export |" "$work/table.md" || { echo "no row for $export"; exit 1; }
done
echo "smoke test passed"
