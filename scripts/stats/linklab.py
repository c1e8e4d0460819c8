#!/usr/bin/python3
"""The link lab: the reference server and the real Java client over loopback
across a grid of network conditions and redundancies, over a path with a set
round trip and jitter, and through a change of network; one HTML report.

Each cell of the grid is one run of zentrik-server (its seeded faults make
the loss, random or in Gilbert-Elliott bursts) and one run of the demo client
(the library in a real JVM), which plays until the server has ended. Both
write their counters as JSON; the report is drawn from those documents only.
Every condition of the grid (loss model and rate, redundancy, sealed or
clear, key frames on loss or not) runs once per seed, and the report gives
each figure with its 95 % interval over those runs. Cells run in parallel,
each on its own loopback ports. The same seeds give the same loss patterns in
every run, so a grid is repeated exactly (up to the loopback itself, whose
own losses the report shows as "lost on the way"), apart from the runs with
key frames on loss: when the server makes them depends on when the reports
come, so those repeat the loss decisions, not the stream.

The round-trip axis runs one condition of loss (10 % random and bursty, 50 %
redundancy, sealed, key frames on loss off and on) over a path of its own
per run: client and server in two network namespaces joined by a wirefilter
that holds every datagram for half the round trip each way, with and
without jitter (netpath). The round trip is measured on that path while the
run streams. The change of network moves the client's namespace to a new
address mid-stream and has the app's session call networkChanged(), against
a server with --follow-client and one without. Where this machine allows no
namespaces, both say so and run on loopback: the round trip is then only
loopback's, and the change of network is only a new local port.

Run through scripts/linklab, which sets up and builds first.
"""

import argparse
import concurrent.futures
import datetime
import json
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linklab_report  # noqa: E402
import netpath  # noqa: E402
import run_figures  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Mean length of a loss burst, in datagrams, for the bursty model.
MEAN_BURST = 3.0

# Each cell streams the source (the live test pattern, else the clip) |loops|
# times at |frame_rate| frames per second (the clip's own rate is 30), once
# per seed: several short runs with their
# own loss patterns tell more than one long one, since the frames of one run
# hang together (a lost key frame withholds all that follow). A faster rate
# keeps the grid to a few minutes on two cores; loss is decided per datagram,
# so the rate changes no loss pattern.
GRIDS = {
    "default": {
        "losses": [0.02, 0.05, 0.10, 0.15, 0.20, 0.30],
        "redundancies": [0.0, 0.25, 0.5, 0.75, 1.0],
        "seeds": 5,
        "frame_rate": 60,
        "loops": 1,
        # The round-trip axis: one loss rate of each model at one
        # redundancy, at the clip's own 30 frames/s (what a block beyond
        # repair costs depends on how many frames a round trip spans).
        "rtt": {"rtts": [0, 20, 60, 150], "jitters": [0, 10], "loss": 0.10,
                "redundancy": 0.5, "seeds": 5, "frame_rate": 30},
        # The change of network: round trips, runs of each.
        "change": {"rtts": [20, 150], "seeds": 5},
    },
    # Seconds: for the test suite.
    "quick": {
        "losses": [0.10],
        "redundancies": [0.0, 0.5],
        "seeds": 2,
        "frame_rate": 60,
        "loops": 1,
        "rtt": {"rtts": [0, 60], "jitters": [0, 10], "loss": 0.10, "redundancy": 0.5,
                "seeds": 2, "frame_rate": 30},
        "change": {"rtts": [60], "seeds": 1},
    },
}


def burst_settings(loss):
    """Gilbert-Elliott settings with |loss| on average and bursts of MEAN_BURST
    datagrams on average: every datagram in the bad state is lost, the bad
    state is left with probability 1/MEAN_BURST per datagram and entered with
    the probability that makes it last |loss| of the time."""
    leave = 1.0 / MEAN_BURST
    return {"burst_enter": loss * leave / (1.0 - loss), "burst_exit": leave, "burst_loss": 1.0}


