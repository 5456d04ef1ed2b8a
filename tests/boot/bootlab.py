"""Plumbing shared by the network-boot tests and the boot benches (bench/boot_*): a private
network namespace with a bridge, dnsmasq as the DHCP server only, the real sorvel serving a
directory, and QEMU machines (under software emulation) whose serial consoles are read as
they come; optionally a capture of the UDP datagrams that cross a machine's tap."""

import ctypes
import hashlib
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

SERVER = "192.0.2.1"
# A second address on the server's interface, after SERVER: the kernel's choice of source
# for a reply from a socket bound to the wildcard is SERVER, not this one.
SECOND_SERVER = "192.0.2.2"
SERVER6 = "2001:db8::1"  # the server's address on an IPv6-only bridge
SKIPPED = 77  # the exit status CTest is told means "skipped"

OVMF = "/usr/share/ovmf/OVMF.fd"
IPXE_ROM = "/usr/lib/ipxe/qemu/efi-virtio.rom"  # iPXE's ROM, QEMU's default for virtio-net
UBOOT = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
GRUB_MODULES = "/usr/lib/grub/x86_64-efi"

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


class BootFailure(Exception):
    """A boot that did not print what it should have, or not in time."""


class Deadline:
    """A point in time on the monotonic clock; every wait of a boot is bounded by one."""

    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self):
        return max(0.0, self.end - time.monotonic())


def _die_with_parent():
    # Runs in each child before exec: if the process that started it dies, even by SIGKILL
    # from CTest's timeout, the child is killed too, so nothing outlives a boot.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def _raise_on_signal(signum, _frame):
    raise SystemExit(128 + signum)


def enter_private_namespace():
    """Runs this script again inside a new network namespace (and a user namespace when not
    root) and exits with its status; returns only in the copy inside."""
    if os.environ.get("SORVEL_BOOT_INSIDE") == "1":
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, _raise_on_signal)
        return
    isolate = ["unshare", "--net", "--kill-child"]
    if os.geteuid() != 0:
        # A tap needs /dev/net/tun, which a user namespace does not make accessible.
        if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
            print("SKIPPED: not root and /dev/net/tun is not accessible: no tap for the VM")
            sys.exit(SKIPPED)
        isolate[1:1] = ["--user", "--map-root-user"]
    env = dict(os.environ, SORVEL_BOOT_INSIDE="1")
    child = subprocess.Popen(isolate + [sys.executable] + sys.argv, env=env,
                             preexec_fn=_die_with_parent)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, lambda s, _f: child.send_signal(s))
    sys.exit(child.wait())


def prepare_bench(repo, build, packages=()):
    """For a boot bench, outside the namespace: installs what the boots need and `packages`,
    and builds sorvel in build/ unless `build` names a build directory."""
    subprocess.run(["bash", "-c", '. scripts/deps.sh && need_packages "${build_packages[@]}" '
                    '"${boot_packages[@]}" "$@"', "deps", *packages],
                   cwd=repo, check=True, timeout=900)
    if build is None:
        build = os.path.join(repo, "build")
        subprocess.run(["cmake", "-S", repo, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)
        subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count()), "--target",
                        "sorvel"], check=True, stdout=subprocess.DEVNULL, timeout=600)
    elif not os.access(os.path.join(build, "sorvel"), os.X_OK):
        sys.exit(f"no sorvel binary in {build}")


def require(paths_and_packages):
    """Exits as skipped, naming the package, when a firmware file is missing."""
    for path, package in paths_and_packages:
        if not os.path.exists(path):
            print(f"SKIPPED: {path} is missing (Debian package {package})")
            sys.exit(SKIPPED)


def write_payload(path, size, seed=13):
    """Writes `size` pseudo-random bytes, the same for a seed on every run; returns them."""
    data = random.Random(seed).randbytes(size)
    with open(path, "wb") as out:
        out.write(data)
    return data


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def crc32(data):
    return f"{zlib.crc32(data):08x}"


