#!/usr/bin/env python3
"""Boots one real firmware from the real sorvel inside a private network namespace and checks
what the firmware and sorvel printed: UEFI (EDK2's PXE client, then GRUB), iPXE under SeaBIOS,
or U-Boot on arm64.

    boot_test.py SCENARIO --sorvel BINARY [--seconds N]
    boot_test.py SCENARIO --server-command COMMAND [--seconds N]

SCENARIO: uefi, ipxe, uboot; uboot_window (one download with tftpwindowsize 16);
uboot_two_machines (two U-Boot machines downloading at once from sorvel -clients 2);
uboot_client_root (two U-Boot machines fetching one name at once from sorvel -client-root mac,
each getting the file below the directory named by its own MAC address, none the root's);
uefi_second_address (UEFI and GRUB, the server's interface holding 192.0.2.1 and then
192.0.2.2, which DHCP names: every reply must come from 192.0.2.2); uefi_ipv6 (UEFI on an
IPv6-only network, the boot file named by DHCPv6's bootfile-url, GRUB reading over IPv6).
The last two check what crossed the machine's tap rather than sorvel's console, and so also
run with another TFTP server in sorvel's place: COMMAND is its command line, in which
"{root}" stands for the directory to serve (tftpd-hpa: 'in.tftpd -L -u root -s {root}').

Exits 0 when the boot did all it should, 1 when not, 77 when it cannot run here."""

import argparse
import ipaddress
import os
import re
import shlex
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootlab  # noqa: E402
from bootlab import SERVER, BootFailure, Deadline  # noqa: E402

PAYLOAD_SIZE = 40 * 1024 * 1024  # a multiple of 512 and 1024: the last DATA block is empty
MARK = "boot-test:"


def check(condition, message):
    if not condition:
        raise BootFailure(message)


def in_order(text, patterns):
    """Each regex found after the one before it in `text`; returns the matches."""
    position, matches = 0, []
    for pattern in patterns:
        match = re.compile(pattern).search(text, position)
        check(match, f"sorvel's console lacks {pattern!r} after what came before it")
        matches.append(match)
        position = match.end()
    return matches


def uefi_files(lab, server):
    """Writes big.bin and boot.efi, a GRUB image that prints the sha256 of big.bin and then
    of a missing file, both read with its own TFTP from `server`; returns the bytes of
    big.bin and the image's size."""
    data = bootlab.write_payload(os.path.join(lab.root, "big.bin"), PAYLOAD_SIZE)
    image_size = bootlab.build_grub_image(os.path.join(lab.root, "boot.efi"), [
        f"echo {MARK} GRUB started",
        f"sha256sum (tftp,{server})/big.bin",
        f"sha256sum (tftp,{server})/missing.bin",
        f"echo {MARK} GRUB done",
        "halt",
    ], lab.work, server=server)
    return data, image_size


def uefi_boot(lab, deadline, report, data, image_size, server):
    """Boots the UEFI machine: its PXE client downloads boot.efi and starts it, and GRUB
    prints the sha256 of big.bin from `server` and the error of the missing file."""
    console = lab.boot("uefi")
    named = console.expect(r"Station IP address is (\S+)\s+Server IP address is (\S+)[ \t]*\n",
                           deadline)
    report(" ".join(named.group(0).split()))
    # EDK2 prints an IPv6 address as eight groups in capitals.
    check(ipaddress.ip_address(named.group(2)) == ipaddress.ip_address(server),
          f"the firmware took {named.group(2)} for its server, not {server}")
    announced = console.expect(r"NBP filesize is (\d+) Bytes", deadline)
    report(announced.group(0))
    if int(announced.group(1)) != image_size:
        # A size probe that got no answer is followed by the firmware's reason, seconds on.
        try:
            reason = console.expect(r"PXE-E\d\d: [^\n]*", Deadline(min(30, deadline.left())))
            reason = f" ({reason.group(0).strip()})"
        except BootFailure:
            reason = ""
        raise BootFailure(f"the firmware announced {announced.group(1)} bytes, the image has "
                          f"{image_size}{reason}")
    report(console.expect(r"NBP file downloaded successfully\.", deadline).group(0))
    console.expect(f"{MARK} GRUB started", deadline)
    printed = console.expect(rf"([0-9a-f]{{64}})\s+\(tftp,{re.escape(server)}\)/big\.bin",
                             deadline)
    report(printed.group(0).replace("\n", " "))
    check(printed.group(1) == bootlab.sha256(data),
          f"GRUB's sha256 {printed.group(1)} is not the file's {bootlab.sha256(data)}")
    # GRUB prints the text of the server's ERROR: sorvel's names the file, others may not.
    report(console.expect(r"error: File [^\n]*not found\.", deadline).group(0))
    console.expect(f"{MARK} GRUB done", deadline)


