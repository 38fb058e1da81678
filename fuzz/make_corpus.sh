#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target into DIR/<target>/ from the
# project's own samples and fixtures and, when it is there, from
# ../shared/data (the monitor logs and the JSON conformance suite). A seed is
# the first text, then a NUL byte and the second text where there is one.
#   fuzz/make_corpus.sh DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: fuzz/make_corpus.sh DIR}
data=$root/../shared/data
max_seed=16384  # larger seeds make every mutation slow

targets=(flow http dns tls tag meta reader reader_diff features)
for t in "${targets[@]}"; do mkdir -p "$out/$t"; done

n=0
# seed TARGET FIRST-FILE [SECOND-TEXT]
seed() {
  local target=$1 first=$2 file
  n=$((n + 1))
  file=$out/$target/seed-$(printf '%05d' "$n")
  if [ $# -ge 3 ]; then
    { cat "$first"; printf '\0%s' "$3"; } >"$file"
  else
    cat "$first" >"$file"
  fi
  if [ "$(wc -c <"$file")" -gt "$max_seed" ]; then rm -f "$file"; fi
}

columns_flow='["age","bytes_toclient","state_new","state_closed","reason_timeout","extra"]'
columns_http='["url_len","status","method_len","extra"]'
columns_dns='["rrname_len","answer_count","rcode_len","extra"]'
columns_tls='["sni_len","ja3_len","ja3s_len","version_len","extra"]'
columns_meta='["count_flow_total","count_dns_anomalies","unique_src_ips","extra"]'

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Event lists: the bundled sample, the test fixtures, and slices of the real
# logs (per protocol and mixed).
lists=("$root/examples/sample_events.json")
# The feature sets: slices of the sample log, which has times and sources
# (each settings byte a choice of windows and lateness).
for mode in '\000' '\005' '\012' '\017'; do
  { printf "$mode"; head -n 40 "$root/examples/sample.ndjson"; } >"$tmp/sample-lines-$n"
  seed features "$tmp/sample-lines-$n"
done
for f in "$root"/tests/fixtures/*.json; do [ -f "$f" ] && lists+=("$f"); done
if [ -d "$data/monitor-logs" ]; then
  for log in "$data"/monitor-logs/*.ndjson; do
    base=$(basename "$log" .ndjson)
    for proto in flow http dns tls fileinfo; do
      grep -F "\"event_type\":\"$proto\"" "$log" | head -n 6 | paste -sd, | sed 's/^/[/; s/$/]/' \
        >"$tmp/$base-$proto.json" || true
      [ -s "$tmp/$base-$proto.json" ] && lists+=("$tmp/$base-$proto.json")
    done
    head -n 8 "$log" | paste -sd, | sed 's/^/[/; s/$/]/' >"$tmp/$base-mixed.json"
    # The reader: a settings byte, then a few lines of the log as they are.
    for mode in '\000' '\001' '\003'; do
      { printf "$mode"; head -n 6 "$log"; } >"$tmp/$base-lines"
      seed reader "$tmp/$base-lines"
      seed reader_diff "$tmp/$base-lines"
      seed features "$tmp/$base-lines"
    done
    # Lines that start with a byte-order mark, as concatenated files give.
    { printf '\003'; head -n 3 "$log" | sed 's/^/\xEF\xBB\xBF/'; } >"$tmp/$base-bom-lines"
    seed reader "$tmp/$base-bom-lines"
    # Marks that do not start their line: a second one, one after a blank.
    { printf '\001'; head -n 2 "$log" | sed 's/^/\xEF\xBB\xBF\xEF\xBB\xBF/'; head -n 2 "$log" | sed 's/^/ \xEF\xBB\xBF/'; } \
      >"$tmp/$base-stray-bom-lines"
    seed reader "$tmp/$base-stray-bom-lines"
    seed reader_diff "$tmp/$base-stray-bom-lines"
    seed reader_diff "$tmp/$base-bom-lines"
    lists+=("$tmp/$base-mixed.json")
    # A batch for the summary: each protocol's slice under its name.
    {
      printf '{'
      sep=''
      for proto in flow http dns tls; do
        if [ -s "$tmp/$base-$proto.json" ]; then
          printf '%s"%s":' "$sep" "$proto"
          cat "$tmp/$base-$proto.json"
          sep=','
        fi
      done
      printf '}'
    } >"$tmp/$base-batch.json"
    seed meta "$tmp/$base-batch.json"
    seed meta "$tmp/$base-batch.json" "$columns_meta"
  done
fi
for list in "${lists[@]}"; do
  for t in flow http dns tls; do
    seed "$t" "$list"
    var=columns_$t
    seed "$t" "$list" "${!var}"
  done
  # Labels for tagging: one per event, every third one -1.
  count=$(grep -o '^ *{\|},{\|}, *{' "$list" | wc -l || true)
  [ "$count" -gt 0 ] || count=1
  labels=$(awk -v n="$count" 'BEGIN { printf "["; for (i = 0; i < n; i++) printf "%s%s", (i ? "," : ""), (i % 3 == 2 ? -1 : 1); printf "]" }')
  seed tag "$list" "$labels"
done
printf '{"flow":[{"src_ip":"10.0.0.1","anomaly":true},{"src_ip":"10.0.0.2"}],"http":[],"dns":[{"anomaly":true}],"tls":[{}]}' >"$tmp/batch.json"
seed meta "$tmp/batch.json"
seed meta "$tmp/batch.json" "$columns_meta"
seed tag "$root/examples/sample_events.json" "$(cat "$root/examples/sample_labels.json")"

# The conformance suite as the second text (fuzz/run.sh gives libFuzzer the
# suite's folder itself for the first text).
if [ -d "$data/json-suite" ]; then
  for f in "$data"/json-suite/y_*.json; do
    for t in flow http dns tls tag; do
      { printf '[{}]\0'; cat "$f"; } >"$out/$t/suite-$(basename "$f")"
    done
    { printf '{}\0'; cat "$f"; } >"$out/meta/suite-$(basename "$f")"
  done
fi

for t in "${targets[@]}"; do
  echo "fuzz corpus $t: $(find "$out/$t" -type f | wc -l) seeds"
done