def build_grub_image(path, script_lines, workdir, extra_modules=(), server=SERVER):
    """An EFI GRUB image with the network modules and an embedded script that runs at once,
    in GRUB's rescue parser (simple commands only; "normal" among the extra modules lets it
    hand a script to the full parser); its prefix is on the TFTP server at `server`."""
    config = os.path.join(workdir, "grub-embedded.cfg")
    with open(config, "w") as out:
        out.write("\n".join(script_lines) + "\n")
    subprocess.run(["grub-mkimage", "-d", GRUB_MODULES, "-O", "x86_64-efi", "-o", path,
                    "-p", f"(tftp,{server})/", "-c", config,
                    "net", "efinet", "tftp", "hashsum", "gcry_sha256", "echo", "halt",
                    *extra_modules],
                   check=True, timeout=60)
    return os.path.getsize(path)


_ESCAPES = re.compile(rb"\x1b\[[0-9;?=]*[A-Za-z]|\x1b[78c]|.\x08|\x08|\r")


class Console:
    """A serial console read as it comes: expect() waits, bounded, for a pattern in what
    arrived since the last match; everything read is kept, cleaned of escapes, in a log."""

    def __init__(self, name, process, log_path):
        self.name = name
        self.process = process
        self.text = ""
        self.position = 0
        self.log_path = log_path
        self._raw = b""
        self._log = open(log_path, "w", encoding="utf-8", errors="replace")
        self._fd = process.stdout.fileno()
        self.closed = False

    def _pump(self, timeout):
        ready, _, _ = select.select([self._fd], [], [], timeout)
        if not ready:
            return True
        chunk = os.read(self._fd, 65536)
        if not chunk:
            self.closed = True
            return False
        self._raw += chunk
        # Cleans only what cannot be the start of an escape cut in two.
        cut = self._raw.rfind(b"\x1b")
        if cut < 0 or len(self._raw) - cut > 16:
            cut = len(self._raw)
        clean = _ESCAPES.sub(b"", self._raw[:cut]).decode("latin-1")
        self._raw = self._raw[cut:]
        self.text += clean
        self._log.write(clean)
        self._log.flush()
        return True

    def expect(self, pattern, deadline, what=None):
        """The match of `pattern` (a regex) in the console after the last match."""
        regex = re.compile(pattern)
        while True:
            match = regex.search(self.text, self.position)
            if match:
                self.position = match.end()
                return match
            if deadline.left() == 0:
                raise BootFailure(f"{self.name}: no {what or pattern!r} in time")
            if not self._pump(min(deadline.left(), 0.2)):
                raise BootFailure(f"{self.name}: console closed before {what or pattern!r}")

    def scan(self, pattern, wait):
        """Like expect, but waits at most `wait` seconds and returns None when not found."""
        match = re.compile(pattern).search(self.text, self.position)
        if match is None:
            self._pump(wait)
            match = re.compile(pattern).search(self.text, self.position)
        if match:
            self.position = match.end()
        return match

    def send(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def tail(self, lines=40):
        return "\n".join(self.text.splitlines()[-lines:])

    def close(self):
        self._log.close()


def mac(index):
    """The MAC address of machine `index`."""
    return f"52:54:00:00:02:{index:02x}"


def machine_command(firmware, tap, index, workdir, ipv4=True):
    """The QEMU command line of one machine with its serial console on stdin and stdout;
    `ipv4` False for a machine on an IPv6-only network."""
    nic = f"netdev=net0,mac={mac(index)}"
    common = ["-accel", "tcg", "-nodefaults", "-display", "none", "-monitor", "none",
              "-serial", "stdio",
              "-netdev", f"tap,id=net0,ifname={tap},script=no,downscript=no"]
    if firmware == "uefi":
        # Without IPv4 on the network, EDK2's PXE client is told to skip its IPv4 boot:
        # otherwise it waits about a minute for a DHCPv4 offer before it tries DHCPv6.
        family = [] if ipv4 else ["-fw_cfg", "name=opt/org.tianocore/IPv4PXESupport,string=n"]
        # An empty romfile keeps iPXE's ROM off the NIC, so that EDK2's own PXE client runs.
        return ["qemu-system-x86_64", "-m", "512", "-bios", OVMF, *common, *family,
                "-device", f"virtio-net-pci,{nic},romfile="]
    if firmware == "ipxe":
        # SeaBIOS reads the I/O port of its serial console from this firmware configuration
        # file, as a little-endian number: 0x3f8, the first serial port.
        sercon = os.path.join(workdir, "sercon-port")
        with open(sercon, "wb") as out:
            out.write((0x3F8).to_bytes(2, "little"))
        return ["qemu-system-x86_64", "-m", "512", *common,
                "-fw_cfg", f"name=etc/sercon-port,file={sercon}",
                # The NIC keeps QEMU's default ROM, iPXE's: SeaBIOS booted none that was
                # named by romfile= here, not even this same file.
                "-device", f"virtio-net-pci,{nic},bootindex=1"]
    if firmware == "uboot":
        # U-Boot reads the MAC address of a legacy virtio device as its first byte six times
        # (52:52:52:52:52:52 on every machine); the modern interface gives the one set here.
        return ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "1024",
                "-bios", UBOOT, *common,
                "-device", f"virtio-net-pci,{nic},romfile=,disable-legacy=on"]
    raise ValueError(firmware)


