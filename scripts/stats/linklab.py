#!/usr/bin/python3
"""The link lab: the reference server and the real Java client over loopback
across a grid of network conditions and redundancies, and one HTML report.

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
    },
    # Seconds: for the test suite.
    "quick": {
        "losses": [0.10],
        "redundancies": [0.0, 0.5],
        "seeds": 2,
        "frame_rate": 60,
        "loops": 1,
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


def cell_id(cell):
    return "{}-{:03.0f}-r{:03.0f}-{}{}-s{}".format(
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
        cell["id"] = cell_id(cell)
    return cells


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
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        # The cell as asked for, beside what both ends counted.
        with open(os.path.join(folder, "cell.json"), "w") as file:
            json.dump({k: cell[k] for k in ("model", "loss", "redundancy", "sealed",
                                            "key_frames_on_loss", "seed")}, file)
        server_args = [
            self.server, "--address=127.0.0.1", "--video-port=0", "--control-port=0",
            "--key-out=" + os.path.join(folder, "key"),
            "--seed=%d" % cell["seed"], "--redundancy=%r" % cell["redundancy"],
            "--frame-rate=%r" % grid["frame_rate"], "--loops=%d" % grid["loops"],
            "--linger-ms=300",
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
        started = time.monotonic()
        with open(os.path.join(folder, "server.log"), "w") as server_log:
            server = subprocess.Popen(server_args, stdout=server_log, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL)
        # The client watches the server's process id: reaped at once, the
        # process is gone the moment it ends (a zombie would still count as
        # running).
        reaper = threading.Thread(target=server.wait, daemon=True)
        reaper.start()
        try:
            ports = self.wait_for_ports(os.path.join(folder, "server.log"), server)
            client_status = None
            if ports is not None:
                client_args = [
                    # A short run: the quick compiler and one GC thread
                    # leave the cores to the other cells.
                    "java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC",
                    "-Dzentrik.library.path=" + self.library, "-cp", self.classpath,
                    "com.brontel.android.libraries.zentrik.demo.DemoClient",
                    "--video-port", str(ports["video"]), "--control-port", str(ports["control"]),
                    "--key-file", os.path.join(folder, "key"), "--server-pid", str(server.pid),
                    "--touches", "0", "--idle-ms", "0", "--frame-timeout-ms", "-1",
                    "--max-seconds", "300",
                    "--output", os.path.join(folder, "received.h264"),
                    "--stats-json", os.path.join(folder, "client-stats.json"),
                ]
                if not cell["sealed"]:
                    client_args.append("--no-encryption")
                with open(os.path.join(folder, "client.out"), "w") as out, \
                        open(os.path.join(folder, "client.log"), "w") as err:
                    client_status = subprocess.call(client_args, stdout=out, stderr=err,
                                                    stdin=subprocess.DEVNULL, timeout=400)
            server_status = server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
            client_status = server_status = "timed out"
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
            try:
                os.remove(os.path.join(folder, "key"))
            except OSError:
                pass
        server_doc, client_doc = run_figures.load_run(folder)
        result = dict(cell)
        result["folder"] = os.path.relpath(folder, self.args.out)
        result["seconds"] = time.monotonic() - started
        result["server_status"] = server_status
        result["client_status"] = client_status
        result["figures"] = run_figures.figures(server_doc, client_doc)
        result["ok"] = (server_status == 0 and client_status == 0
                        and result["figures"]["accounted"])
        return result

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
            line = ("[{:4d}/{}  {:2d}:{:02d}] {:<6} {:4.0%}  redundancy {:4.0%}  {:<6}{}"
                    "  seed {:<3} ").format(
                self.done, total, elapsed // 60, elapsed % 60, result["model"], result["loss"],
                result["redundancy"], "sealed" if result["sealed"] else "clear",
                " key frames on loss" if result["key_frames_on_loss"] else "", result["seed"])
            if result["ok"]:
                line += "{:3d}/{} frames rendered, {:.1f} s frozen".format(
                    f["frames_rendered"], f["frames_sent"], f["frozen_s"])
                if f["lost_on_the_way"]:
                    line += ", {} datagrams lost on the way".format(f["lost_on_the_way"])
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
    cells = make_cells(grid, seeds, answers)
    jobs = min(jobs, len(cells))
    # The cells of an earlier run (perhaps of another grid) go first: the
    # report is about this run's cells only.
    shutil.rmtree(os.path.join(args.out, "cells"), ignore_errors=True)
    os.makedirs(os.path.join(args.out, "cells"))

    print("linklab: {} cells ({} grid, seeds {}-{}{}), {} at a time; each cell's logs and"
          " counters in {}".format(
              len(cells), grid_name, seeds[0], seeds[-1],
              ", key frames on loss off and on" if answers else
              ", no key frames on loss (this server cannot answer loss)", jobs,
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
    print("linklab: report " + report)
    print("linklab: " + conclusion)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