def uefi(lab, deadline, report):
    data, image_size = uefi_files(lab, SERVER)
    lab.start()
    uefi_boot(lab, deadline, report, data, image_size, SERVER)

    served = lab.sorvel_console()
    # The size probe: the OACK with the size, then the firmware's ERROR, before any DATA.
    probe_end = served.find("Error rc = 8")
    check(probe_end >= 0, "no ERROR from the firmware's size probe in sorvel's console")
    check("Data block" not in served[:probe_end], "DATA was sent before the probe's ERROR")
    trace = bootlab.without_blocks(served)
    matches = in_order(trace, [
        r"Read boot\.efi\n", rf"OACK: tsize={image_size}\n", r"Error rc = 8 msger = .*\n",
        r"Read boot\.efi\n", r"OACK: blksize=1468\n", r"Transfer is finished\n",
        r"Read /big\.bin\n", rf"OACK: tsize={PAYLOAD_SIZE}\n", r"OACK: blksize=1024\n",
        r"Transfer is finished\n",
        r"Read /missing\.bin\n", r">> : Error: \(1\) .*missing\.bin' is not found\n"])
    probe = trace[matches[0].start():matches[5].end()].splitlines()
    report("sorvel: " + " | ".join(line.strip() for line in probe
                                   if re.search(r"Read|OACK|Error|finished", line)))
    # EDK2's PXE client asks windowsize 4 in its size probe and again in its download of the
    # image; GRUB's own TFTP client asks none, and must be granted none.
    for start, end, transfer in ((0, 2, "the firmware's size probe"),
                                 (3, 5, "the firmware's download of boot.efi")):
        check(re.search(r"OACK: blksize=1468\n(?:.*\n)*?.*OACK: windowsize=4\n",
                        trace[matches[start].start():matches[end].end()]),
              f"sorvel's OACK in {transfer} grants no windowsize 4 after the blksize")
    check("windowsize" not in trace[matches[6].start():matches[9].end()],
          "sorvel granted GRUB a windowsize it did not ask for")
    return [("boot.efi", image_size), ("big.bin", PAYLOAD_SIZE, "sha256 " + bootlab.sha256(data))]


