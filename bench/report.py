#!/usr/bin/env python3
"""Prints the benchmark table of one bench/run.sh run from its results folder."""

import json
import os
import re
import sys

R = sys.argv[1]


def timing(name):
    """Mean and standard deviation in seconds, and the number of runs."""
    with open(os.path.join(R, name + ".json")) as f:
        r = json.load(f)["results"][0]
    return r["mean"], r.get("stddev") or 0.0, len(r["times"])


def peak_kb(name):
    with open(os.path.join(R, name + ".time")) as f:
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
    return int(m.group(1))


def number(path):
    with open(os.path.join(R, path)) as f:
        return int(f.read().split()[0])


def chunk_count(size):
    with open(os.path.join(R, "chunks-" + size + ".out")) as f:
        return json.load(f)["chunks"]


def micro():
    with open(os.path.join(R, "micro.json")) as f:
        return {b["name"]: b for b in json.load(f)["benchmarks"]}


rows = []


def row(figure, value, note="", floor=""):
    rows.append((figure, value, floor, note))


def fmt_time(name):
    mean, sd, n = timing(name)
    return f"{mean:.3f} s ± {sd:.3f} (n={n})"


def fmt_mem(name):
    return f"{peak_kb(name) / 1024:.1f} MiB"


def fmt_floor(name, size):
    """A command's mean time as a multiple of the read floor of its corpus."""
    return f"{timing(name)[0] / timing('floor-' + size)[0]:.1f}"


for size in ("medium", "large"):
    row(f"corpus {size}", f"{chunk_count(size)} chunks, {number('bytes-' + size + '.txt') / 1e6:.1f} MB", "")
    row(f"floor-{size} (read every file)", fmt_time(f"floor-{size}"), "", "1")
    row(f"cat-{size} (every file, reference)", fmt_time(f"cat-{size}"), "",
        fmt_floor(f"cat-{size}", size))
    for cmd in ("chunks", "simulate-cold", "simulate-warm", "explain"):
        name = f"{cmd}-{size}"
        row(name, fmt_time(name), "peak " + fmt_mem(name), fmt_floor(name, size))
    row(f"compare-query-{size}", fmt_time(f"compare-query-{size}"), "",
        fmt_floor(f"compare-query-{size}", size))
row("optimize-medium (2 x 2 grid)", fmt_time("optimize-medium"), "peak " + fmt_mem("optimize-medium"),
    fmt_floor("optimize-medium", "medium"))
row("optimize-default-medium (default grid, 12)", fmt_time("optimize-default-medium"),
    "peak " + fmt_mem("optimize-default-medium"), fmt_floor("optimize-default-medium", "medium"))
row("compare-runs-large", fmt_time("compare-runs-large"), "peak " + fmt_mem("compare-runs-large"))
row("simulate-warm-medium-subset", fmt_time("simulate-warm-medium-subset"), "",
    fmt_floor("simulate-warm-medium-subset", "medium"))
row("literal-medium-subset", fmt_time("literal-medium-subset"), "")
for name in ("chunks-templated", "chunks-templated-control", "readiness-templated",
             "readiness-templated-control", "simulate-warm-tickets", "simulate-warm-tickets-control"):
    row(name, fmt_time(name), "")

mb = micro()
for name, b in mb.items():
    extra = ""
    if "bytes_per_second" in b:
        extra = f"{b['bytes_per_second'] / 1e6:.1f} MB/s"
    row("micro " + name, f"{b['real_time']:.4g} {b['time_unit']}", extra)

ratios = []


def ratio(label, value, goal, ok):
    ratios.append((label, value, goal, "met" if ok else "NOT met"))