def variants(key_frames_on_loss):
    """(sealed, key frames on loss) pairs the grid runs: sealed and clear
    without key frames on loss, and, where the server can answer loss, sealed
    with them (encryption changes nothing the sender decides, so clear with
    key frames on loss would only double the grid)."""
    pairs = [(True, False), (False, False)]
    if key_frames_on_loss:
        pairs.append((True, True))
    return pairs


def path_text(rtt_ms, jitter_ms):
    return "rtt{:03.0f}-j{:02.0f}".format(rtt_ms, jitter_ms)


def cell_id(cell):
    if cell.get("kind") == "change":
        return "change-{}-{}-s{}".format(path_text(cell["rtt_ms"], 0),
                                         "follow" if cell["follow"] else "nofollow", cell["seed"])
    prefix = (path_text(cell["rtt_ms"], cell["jitter_ms"]) + "-"
              if cell.get("kind") == "rtt" else "")
    return prefix + "{}-{:03.0f}-r{:03.0f}-{}{}-s{}".format(
        cell["model"], cell["loss"] * 1000, cell["redundancy"] * 100,
        "sealed" if cell["sealed"] else "clear", "-kfl" if cell["key_frames_on_loss"] else "",
        cell["seed"])


def make_cells(grid, seeds, key_frames_on_loss):
    cells = []
    for sealed, answer in variants(key_frames_on_loss):
        for redundancy in grid["redundancies"]:
            conditions = [("none", 0.0)] + [(model, loss) for model in ("random", "bursty")
                                            for loss in grid["losses"]]
            for model, loss in conditions:
                for seed in seeds:
                    cells.append({"model": model, "loss": loss, "redundancy": redundancy,
                                  "sealed": sealed, "key_frames_on_loss": answer,
                                  "seed": seed})
    for cell in cells:
        cell["kind"] = "grid"
        cell["id"] = cell_id(cell)
    return cells


def rtt_paths(axis):
    """(round trip, jitter) of every path of the axis: jitter only where half
    of it fits in each direction's delay (not at 0 ms)."""
    return [(rtt, jitter) for rtt in axis["rtts"] for jitter in axis["jitters"]
            if jitter == 0 or jitter <= rtt]


def make_rtt_cells(axis, seed, key_frames_on_loss):
    cells = []
    for rtt, jitter in rtt_paths(axis):
        for model in ("random", "bursty"):
            for answer in ([False, True] if key_frames_on_loss else [False]):
                for s in range(seed, seed + axis["seeds"]):
                    cells.append({"kind": "rtt", "model": model, "loss": axis["loss"],
                                  "redundancy": axis["redundancy"], "sealed": True,
                                  "key_frames_on_loss": answer, "seed": s, "rtt_ms": rtt,
                                  "jitter_ms": jitter})
    for cell in cells:
        cell["id"] = cell_id(cell)
    return cells


def make_change_cells(axis, seed):
    cells = []
    for rtt in axis["rtts"]:
        for follow in (True, False):
            for s in range(seed, seed + axis["seeds"]):
                cells.append({"kind": "change", "rtt_ms": rtt, "follow": follow, "seed": s})
    for cell in cells:
        cell["id"] = cell_id(cell)
    return cells


class Probes:
    """UDP probes across a path on a thread of their own, one every 50 ms
    for about |seconds|; loopback gets none."""

    def __init__(self, path, seconds):
        self.rtts = []
        self.thread = None
        if path is not None:
            count = max(10, int(seconds / 0.05))
            self.thread = threading.Thread(
                target=lambda: self.rtts.extend(path.measure_rtt(count=count, spacing=0.05)),
                daemon=True)
            self.thread.start()

    def write(self, file_path, cell):
        if self.thread is not None:
            self.thread.join(timeout=30)
        with open(file_path, "w") as file:
            json.dump({"asked_ms": cell["rtt_ms"], "jitter_ms": cell["jitter_ms"],
                       "probes_ms": [round(r, 3) for r in self.rtts]}, file)


