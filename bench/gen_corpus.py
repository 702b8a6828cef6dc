#!/usr/bin/env python3
"""Deterministic benchmark corpus generator.

Writes a documents folder and a tab-separated queries file with expected documents:

    gen_corpus.py --size {small,medium,large} --out DIR [--seed N]

DIR/docs holds the documents (Markdown with YAML front matter, some plain .txt), DIR/queries.txt
the queries. The vocabulary is about 50,000 pseudo-words drawn with a Zipf law (exponent 1.07), a
small share of them with non-ASCII letters; documents run from 200 to 1,500 words with headings,
paragraphs, a few very long lines, and a few near-duplicates of earlier documents. The same size
and seed always give byte-identical output.
"""

import argparse
import bisect
import itertools
import os
import random
import sys

SIZES = {
    "small": (200, 100),
    "medium": (5000, 1000),
    "large": (50000, 1000),
}
VOCABULARY = 50000
ZIPF_EXPONENT = 1.07
SYLLABLES = [
    "ka", "lo", "mi", "ne", "ru", "ta", "ve", "zo", "pri", "sta", "ble", "gor", "quin", "dex",
    "an", "el", "or", "um", "is", "ax", "tor", "sen", "mal", "fir", "cla", "nu", "pe", "sho",
]
# Syllables with non-ASCII letters: lower-casing and keyword splitting must treat them right.
UNICODE_SYLLABLES = ["é", "ß", "ø", "Σ", "İ", "ñ", "ü", "日本", "Ω", "ç"]
PRODUCTS = ["atlas", "borealis", "cinder", "dynamo"]
REGIONS = ["eu", "us", "apac"]


def make_vocabulary(rng):
    words = []
    seen = set()
    while len(words) < VOCABULARY:
        n = rng.choice((1, 2, 2, 3, 3, 4))
        parts = [rng.choice(SYLLABLES) for _ in range(n)]
        if rng.random() < 0.03:
            parts.insert(rng.randrange(len(parts) + 1), rng.choice(UNICODE_SYLLABLES))
        if rng.random() < 0.02:
            parts.append(str(rng.randrange(100)))
        word = "".join(parts)
        if word not in seen:
            seen.add(word)
            words.append(word)
    return words


class Sampler:
    def __init__(self, rng, words):
        self.rng = rng
        self.words = words
        weights = [1.0 / (r ** ZIPF_EXPONENT) for r in range(1, len(words) + 1)]
        self.cum = list(itertools.accumulate(weights))

    def take(self, n):
        return self.rng.choices(self.words, cum_weights=self.cum, k=n)


def sentence(rng, words):
    """Words as one sentence: capital first letter, an occasional comma or hyphen, an end mark."""
    out = list(words)
    out[0] = out[0][:1].upper() + out[0][1:]
    for i in range(1, len(out) - 1):
        r = rng.random()
        if r < 0.06:
            out[i] += ","
        elif r < 0.08:
            out[i] = out[i] + "-" + out[i + 1]
    return " ".join(out) + rng.choice((".", ".", ".", "?", "!", ";"))


def paragraph(rng, sampler, budget):
    parts = []
    used = 0
    while used < budget:
        n = min(budget - used, rng.randint(6, 22))
        n = max(n, 1)
        parts.append(sentence(rng, sampler.take(n)))
        used += n
    return " ".join(parts), used


def document_body(rng, sampler, total_words):
    lines = []
    used = 0
    section = 0
    while used < total_words:
        if used == 0 or rng.random() < 0.35:
            section += 1
            depth = rng.choice(("#", "##", "##", "###"))
            title = " ".join(w.capitalize() for w in sampler.take(rng.randint(1, 4)))
            if rng.random() < 0.2:
                title += " / " + sampler.take(1)[0]
            lines.append(f"{depth} {title}")
            lines.append("")
        left = total_words - used
        if rng.random() < 0.04:
            budget = min(left, rng.randint(450, 900))  # one long line, longer than a chunk
        else:
            budget = min(left, rng.randint(30, 140))
        text, n = paragraph(rng, sampler, budget)
        used += n
        if rng.random() < 0.15:
            lines.append("- " + text)
        else:
            lines.append(text)
        lines.append("")
    return "\n".join(lines).rstrip("\n") + "\n", lines


