#!/usr/bin/env python3
"""Adds up the CPU time of the children of a server that forks per transfer and leaves them
to the kernel to reap (SIGCHLD ignored, as tftpd-hpa does): their time never reaches the
parent's cutime/cstime, so each child's run time is read from /proc/PID/schedstat while it
lives, and the last reading counts once it has ended.

    children_cpu.py SERVER-PID TOTAL-FILE

TOTAL-FILE holds the nanoseconds of the children that have ended so far; it is rewritten
each time one ends, and once more, with the children still running, on SIGTERM.
"""
import os
import signal
import sys
import time

server, total_path = int(sys.argv[1]), sys.argv[2]
children_path = f"/proc/{server}/task/{server}/children"
running = {}  # pid -> last run time read, ns
ended = 0
stopping = False


def write_total(value):
    with open(total_path + ".new", "w") as out:
        out.write(f"{value}\n")
    os.replace(total_path + ".new", total_path)


def stop(*_):
    global stopping
    stopping = True


signal.signal(signal.SIGTERM, stop)
write_total(0)
while not stopping:
    try:
        with open(children_path) as listing:
            now = {int(pid) for pid in listing.read().split()}
    except OSError:
        break  # the server is gone
    for pid in now:
        try:
            with open(f"/proc/{pid}/schedstat") as stat:
                running[pid] = int(stat.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # it ended between the listing and the reading
    gone = [pid for pid in running if pid not in now]
    for pid in gone:
        ended += running.pop(pid)
    if gone:
        write_total(ended)
    # Short enough that a child's last half millisecond is all that a reading can miss.
    time.sleep(0.0005)
write_total(ended + sum(running.values()))
