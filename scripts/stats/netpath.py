#!/usr/bin/python3
"""A network path with a set round trip and jitter between two network
namespaces of this machine, for the link lab, the demo and their tests.

  netpath.py check                       whether this machine allows a path (exit 0) or why not
  netpath.py run --rtt MS [--jitter MS] -- COMMAND...
                                         makes a path, runs COMMAND with its settings in the
                                         environment, removes the path

A path is two namespaces made for it, the client's and the server's, each
with one tap device attached to a vde_switch of its own, and a wirefilter
between the two switches that holds every frame for half the round trip in
each direction, varied uniformly by up to half the jitter either way (so the
round trip asked for stays the mean). Loss stays with the server's fault
injector. The server listens on SERVER_ADDRESS in its namespace, the client
reaches it from CLIENT_ADDRESS in its own; both are addresses of the
benchmarking range (198.18.0.0/15) that exist only inside the two
namespaces: nothing leaves the machine.

Every name carries a prefix and this process's id (ZENTRIK_NETNS_PREFIX,
default "zk"), so two runs never collide; ZENTRIK_NO_NETNS=1 makes the
programs that use a path act as on a machine without namespaces; everything a path made (its
namespaces, taps, switches, the wirefilter and its folder) is removed when
the path is closed, when the program exits, and on SIGINT, SIGTERM and
SIGHUP. A path is bounded in time: its processes never outlive the program
that made it.

The round trip is measured on the path itself: UDP probes from the client's
namespace to an echo in the server's, one every few milliseconds.
"""

import argparse
import atexit
import ctypes
import itertools
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SERVER_ADDRESS = "198.18.0.1"
CLIENT_ADDRESS = "198.18.0.2"
# The client's address after a change of network (see Path.move_client).
MOVED_CLIENT_ADDRESS = "198.18.0.3"
PREFIX_LENGTH = 24
CLONE_NEWNET = 0x40000000
PROGRAMS = ("ip", "vde_switch", "wirefilter")

_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_counter = itertools.count(1)
_open_paths = set()
_processes = set()
_lock = threading.Lock()


def prefix():
    return "{}-{}".format(os.environ.get("ZENTRIK_NETNS_PREFIX", "zk"), os.getpid())


def unavailable():
    """Why this machine cannot make a path, or None when it can."""
    if os.environ.get("ZENTRIK_NO_NETNS"):
        return "ZENTRIK_NO_NETNS is set"
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun for tap devices"
    missing = [p for p in PROGRAMS if shutil.which(p) is None]
    if missing:
        return "missing " + ", ".join(missing) + " (scripts/setup installs vde2 and iproute2)"
    name = "{}-probe{}".format(prefix(), next(_counter))
    made = subprocess.run(["ip", "netns", "add", name], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=20)
    if made.returncode != 0:
        return "ip netns add failed: " + made.stdout.strip()
    subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=20)
    return None