def wire_checks(lab, report, data, server):
    """What crossed the machine's tap in a UEFI boot: four reads, each asked of `server` and
    answered from that address alone, the firmware's own and GRUB's: the firmware's size
    probe of boot.efi, told the size and ended by the firmware's ERROR before any DATA, its
    download of boot.efi, seen whole and byte for byte, and GRUB's reads of big.bin, the
    same, and of the missing file, refused with ERROR 1. A reply from another address is
    one the firmware drops: it shows here even where a retry saved the boot."""
    lab.capture.stop()
    transfers = lab.capture.tftp_transfers()
    for transfer in transfers:
        report("wire: " + transfer.summary())
    with open(os.path.join(lab.root, "boot.efi"), "rb") as image_file:
        image = image_file.read()
    for transfer in transfers:
        check(transfer.server[0] == server,
              f"the read of {transfer.file} was asked of {transfer.server[0]}, not {server}")
        sources = sorted({address for address, _port in transfer.replied_from})
        check(sources == [server], f"the replies to the read of {transfer.file} came from "
                                   f"{sources or 'nowhere'}, not {server} alone")
    files = [transfer.file.lstrip("/") for transfer in transfers]
    check(files == ["boot.efi", "boot.efi", "big.bin", "missing.bin"],
          f"the machine read {files}, not boot.efi twice, big.bin and missing.bin")
    probe, download, big, missing = transfers
    check(probe.options.get("tsize") == "0" and probe.oack is not None and
          probe.oack.get("tsize") == str(len(image)),
          f"the firmware's probe of boot.efi was not told its size {len(image)}: "
          f"{probe.summary()}")
    check(not probe.blocks and [who for who, *_ in probe.errors] == ["client"],
          f"the probe was not ended by the firmware's ERROR before any DATA: {probe.summary()}")
    for transfer, expected in ((download, image), (big, data)):
        received = transfer.whole()
        check(received is not None, f"the read of {transfer.file} was not seen whole: "
                                    f"{transfer.summary()}; the capture missed "
                                    f"{lab.capture.dropped} frames")
        check(bootlab.sha256(received) == bootlab.sha256(expected),
              f"the read of {transfer.file} carried other bytes than the file's")
    check([(who, code) for who, code, _text in missing.errors] == [("server", 1)],
          f"missing.bin was not refused with ERROR 1: {missing.summary()}")


def uefi_second_address(lab, deadline, report):
    data, image_size = uefi_files(lab, bootlab.SECOND_SERVER)
    lab.start()
    uefi_boot(lab, deadline, report, data, image_size, bootlab.SECOND_SERVER)
    wire_checks(lab, report, data, bootlab.SECOND_SERVER)
    return [("boot.efi", image_size), ("big.bin", PAYLOAD_SIZE, "sha256 " + bootlab.sha256(data)),
            (f"from {bootlab.SECOND_SERVER}, the second address of {bootlab.SERVER}'s interface",)]


def uefi_ipv6(lab, deadline, report):
    data, image_size = uefi_files(lab, bootlab.SERVER6)
    lab.start()
    uefi_boot(lab, deadline, report, data, image_size, bootlab.SERVER6)
    wire_checks(lab, report, data, bootlab.SERVER6)
    ipv4 = [datagram for datagram in lab.capture.datagrams if datagram[0] == 4]
    check(not ipv4, f"{len(ipv4)} UDP datagrams over IPv4 crossed the IPv6-only network")
    return [("boot.efi", image_size), ("big.bin", PAYLOAD_SIZE, "sha256 " + bootlab.sha256(data)),
            (f"over IPv6 from {bootlab.SERVER6}",)]


def ipxe(lab, deadline, report):
    data = bootlab.write_payload(os.path.join(lab.root, "big.bin"), PAYLOAD_SIZE + 1000)
    with open(os.path.join(lab.root, "boot.ipxe"), "w") as script:
        script.write(f"#!ipxe\necho {MARK} script started\n"
                     f"imgfetch tftp://{SERVER}/big.bin\nimgstat\necho {MARK} script done\n")
    lab.start()
    console = lab.boot("ipxe")
    report(console.expect(r"(iPXE \d\S*) --", deadline).group(1))
    report(console.expect(r"boot\.ipxe : \d+ bytes \[script\]", deadline).group(0))
    console.expect(f"{MARK} script started", deadline)
    stated = console.expect(r"big\.bin : (\d+) bytes", deadline)
    report(stated.group(0))
    check(int(stated.group(1)) == len(data),
          f"iPXE fetched {stated.group(1)} bytes of a file of {len(data)}")
    console.expect(f"{MARK} script done", deadline)
    in_order(bootlab.without_blocks(lab.sorvel_console()), [
        r"Read boot\.ipxe\n", r"Transfer is finished\n",
        r"Read big\.bin\n", rf"OACK: tsize={len(data)}\n", r"OACK: blksize=1432\n",
        r"Transfer is finished\n"])
    return [("big.bin", len(data))]


