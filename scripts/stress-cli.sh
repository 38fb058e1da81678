#!/usr/bin/env bash
# The netfeat command tried as an attacker or an unlucky operator would try
# it: closed descriptors, devices and pipes as arguments, logs rotated
# mid-run, gzip with text after it, unusual labels, broken pipes, logs full
# of rejected events, huge events and a gzip holding one line of gigabytes.
# Prints one Markdown table row per case. Not run by CI (it takes minutes
# and gigabytes of /tmp with --memory).
#
#   bash scripts/stress-cli.sh [--build DIR] [--memory] [--work DIR]
#
# --build DIR  the build folder holding tools/netfeat and tools/gen/netfeat-gen
#              (default: build)
# --memory     also measure the peak memory of 'netfeat run' on a log of 6000
#              events of 100 KB (600 MB) and on a gzip holding one 3 GB line
#              (both written to the work folder, then removed)
# --work DIR   scratch folder (default: a new one under ${TMPDIR:-/tmp})
set -u

build=build
memory=0
work=""
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build="$2"; shift 2 ;;
    --memory) memory=1; shift ;;
    --work) work="$2"; shift 2 ;;
    -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "stress-cli.sh: unknown option $1" >&2; exit 1 ;;
    esac
done
NF="$(cd "$build" && pwd)/tools/netfeat"
# The command's test build, which runs NETFEAT_TEST_BETWEEN_PASSES between its passes.
NF_TEST_PASSES="$(cd "$build" && pwd)/tests/tools/netfeat-test-passes"
GEN="$(cd "$build" && pwd)/tools/gen/netfeat-gen"
for tool in "$NF" "$GEN"; do
    [ -x "$tool" ] || { echo "stress-cli.sh: $tool is missing: build it first" >&2; exit 1; }