class LineReader:
    """The lines a process prints, read on a thread of their own."""

    def __init__(self, stream):
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for line in stream:
            with self.changed:
                self.lines.append(line.strip())
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def wait_for(self, start, seconds):
        deadline = time.monotonic() + seconds
        with self.changed:
            while True:
                if any(line is not None and line.startswith(start) for line in self.lines):
                    return True
                if None in self.lines or time.monotonic() >= deadline:
                    return False
                self.changed.wait(timeout=max(0.0, deadline - time.monotonic()))


def change_figures(folder):
    """What one change of network did, from the client's document and the
    server's counters; None when either is missing."""
    change = run_figures.load_json(os.path.join(folder, "change.json"))
    server = run_figures.load_json(os.path.join(folder, "server-stats.json"))
    if not change or not server or not change.get("called_at_us"):
        return None
    video = server.get("video") or {}
    called = change["called_at_us"]
    valid = change.get("renewed_socket_first_valid_at_us") or 0
    after = [t for t in change.get("frame_times_us") or [] if valid and t >= valid]
    sent = int(video.get("frames_sent") or 0)
    rendered = int(change.get("frames_rendered") or 0)
    return {
        "result": change.get("result"),
        "error": change.get("error"),
        "call_ms": (change["returned_at_us"] - called) / 1000.0,
        "first_datagram_ms": (valid - called) / 1000.0 if valid else None,
        "first_frame_ms": (after[0] - called) / 1000.0 if after else None,
        "frames_sent": sent,
        "frames_rendered": rendered,
        "frames_lost": sent - rendered,
        "events": [e.get("event") for e in change.get("events") or []],
    }


