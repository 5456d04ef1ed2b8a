#!/usr/bin/env python3
"""Prints bench/compare's table: per placement and measure, the median (min-max) of each
server over the rounds, and the ratios of sorvel to the best peer and to the floor."""
import statistics
import sys
from collections import defaultdict

samples = defaultdict(list)
servers, measures, placements = [], [], []
for line in open(sys.argv[1]):
    placement, server, measure, value = line.rstrip("\n").split("\t")
    samples[placement, server, measure].append(float(value))
    for seen, item in ((placements, placement), (servers, server), (measures, measure)):
        if item not in seen:
            seen.append(item)

peers = [s for s in servers if s not in ("sorvel", "floor")]
columns = [s for s in servers if s != "floor"] + (["floor"] if "floor" in servers else [])


def cell(values):
    if not values:
        return "-"
    return f"{statistics.median(values):.1f} ({min(values):.0f}-{max(values):.0f})"


for placement in placements:
    print(f"\n{placement}: MB/s for blksize rows, downloads/s for 1KiB rows")
    header = ["measure"] + columns + ["sorvel/best peer", "sorvel/floor"]
    rows = [header]
    for measure in measures:
        row = [measure] + [cell(samples[placement, s, measure]) for s in columns]
        ours = samples[placement, "sorvel", measure]
        best = max((statistics.median(samples[placement, p, measure]) for p in peers
                    if samples[placement, p, measure]), default=None)
        floor = samples[placement, "floor", measure]
        row.append(f"{statistics.median(ours) / best:.2f}" if ours and best else "-")
        row.append(f"{statistics.median(ours) / statistics.median(floor):.2f}"
                   if ours and floor else "-")
        rows.append(row)
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for i, row in enumerate(rows):
        print("| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
