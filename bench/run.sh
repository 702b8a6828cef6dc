#!/usr/bin/env bash
# The benchmark run behind `make bench`: generates the corpora once into the build tree, times
# whole commands with hyperfine, measures peak memory with /usr/bin/time -v, runs the
# microbenchmarks, and prints one table (bench/report.py).
#
#   bench/run.sh <build-dir>
# Environment: RUNS (hyperfine runs for small and medium, default 5), LARGE_RUNS (default 3),
# LITERAL_QUERIES (queries of the medium set timed on the literal path, default 100),
# OPTIMIZE_RUNS (runs of optimize's default grid, default 3: each run is a dozen simulations).
set -euo pipefail

BUILD=$(cd "$1" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-5}
LARGE_RUNS=${LARGE_RUNS:-3}
LITERAL_QUERIES=${LITERAL_QUERIES:-100}
OPTIMIZE_RUNS=${OPTIMIZE_RUNS:-3}
K=$BUILD/kelvane
T=$BUILD/bench
C=$BUILD/corpus
R=$BUILD/results
mkdir -p "$C" "$R"
rm -f "$R"/*.json "$R"/*.time "$R"/*.txt

# Generates the corpus NAME into $C/NAME once: gen NAME GENERATOR [ARGS] (--out is added).
gen() {
  local name=$1
  shift
  if [ ! -f "$C/$name/.done" ]; then
    echo "generating the $name corpus ..." >&2
    rm -rf "${C:?}/$name"
    python3 "$@" --out "$C/$name"
    touch "$C/$name/.done"
  fi
}
for size in small medium large; do
  gen "$size" "$SRC/bench/gen_corpus.py" --size "$size"
done
# Corpora of one repeated shape, each beside its control.
for shape in templated templated-control tickets tickets-control; do
  gen "$shape" "$SRC/bench/gen_shapes.py" --shape "$shape"
done
head -n $((LITERAL_QUERIES + 1)) "$C/medium/queries.txt" > "$C/medium/queries_subset.txt"

# Timing: hyperfine, output discarded, one JSON per figure.
hf() {
  local name=$1 runs=$2
  shift 2
  echo "timing $name ..." >&2
  hyperfine --style none --runs "$runs" --export-json "$R/$name.json" "$@" > /dev/null
}
# Peak memory: one run under /usr/bin/time -v.
mem() {
  local name=$1
  shift
  /usr/bin/time -v "$@" > /dev/null 2> "$R/$name.time"
}

facts() {  # documents, chunks, bytes of a corpus
  local size=$1
  "$K" chunks "$C/$size/docs" --json > "$R/chunks-$size.out"
  echo "$(du -sb "$C/$size/docs" | cut -f1)" > "$R/bytes-$size.txt"
}

for size in medium large; do
  runs=$RUNS
  [ "$size" = large ] && runs=$LARGE_RUNS
  D=$C/$size/docs
  Q=$C/$size/queries.txt
  cold=$R/cache-cold-$size
  warm=$R/cache-warm-$size
  facts "$size"
  # The floor of a corpus command: walking the folder and reading every file into one reused
  # buffer, page cache warm. `cat` of every file stays as a reference row only: it spends
  # several times the floor in the kernel. The floor is short, so it runs four times as often.
  hf "floor-$size" $((runs * 4)) --warmup 2 "$T/kelvane_readfloor $D"
  find "$D" -type f -print0 | sort -z > "$R/files-$size.list"
  hf "cat-$size" "$runs" --warmup 2 "xargs -0 cat < $R/files-$size.list"
  hf "chunks-$size" "$runs" "$K chunks $D"
  mem "chunks-$size" "$K" chunks "$D"
  hf "simulate-cold-$size" "$runs" --prepare "rm -rf $cold" \
    "$K simulate $D --queries $Q --cache-dir $cold"
  rm -rf "$cold"
  mem "simulate-cold-$size" "$K" simulate "$D" --queries "$Q" --cache-dir "$cold"
  "$K" simulate "$D" --queries "$Q" --cache-dir "$warm" > /dev/null
  hf "simulate-warm-$size" "$runs" "$K simulate $D --queries $Q --cache-dir $warm"
  mem "simulate-warm-$size" "$K" simulate "$D" --queries "$Q" --cache-dir "$warm"
  hf "explain-$size" "$runs" "$K explain $D --query 'rate limits for keys' --cache-dir $warm"
  mem "explain-$size" "$K" explain "$D" --query "rate limits for keys" --cache-dir "$warm"
  hf "compare-query-$size" "$runs" \
    "$K compare-query $D --query 'rate limits for keys' --cache-dir $warm"
done

# Texts that share their length and edges (templated sections: chunks and readiness) and
# keywords that share their first eight bytes and length (ticket ids: warm simulate), each
# against its control.
for shape in templated templated-control; do
  hf "chunks-$shape" "$RUNS" --warmup 1 "$K chunks $C/$shape/docs"
  hf "readiness-$shape" "$RUNS" --warmup 1 "$K readiness $C/$shape/docs"
done
for shape in tickets tickets-control; do
  S=$C/$shape
  "$K" simulate "$S/docs" --queries "$S/queries.txt" --cache-dir "$R/cache-$shape" > /dev/null
  hf "simulate-warm-$shape" "$RUNS" --warmup 1 \
    "$K simulate $S/docs --queries $S/queries.txt --cache-dir $R/cache-$shape"
done

# The literal path against the engine, same input: the medium corpus, the first queries.
M=$C/medium
"$K" simulate "$M/docs" --queries "$M/queries_subset.txt" --cache-dir "$R/cache-warm-medium" \
  > /dev/null
hf simulate-warm-medium-subset "$RUNS" \
  "$K simulate $M/docs --queries $M/queries_subset.txt --cache-dir $R/cache-warm-medium"
hf literal-medium-subset 1 \
  "$T/kelvane_rundigest literal $M/docs $M/queries_subset.txt $R/cache-warm-medium"
"$T/kelvane_rundigest" literal "$M/docs" "$M/queries_subset.txt" "$R/cache-warm-medium" \
  > "$R/digest-literal.txt"
"$T/kelvane_rundigest" fast "$M/docs" "$M/queries_subset.txt" "$R/cache-warm-medium" \
  > "$R/digest-fast.txt"

# optimize over a 2 x 2 grid on the medium corpus, its cache warm after the first run.
OPT="$K optimize $M/docs --queries $M/queries.txt --chunk-sizes 300,400 --chunk-overlaps 20,40 --cache-dir $R/cache-optimize"
hf optimize-medium "$RUNS" --warmup 1 "$OPT"
mem optimize-medium $OPT
# optimize's default grid (no grid options) on the medium corpus, its cache warm after the first.
OPT_DEFAULT="$K optimize $M/docs --queries $M/queries.txt --cache-dir $R/cache-optimize-default"
hf optimize-default-medium "$OPTIMIZE_RUNS" --warmup 1 "$OPT_DEFAULT"
mem optimize-default-medium $OPT_DEFAULT

# compare-runs of two large simulation reports (chunk sizes 400 and 300).
L=$C/large
printf 'chunk_size = 300\nchunk_overlap = 30\n' > "$R/size300.toml"
"$K" simulate "$L/docs" --queries "$L/queries.txt" --cache-dir "$R/cache-warm-large" \
  --json-out "$R/large-a.json" > /dev/null
"$K" --config "$R/size300.toml" simulate "$L/docs" --queries "$L/queries.txt" \
  --cache-dir "$R/cache-cmp-large" --json-out "$R/large-b.json" > /dev/null
hf compare-runs-large "$RUNS" "$K compare-runs $R/large-a.json $R/large-b.json"
mem compare-runs-large "$K" compare-runs "$R/large-a.json" "$R/large-b.json"

# The embedding cache at dimensions 64 and 1536: the microbenchmarks time load and save of
# these files; cat gives the page-cache read rate; peak memory of a load and of a save.
"$T/kelvane_cacheio" make "$R/cache64/embeddings.json" 64 50000
"$T/kelvane_cacheio" make "$R/cache1536/embeddings.json" 1536 3000
for dim in 64 1536; do
  f=$R/cache$dim/embeddings.json
  hf "cat-cache$dim" "$RUNS" --warmup 2 "cat $f"
  mem "cache-load-$dim" "$T/kelvane_cacheio" load "$f"
  cp "$f" "$R/cache$dim/copy.json"
  mem "cache-save-$dim" "$T/kelvane_cacheio" save "$R/cache$dim/copy.json"
  stat -c %s "$f" > "$R/cache$dim-bytes.txt"
done

echo "microbenchmarks ..." >&2
KELVANE_BENCH_CORPUS=$C/small KELVANE_BENCH_CACHE_DIR=$R \
  "$T/kelvane_microbench" --benchmark_min_time=0.3 --benchmark_out="$R/micro.json" \
  --benchmark_out_format=json > /dev/null

python3 "$SRC/bench/report.py" "$R" | tee "$R/table.md"
