#!/usr/bin/env bash
# The reader, the Python package, detect, Dask and the command's distinct
# address count tried as an attacker or an unlucky user would try them:
# a data-losing output folder, wrong line numbers with threads, a failed add,
# far timestamps, hostile texts in figures, deep nesting, floods of bad lines,
# of event types and of addresses, and paths that look like JSON. Prints one
# Markdown table row per case. Not run by CI (it takes a few minutes and
# writes a few hundred MB to the work folder).
#
#   bash scripts/stress-reader.sh [--build DIR] [--work DIR]
#
# --build DIR  the build folder holding the libraries, tools/netfeat and
#              tools/gen/netfeat-gen (default: build)
# --work DIR   scratch folder (default: a new one under ${TMPDIR:-/tmp})
set -u

build=build
work=""
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    -h | --help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "stress-reader.sh: unknown option $1" >&2; exit 1 ;;
    esac
done
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$build" && pwd)"
NF="$build/tools/netfeat"
GEN="$build/tools/gen/netfeat-gen"
for tool in "$NF" "$GEN"; do
    [ -x "$tool" ] || { echo "stress-reader.sh: $tool is missing: build it first" >&2; exit 1; }
done
# Debian's interpreter has numpy, pandas and scikit-learn; the first python3
# on PATH may not.
PY=/usr/bin/python3
export NETFEAT_LIBRARY_DIR="$build" PYTHONPATH="$root/python"
if [ -z "$work" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/netfeat-stress-XXXXXX")
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work" && cd "$work" || exit 1

failures=0
# row FAULT CASE EXPECTED GOT: one table row; GOT equal to EXPECTED passes.
row() {
    local verdict=ok
    [ "$3" = "$4" ] || { verdict=FAILED; failures=$((failures + 1)); }
    printf '| %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" "$verdict"
}
status() { "$@" >/dev/null 2>&1; echo $?; }
peak_mb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.0f", $1 / 1024 }'; }
detect() { "$PY" -m netfeat detect -q "$@"; }

echo "| fault | case | expected | got | verdict |"
echo "|---|---|---|---|---|"

# 1. detect on Dask with an output folder that holds the log being read.
mkdir -p out1
"$GEN" --events 2000 --seed 5 -o out1/00001-mon.ndjson
sum=$(md5sum < out1/00001-mon.ndjson)
echo keep > out1/00002-mine.ndjson
code=$(status detect --scheduler local --tagged out1 out1/00001-mon.ndjson)
row 1 "detect --scheduler local --tagged DIR, DIR holding the log" "refused, files kept" \
    "$([ "$code" = 1 ] && echo refused || echo "exit $code"), $([ "$(md5sum < out1/00001-mon.ndjson)" = "$sum" ] &&
        [ -s out1/00002-mine.ndjson ] && echo files kept || echo files lost)"

# 2. Line numbers of read_features(threads=2) on several batches per range.
"$GEN" --events 70000 --seed 1 --protocols flow -o flow70k.ndjson
row 2 "read_features(threads=2), 38 MB of flows: rows with a wrong line" 0 "$("$PY" -c '
import sys, netfeat
a = netfeat.read_features(sys.argv[1], "flow")
b = netfeat.read_features(sys.argv[1], "flow", threads=2)
print((a.index != b.index).sum())' flow70k.ndjson 2>&1 | tail -1)"

# 3. A failed add_file, caught, then another file.
row 3 "Reader.add_file(missing) caught, then a log: its rows' file" sample.ndjson "$("$PY" -c '
import sys, netfeat, pandas as pd
r = netfeat.Reader(["tls"])
try:
    r.add_file("missing.ndjson")
except (netfeat.NetfeatError, OSError):
    pass
r.add_file(sys.argv[1])
print(",".join(sorted({f.rsplit("/", 1)[-1] for f in
      pd.concat(b.tls for b in r.batches()).index.get_level_values("file")})))' "$root/examples/sample.ndjson" 2>&1 | tail -1)"

# 4. Timestamps the years of datetime64[ns] do not hold.
printf '{"event_type":"flow","timestamp":"%s","flow":{}}\n' \
    2300-01-01T00:00:00.000000+0000 1600-01-01T00:00:00.000000+0000 > far.ndjson
row 4 "timestamps in 2300 and 1600" "NaT NaT" "$("$PY" -c '
import sys, netfeat
print(*netfeat.read_features(sys.argv[1], "flow", fields=("timestamp",))["timestamp"].astype(str))' far.ndjson 2>&1 | tail -1)"