lit = timing("literal-medium-subset")[0] / timing("simulate-warm-medium-subset")[0]
ratio("literal / warm simulate, medium, same queries", f"{lit:.1f}", ">= 20", lit >= 20)
w_c = timing("simulate-warm-medium")[0] / timing("chunks-medium")[0]
ratio("warm simulate / chunks, medium", f"{w_c:.2f}", "<= 3", w_c <= 3)
c_w = timing("simulate-cold-medium")[0] / timing("simulate-warm-medium")[0]
ratio("cold / warm simulate, medium", f"{c_w:.2f}", "<= 1.3", c_w <= 1.3)
qc = chunk_count("large") / chunk_count("medium")  # the query counts are equal (1000)
size_growth = number("bytes-large.txt") / number("bytes-medium.txt")
t_growth = timing("simulate-warm-large")[0] / timing("simulate-warm-medium")[0]
ratio("warm simulate time, large / medium", f"{t_growth:.2f}",
      f"<= queries x chunks growth {qc:.2f}", t_growth <= qc)
m_growth = peak_kb("simulate-warm-large") / peak_kb("simulate-warm-medium")
ratio("warm simulate peak memory, large / medium", f"{m_growth:.2f}",
      f"<= corpus size growth {size_growth:.2f}", m_growth <= size_growth)
for dim in (64, 1536):
    size = number(f"cache{dim}-bytes.txt")
    cat_rate = size / timing(f"cat-cache{dim}")[0]
    for op in ("load", "save"):
        rate = mb[f"BM_cache_{op}/{dim}"]["bytes_per_second"]
        goal_ok = rate >= cat_rate / 4
        ratio(f"cache {op} rate / cat rate, dim {dim} ({size / 1e6:.1f} MB, cat {cat_rate / 1e6:.0f} MB/s)",
              f"{rate / cat_rate:.3f}", ">= 0.25" if dim == 1536 else "(no goal)",
              goal_ok or dim != 1536)
        mem = peak_kb(f"cache-{op}-{dim}") * 1024 / size
        ratio(f"cache {op} peak memory / file size, dim {dim}", f"{mem:.2f}",
              "<= 1.5" if dim == 1536 else "(no goal)", mem <= 1.5 or dim != 1536)
# The read floor: the corpus commands against reading every file of the corpus.
floor_medium = timing("floor-medium")[0]
for label, name, goal in (("chunks", "chunks-medium", 5), ("warm simulate", "simulate-warm-medium", 10)):
    v = timing(name)[0] / floor_medium
    ratio(f"{label} / read floor, medium", f"{v:.1f}", f"<= {goal}", v <= goal)
o_w = timing("optimize-default-medium")[0] / timing("simulate-warm-medium")[0]
ratio("optimize default grid (12), warm / warm simulate, medium", f"{o_w:.2f}", "<= 8", o_w <= 8)
chunks_medium = timing("chunks-medium")[0]
for name in ("explain", "compare-query"):
    v = timing(f"{name}-medium")[0] / chunks_medium
    ratio(f"{name} / chunks, medium", f"{v:.2f}", "<= 1.3", v <= 1.3)
for size in ("medium", "large"):
    v = peak_kb(f"simulate-warm-{size}") * 1024 / number(f"bytes-{size}.txt")
    ratio(f"warm simulate peak memory / corpus bytes, {size}", f"{v:.2f}", "<= 4", v <= 4)

# Shapes whose texts share length and edges, or keywords their first eight bytes, cost about what
# their controls cost.
for name in ("chunks-templated", "readiness-templated", "simulate-warm-tickets"):
    v = timing(name)[0] / timing(name + "-control")[0]
    ratio(f"{name} / its control", f"{v:.2f}", "<= 1.5", v <= 1.5)

with open(os.path.join(R, "digest-literal.txt")) as f:
    d_lit = f.read().strip()
with open(os.path.join(R, "digest-fast.txt")) as f:
    d_fast = f.read().strip()

print("| figure | value | x read floor | note |")
print("|---|---|---|---|")
for r in rows:
    print(f"| {r[0]} | {r[1]} | {r[2]} | {r[3]} |")
print()
print("| ratio | value | goal | |")
print("|---|---|---|---|")
for r in ratios:
    print(f"| {r[0]} | {r[1]} | {r[2]} | {r[3]} |")
print()
print(f"literal and fast digests of the medium subset {'agree' if d_lit == d_fast else 'DIFFER'}: {d_fast}")