class Lab:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build_dir)
        self.server = os.path.join(self.build, "server", "zentrik-server")
        self.library = os.path.join(self.build, "framework", "jni", "bindings", "libzentrik.so")
        self.classpath = ":".join([
            os.path.join(self.build, "java", "zentrik-demo.jar"),
            os.path.join(self.build, "java", "zentrik.jar"),
            os.path.join(self.build, "proto", "zentrik-proto.jar"),
            "/usr/share/java/protobuf.jar",
        ])
        self.lock = threading.Lock()
        self.done = 0
        self.live = False
        self.namespaces = False

    def server_answers_loss(self):
        """Whether this server can make key frames when told of loss."""
        try:
            text = subprocess.run([self.server, "--help"], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, timeout=30).stdout
        except (OSError, subprocess.TimeoutExpired):
            return False
        return "--key-frames-on-loss" in text and "--live" in text

    def check_programs(self):
        missing = [p for p in (self.server, self.library, self.classpath.split(":")[0])
                   if not os.path.exists(p)]
        if missing:
            sys.exit("linklab: not built: " + ", ".join(missing))

    def run_cell(self, cell, grid, folder):
        if cell["kind"] == "change":
            return self.run_change_cell(cell, folder)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        # The cell as asked for, beside what both ends counted.
        with open(os.path.join(folder, "cell.json"), "w") as file:
            json.dump({k: cell[k] for k in ("kind", "model", "loss", "redundancy", "sealed",
                                            "key_frames_on_loss", "seed", "rtt_ms", "jitter_ms")
                       if k in cell}, file)
        started = time.monotonic()
        path = None
        try:
            if cell["kind"] == "rtt" and self.namespaces:
                path = netpath.Path(cell["rtt_ms"], cell["jitter_ms"]).open()
            server_status, client_status = self.stream(cell, grid, folder, path)
        except (RuntimeError, OSError, subprocess.SubprocessError) as error:
            with open(os.path.join(folder, "lab.log"), "a") as log:
                log.write("{}\n".format(error))
            server_status = client_status = "failed: {}".format(error)
        finally:
            if path is not None:
                path.close()
        server_doc, client_doc = run_figures.load_run(folder)
        result = dict(cell)
        result["folder"] = os.path.relpath(folder, self.args.out)
        result["seconds"] = time.monotonic() - started
        result["server_status"] = server_status
        result["client_status"] = client_status
        result["figures"] = run_figures.figures(server_doc, client_doc)
        if cell["kind"] == "rtt":
            measured = run_figures.load_json(os.path.join(folder, "rtt.json")) or {}
            result["figures"]["rtt_probes_ms"] = measured.get("probes_ms") or []
        result["ok"] = (server_status == 0 and client_status == 0
                        and result["figures"]["accounted"])
        return result

    def stream(self, cell, grid, folder, path):
        """One run of the server and the demo client, over |path| or
        loopback; returns both exit statuses."""
        rtt_axis = cell["kind"] == "rtt"
        frame_rate = grid["rtt"]["frame_rate"] if rtt_axis else grid["frame_rate"]
        address = path.server_address if path else "127.0.0.1"
        server_args = [
            self.server, "--address=" + address, "--video-port=0", "--control-port=0",
            "--key-out=" + os.path.join(folder, "key"),
            "--seed=%d" % cell["seed"], "--redundancy=%r" % cell["redundancy"],
            "--frame-rate=%r" % frame_rate, "--loops=%d" % grid["loops"],
            # The last reports come a round trip after the last frame.
            "--linger-ms=%d" % (300 + 2 * (cell.get("rtt_ms") or 0)),
            "--stats-json=" + os.path.join(folder, "server-stats.json"),
        ]
        if cell["sealed"]:
            server_args.append("--encryption")
        # One source for every cell of a grid: the live encoder where the
        # server has one (the only source that can answer loss), else the clip.
        if self.live:
            server_args.append("--live")
        else:
            server_args.append("--clip=" + self.args.clip)
        if cell["key_frames_on_loss"]:
            server_args.append("--key-frames-on-loss")
        if cell["model"] == "random":
            server_args.append("--loss=%r" % cell["loss"])
        elif cell["model"] == "bursty":
            burst = burst_settings(cell["loss"])
            server_args += ["--burst-enter=%r" % burst["burst_enter"],
                            "--burst-exit=%r" % burst["burst_exit"],
                            "--burst-loss=%r" % burst["burst_loss"]]
        if path:
            server_args = path.server_command(server_args)
        with open(os.path.join(folder, "server.log"), "w") as server_log:
            server = netpath.track(subprocess.Popen(
                server_args, stdout=server_log, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL))
        # The client watches the server's process id: reaped at once, the
        # process is gone the moment it ends (a zombie would still count as
        # running).
        reaper = threading.Thread(target=server.wait, daemon=True)
        reaper.start()
        probes = None
        client_status = None
        try:
            ports = self.wait_for_ports(os.path.join(folder, "server.log"), server)
            if ports is not None:
                client_args = [
                    # A short run: the quick compiler and one GC thread
                    # leave the cores to the other cells.
                    "java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC",
                    "-Dzentrik.library.path=" + self.library, "-cp", self.classpath,
                    "com.brontel.android.libraries.zentrik.demo.DemoClient",
                    "--address", address,
                    "--video-port", str(ports["video"]), "--control-port", str(ports["control"]),
                    "--key-file", os.path.join(folder, "key"), "--server-pid", str(server.pid),
                    "--touches", "0", "--idle-ms", "0", "--frame-timeout-ms", "-1",
                    "--max-seconds", "300",
                    "--output", os.path.join(folder, "received.h264"),
                    "--stats-json", os.path.join(folder, "client-stats.json"),
                ]
                if not cell["sealed"]:
                    client_args.append("--no-encryption")
                if path:
                    client_args = path.client_command(client_args)
                if rtt_axis:
                    # The round trip as the stream meets it: probes all
                    # through the run, beside its datagrams.
                    probes = Probes(path, 120 * grid["loops"] / frame_rate)
                with open(os.path.join(folder, "client.out"), "w") as out, \
                        open(os.path.join(folder, "client.log"), "w") as err:
                    client = netpath.track(subprocess.Popen(
                        client_args, stdout=out, stderr=err, stdin=subprocess.DEVNULL))
                    try:
                        client_status = client.wait(timeout=400)
                    finally:
                        if client.poll() is None:
                            client.kill()
                            client.wait()
                        netpath.untrack(client)
            server_status = server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
            client_status = server_status = "timed out"
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
            netpath.untrack(server)
            if probes is not None:
                probes.write(os.path.join(folder, "rtt.json"), cell)
            try:
                os.remove(os.path.join(folder, "key"))
            except OSError:
                pass
        return server_status, client_status

    def run_change_cell(self, cell, folder):
        """A change of network mid-stream: the client's namespace moves to
        a new address and the app's session calls networkChanged(); against
        a server that follows the client (--follow-client) or not."""
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        with open(os.path.join(folder, "cell.json"), "w") as file:
            json.dump({k: cell[k] for k in ("kind", "rtt_ms", "follow", "seed")}, file)
        started = time.monotonic()
        path = None
        status = "not run"
        try:
            if self.namespaces:
                path = netpath.Path(cell["rtt_ms"], 0).open()
            status = self.change_network(cell, folder, path)
        except (RuntimeError, OSError, subprocess.SubprocessError, ValueError) as error:
            status = "failed: {}".format(error)
        finally:
            if path is not None:
                path.close()
        result = dict(cell)
        result["folder"] = os.path.relpath(folder, self.args.out)
        result["seconds"] = time.monotonic() - started
        result["status"] = status
        result["figures"] = change_figures(folder)
        result["ok"] = status == 0 and result["figures"] is not None
        return result

    def change_network(self, cell, folder, path):
        address = path.server_address if path else "127.0.0.1"
        server_args = [
            self.server, "--address=" + address, "--video-port=0", "--control-port=0",
            "--key-out=" + os.path.join(folder, "key"), "--encryption", "--loops=1",
            "--linger-ms=300", "--stats-json=" + os.path.join(folder, "server-stats.json")]
        server_args += ["--live", "--key-frames-on-loss"] if self.live else [
            "--clip=" + self.args.clip]
        if cell["follow"]:
            server_args.append("--follow-client")
        if path:
            server_args = path.server_command(server_args)
        with open(os.path.join(folder, "server.log"), "w") as server_log:
            server = netpath.track(subprocess.Popen(server_args, stdout=server_log,
                                                    stderr=subprocess.STDOUT,
                                                    stdin=subprocess.DEVNULL))
        client = None
        try:
            ports = self.wait_for_ports(os.path.join(folder, "server.log"), server)
            if ports is None:
                return "the server did not start"
            client_args = [
                "java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC",
                "-Dzentrik.library.path=" + self.library, "-cp", self.classpath,
                "com.brontel.android.libraries.zentrik.demo.NetworkChangeClient",
                "--address", address, "--video-port", str(ports["video"]),
                "--control-port", str(ports["control"]),
                "--key-file", os.path.join(folder, "key"),
                "--stats-json", os.path.join(folder, "change.json"), "--max-seconds", "60"]
            if path:
                client_args = path.client_command(client_args)
            with open(os.path.join(folder, "client.log"), "w") as err:
                client = netpath.track(subprocess.Popen(
                    client_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                    text=True))
            lines = LineReader(client.stdout)
            if not lines.wait_for("first frame", 30):
                return "no first frame"
            # A second of steady stream, then the device changes networks:
            # on a path the old address goes; on loopback only the socket
            # is new.
            time.sleep(1.0)
            if path:
                path.move_client()
            client.stdin.write("change\n")
            client.stdin.flush()
            if not lines.wait_for("network changed:", 30):
                return "networkChanged() did not return"
            # The client plays until the server has sent everything.
            try:
                server.wait(timeout=60)
            except subprocess.TimeoutExpired:
                return "the server did not end"
            try:
                client.stdin.write("stop\n")
                client.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
            return client.wait(timeout=30)
        finally:
            for process in (client, server):
                if process is None:
                    continue
                if process.poll() is None:
                    process.kill()
                    process.wait()
                netpath.untrack(process)
            try:
                os.remove(os.path.join(folder, "key"))
            except OSError:
                pass

    @staticmethod
    def wait_for_ports(log_path, server):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            ports = {}
            with open(log_path) as log:
                for line in log:
                    words = line.split()
                    if len(words) == 3 and words[1] == "port" and words[0] in ("video", "control"):
                        ports[words[0]] = int(words[2])
            if len(ports) == 2:
                return ports
            if server.poll() is not None:
                return None
            time.sleep(0.02)
        return None

    def report_progress(self, result, total, started):
        f = result["figures"]
        with self.lock:
            self.done += 1
            elapsed = int(time.monotonic() - started)
            head = "[{:4d}/{}  {:2d}:{:02d}] ".format(self.done, total, elapsed // 60,
                                                    elapsed % 60)
            if result["kind"] == "change":
                line = head + "change of network, round trip {} ms, {}, seed {}: ".format(
                    result["rtt_ms"], "follows" if result["follow"] else "does not follow",
                    result["seed"])
                if result["ok"]:
                    line += ("networkChanged() {} after {:.0f} ms, first frame on the new path"
                             " {}, {} of {} frames lost").format(
                        f["result"], f["call_ms"],
                        "after {:.0f} ms".format(f["first_frame_ms"])
                        if f["first_frame_ms"] is not None else "never",
                        f["frames_lost"], f["frames_sent"])
                else:
                    line += "FAILED ({}; logs in {})".format(result["status"], result["folder"])
                print(line, flush=True)
                return
            if result["kind"] == "rtt":
                head += "round trip {} ms{}, ".format(
                    result["rtt_ms"], " ± {} ms".format(result["jitter_ms"] / 2)
                    if result["jitter_ms"] else "")
            line = head + ("{:<6} {:4.0%}  redundancy {:4.0%}  {:<6}{}  seed {:<3} ").format(
                result["model"], result["loss"],
                result["redundancy"], "sealed" if result["sealed"] else "clear",
                " key frames on loss" if result["key_frames_on_loss"] else "", result["seed"])
            if result["ok"]:
                line += "{:3d}/{} frames rendered, {:.1f} s frozen".format(
                    f["frames_rendered"], f["frames_sent"], f["frozen_s"])
                if f["lost_on_the_way"]:
                    line += ", {} datagrams lost on the way".format(f["lost_on_the_way"])
                if f.get("rtt_probes_ms"):
                    line += ", round trip measured {:.1f} ms".format(
                        netpath.rtt_summary(f["rtt_probes_ms"])["median_ms"])
            else:
                line += "FAILED (server {}, client {}; logs in {})".format(
                    result["server_status"], result["client_status"], result["folder"])
            print(line, flush=True)