def uboot_prompt(lab, deadline, report):
    """Starts U-Boot, stops its autoboot and takes an address by DHCP; returns its console
    at the prompt."""
    console = lab.boot("uboot")
    report(console.expect(r"U-Boot \d{4}\.\d\d\S* \(.*\)", deadline).group(0))
    console.expect(r"Hit any key to stop autoboot", deadline)
    console.send(" ")
    console.expect(r"=> ", deadline)
    console.send("setenv autoload no; dhcp\n")
    report(console.expect(r"DHCP client bound to address [\d.]+ \(\d+ ms\)", deadline).group(0))
    console.expect(r"=> ", deadline)
    return console


def uboot(lab, deadline, report):
    data = bootlab.write_payload(os.path.join(lab.root, "big.bin"), PAYLOAD_SIZE)
    lab.start()
    console = uboot_prompt(lab, deadline, report)
    for block_size in (None, 512):
        setting = f"setenv tftpblocksize {block_size}; " if block_size else ""
        console.send(setting + "tftpboot ${loadaddr} big.bin; crc32 ${loadaddr} ${filesize}\n")
        moved = console.expect(r"Bytes transferred = (\d+) \(", deadline)
        check(int(moved.group(1)) == len(data), f"U-Boot got {moved.group(1)} bytes")
        printed = console.expect(r"crc32 for \S+ \.\.\. \S+ ==> ([0-9a-f]{8})", deadline)
        report(f"blksize {block_size or 'default'}: {moved.group(0)[:-2]}; {printed.group(0)}")
        check(printed.group(1) == bootlab.crc32(data),
              f"U-Boot's CRC {printed.group(1)} is not the file's {bootlab.crc32(data)}")
        console.expect(r"=> ", deadline)
    # U-Boot asks for its own timeout of 5 s in every request: acknowledged after the block.
    in_order(bootlab.without_blocks(lab.sorvel_console()), [
        r"Read big\.bin\n", r"OACK: blksize=1468\n", r"OACK: timeout=5\n",
        r"Transfer is finished\n",
        r"Read big\.bin\n", r"OACK: blksize=512\n", r"OACK: timeout=5\n",
        r"Transfer is finished\n"])
    return [("big.bin", len(data), "crc32 " + bootlab.crc32(data))]


def uboot_window(lab, deadline, report):
    data = bootlab.write_payload(os.path.join(lab.root, "big.bin"), PAYLOAD_SIZE)
    lab.start()
    console = uboot_prompt(lab, deadline, report)
    console.send(bootlab.uboot_download("big.bin", "setenv tftpwindowsize 16"))
    loading = console.expect(r"Loading: ((?:.*\n)*?)\s*([\d.]+ [KMG]?i?B/s)\s*\ndone\s*\n"
                             r"Bytes transferred = (\d+) \(", deadline, "a finished download")
    check(int(loading.group(3)) == len(data), f"U-Boot got {loading.group(3)} bytes")
    printed = console.expect(r"crc32 for \S+ \.\.\. \S+ ==> ([0-9a-f]{8})", deadline)
    report(f"tftpwindowsize 16: Bytes transferred = {loading.group(3)} at {loading.group(2)}; "
           f"{printed.group(0)}")
    check(printed.group(1) == bootlab.crc32(data),
          f"U-Boot's CRC {printed.group(1)} is not the file's {bootlab.crc32(data)}")
    # Each "T " is one of U-Boot's timeouts. Where sorvel and U-Boot disagree on the end of
    # a window, each waits for the other until U-Boot times out and ACKs again: the bytes
    # still arrive whole, seconds late.
    timeouts = loading.group(1).count("T ")
    check(timeouts == 0, f"U-Boot timed out {timeouts} times while loading")
    console.expect(r"=> ", deadline)
    # U-Boot's 16 is granted whole: below sorvel's cap of 32, and of the 44 DATA of 4 + 1468
    # bytes that fit in one UDP datagram's 65507.
    in_order(bootlab.without_blocks(lab.sorvel_console()), [
        r"Read big\.bin\n", r"OACK: blksize=1468\n", r"OACK: windowsize=16\n",
        r"OACK: timeout=5\n", r"Transfer is finished\n"])
    return [("big.bin", len(data), "crc32 " + bootlab.crc32(data))]