# 5. A source address that matplotlib would read as a formula.
"$GEN" --events 3000 --seed 6 --unusual 0.03 -o hostile5.ndjson
sed -i 's/"src_ip":"[^"]*"/"src_ip":"$\\\\foo$"/' hostile5.ndjson
row 5 'detect --report, every src_ip "$\\foo$"' "0 report" \
    "$(status detect --report r5.html hostile5.ndjson) $([ -s r5.html ] && echo report || echo none)"

# 6. An event nested as deep as the reader takes.
{
    head -50 hostile5.ndjson
    "$PY" -c 'd = 985; print("{\"event_type\":\"flow\",\"flow\":{},\"deep\":" + "[" * d + "]" * d + "}")'
} > deep.ndjson
row 6 "detect --tagged, an event nested 987 levels deep" "0 51 lines" \
    "$(status detect --tagged t6.ndjson deep.ndjson) $(wc -l < t6.ndjson 2>/dev/null || echo 0) lines"

# 7. Bad-line records: a flood of 2-byte bad lines, plain and gzip.
awk 'BEGIN { for (i = 0; i < 4000000; i++) print "x" }' > bad-lines.ndjson
gzip -c bad-lines.ndjson > bad-lines.ndjson.gz
for f in bad-lines.ndjson bad-lines.ndjson.gz; do
    mb=$(peak_mb "$NF" run -q "$f")
    row 7 "netfeat run, 4M lines of \`x\` ($f): peak under 100 MB" yes "$([ "$mb" -lt 100 ] && echo yes || echo "no: $mb MB")"
done
mb=$(peak_mb "$PY" -c 'import sys, netfeat
for b in netfeat.read_log(sys.argv[1], errors="ignore"): pass' bad-lines.ndjson.gz)
row 7 "read_log of the gzip: peak under 300 MB" yes "$([ "$mb" -lt 300 ] && echo yes || echo "no: $mb MB")"

# 8. Every line a new event type.
awk 'BEGIN { for (i = 1; i <= 100000; i++) printf "{\"event_type\":\"t%d\"}\n", i }' > types.ndjson
start=$(date +%s)
"$NF" run -q types.ndjson > /dev/null 2>&1
row 8 "netfeat run, 100 000 lines of new types: under 10 s" yes "$([ $(($(date +%s) - start)) -lt 10 ] && echo yes || echo no)"

# 9. 100 000 addresses, then 1.9 million repeats of one.
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "{\"event_type\":\"flow\",\"src_ip\":\"10.%d.%d.%d\",\"flow\":{}}\n", int(i / 65536), int(i / 256) % 256, i % 256
             for (i = 0; i < 1900000; i++) print "{\"event_type\":\"flow\",\"src_ip\":\"192.168.0.1\",\"flow\":{}}" }' > busy.ndjson
mb=$(peak_mb "$NF" summary busy.ndjson)
row 9 "netfeat summary, 100 001 addresses and 1.9M repeats: peak under 40 MB" yes "$([ "$mb" -lt 40 ] && echo yes || echo "no: $mb MB")"
row 9 "the same: distinct addresses" 100001 "$("$NF" summary --format json busy.ndjson 2>/dev/null | grep -o '"unique_src_ips":[0-9]*' | cut -d: -f2)"

# 10. Two different addresses longer than 65 535 bytes.
"$PY" -c 'import sys; a = "a" * 70000
for s in "12": sys.stdout.write("{\"event_type\":\"flow\",\"src_ip\":\"%s%s\",\"flow\":{}}\n" % (a, s))' > long-ips.ndjson
row 10 "netfeat summary, two 70 001-byte addresses" 2 "$("$NF" summary --format json long-ips.ndjson 2>/dev/null | grep -o '"unique_src_ips":[0-9]*' | cut -d: -f2)"

# 11. A path that starts with '[', and text that is neither a path nor JSON.
cp "$root/examples/sample.ndjson" '[2024] mon.ndjson'
row 11 "TlsFeatures().fit_transform('[2024] mon.ndjson')" "(102, 4)" "$("$PY" -c '
import netfeat; print(netfeat.TlsFeatures().fit_transform("[2024] mon.ndjson").shape)' 2>&1 | tail -1)"
row 11 "TlsFeatures().fit_transform('[2025] mon.ndjson'), no such file" "both tried" "$("$PY" -c '
import netfeat
try:
    netfeat.TlsFeatures().fit_transform("[2025] mon.ndjson")
except Exception as e:
    print("both tried" if "neither" in str(e) else e)' 2>&1 | tail -1)"

echo
echo "$failures failed"
[ "$failures" = 0 ]