_ETH_P_ALL = 0x0003
_SOL_PACKET = 263
_PACKET_STATISTICS = 6
_SO_RCVBUFFORCE = 33
TFTP_OPCODES = {1: "RRQ", 2: "WRQ", 3: "DATA", 4: "ACK", 5: "ERROR", 6: "OACK"}


def _udp_datagram(frame):
    """(version, source, source port, destination, destination port, payload) of an
    Ethernet frame that carries one whole UDP datagram over IPv4 or IPv6, else None."""
    if len(frame) < 14:
        return None
    kind = int.from_bytes(frame[12:14], "big")
    if kind == 0x0800 and len(frame) >= 34 and frame[23] == 17:
        header = (frame[14] & 0x0F) * 4
        if int.from_bytes(frame[20:22], "big") & 0x3FFF:
            return None  # a fragment: none of the TFTP traffic here is fragmented
        version, family, source, destination = 4, socket.AF_INET, frame[26:30], frame[30:34]
        udp = frame[14 + header:14 + int.from_bytes(frame[16:18], "big")]
    elif kind == 0x86DD and len(frame) >= 54 and frame[20] == 17:
        version, family, source, destination = 6, socket.AF_INET6, frame[22:38], frame[38:54]
        udp = frame[54:54 + int.from_bytes(frame[18:20], "big")]
    else:
        return None
    if len(udp) < 8:
        return None
    source_port, destination_port, length = struct.unpack("!HHH", udp[:6])
    return (version, socket.inet_ntop(family, source), source_port,
            socket.inet_ntop(family, destination), destination_port, bytes(udp[8:length]))


class Capture:
    """Every UDP datagram over IPv4 or IPv6 that crosses one interface, both ways, read from
    a packet socket by a thread as it comes. On a machine's tap it is what the machine sent
    and what reached it, each DATA block in a frame of its own: QEMU's tap takes no UDP
    segmentation offload, so the kernel cuts a window that sorvel sends as one segmented
    run into its datagrams before the tap."""

    def __init__(self, interface):
        self.interface = interface
        self.datagrams = []  # _udp_datagram's tuples, in the order they crossed
        self._socket = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(_ETH_P_ALL))
        try:
            # Room for a window's burst while the thread waits for its turn to run.
            self._socket.setsockopt(socket.SOL_SOCKET, _SO_RCVBUFFORCE, 64 << 20)
        except PermissionError:
            self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
        self._socket.bind((interface, 0))
        self._socket.settimeout(0.2)
        self.dropped = 0
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stopping.is_set():
            try:
                frame = self._socket.recv(70000)
            except (socket.timeout, OSError):
                continue
            datagram = _udp_datagram(frame)
            if datagram is not None:
                self.datagrams.append(datagram)

    def stop(self):
        if self._stopping.is_set():
            return
        self._stopping.set()
        self._thread.join(timeout=5)
        # The kernel's count of frames it had no room for since the socket opened.
        _packets, self.dropped = struct.unpack(
            "II", self._socket.getsockopt(_SOL_PACKET, _PACKET_STATISTICS, 8))
        self._socket.close()

    def tftp_transfers(self):
        """The TFTP reads seen, in the order they were asked for (see Transfer)."""
        return tftp_transfers(list(self.datagrams))

    def summary(self):
        lines = [transfer.summary() for transfer in self.tftp_transfers()]
        if self.dropped:
            lines.append(f"(the capture missed {self.dropped} frames)")
        return "\n".join(lines) or "(no TFTP request seen)"