# 17,143 DATA blocks of 1468 bytes: the second machine asks some tens of blocks into the
# first one's download, so the two overlap for nearly all of it, and each lasts seconds
# under emulation, two machines on two cores included.
TWO_MACHINES_SIZE = 24 * 1024 * 1024


def uboot_two_machines(lab, deadline, report):
    data = bootlab.write_payload(os.path.join(lab.root, "big.bin"), TWO_MACHINES_SIZE)
    lab.start()
    machines = []
    # netretry=no: a download that U-Boot gives up stays given up, and says so at once.
    ready = lambda: all(m.done >= bootlab.UBOOT_PROMPT_STEPS for m in machines)  # noqa: E731
    first = bootlab.uboot_machine(lab, 0, data, ready, netretry="no")
    # The second asks once the first has its first DATA blocks (each # is ten).
    second = bootlab.uboot_machine(
        lab, 1, data, lambda: first.asked and first.console.scan(r"Loading: \S*#", 0),
        netretry="no")
    machines += [first, second]
    gave_up = lambda: any(bootlab.UBOOT_RESTART.search(m.console.text)  # noqa: E731
                          for m in machines)
    bootlab.run_until(machines, lambda: all(m.ended for m in machines) or gave_up(), deadline)
    for machine in machines:
        restart = bootlab.UBOOT_RESTART.search(machine.console.text)
        if restart:
            raise BootFailure(f"{machine.name} gave its download up: {restart.group(0)!r}")
        check(machine.ended, f"{machine.name}: {machine.result}")
        report(f"{machine.name} ({machine.address}): {machine.received[0]} bytes at "
               f"{machine.rate}, crc32 {machine.received[1]}, {machine.timeouts} timeouts, "
               f"{machine.ended - machine.asked:.1f} s from its request")
        check(machine.received == (len(data), bootlab.crc32(data)),
              f"{machine.name} got {machine.result}; the file's crc32 is {bootlab.crc32(data)}")

    served = bootlab.without_blocks(lab.sorvel_console())
    requests = []
    for machine in machines:
        asked = list(re.finditer(rf"<<\s+{re.escape(machine.address)}: Read big\.bin\n", served))
        check(len(asked) == 1,
              f"sorvel's console shows {len(asked)} requests of {machine.name}, not one")
        requests.append(asked[0].end())
    # Each transfer finished after both requests: sorvel served the two at once. With
    # -clients above 1 its lines about one client start with "[<address>:<port>] ".
    for machine in machines:
        finished = re.compile(rf"^\[{re.escape(machine.address)}:\d+\] Transfer is finished$",
                              re.MULTILINE).search(served, max(requests))
        check(finished, f"sorvel's console shows no end of {machine.name}'s transfer after "
                        "both requests")
    return [("big.bin", len(data), "crc32 " + bootlab.crc32(data), "to both machines")]


# The one name both machines ask for, below each one's directory and below the root. Small:
# 179 DATA blocks of 1468 bytes, so the boot is U-Boot's start-up and DHCP more than the
# downloads; alike in size, so only the bytes tell the three files apart.
CLIENT_ROOT_FILE = "machine.bin"
CLIENT_ROOT_SIZE = 256 * 1024


def link_directory(index):
    """The directory below the root that -client-root mac looks machine `index`'s names up
    in: its MAC address as sorvel writes it, lower-case hex and dashes."""
    return bootlab.mac(index).replace(":", "-")


