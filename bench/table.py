#!/usr/bin/env python3
"""Prints bench/compare's tables from its results file (metric, placement, server, measure,
value a line): per placement the rates and the server's CPU time, as medians (min-max) over
the rounds with the ratio of sorvel to the best peer, then the system calls per DATA block."""
import statistics
import sys
from collections import defaultdict

samples = defaultdict(list)
order = defaultdict(list)  # what -> the items in the order first seen
for line in open(sys.argv[1]):
    metric, placement, server, measure, value = line.rstrip("\n").split("\t")
    samples[metric, placement, server, measure].append(value)
    for what, item in (("placement", placement), ("server", server), ("measure", measure)):
        if item not in order[what]:
            order[what].append(item)

servers = [s for s in order["server"] if s != "floor"]
peers = [s for s in servers if s != "sorvel"]


def numbers(*key):
    return [float(v) for v in samples[key]]


def cell(values, digits):
    if not values:
        return "-"
    middle = statistics.median(values)
    if middle >= 100:
        digits = 0  # tenths of a large figure are noise, and widen the table
    if len(values) == 1:
        return f"{middle:.{digits}f}"
    return f"{middle:.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def ratio(ours, theirs):
    return f"{statistics.median(ours) / theirs:.2f}" if ours and theirs else "-"


def table(title, header, rows):
    print(f"\n{title}")
    rows = [header] + rows
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for i, row in enumerate(rows):
        print("| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


def measured(metric, placement, columns):
    """The measures and the columns that have a figure for this metric and placement."""
    measures = [m for m in order["measure"]
                if any(samples[metric, placement, s, m] for s in columns)]
    columns = [s for s in columns if any(samples[metric, placement, s, m] for m in measures)]
    return measures, columns


def best(metric, placement, measure, pick):
    medians = [statistics.median(numbers(metric, placement, p, measure)) for p in peers
               if samples[metric, placement, p, measure]]
    return pick(medians) if medians else None


for placement in order["placement"]:
    if placement == "strace":
        continue
    measures, columns = measured("rate", placement, servers + ["floor"])
    rows = []
    for measure in measures:
        ours = numbers("rate", placement, "sorvel", measure)
        floor = numbers("rate", placement, "floor", measure)
        rows.append([measure] + [cell(numbers("rate", placement, s, measure), 1) for s in columns]
                    + [ratio(ours, best("rate", placement, measure, max)),
                       ratio(ours, statistics.median(floor) if floor else None)])
    table(f"{placement}: MB/s for blksize rows, downloads/s for 1KiB rows",
          ["measure"] + columns + ["sorvel/best peer", "sorvel/floor"], rows)

    for metric, title in (
            ("cpu", "user+system of the process and its children (/proc/PID/stat)"),
            ("sched", "run time of the one thread (/proc/PID/schedstat)")):
        measures, columns = measured(metric, placement, servers)
        if not measures:
            continue
        rows = []
        for measure in measures:
            ours = numbers(metric, placement, "sorvel", measure)
            rows.append([measure] + [cell(numbers(metric, placement, s, measure), 1)
                                     for s in columns]
                        + [ratio(ours, best(metric, placement, measure, min))])
        table(f"{placement}: server CPU µs per DATA block (per download for 1KiB rows), {title}",
              ["measure"] + columns + ["sorvel/lowest peer"], rows)

spans = [float(v) for (metric, *_), values in samples.items() if metric == "cpu-seconds"
         for v in values]
if spans:
    tick = f"one 10 ms tick: {1 / min(spans):.1f} %" if min(spans) > 0 else "under one tick"
    print(f"\nEach CPU figure spans at least {min(spans):.2f} s of the server's CPU time "
          f"({tick}).")

measures, columns = measured("calls", "strace", servers)
if measures:
    rows = [[m] + [cell(numbers("calls", "strace", s, m), 2) for s in columns] for m in measures]
    table("system calls per DATA block in steady state (strace -f -c, attached after start-up)",
          ["measure"] + columns, rows)
    print("the most frequent calls, per DATA block:")
    for server in columns:
        for measure in measures:
            for detail in samples["calls-detail", "strace", server, measure]:
                print(f"  {server:<19} {measure:<13} {detail}")