class Transfer:
    """One TFTP read as a capture saw it: the request, and everything between the client's
    port and the port that answered it."""

    def __init__(self, version, client, server, request):
        self.version = version  # 4 or 6
        self.client = client  # (address, port)
        self.server = server  # (address, port) the request went to
        fields = request[2:].split(b"\0")
        self.file = fields[0].decode("latin-1")
        self.options = _option_pairs(fields[2:])
        self.requests = 1
        self.replied_from = []  # each (address, port) replies came from, in order of first use
        self.oack = None
        self.errors = []  # (who, code, message): who is "client" or "server"
        self.blocks = {}  # block number counted from 1 without rollover -> its data
        self.last_block = 0  # the highest of them
        self.acked = -1  # the highest block acknowledged, counted the same way

    def block_size(self):
        return int((self.oack or {}).get("blksize", 512))

    def _unwrapped(self, block, near):
        # Block numbers run modulo 65536: the count nearest the last one seen is meant.
        turns = max(0, (near - block + 32768) // 65536)
        return block + 65536 * turns

    def reply(self, source, payload):
        if source not in self.replied_from:
            self.replied_from.append(source)
        opcode = int.from_bytes(payload[:2], "big")
        if opcode == 6:
            self.oack = _option_pairs(payload[2:].split(b"\0"))
        elif opcode == 3 and len(payload) >= 4:
            block = self._unwrapped(int.from_bytes(payload[2:4], "big"), self.last_block)
            self.blocks[block] = payload[4:]
            self.last_block = max(self.last_block, block)
        elif opcode == 5:
            self.errors.append(("server", *_error(payload)))

    def from_client(self, payload):
        opcode = int.from_bytes(payload[:2], "big")
        if opcode == 4 and len(payload) >= 4:
            block = self._unwrapped(int.from_bytes(payload[2:4], "big"), max(self.acked, 0))
            self.acked = max(self.acked, block)
        elif opcode == 5:
            self.errors.append(("client", *_error(payload)))

    def whole(self):
        """The file's bytes when every block from 1 on was seen, each full but the last,
        and the last was acknowledged; else None."""
        last = self.last_block
        if not last:
            return None
        size = self.block_size()
        if sorted(self.blocks) != list(range(1, last + 1)) or self.acked != last:
            return None
        if (any(len(self.blocks[n]) != size for n in range(1, last))
                or len(self.blocks[last]) >= size):
            return None
        return b"".join(self.blocks[n] for n in range(1, last + 1))

    def summary(self):
        client = _endpoint(self.client)
        asked = " ".join(f"{name} {value}" for name, value in self.options.items())
        line = (f"IPv{self.version} {client} asked {self.server[0]} for {self.file}"
                f"{' (' + asked + ')' if asked else ''}"
                f"{f', {self.requests} times' if self.requests > 1 else ''}; ")
        if not self.replied_from:
            return line + "no reply"
        line += "replies from " + ", ".join(_endpoint(source) for source in self.replied_from)
        if self.oack is not None:
            line += "; OACK " + " ".join(f"{n} {v}" for n, v in self.oack.items())
        if self.blocks:
            line += (f"; DATA {min(self.blocks)} to {self.last_block}, "
                     f"{sum(len(b) for b in self.blocks.values())} bytes, ACK to {self.acked}")
            line += ", whole" if self.whole() is not None else ", not whole"
        for who, code, message in self.errors:
            line += f"; ERROR {code} from the {who}: {message}"
        return line


def _endpoint(address_and_port):
    address, port = address_and_port
    return f"[{address}]:{port}" if ":" in address else f"{address}:{port}"


def _option_pairs(fields):
    fields = [field.decode("latin-1") for field in fields]
    return {fields[i].lower(): fields[i + 1] for i in range(0, len(fields) - 1, 2)}


def _error(payload):
    return int.from_bytes(payload[2:4], "big"), payload[4:].split(b"\0")[0].decode("latin-1")


def tftp_transfers(datagrams, port=69):
    """Puts captured datagrams together into the TFTP reads they belong to: a read request
    to `port` opens one, keyed by the client's address and port, and a request repeated
    from the same port before any reply is counted in it; what comes to that client port
    from elsewhere is the server's side, what leaves it the client's."""
    transfers, by_client = [], {}
    for version, source, source_port, destination, destination_port, payload in datagrams:
        opcode = int.from_bytes(payload[:2], "big")
        client = by_client.get((source, source_port))
        if client is not None and opcode in (4, 5):
            client.from_client(payload)
        elif destination_port == port and opcode == 1:
            known = by_client.get((source, source_port))
            if known is not None and not known.replied_from:
                known.requests += 1
                continue
            transfer = Transfer(version, (source, source_port), (destination, port), payload)
            transfers.append(transfer)
            by_client[transfer.client] = transfer
        elif (destination, destination_port) in by_client:
            by_client[(destination, destination_port)].reply((source, source_port), payload)
    return transfers


class Lab:
    """The namespace's network (a bridge at SERVER and one tap per machine), dnsmasq for DHCP
    only, sorvel, and the machines; every process is ended by its PID on the way out.

    `addresses` are the bridge's, in the order they are added (the first IPv4 one is the
    kernel's choice of source); `server` is the one DHCP names as the TFTP server. An IPv6
    `server` makes the network IPv6-only: router advertisements and stateful DHCPv6 whose
    bootfile-url names the boot file on `server`, and no DHCPv4. `server_command`, when
    given, serves in sorvel's place: a command line whose "{root}" is replaced by the
    directory to serve. `capture` records the UDP datagrams crossing the first machine's
    tap (see Capture)."""

    def __init__(self, sorvel, boot_file, machines=1, sorvel_args=("-v",), server=SERVER,
                 addresses=None, server_command=None, capture=False):
        self.sorvel = sorvel
        self.boot_file = boot_file
        self.machines = machines
        self.sorvel_args = list(sorvel_args)
        self.server = server
        self.addresses = list(addresses or [server])
        self.ipv6 = ":" in server
        self.work = tempfile.mkdtemp(prefix="sorvel-boot-")
        self.root = os.path.join(self.work, "root")
        os.mkdir(self.root)
        self.server_command = ([part.replace("{root}", self.root) for part in server_command]
                               if server_command else None)
        self.sorvel_log = os.path.join(self.work, "sorvel.log")
        self.dnsmasq_log = os.path.join(self.work, "dnsmasq.log")
        self.capture = None
        self._capture_wanted = capture
        self._processes = []
        self._consoles = []
        self._sorvel = None

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.stop()
        if self.capture is not None:
            self.capture.stop()
        # The namespace may serve another Lab after this one (the two-machine bench does).
        for link in [f"tap{index}" for index in range(self.machines)] + ["br0"]:
            subprocess.run(["ip", "link", "del", link], stderr=subprocess.DEVNULL, timeout=10)
        shutil.rmtree(self.work, ignore_errors=True)

    def _spawn(self, args, log=None, console=False):
        output = subprocess.PIPE if console else open(log, "wb")
        process = subprocess.Popen(args, stdin=subprocess.PIPE if console else subprocess.DEVNULL,
                                   stdout=output, stderr=subprocess.STDOUT if console else output,
                                   preexec_fn=_die_with_parent, cwd=self.work)
        if not console:
            output.close()
        self._processes.append(process)
        return process

    def start(self):
        self._network()
        if self._capture_wanted:
            self.capture = Capture("tap0")
        if self.ipv6:
            # A stateful range: EDK2 takes no boot file from stateless DHCPv6 ("PXE-E16: No
            # valid offer received"). The RA tells the machine to ask DHCPv6 for an address.
            dhcp = ["--enable-ra", "--dhcp-range=2001:db8::100,2001:db8::1ff,64,1h",
                    f"--dhcp-option=option6:bootfile-url,tftp://[{self.server}]/{self.boot_file}"]
        else:
            dhcp = ["--dhcp-range=192.0.2.100,192.0.2.199,255.255.255.0,1h",
                    f"--dhcp-boot={self.boot_file},,{self.server}"]
        self._spawn(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
                     "--interface=br0", "--bind-interfaces", "--dhcp-authoritative", *dhcp,
                     f"--dhcp-leasefile={self.work}/leases", "--pid-file=",
                     "--log-dhcp", "--log-facility=-",
                     # It stays the user it starts as: the namespace maps no other.
                     "--user=", "--group="],
                    log=self.dnsmasq_log)
        self._sorvel = self._spawn(self.server_command or
                                   [self.sorvel, *self.sorvel_args, "-root", self.root],
                                   log=self.sorvel_log)
        self._wait_bound((547 if self.ipv6 else 67, 69), "dnsmasq or the TFTP server")

    def _wait_bound(self, ports, who):
        deadline = Deadline(10)
        while not all(self._bound(port) for port in ports):
            for process in self._processes:
                if process.poll() is not None:
                    raise BootFailure(f"{process.args[0]} ended at start-up")
            if deadline.left() == 0:
                raise BootFailure(f"{who} did not bind in time")
            time.sleep(0.02)

    def serve_with(self, command, log):
        """Ends the TFTP server that serves now, by its PID, and starts `command` (which
        serves self.root on port 69) in its place, its output in `log`; returns when it is
        bound. The machines keep running: a bench compares servers within one boot."""
        if self._sorvel is not None:
            self._end(self._sorvel)
            self._processes.remove(self._sorvel)
        self._sorvel = self._spawn(command, log=log)
        self._wait_bound((69,), command[0])

    def _network(self):
        commands = [["link", "set", "lo", "up"], ["link", "add", "br0", "type", "bridge"]]
        for address in self.addresses:
            # No duplicate address detection: the address serves at once, not after a second
            # or two of being tentative, in which the server could not answer from it.
            commands.append(["addr", "add", f"{address}/64", "dev", "br0", "nodad"]
                            if ":" in address else
                            ["addr", "add", f"{address}/24", "dev", "br0"])
        commands.append(["link", "set", "br0", "up"])
        for index in range(self.machines):
            commands += [["tuntap", "add", "dev", f"tap{index}", "mode", "tap"],
                         ["link", "set", f"tap{index}", "master", "br0", "up"]]
        for command in commands:
            subprocess.run(["ip", *command], check=True, timeout=10)

    @staticmethod
    def _bound(port):
        for path in ("/proc/net/udp", "/proc/net/udp6"):
            with open(path) as table:
                if any(line.split()[1].endswith(f":{port:04X}") for line in list(table)[1:]):
                    return True
        return False

    def boot(self, firmware, index=0):
        """Starts machine `index` on its tap; returns its console."""
        process = self._spawn(machine_command(firmware, f"tap{index}", index, self.work,
                                              ipv4=not self.ipv6), console=True)
        console = Console(f"{firmware}#{index}", process,
                          os.path.join(self.work, f"console-{index}.log"))
        self._consoles.append(console)
        return console

    @staticmethod
    def _end(process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=5)

    def sorvel_console(self):
        with open(self.sorvel_log, encoding="latin-1") as log:
            return log.read()

    def stop(self):
        for process in reversed(self._processes):
            self._end(process)
        for console in self._consoles:
            console.close()
        self._processes.clear()

    def logs(self):
        """The tails of every console, for a failure's report."""
        parts = []
        for console in self._consoles:
            parts.append(f"---- {console.name} console ----\n{console.tail()}")
        if self.server_command:
            parts.append(f"---- {self.server_command[0]} ----\n" +
                         "\n".join(self.sorvel_console().splitlines()[-40:]))
        else:
            parts.append("---- sorvel console (DATA and ACK lines left out) ----\n" +
                         "\n".join(without_blocks(self.sorvel_console()).splitlines()[-40:]))
        with open(self.dnsmasq_log, encoding="latin-1") as log:
            parts.append("---- dnsmasq ----\n" + "\n".join(log.read().splitlines()[-15:]))
        if self.capture is not None:
            parts.append("---- TFTP on tap0 ----\n" + self.capture.summary())
        return "\n".join(parts)


