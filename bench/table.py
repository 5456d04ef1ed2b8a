#!/usr/bin/env python3
"""Prints bench/compare's tables from its results file (metric, placement, server, measure,
value a line): per placement the rates and the server's CPU time, as medians (min-max) over
the rounds with the ratio of sorvel to the best peer, then the system calls per DATA block;
then, where they were measured, the same for windows, the many-client runs and the workers
runs with the files that came whole and the server's memory (and, for the workers runs, the
clients' timeouts), and the flood, round by round. sorvel-baseline, another sorvel measured
beside it (bench/compare --baseline), sorvel-one-worker, sorvel without -workers in the
workers runs, and sorvel-clients-32 (sorvel-baseline-clients-32), sorvel (the baseline) with
-clients 32 there, are columns like the others but never peers: the ratio of sorvel to the
baseline and to one worker, and of -clients 32 to 128 and to the baseline's, each has a
column of its own."""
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

BASELINE = "sorvel-baseline"
ONE_WORKER = "sorvel-one-worker"
CLIENTS_32 = "sorvel-clients-32"
BASELINE_CLIENTS_32 = "sorvel-baseline-clients-32"
# The ratios between sorvels, each a column where both of its servers are: the server
# measured, the one it is set against, and the column's title.
RATIOS = (("sorvel", BASELINE, "sorvel/baseline"),
          ("sorvel", ONE_WORKER, "sorvel/one worker"),
          (CLIENTS_32, "sorvel", "clients 32/128"),
          (CLIENTS_32, BASELINE_CLIENTS_32, "clients 32: sorvel/baseline"))
servers = [s for s in order["server"] if s != "floor"]
peers = [s for s in servers if not s.startswith("sorvel")]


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


def to_baseline(metric, placement, measure, columns):
    """The cells of the ratios between sorvels (RATIOS) whose two servers are columns."""
    cells = []
    for ours, other, _ in RATIOS:
        if ours in columns and other in columns:
            theirs = numbers(metric, placement, other, measure)
            cells.append(ratio(numbers(metric, placement, ours, measure),
                               statistics.median(theirs) if theirs else None))
    return cells


def versus(metric, placement, measure, columns, pick):
    """The ratio cells that end a row: sorvel to the best peer among the columns (the one
    that pick picks), and sorvel to the baseline."""
    cells = []
    if any(s in peers for s in columns):
        cells.append(ratio(numbers(metric, placement, "sorvel", measure),
                           best(metric, placement, measure, pick)))
    return cells + to_baseline(metric, placement, measure, columns)


def versus_titles(columns, peer_title=None):
    return (([peer_title] if peer_title and any(s in peers for s in columns) else [])
            + [title for ours, other, title in RATIOS if ours in columns and other in columns])


def scenario_of(placement):
    if placement.startswith("window "):
        return "window"
    if placement.startswith("workers"):
        return "workers"
    if placement in ("many", "flood", "strace window"):
        return placement
    return "lockstep"


def label(server, placement):
    """The server's column header, with the note bench/compare left on how it was run."""
    notes = samples["note", placement, server, "-"]
    return f"{server} {notes[0]}" if notes else server


def texts(values):
    """Values that are not numbers, each once, in the order the rounds gave them."""
    return ", ".join(dict.fromkeys(values)) if values else "-"


def rate_and_cpu(placement, rate_title, cpu_title, floor=False):
    columns_with = servers + (["floor"] if floor else [])
    measures, columns = measured("rate", placement, columns_with)
    rows = []
    for measure in measures:
        ours = numbers("rate", placement, "sorvel", measure)
        row = [measure] + [cell(numbers("rate", placement, s, measure), 1) for s in columns]
        row += versus("rate", placement, measure, columns, max)
        if floor:
            floors = numbers("rate", placement, "floor", measure)
            row.append(ratio(ours, statistics.median(floors) if floors else None))
        rows.append(row)
    if rows:
        table(rate_title, ["measure"] + [label(s, placement) for s in columns] +
              versus_titles(columns, "sorvel/best peer") + (["sorvel/floor"] if floor else []),
              rows)
    for metric, title in (
            ("cpu", "user+system of the process and its children (/proc/PID/stat)"),
            ("sched", "run time of the one thread (/proc/PID/schedstat)")):
        measures, columns = measured(metric, placement, servers)
        if not measures:
            continue
        rows = [[measure] + [cell(numbers(metric, placement, s, measure), 1) for s in columns]
                + versus(metric, placement, measure, columns, min) for measure in measures]
        table(f"{cpu_title}, {title}",
              ["measure"] + [label(s, placement) for s in columns]
              + versus_titles(columns, "sorvel/lowest peer"), rows)


for placement in order["placement"]:
    if placement == "strace" or scenario_of(placement) != "lockstep":
        continue
    rate_and_cpu(placement, f"{placement}: MB/s for blksize rows, downloads/s for 1KiB rows",
                 f"{placement}: server CPU µs per DATA block (per download for 1KiB rows)",
                 floor=True)