def in_namespace(namespace, make):
    """Calls |make| on a thread that has entered |namespace|; sockets it
    creates belong to that namespace for their whole life."""
    result, failure = [], []

    def enter():
        try:
            with open("/run/netns/" + namespace) as file:
                if _libc.setns(file.fileno(), CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns " + namespace)
            result.append(make())
        except BaseException as error:  # noqa: B902: handed to the caller
            failure.append(error)

    thread = threading.Thread(target=enter)
    thread.start()
    thread.join()
    if failure:
        raise failure[0]
    return result[0]


def _run(args, timeout=20):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("{} failed: {}".format(" ".join(args), done.stdout.strip()))


class Path:
    """One path: open() makes it, close() removes it (also on exit)."""

    def __init__(self, rtt_ms, jitter_ms=0.0):
        if rtt_ms < 0 or jitter_ms < 0 or jitter_ms > rtt_ms:
            raise ValueError("a path needs 0 <= jitter <= round trip (jitter {} ms, round trip"
                             " {} ms)".format(jitter_ms, rtt_ms))
        self.rtt_ms = float(rtt_ms)
        self.jitter_ms = float(jitter_ms)
        tag = "{}-{}".format(prefix(), next(_counter))
        self.client_ns = tag + "-c"
        self.server_ns = tag + "-s"
        # Interface names have 15 characters at most; each lives in a
        # namespace of its own.
        self.tap = "zktap0"
        self.folder = None
        self.processes = []
        self.namespaces = []
        self.client_address = CLIENT_ADDRESS
        self.server_address = SERVER_ADDRESS

    def wire_delay(self):
        """wirefilter's delay of each direction: half the round trip, varied
        uniformly by up to half the jitter either way."""
        half = self.rtt_ms / 2
        text = "{:g}".format(half)
        if self.jitter_ms > 0:
            text += "+{:g}U".format(self.jitter_ms / 2)
        return text

    def open(self):
        with _lock:
            _open_paths.add(self)
        try:
            self.folder = tempfile.mkdtemp(prefix=self.client_ns[:-2] + "-")
            for namespace, address in ((self.client_ns, CLIENT_ADDRESS),
                                       (self.server_ns, SERVER_ADDRESS)):
                _run(["ip", "netns", "add", namespace])
                self.namespaces.append(namespace)
                switch = os.path.join(self.folder, namespace[-1] + ".switch")
                # stdin stays open (a pipe nobody writes) or the switch's
                # console ends it at once; it ends with this program (the
                # pipe's far end closes).
                process = subprocess.Popen(
                    ["ip", "netns", "exec", namespace, "vde_switch", "--sock", switch,
                     "--tap", self.tap],
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                    stderr=open(switch + ".log", "w"))
                self.processes.append(process)
                self._wait_for(lambda: os.path.exists(os.path.join(switch, "ctl")),
                               "the switch of " + namespace, process)
                self._wait_for(lambda: self._has_tap(namespace), "the tap of " + namespace,
                               process)
                _run(["ip", "-n", namespace, "link", "set", "lo", "up"])
                _run(["ip", "-n", namespace, "addr", "add",
                      "{}/{}".format(address, PREFIX_LENGTH), "dev", self.tap])
                _run(["ip", "-n", namespace, "link", "set", self.tap, "up"])
            wire = subprocess.Popen(
                ["wirefilter", "-v", "{}:{}".format(os.path.join(self.folder, "c.switch"),
                                                    os.path.join(self.folder, "s.switch")),
                 "-d", self.wire_delay()],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                stderr=open(os.path.join(self.folder, "wirefilter.log"), "w"))
            self.processes.append(wire)
            # The first probes also teach both ends each other's link
            # address.
            self._wait_for(lambda: self.echo_once(), "an answer across the path", wire,
                           seconds=10 + 3 * self.rtt_ms / 1000)
        except BaseException:
            self.close()
            raise
        return self

    @staticmethod
    def _has_tap(namespace):
        return subprocess.run(["ip", "-n", namespace, "link", "show", "zktap0"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=20).returncode == 0

    @staticmethod
    def _wait_for(ready, what, process, seconds=10.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if ready():
                return
            if process.poll() is not None:
                raise RuntimeError("{} did not come up (exit {})".format(what, process.returncode))
            time.sleep(0.02)
        raise RuntimeError("{} did not come up within {:g} s".format(what, seconds))

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
        for process in reversed(self.processes):
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            if process.stdin:
                process.stdin.close()
        self.processes = []
        for namespace in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", namespace], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=20)
        self.namespaces = []
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None
        with _lock:
            _open_paths.discard(self)

    def __enter__(self):
        return self.open()

    def __exit__(self, *exception):
        self.close()

    def client_command(self, args):
        return ["ip", "netns", "exec", self.client_ns] + list(args)

    def server_command(self, args):
        return ["ip", "netns", "exec", self.server_ns] + list(args)

    def move_client(self):
        """A change of the client's network: its namespace gets a new
        address and loses the old one, so that a socket bound to the old
        address can neither send nor receive any more."""
        # The new address takes the old one's place as the primary one when
        # that goes (otherwise the kernel removes both).
        _run(["ip", "netns", "exec", self.client_ns, "sysctl", "-q", "-w",
              "net.ipv4.conf.{}.promote_secondaries=1".format(self.tap)])
        _run(["ip", "-n", self.client_ns, "addr", "add",
              "{}/{}".format(MOVED_CLIENT_ADDRESS, PREFIX_LENGTH), "dev", self.tap])
        # The server's side knows the new address's link address at once, as
        # a router of a real network would: otherwise its first answer waits
        # a round trip for ARP across the path, which no phone's network has.
        link = subprocess.run(["ip", "-n", self.client_ns, "-o", "link", "show", self.tap],
                              stdout=subprocess.PIPE, text=True, timeout=20).stdout.split()
        mac = link[link.index("link/ether") + 1]
        _run(["ip", "-n", self.server_ns, "neigh", "replace", MOVED_CLIENT_ADDRESS, "lladdr",
              mac, "dev", self.tap, "nud", "permanent"])
        _run(["ip", "-n", self.client_ns, "addr", "del",
              "{}/{}".format(self.client_address, PREFIX_LENGTH), "dev", self.tap])
        self.client_address = MOVED_CLIENT_ADDRESS

    def echo_once(self, timeout=0.5):
        return bool(self.measure_rtt(count=1, timeout=timeout + self.rtt_ms / 500))

    def measure_rtt(self, count=20, spacing=0.005, timeout=None):
        """Round trips of |count| UDP probes, in ms, in the order sent; the
        probes that got no answer within |timeout| seconds of the last are
        left out."""
        timeout = 1.0 + 2 * (self.rtt_ms + self.jitter_ms) / 1000 if timeout is None else timeout
        echo = in_namespace(self.server_ns, lambda: socket.socket(socket.AF_INET,
                                                                  socket.SOCK_DGRAM))
        probe = in_namespace(self.client_ns, lambda: socket.socket(socket.AF_INET,
                                                                   socket.SOCK_DGRAM))
        try:
            echo.bind((self.server_address, 0))
            port = echo.getsockname()[1]
            stop = threading.Event()

            def serve():
                echo.settimeout(0.05)
                while not stop.is_set():
                    try:
                        data, sender = echo.recvfrom(64)
                    except socket.timeout:
                        continue
                    except OSError:
                        return
                    echo.sendto(data, sender)

            server = threading.Thread(target=serve, daemon=True)
            server.start()
            probe.connect((self.server_address, port))
            sent, rtts = {}, {}
            done = threading.Event()

            def receive():
                # Answers are timed as they come, while later probes go out.
                deadline = None
                while len(rtts) < count:
                    if done.is_set():
                        deadline = deadline or time.monotonic() + timeout
                        if time.monotonic() >= deadline:
                            return
                    probe.settimeout(0.01)
                    try:
                        data = probe.recv(64)
                    except (socket.timeout, ConnectionRefusedError):
                        continue
                    except OSError:
                        return  # the path went away (the program is ending)
                    now = time.monotonic()
                    (index,) = struct.unpack("!I", data[:4])
                    if index in sent and index not in rtts:
                        rtts[index] = 1000 * (now - sent[index])

            receiver = threading.Thread(target=receive, daemon=True)
            receiver.start()
            for i in range(count):
                sent[i] = time.monotonic()
                try:
                    probe.send(struct.pack("!I", i))
                except OSError:
                    break  # the path went away (the program is ending)
                time.sleep(spacing)
            done.set()
            receiver.join()
            stop.set()
            server.join()
            return [rtts[i] for i in sorted(rtts)]
        finally:
            probe.close()
            echo.close()


def rtt_summary(rtts):
    """The median, the lowest and the highest of measured round trips, and
    how many there were."""
    if not rtts:
        return None
    ordered = sorted(rtts)
    middle = len(ordered) // 2
    median = ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2
    mean = sum(ordered) / len(ordered)
    spread = (sum((r - mean) ** 2 for r in ordered) / len(ordered)) ** 0.5
    return {"median_ms": median, "mean_ms": mean, "low_ms": ordered[0], "high_ms": ordered[-1],
            "sd_ms": spread, "probes": len(ordered)}


def track(process):
    """Ends |process| (a Popen) too when the program ends by a signal: the
    programs that run on a path would otherwise outlive it."""
    with _lock:
        _processes.add(process)
    return process


def untrack(process):
    with _lock:
        _processes.discard(process)


def close_all():
    with _lock:
        processes = list(_processes)
        paths = list(_open_paths)
    # Asked to end first (a demo's own clean-up runs), then made to. Only
    # poll(): this may run in a signal handler that interrupted a wait() for
    # the same process, which holds that process's lock.
    for process in processes:
        if process.poll() is None:
            process.terminate()
    for kill in (True, False):
        deadline = time.monotonic() + 5
        while any(p.poll() is None for p in processes) and time.monotonic() < deadline:
            time.sleep(0.02)
        for process in processes:
            if kill and process.poll() is None:
                process.kill()
    for path in paths:
        path.close()


def _on_signal(number, _frame):
    close_all()
    # The default reaction, now that nothing is left behind.
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)


atexit.register(close_all)


def remove_on_signals():
    """Removes every open path on SIGINT, SIGTERM and SIGHUP before the
    program ends as it would have; for programs that make paths (the main
    thread must call it)."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, _on_signal)


def main():
    parser = argparse.ArgumentParser(prog="netpath.py")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("check")
    run = sub.add_parser("run")
    run.add_argument("--rtt", type=float, required=True)
    run.add_argument("--jitter", type=float, default=0.0)
    run.add_argument("--probes", type=int, default=40)
    run.add_argument("rest", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.command == "check":
        reason = unavailable()
        print(reason or "network namespaces available")
        return 1 if reason else 0
    command = args.rest[1:] if args.rest[:1] == ["--"] else args.rest
    if not command:
        parser.error("run needs a command after --")
    remove_on_signals()
    with Path(args.rtt, args.jitter) as path:
        measured = rtt_summary(path.measure_rtt(count=args.probes))
        environment = dict(os.environ)
        environment.update({
            "NETPATH_CLIENT_NS": path.client_ns, "NETPATH_SERVER_NS": path.server_ns,
            "NETPATH_CLIENT_ADDRESS": path.client_address,
            "NETPATH_SERVER_ADDRESS": path.server_address,
            "NETPATH_RTT_MS": "{:g}".format(path.rtt_ms),
            "NETPATH_JITTER_MS": "{:g}".format(path.jitter_ms),
            "NETPATH_MEASURED_RTT_MS": "{:.2f}".format(measured["median_ms"]) if measured else "",
            "NETPATH_MEASURED_RTT_LOW_MS": "{:.2f}".format(measured["low_ms"]) if measured else "",
            "NETPATH_MEASURED_RTT_HIGH_MS": "{:.2f}".format(measured["high_ms"]) if measured
            else "",
        })
        child = track(subprocess.Popen(command, env=environment))
        try:
            # poll(), not wait(): a signal's clean-up must be able to reap it.
            while child.poll() is None:
                time.sleep(0.05)
            return child.returncode
        finally:
            untrack(child)


if __name__ == "__main__":
    sys.exit(main())