# With -clients above 1, every line about one client starts with "[<address>:<port>] ".
_BLOCK_LINES = re.compile(r"^(?:\[[^]\n]*\] )?(>> : Data block|<< .*:Ack block|< .*Got UDP packet)"
                          r".*\n", re.MULTILINE)


def without_blocks(console_text):
    """sorvel's -v console without the lines of each DATA, ACK and datagram, whether or not
    they carry a client's prefix."""
    return _BLOCK_LINES.sub("", console_text)


class Machine:
    """One machine's console and the steps of its scenario: each step waits for a pattern
    (or, with None, for a condition) and then acts. Machines advance side by side, so that
    one may be told to act when another has got somewhere."""

    def __init__(self, name, console, steps=()):
        self.name = name
        self.console = console
        self.steps = list(steps)
        self.done = 0
        self.powered_on = time.monotonic()
        self.asked = None  # when it asked for the big file
        self.download_start = 0  # where its console stood then
        self.ended = None
        self.result = "no result in time"
        self.result_before = ""  # what an earlier try came to
        self.address = "?"
        self.received = None  # (bytes, crc32) as U-Boot printed them
        self.rate = None  # U-Boot's own figure for its download, as printed
        self.timeouts = 0  # U-Boot's, while it loaded

    def advance(self, wait):
        if self.done == len(self.steps):
            return
        pattern, act = self.steps[self.done]
        if pattern is None:
            match = act()
            if not match:
                time.sleep(wait)
                return
        else:
            match = self.console.scan(pattern, wait)
            if match is None:
                return
            act(match)
        self.done = min(self.done + 1, len(self.steps))

    def finish(self, result):
        self.ended = time.monotonic()
        self.result = result
        self.done = len(self.steps)

    def summary(self):
        end = self.ended or time.monotonic()
        total = f"{end - self.powered_on:.1f} s"
        download = f"{end - self.asked:.1f} s" if self.asked else "-"
        return (f"  {self.name} ({self.address}): {self.result}; from power-on {total}, "
                f"from its request for the file {download}")