for placement in [p for p in order["placement"] if scenario_of(p) == "window"]:
    where = placement[len("window "):]
    rate_and_cpu(placement, f"windows, {where}: MB/s",
                 f"windows, {where}: server CPU µs per DATA block")
    measures, columns = measured("granted", placement, servers)
    if measures:
        rows = [[m] + [f"{cell(numbers('granted', placement, s, m), 0)}; "
                       f"{cell(numbers('resent', placement, s, m), 0)}" for s in columns]
                for m in measures]
        table(f"windows, {where}: the window granted; blocks seen again or past a gap, and "
              f"client timeouts, per round", ["measure"] + columns, rows)

if any(metric == "rate" and placement == "many" for metric, placement, *_ in samples):
    rate_and_cpu("many", "many clients, 8 at once: aggregate MB/s for the MiB row, "
                 "downloads/s for the 1KiB row",
                 "many clients: server CPU µs per DATA block (per download for the 1KiB row)")


def whole_and_memory(placement, title):
    measures, columns = measured("whole", placement, servers)
    if measures:
        table(f"{title}: files whole out of those asked for, per round",
              ["measure"] + [label(s, placement) for s in columns],
              [[m] + [texts(samples["whole", placement, s, m]) for s in columns]
               for m in measures])
    measures, columns = measured("rss", placement, servers)
    if measures:
        table(f"{title}: the server's resident memory, KiB (VmRSS of its main process)",
              ["when"] + [label(s, placement) for s in columns],
              [[m] + [cell(numbers("rss", placement, s, m), 0) for s in columns]
               for m in measures])


whole_and_memory("many", "many clients")

for placement in [p for p in order["placement"] if scenario_of(p) == "workers"]:
    rate_and_cpu(placement, f"{placement}: aggregate MB/s for the MiB row, downloads/s for "
                 "the 1KiB row",
                 f"{placement}: server CPU µs per DATA block (per download for the 1KiB row)")
    measures, columns = measured("busy", placement, servers)
    if measures:
        table(f"{placement}: the server's CPU time over the run's time and its CPUs, %",
              ["measure"] + columns,
              [[m] + [cell(numbers("busy", placement, s, m), 0) for s in columns]
               for m in measures])
    # A refused request is answered by nothing: its client asks again after its timeout.
    measures, columns = measured("timeouts", placement, servers)
    if measures:
        table(f"{placement}: client timeouts per round, all its clients together (a second "
              "without reply, a refused request's included)",
              ["measure"] + [label(s, placement) for s in columns],
              [[m] + [cell(numbers("timeouts", placement, s, m), 0) for s in columns]
               for m in measures])
    whole_and_memory(placement, placement)

flooded = [s for s in servers
           if any(samples["flood-whole", "flood", s, m] for m in ("quiet", "flooded"))]
if flooded:
    rows = []
    for server in flooded:
        for what in ("quiet", "flooded"):
            per_round = zip(*(samples[metric, "flood", server, what] for metric in (
                "flood-whole", "flood-ends", "flood-sent", "flood-cpu", "flood-rss")))
            for number, values in enumerate(per_round, 1):
                rows.append([label(server, "flood"), str(number), what, *values])
    size = texts(samples["flood-file", "flood", "-", "-"])
    table(f"flood: 8 downloads of {size} (blksize 1468) started, then forged RRQs from new "
          "ports that never answer (none when quiet); when each download ended (s from the "
          "first's start; x: broken)",
          ["server", "round", "run", "whole", "ended at", "forged RRQs/s", "server CPU s",
           "RSS KiB before -> after"], rows)

spans = [float(v) for (metric, *_), values in samples.items() if metric == "cpu-seconds"
         for v in values]
if spans:
    tick = f"one 10 ms tick: {1 / min(spans):.1f} %" if min(spans) > 0 else "under one tick"
    print(f"\nEach CPU figure spans at least {min(spans):.2f} s of the server's CPU time "
          f"({tick}).")

measures, columns = measured("calls", "strace", servers)
if measures:
    rows = [[m] + [cell(numbers("calls", "strace", s, m), 2) for s in columns]
            + to_baseline("calls", "strace", m, columns) for m in measures]
    table("system calls per DATA block in steady state (strace -f -c, attached after start-up)",
          ["measure"] + columns + versus_titles(columns), rows)
    print("the most frequent calls, per DATA block:")
    for server in columns:
        for measure in measures:
            for detail in samples["calls-detail", "strace", server, measure]:
                print(f"  {server:<19} {measure:<13} {detail}")

measures, columns = measured("calls", "strace window", servers)
if measures:
    rows = [[m] + [cell(numbers("calls", "strace window", s, m), 2) for s in columns]
            + to_baseline("calls", "strace window", m, columns) for m in measures]
    table("windows: system calls per DATA block in steady state (strace -f -c, attached after "
          "start-up)", ["measure"] + columns + versus_titles(columns), rows)
    print("the most frequent calls, per DATA block:")
    for server in columns:
        for measure in measures:
            for detail in samples["calls-detail", "strace window", server, measure]:
                print(f"  {server:<19} {measure:<23} {detail}")