done
if [ -z "$work" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/netfeat-stress-XXXXXX")
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work" && cd "$work" || exit 1
export NF

failures=0
# row FAULT CASE EXPECTED GOT: one table row; GOT equal to EXPECTED passes.
row() {
    local verdict=ok
    [ "$3" = "$4" ] || { verdict=FAILED; failures=$((failures + 1)); }
    printf '| %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" "$verdict"
}
status() { "$@" >/dev/null 2>&1; echo $?; }
# CPU seconds (user + system) of a command: steadier than elapsed time on a
# shared machine.
seconds() { /usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.2f", $1 + $2 }'; }
peak_mb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.0f", $1 / 1024 }'; }

echo "| fault | case | expected | got | verdict |"
echo "|---|---|---|---|---|"

# 1. tag -p flow with batches whose indicators differ.
"$GEN" --events 30000 --protocols flow --unusual 0.05 --seed 3 -o flow.ndjson
rows=$(($("$NF" extract -p flow -q flow.ndjson | wc -l) - 1))
yes 1 | head -n "$rows" > flow.labels
for batch in 10000 100 1; do
    row 1 "tag -p flow, 30000 flows, --batch-size $batch" 0 \
        "$(status "$NF" tag -p flow -q --batch-size "$batch" --labels flow.labels flow.ndjson)"
done

# 2. Closed standard descriptors.
"$GEN" --events 2000 --seed 4 -o mixed.ndjson
printf 'garbage\n' >> mixed.ndjson
out=$("$NF" extract -p flow -o closed.csv mixed.ndjson 2>&1 >&-; echo " $?")
row 2 "stdout closed, -o FILE: status, CSV on stderr" "2 no" \
    "${out##* } $(case "$out" in *age,bytes*) echo yes ;; *) echo no ;; esac)"
row 2 "stdout closed, no -o" 1 "$("$NF" extract -p flow mixed.ndjson >&- 2>/dev/null; echo $?)"
"$NF" extract -p flow mixed.ndjson 2>&- > err-closed.csv
row 2 "stderr closed: diagnostics in the CSV" 0 "$(grep -c 'mixed.ndjson' err-closed.csv)"
row 2 "stdin closed: tag reads its labels as events" 1 "$(status "$NF" tag --labels flow.labels <&-)"
row 2 "--help to /dev/full" 1 "$("$NF" --help >/dev/full 2>/dev/null; echo $?)"

# 3. -o on things that are not regular files.
mkfifo out.fifo
{ timeout 20 cat out.fifo > fifo.csv & } 2>/dev/null
"$NF" extract -p flow -q -o out.fifo mixed.ndjson 2>/dev/null; wait
row 3 "-o FIFO stays a FIFO, reader gets the CSV" "fifo yes" \
    "$([ -p out.fifo ] && echo fifo || echo replaced) $(grep -q '^age,' fifo.csv && echo yes || echo no)"
echo old > target.csv && chmod 600 target.csv && ln -s target.csv link.csv
"$NF" extract -p flow -q -o link.csv mixed.ndjson 2>/dev/null
row 3 "-o symlink: link kept, target written, mode kept" "link 600" \
    "$([ -L link.csv ] && echo link || echo replaced) $(stat -c %a target.csv)"
if [ "$(id -u)" = 0 ]; then
    mknod null.dev c 1 3
    "$NF" extract -p flow -q -o null.dev mixed.ndjson 2>/dev/null
    row 3 "-o character device (mknod, as root)" device \
        "$([ -c null.dev ] && echo device || echo replaced)"
    "$NF" extract -p flow -q -o /dev/null mixed.ndjson 2>/dev/null
    row 3 "-o /dev/null as root" device "$([ -c /dev/null ] && echo device || echo replaced)"
else
    row 3 "-o character device" "skipped (not root: no mknod)" "skipped (not root: no mknod)"
fi
long=$(printf 'n%.0s' $(seq 1 255))
row 3 "-o name of 255 bytes" 2 "$(status "$NF" extract -p flow -q -o "$long" mixed.ndjson)"

# 4. A log rotated or rewritten between the two passes.
cp flow.ndjson rot.ndjson
"$NF" tag -p flow -q --labels flow.labels flow.ndjson > tag-plain.ndjson
NETFEAT_TEST_BETWEEN_PASSES="mv rot.ndjson rot.1 && head -5000 flow.ndjson > rot.ndjson" \
    "$NF_TEST_PASSES" tag -p flow -q --labels flow.labels rot.ndjson > tag-rotated.ndjson
row 4 "rotated between passes: same tags as unrotated" same \
    "$(cmp -s tag-plain.ndjson tag-rotated.ndjson && echo same || echo different)"
cp flow.ndjson rot.ndjson
row 4 "rewritten in place between passes" 1 \
    "$(NETFEAT_TEST_BETWEEN_PASSES="$GEN --events 30000 --protocols flow --seed 9 -o rot.ndjson" \
        status "$NF_TEST_PASSES" tag -p flow -q --labels flow.labels -o rot.out rot.ndjson)"

# 5. Label files that are pipes.
row 5 "--labels <(...)" 0 "$(status bash -c '"$NF" tag -p flow -q --labels <(cat flow.labels) flow.ndjson')"
row 5 "--labels /dev/stdin" 0 "$(status "$NF" tag -p flow -q --labels /dev/stdin flow.ndjson < flow.labels)"

# 6. gzip with text after it, and corrupt gzip.
gzip -c mixed.ndjson > trail.gz && head -3 mixed.ndjson >> trail.gz
out=$("$NF" extract -p http -q trail.gz 2>&1 >/dev/null; echo " $?")
row 6 "NDJSON appended to a .gz" "2 reported" \
    "${out##* } $(case "$out" in *'trailing data after the compressed stream'*) echo reported ;; *) echo silent ;; esac)"
gzip -c flow.ndjson > corrupt.gz
printf 'XXXXXXXXXXXXXXXX' | dd of=corrupt.gz bs=1 seek=100000 conv=notrunc 2>/dev/null
out=$("$NF" extract -p flow -q corrupt.gz 2>&1 >/dev/null; echo " $?")
row 6 "corrupt gzip named by file" "2 named" \
    "${out##* } $(case "$out" in *'corrupt.gz: corrupt compressed data'*) echo named ;; *) echo unnamed ;; esac)"

# 7. --strict stops with exit 1 and leaves no -o.
row 7 "--strict on a bad line" "1 absent" \
    "$(status "$NF" extract -p flow -q --strict -o strict.csv mixed.ndjson) $([ -e strict.csv ] && echo left || echo absent)"

# 9. Labels the library would read by its low 32 bits.
for label in 4294967295 18446744073709551615 -1.9 -4294967297; do
    { echo "$label"; head -n $((rows - 1)) flow.labels; } > odd.labels
    row 9 "label $label" 1 "$(status "$NF" tag -p flow -q --labels odd.labels flow.ndjson)"
done

# 10. The error stream's reader goes away (many bad lines make sure that
# the command still has messages to write when head is gone).
awk '{ print; print "garbage" }' flow.ndjson > noisy.ndjson
{ "$NF" extract -p flow --batch-size 100 -o noisy.csv noisy.ndjson; echo $? > noisy.status; } 2>&1 >/dev/null | head -2 >/dev/null
row 10 "error stream piped to head -2 (2>&1 >/dev/null): status, temporary files left" "1 0" \
    "$(cat noisy.status) $(ls -A | grep -c 'netfeat-')"

# 11. Many rejected events: half of the flows with a negative counter.
"$GEN" --bytes 54M --protocols flow --seed 5 -o clean.ndjson
awk 'NR % 2 == 0 { sub(/"bytes_toclient":/, "\"bytes_toclient\":-") } { print }' clean.ndjson > rejected.ndjson
clean=$(seconds "$NF" extract -p flow -q clean.ndjson)
bad=$(seconds "$NF" extract -p flow -q rejected.ndjson)
ratio=$(awk -v a="$bad" -v b="$clean" 'BEGIN { printf "%.1f", a / (b > 0 ? b : 0.01) }')
# The bound is the library's cost of rejecting an event alone: every
# rejected event needs a call of its own to get its reason.
row 11 "54 MB flow log, half rejected: CPU ÷ clean (${bad} s ÷ ${clean} s)" "≤ 25" \
    "$(awk -v r="$ratio" 'BEGIN { print (r <= 25 ? "≤ 25" : r) }')"
echo "half rejected: $ratio times the clean run" >&2

# 8. Memory of run.
if [ "$memory" = 1 ]; then
    /usr/bin/python3 - <<'EOF'
import random
random.seed(5)
unit = ''.join(random.choice('abcdefghijklmnopqrstuvwxyz0123456789/') for _ in range(64))
blk = unit * (100000 // 64)
with open('big.ndjson', 'w') as f:
    for i in range(6000):
        s = blk[i % 64:]
        t = i % 4
        if t == 0:
            e = '{"event_type":"flow","src_ip":"10.0.%d.%d","flow":{"pkts_toserver":%d,"bytes_toserver":%d,"state":"new"},"note":"%s"}' % (i % 250, i % 7, i, i * 10, s)
        elif t == 1:
            e = '{"event_type":"http","src_ip":"10.1.0.%d","http":{"url":"/%s","status":200}}' % (i % 250, s)
        elif t == 2:
            e = '{"event_type":"dns","src_ip":"10.2.0.%d","dns":{"rrname":"%s.org","rrtype":"A"}}' % (i % 250, s)
        else:
            e = '{"event_type":"tls","src_ip":"10.3.0.%d","tls":{"sni":"%s","version":"TLS 1.3"}}' % (i % 250, s)
        f.write(e + '\n')
EOF
    mb=$(peak_mb "$NF" run -q big.ndjson)
    row 8 "run, 6000 events of 100 KB (600 MB): peak MB" "< 600" "$([ "$mb" -lt 600 ] && echo '< 600' || echo "$mb")"
    echo "peak of run on 600 MB: $mb MB" >&2
    rm -f big.ndjson
    { printf '{"event_type":"flow","x":"'; head -c 3000000000 /dev/zero | tr '\0' a; printf '"}\n'; } | gzip -1 > line.gz
    mb=$(peak_mb "$NF" run -q line.gz)
    row 8 "run, gzip of one 3 GB line: peak MB" "< 600" "$([ "$mb" -lt 600 ] && echo '< 600' || echo "$mb")"
    echo "peak of run on the 3 GB line: $mb MB" >&2
    rm -f line.gz
fi

[ "$failures" = 0 ] || { echo "stress-cli.sh: $failures cases failed" >&2; exit 1; }