def uboot_client_root(lab, deadline, report):
    # A lab's layout: a directory for each machine, named by its MAC address, holding that
    # machine's own file, and beside them the root's file of that name, for a machine that
    # has no directory; these two both have one, and neither must get it.
    default = bootlab.write_payload(os.path.join(lab.root, CLIENT_ROOT_FILE), CLIENT_ROOT_SIZE,
                                    seed=20)
    owns = []
    for index in range(2):
        directory = os.path.join(lab.root, link_directory(index))
        os.mkdir(directory)
        owns.append(bootlab.write_payload(os.path.join(directory, CLIENT_ROOT_FILE),
                                          CLIENT_ROOT_SIZE, seed=21 + index))
    lab.start()
    machines = []
    # Both ask once both are at the prompt: two requests under way together, for -clients 2.
    ready = lambda: all(m.done >= bootlab.UBOOT_PROMPT_STEPS for m in machines)  # noqa: E731
    for index, own in enumerate(owns):
        machines.append(bootlab.uboot_machine(lab, index, own, ready, netretry="no",
                                              download=bootlab.uboot_download(CLIENT_ROOT_FILE)))
    gave_up = lambda: any(bootlab.UBOOT_RESTART.search(m.console.text)  # noqa: E731
                          for m in machines)
    bootlab.run_until(machines, lambda: all(m.ended for m in machines) or gave_up(), deadline)
    # Whose file a crc32 is, for the report and for a failure's message.
    files = {bootlab.crc32(default): "the root's"}
    files.update({bootlab.crc32(own): f"U-Boot {index + 1}'s" for index, own in enumerate(owns)})
    for index, machine in enumerate(machines):
        restart = bootlab.UBOOT_RESTART.search(machine.console.text)
        if restart:
            raise BootFailure(f"{machine.name} gave its download up: {restart.group(0)!r}")
        check(machine.ended, f"{machine.name}: {machine.result}")
        size, crc = machine.received
        report(f"{machine.name} ({machine.address}, {bootlab.mac(index)}): {size} bytes, crc32 "
               f"{crc}: {files.get(crc, 'no file of the lab')}")
        check(machine.received == (CLIENT_ROOT_SIZE, bootlab.crc32(owns[index])),
              f"{machine.name} got {files.get(crc, 'no file of the lab')} {CLIENT_ROOT_FILE} "
              f"({size} bytes, crc32 {crc}), not its own (crc32 {bootlab.crc32(owns[index])})")

    # sorvel's own account: one transfer for each machine, of the file below that machine's
    # directory, finished whole; none of the root's file.
    served = lab.sorvel_console()
    for index, machine in enumerate(machines):
        path = os.path.join(lab.root, link_directory(index), CLIENT_ROOT_FILE)
        ended = re.findall(rf"^Summary: client={re.escape(machine.address)}:\d+ file='([^']*)' "
                           rf"result=(\S+) bytes=(\d+) ", served, re.MULTILINE)
        check(ended == [(path, "finished", str(CLIENT_ROOT_SIZE))],
              f"sorvel's summaries of {machine.name}'s transfers are {ended}, not one of {path} "
              f"finished with {CLIENT_ROOT_SIZE} bytes")
        report(f"sorvel: {machine.name}'s file='{ended[0][0]}'")
    default_path = os.path.join(lab.root, CLIENT_ROOT_FILE)
    check(f"file='{default_path}'" not in served,
          f"sorvel served the root's {CLIENT_ROOT_FILE} to a machine with a directory")
    return [(f"{link_directory(index)}/{CLIENT_ROOT_FILE}", CLIENT_ROOT_SIZE,
             "crc32 " + bootlab.crc32(own), f"to U-Boot {index + 1} alone")
            for index, own in enumerate(owns)]


UBOOT_FIRMWARE = [(bootlab.UBOOT, "u-boot-qemu"),
                  ("/usr/bin/qemu-system-aarch64", "qemu-system-arm")]