def usable_cores():
    """The cores this process may run on (taskset narrows them)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def cpu_description():
    model, flags = "?", []
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                key, _, value = line.partition(":")
                if key.strip() == "model name" and model == "?":
                    model = value.strip()
                elif key.strip() == "flags":
                    flags = value.split()
                    break
    except OSError:
        pass
    wanted = ("ssse3", "sse4_2", "avx2", "avx512f", "aes", "pclmulqdq", "vpclmulqdq")
    return {"model": model, "cores": usable_cores(), "machine_cores": os.cpu_count(),
            "flags": [flag for flag in wanted if flag in flags]}


def git_commit():
    try:
        return subprocess.check_output(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                                       stderr=subprocess.DEVNULL, text=True).strip()
    except (OSError, subprocess.CalledProcessError):
        return "?"


def main():
    parser = argparse.ArgumentParser(prog="scripts/linklab")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seeds", type=int, default=0)
    parser.add_argument("--no-key-frames-on-loss", action="store_true")
    parser.add_argument("--jobs", type=int, default=0)
    parser.add_argument("--out", default="out/linklab")
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--clip", default=os.path.join(ROOT, "testdata", "clip.h264"))
    args = parser.parse_args()
    args.out = os.path.abspath(args.out)
    args.clip = os.path.abspath(args.clip)
    grid_name = "quick" if args.quick else "default"
    grid = GRIDS[grid_name]
    jobs = args.jobs or max(2, 6 * usable_cores())
    lab = Lab(args)
    lab.check_programs()
    answers = lab.server_answers_loss() and not args.no_key_frames_on_loss
    lab.live = answers
    seeds = list(range(args.seed, args.seed + (args.seeds or grid["seeds"])))
    # The path runs: in namespaces of their own where this machine allows
    # them, else on loopback, said in one line.
    netpath.remove_on_signals()
    why_not = netpath.unavailable()
    lab.namespaces = why_not is None
    if why_not:
        print("linklab: no network namespaces here ({}): the round-trip axis and the change of"
              " network run on loopback".format(why_not), flush=True)
    rtt_axis = dict(grid["rtt"])
    if not lab.namespaces:
        rtt_axis["rtts"], rtt_axis["jitters"] = [0], [0]
    if args.seeds:
        rtt_axis["seeds"] = min(rtt_axis["seeds"], args.seeds)
    change_axis = dict(grid["change"])
    if not lab.namespaces:
        change_axis["rtts"] = [0]
    # The slow runs first, so that none is left alone at the end.
    cells = (make_change_cells(change_axis, args.seed)
             + make_rtt_cells(rtt_axis, args.seed, answers)
             + make_cells(grid, seeds, answers))
    jobs = min(jobs, len(cells))
    # The cells of an earlier run (perhaps of another grid) go first: the
    # report is about this run's cells only.
    shutil.rmtree(os.path.join(args.out, "cells"), ignore_errors=True)
    os.makedirs(os.path.join(args.out, "cells"))

    print("linklab: {} cells ({} grid, seeds {}-{}{}; round trips {} ms, {} seeds each; a change"
          " of network at {} ms), {} at a time; each cell's logs and counters in {}".format(
              len(cells), grid_name, seeds[0], seeds[-1],
              ", key frames on loss off and on" if answers else
              ", no key frames on loss (this server cannot answer loss)",
              ", ".join(str(r) for r in rtt_axis["rtts"]), rtt_axis["seeds"],
              ", ".join(str(r) for r in change_axis["rtts"]), jobs,
              os.path.join(args.out, "cells")), flush=True)
    started = time.monotonic()
    begun = datetime.datetime.now().astimezone()
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(lab.run_cell, cell, grid,
                               os.path.join(args.out, "cells", cell["id"])) for cell in cells]
        for future in concurrent.futures.as_completed(futures):
            result = future.result()
            lab.report_progress(result, len(cells), started)
            results.append(result)
    order = {cell["id"]: i for i, cell in enumerate(cells)}
    results.sort(key=lambda r: order[r["id"]])

    run = {
        "grid": grid_name,
        "seeds": seeds,
        "key_frames_on_loss": answers,
        "source": "live" if answers else "clip",
        "losses": grid["losses"],
        "redundancies": grid["redundancies"],
        "frame_rate": grid["frame_rate"],
        "loops": grid["loops"],
        "mean_burst": MEAN_BURST,
        "rtt_axis": rtt_axis,
        "rtt_paths": [list(p) for p in rtt_paths(rtt_axis)],
        "change_axis": change_axis,
        "namespaces": lab.namespaces,
        "namespaces_missing": why_not,
        "clip": os.path.relpath(args.clip, ROOT),
        "jobs": jobs,
        "started": begun.isoformat(timespec="seconds"),
        "seconds": round(time.monotonic() - started, 1),
        "cpu": cpu_description(),
        "commit": git_commit(),
    }
    with open(os.path.join(args.out, "cells.json"), "w") as file:
        json.dump({"run": run, "cells": results}, file, indent=1)
    report = os.path.join(args.out, "report.html")
    conclusion = linklab_report.write_report(run, results, report)
    failed = [r for r in results if not r["ok"]]
    print("linklab: {} cells in {:.0f} s{}".format(
        len(results), run["seconds"],
        "; {} FAILED (see their logs)".format(len(failed)) if failed else ""))
    for line in linklab_report.headlines(run, results):
        if line:
            print("linklab: " + line)
    print("linklab: report " + report)
    print("linklab: " + conclusion)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
