#!/usr/bin/env python3
"""Writes the committed seed corpora: real TFTP packets, and for the session target,
sequences of them as a client would send them (see session_fuzzer.cpp for the framing); for
the rules target, a rule file, a zero byte and a requested name (see rules_fuzzer.cpp), the
lab's rule files among them."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def rrq(name, mode=b"octet", *options):
    packet = struct.pack(">H", 1) + name + b"\0" + mode + b"\0"
    for option in options:
        packet += option + b"\0"
    return packet


def ack(block):
    return struct.pack(">HH", 4, block)


def error(code, text):
    return struct.pack(">HH", 5, code) + text + b"\0"


decode = {
    "rrq-plain": rrq(b"512"),
    "rrq-options": rrq(b"pxelinux.0", b"octet", b"tsize", b"0", b"blksize", b"1468"),
    "rrq-netascii": rrq(b"d/f", b"NETASCII", b"BLKSIZE", b"+65464"),
    "rrq-mail": rrq(b"f", b"mail", b"timeout", b"1"),
    "rrq-window": rrq(b"f", b"octet", b"WindowSize", b"16", b"blksize", b"1468"),
    "rrq-unterminated": rrq(b"f")[:-1],
    "wrq": struct.pack(">H", 2) + b"upload\0octet\0",
    "data": struct.pack(">HH", 3, 1) + b"x" * 16,
    "ack": ack(1),
    "error": error(2, b"Access violation"),
    "oack": struct.pack(">H", 6) + b"tsize\0" + b"300\0",
}


def record(kind, packet, steps=0):
    """One datagram from sender `kind` (0-4), `steps` times 16 ms after the step before."""
    return bytes([kind | steps << 3]) + struct.pack(
        ">H", len(packet)) + packet


ONE, FOUR = b"\x00", b"\x01"
timeout = bytes([0xFF, 0, 0])
session = {
    "download-512": ONE + record(0, rrq(b"1500")) + b"".join(record(0, ack(n)) for n in (1, 2, 3)),
    "download-options": ONE + record(0, rrq(b"70000", b"octet", b"blksize", b"8", b"tsize", b"0"))
    + record(0, ack(0)) + b"".join(record(0, ack(n)) for n in range(1, 12)),
    "repetitions": ONE + record(0, rrq(b"513")) + record(0, ack(1)) * 5 + timeout * 3,
    "timeouts": ONE + record(0, rrq(b"8", b"octet", b"tsize", b"0")) + timeout * 5,
    "takeover": ONE + record(0, rrq(b"1500")) + record(1, rrq(b"0")) + record(1, rrq(b"0"))
    + record(2, ack(1)) + record(0, ack(1)),
    "stranger-broken-request": ONE + record(0, rrq(b"1500")) + record(4, b"\x00\x01")
    + record(4, rrq(b"0", b"binary")) + record(0, ack(1)),
    "refused": ONE + record(0, rrq(b"../etc/passwd")) + record(0, rrq(b"d"))
    + record(0, rrq(b"fifo")) + record(0, rrq(b"missing")),
    "peer-error": ONE + record(0, rrq(b"511")) + record(0, error(0, b"stop")) + record(0, ack(1)),
    "four-downloads": FOUR + b"".join(record(s, rrq(b"1500")) for s in range(4))
    + b"".join(record(s, ack(n)) for n in (1, 2, 3) for s in range(4)),
    "eviction": FOUR + b"".join(record(s, rrq(b"70000")) for s in range(4))
    + record(4, rrq(b"512"), 15) + timeout + record(4, rrq(b"512")) + record(4, ack(1)),
    "window": ONE + record(0, rrq(b"70000", b"octet", b"blksize", b"512", b"windowsize", b"8"))
    + record(0, ack(0)) + record(0, ack(8)) + record(0, ack(12), 4) + record(0, ack(12), 4)
    + timeout + record(0, ack(19)) + record(0, ack(200)) + record(0, ack(28)),
    "window-ends": FOUR + record(0, rrq(b"1500", b"octet", b"windowsize", b"4"))
    + record(1, rrq(b"512", b"octet", b"windowsize", b"2", b"tsize", b"0"))
    + record(0, ack(0)) + record(1, ack(0)) + record(0, ack(3)) + record(1, ack(2))
    + record(1, ack(1)) + timeout + record(1, ack(2)),
    "full-table": FOUR + record(0, rrq(b"70000")) + record(0, ack(1))
    + b"".join(record(s, rrq(b"513")) for s in (1, 2, 3)) + record(4, rrq(b"8"))
    + timeout * 2 + record(4, rrq(b"8")),
}


def lab_rules(name):
    path = os.path.join(here, "..", "tests", "unit", "protocol", "rules", name + ".rules")
    with open(path, "rb") as rules:
        return rules.read()


def map_request(rules, name):
    return rules + b"\0" + name


rules = {
    "grub-pxelinux": map_request(lab_rules("grub_pxelinux"), b"/tftpboot/pxelinux.cfg/C00002A9"),
    "windows": map_request(lab_rules("windows"), b"\\Boot\\BCD"),
    "raspberry-pi": map_request(lab_rules("raspberry_pi"), b"1a2b3c4d/start4.elf"),
    "per-client": map_request(lab_rules("per_client"), b"pxelinux.cfg/default"),
    "every-flag": map_request(b"Gr ^/(tftpboot/)?\nrg \\\\ /\nrs ^legacy/(.*)$ \\1\n"
                              b"4ri ^BOOT/ \\Lboot/\\x/\n6r ^BOOT/ \\i/\na ^private/\nPa .\n"
                              b"r ^(a)?(b) [\\1|\\2\\ \\#\\i]\n~e ^pxelinux\nr ^ never/\n",
                              b"legacy/Boot\\bcd"),
    "start-over-loop": map_request(b"rs ^a$ b\nrs ^b$ a\n", b"a"),
    "empty-matches": map_request(b"rg x* -\n", b"xab"),
    "case-changes": map_request(b"r ^([a-z]+)-(.*)$ \\U\\1\\E-\\2\nr .+ \\L\\0\n",
                                b"rpi-Config"),
    "backtracking": map_request(b"r ^(a+)+$ x\n", b"a" * 40 + b"!"),
    "bad-regex": map_request(b"# a comment\n\nr ^(a x\n", b"a"),
}

for folder, seeds in (("decode", decode), ("session", session), ("rules", rules)):
    os.makedirs(os.path.join(here, "corpus", folder), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(here, "corpus", folder, name), "wb") as out:
            out.write(data)