def run_until(machines, condition, deadline):
    """Advances the machines in turn until `condition()` holds or the deadline passes."""
    while not condition() and deadline.left() > 0:
        for machine in machines:
            machine.advance(0.02)


# What U-Boot prints when it gives a download up: after its TFTP timeouts run out ("Retry
# count exceeded; starting again") or on a TFTP ERROR ("TFTP error: ... Starting again").
# With netretry=yes it then asks for the file anew; with netretry=no it stops there.
UBOOT_RESTART = re.compile(r"Retry count exceeded|[Ss]tarting again")
UBOOT_PROMPT_STEPS = 4  # the machine's steps up to its prompt after DHCP


def uboot_download(file, settings=""):
    """The U-Boot command line of one download of `file` to ${loadaddr} and its crc32,
    after `settings` (such as "setenv tftpwindowsize 16")."""
    first = f"{settings}; " if settings else ""
    return f"{first}tftpboot ${{loadaddr}} {file}; crc32 ${{loadaddr}} ${{filesize}}\n"


def uboot_machine(lab, index, data, go, netretry="yes", download=None):
    """A U-Boot machine that stops its autoboot, takes an address by DHCP and, once go()
    holds, downloads big.bin (by `download`, a command line) and has U-Boot print its
    crc32; it ends when U-Boot has printed the crc32, its result telling whether the bytes
    are `data`."""
    machine = Machine(f"U-Boot {index + 1}", lab.boot("uboot", index))
    console = machine.console

    def request():
        if not go():
            return False
        machine.asked = time.monotonic()
        machine.download_start = len(console.text)
        console.send(download or uboot_download("big.bin"))
        return True

    def checked(match):
        machine.received = (int(match.group(1)), match.group(2))
        # U-Boot prints a "#" every ten blocks, a "T " at each of its timeouts, and its rate
        # between the last of them and "done".
        loading = console.text[machine.download_start:match.start()]
        rates = re.findall(r"([\d.]+ [KMG]?i?B/s)\s*\ndone", loading)
        machine.rate = rates[-1] if rates else None
        machine.timeouts = sum(part.count("T ") for part in re.findall(
            r"Loading: (?:.*\n)*?\s*done", loading))
        if machine.received == (len(data), crc32(data)):
            machine.finish("byte for byte (crc32 matches)")
        else:
            machine.finish(f"wrong bytes ({match.group(1)} bytes, crc32 {match.group(2)})")

    machine.steps = [
        (r"Hit any key to stop autoboot", lambda _m: console.send(" ")),
        (r"=> ", lambda _m: console.send(f"setenv netretry {netretry}; setenv autoload no; "
                                         "dhcp\n")),
        (r"DHCP client bound to address ([\d.]+) ",
         lambda m: setattr(machine, "address", m.group(1))),
        (r"=> ", lambda _m: None),
        (None, request),
        (r"Bytes transferred = (\d+) \(.*\n(?:.*\n)*?crc32 for .* ==> ([0-9a-f]{8})", checked)]
    return machine