UEFI_FIRMWARE = [(bootlab.OVMF, "ovmf"), (bootlab.GRUB_MODULES, "grub-efi-amd64-bin"),
                 ("/usr/bin/qemu-system-x86_64", "qemu-system-x86")]

# Each scenario: its function, the boot file DHCP names, the firmware it needs, its number of
# machines and sorvel's options (besides -root).
SCENARIOS = {
    "uefi": (uefi, "boot.efi", UEFI_FIRMWARE, 1, ["-v"]),
    "uefi_second_address": (uefi_second_address, "boot.efi", UEFI_FIRMWARE, 1, ["-v"]),
    "uefi_ipv6": (uefi_ipv6, "boot.efi", UEFI_FIRMWARE, 1, ["-v"]),
    "ipxe": (ipxe, "boot.ipxe", [(bootlab.IPXE_ROM, "ipxe-qemu"),
                                 ("/usr/bin/qemu-system-x86_64", "qemu-system-x86")], 1, ["-v"]),
    "uboot": (uboot, "big.bin", UBOOT_FIRMWARE, 1, ["-v"]),
    "uboot_window": (uboot_window, "big.bin", UBOOT_FIRMWARE, 1, ["-v"]),
    "uboot_two_machines": (uboot_two_machines, "big.bin", UBOOT_FIRMWARE, 2,
                           ["-v", "-clients", "2"]),
    "uboot_client_root": (uboot_client_root, CLIENT_ROOT_FILE, UBOOT_FIRMWARE, 2,
                          ["-v", "-summary", "-clients", "2", "-client-root", "mac"]),
}

# The networks of the scenarios that need another than one bridge at SERVER, and a capture
# on the machine's tap. These check the consoles and the wire, not sorvel's console, so
# they also run with another TFTP server (--server-command).
LABS = {
    "uefi_second_address": dict(server=bootlab.SECOND_SERVER,
                                addresses=[SERVER, bootlab.SECOND_SERVER], capture=True),
    "uefi_ipv6": dict(server=bootlab.SERVER6, capture=True),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario", choices=SCENARIOS)
    parser.add_argument("--sorvel", help="the sorvel binary to serve with")
    parser.add_argument("--server-command", metavar="COMMAND",
                        help="another TFTP server to serve with in sorvel's place, as one "
                             "command line (shell words) in which {root} stands for the "
                             f"directory to serve on port 69; for {', '.join(LABS)} only")
    parser.add_argument("--seconds", type=float, default=90, help="the bound of the boot")
    args = parser.parse_args()
    if (args.sorvel is None) == (args.server_command is None):
        parser.error("one of --sorvel and --server-command is needed")
    if args.server_command and args.scenario not in LABS:
        parser.error(f"{args.scenario} checks sorvel's console: it runs with --sorvel only")
    run, boot_file, firmware, machines, sorvel_args = SCENARIOS[args.scenario]
    bootlab.require(firmware)
    bootlab.require([("/usr/sbin/dnsmasq", "dnsmasq-base"), ("/usr/bin/grub-mkimage", "grub-common"),
                     ("/usr/bin/ip", "iproute2")])
    bootlab.enter_private_namespace()

    sorvel = os.path.abspath(args.sorvel) if args.sorvel else None
    server_command = shlex.split(args.server_command) if args.server_command else None
    with bootlab.Lab(sorvel, boot_file, machines, sorvel_args, server_command=server_command,
                     **LABS.get(args.scenario, {})) as lab:
        started = time.monotonic()
        try:
            files = run(lab, Deadline(args.seconds), lambda line: print("  " + line))
        except BootFailure as failure:
            print(f"FAILED: {args.scenario}: {failure}\n{lab.logs()}")
            return 1
        took = time.monotonic() - started
        for file in files:
            print("  served " + " ".join(str(part) for part in file))
        print(f"PASSED: {args.scenario} boot in {took:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