def front_matter(rng, index, title):
    fields = [f"title: \"{title}\""]
    if rng.random() < 0.9:
        fields.append(f"product: {rng.choice(PRODUCTS)}")
    if rng.random() < 0.85:
        fields.append(f"region: {rng.choice(REGIONS)}")
    if rng.random() < 0.8:
        fields.append(f"version: \"{rng.randint(1, 5)}.{rng.randint(0, 9)}\"")
    fields.append(f"doc_number: {index}")
    return "---\n" + "\n".join(fields) + "\n---\n"


def near_duplicate(rng, sampler, body):
    """The body with about one word in fifty replaced."""
    words = body.split(" ")
    for _ in range(max(1, len(words) // 50)):
        i = rng.randrange(len(words))
        if "\n" not in words[i]:
            words[i] = sampler.take(1)[0]
    return " ".join(words)


def doc_path(index):
    folder = f"area-{index % 37:02d}/topic-{index % 11:02d}"
    ext = "txt" if index % 23 == 0 else "md"
    return f"{folder}/doc-{index:05d}.{ext}"


def write_docs(rng, sampler, out_dir, count):
    """Writes the documents; gives, per document, its id and a few of its sentences."""
    docs = []
    bodies = []
    for i in range(count):
        if bodies and rng.random() < 0.02:
            body = near_duplicate(rng, sampler, bodies[rng.randrange(len(bodies))])
        else:
            body, _ = document_body(rng, sampler, rng.randint(200, 1500))
        if len(bodies) < 500:
            bodies.append(body)
        title = " ".join(w.capitalize() for w in sampler.take(rng.randint(2, 5)))
        rel = doc_path(i)
        text = body if rel.endswith(".txt") else front_matter(rng, i, title) + body
        path = os.path.join(out_dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        prose = [ln for ln in body.split("\n") if ln and not ln.startswith("#")]
        docs.append((rel, prose))
    return docs


def query_text(rng, sampler, prose):
    r = rng.random()
    line = rng.choice(prose) if prose else ""
    words = line.lstrip("- ").split()
    if r < 0.4 and len(words) >= 4:
        # A phrase lifted from the document: matches as a substring after lower-casing.
        start = rng.randrange(len(words) - 3)
        return " ".join(words[start:start + rng.randint(2, 4)]).strip(",.;!?")
    if r < 0.8 and words:
        picked = [rng.choice(words).strip(",.;!?") for _ in range(rng.randint(2, 6))]
        return " ".join(picked).upper() if rng.random() < 0.1 else " ".join(picked)
    if r < 0.9:
        return " ".join(sampler.take(rng.randint(1, 5)))
    return rng.choice(("how do I rotate keys", "what is the rate limit?", "a b c", "ÉTÉ Σίσυφος"))


def write_queries(rng, sampler, path, docs, count):
    lines = ["# generated benchmark queries: id, query, expected documents"]
    for q in range(count):
        target = rng.randrange(len(docs))
        rel, prose = docs[target]
        expect = rel
        if rng.random() < 0.1:
            expect += "," + docs[rng.randrange(len(docs))][0]
        lines.append(f"q{q:05d}\t{query_text(rng, sampler, prose)}\t{expect}")
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=sorted(SIZES), required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seed", type=int, default=20260101)
    parser.add_argument("--docs", type=int, help="override the document count")
    parser.add_argument("--queries", type=int, help="override the query count")
    args = parser.parse_args()
    n_docs, n_queries = SIZES[args.size]
    n_docs = args.docs or n_docs
    n_queries = args.queries or n_queries
    rng = random.Random(args.seed)
    sampler = Sampler(rng, make_vocabulary(rng))
    docs_dir = os.path.join(args.out, "docs")
    os.makedirs(docs_dir, exist_ok=True)
    docs = write_docs(rng, sampler, docs_dir, n_docs)
    write_queries(rng, sampler, os.path.join(args.out, "queries.txt"), docs, n_queries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
