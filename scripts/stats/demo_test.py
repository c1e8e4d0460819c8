#!/usr/bin/python3
"""scripts/demo as a new user runs it, against a built tree.

  demo_test.py --build-dir BUILD --out FOLDER

Bad options are refused before anything is set up or built; the default run
is OK with every frame accounted for, shows the same loss pattern with and
without redundancy and key frames on loss beside it, each line agreeing with
that run's counters, and fails when judged again with a client that failed,
one that wrote only some of its frames or a server that missed a signal; a
run whose player gives up and a run whose client stops for want of frames
both fail, each saying why once, with the figures of both ends and the frame
rate over the whole run. With --rtt and --jitter the demo runs over a path
between two namespaces and states the round trip measured on it (close to
the one asked for); where no namespaces can be had it says so in one line
and runs on loopback. Either way nothing of the path is left behind.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import netpath  # noqa: E402
import run_figures  # noqa: E402


def demo(*arguments, timeout=240):
    run = subprocess.run([os.path.join(ROOT, "scripts", "demo"), *arguments],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         stdin=subprocess.DEVNULL, timeout=timeout)
    return run.returncode, run.stdout


def table_row(output, label):
    """The numbers of one row of the summary's table."""
    for line in output.splitlines():
        if line.startswith("  " + label + "  "):
            return [int(n) for n in re.findall(r"\b\d+\b", line[len(label) + 2:])]
    raise AssertionError(f"no row {label!r} in:\n{output}")


def check_frame_rate(output, f):
    """The "frame rate in all" row: the frames rendered over the run's whole
    time, which reaches at least to the last frame rendered."""
    line = next(l for l in output.splitlines() if l.startswith("  frame rate in all "))
    fps, rendered, seconds = re.fullmatch(
        r"  frame rate in all +(\d+\.\d) +frames/s: (\d+) rendered over the run's"
        r" (\d+\.\d+) s", line).groups()
    fps, rendered, seconds = float(fps), int(rendered), float(seconds)
    assert rendered == f["frames_rendered"], (line, f["frames_rendered"])
    assert abs(fps - (rendered / seconds if seconds else 0)) <= 0.06, line
    with open(f["_client_path"], encoding="utf-8") as file:
        client = json.load(file)
    started = client["player"]["run_started_at_us"]
    if rendered:
        assert seconds >= (client["client"]["last_frame_at_us"] - started) / 1e6 - 0.01, line
    return fps


def figures_of(folder):
    f = run_figures.figures(*run_figures.load_run(folder))
    f["_client_path"] = os.path.join(folder, "client-stats.json")
    return f


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    bad_options = [
        (["--loss"], "demo: --loss needs a value"),
        (["--loss", "--seed", "2"], "demo: --loss needs a value"),
        (["--loss", "2"], "demo: --loss must lie between 0 and 1 (not 2)"),
        (["--loss=-0.1"], "demo: --loss must lie between 0 and 1 (not -0.1)"),
        (["--redundancy", "lots"], "demo: --redundancy must be a number of at least 0"),
        (["--seed", "1.5"], "demo: --seed must be a whole number"),
        (["--clip", "/nonexistent.h264"], "demo: --clip: no readable file /nonexistent.h264"),
        (["--frames"], "demo: unknown option --frames"),
        (["--rtt", "2000"], "demo: --rtt must be a whole number of milliseconds from 0 to 1000"),
        (["--rtt", "-5"],
         "demo: --rtt must be a whole number of milliseconds from 0 to 1000 (not -5)"),
        (["--jitter", "5"], "demo: --jitter needs --rtt"),
        (["--rtt", "20", "--jitter", "30"], "demo: --jitter must not exceed --rtt (30 > 20)"),
        (["--clip", os.path.join(ROOT, "testdata", "clip.h264"), "--key-frames-on-loss"],
         "demo: --key-frames-on-loss needs the live source, not --clip"),
        # A mistyped tree is refused, not built anew wherever it points.
        (["--build-dir", "/nonexistent/sub/build"],
         "demo: --build-dir: no folder /nonexistent/sub to hold /nonexistent/sub/build"),
    ]
    for arguments, message in bad_options:
        status, output = demo(*arguments, timeout=30)
        assert status == 2, (arguments, status, output)
        assert message in output, (arguments, output)
        assert "line " not in output and "== set-up" not in output, (arguments, output)
    print(f"{len(bad_options)} bad command lines refused before set-up")

    # Over a path with a round trip and jitter, and where namespaces cannot
    # be had (as when not root), on loopback.
    os.environ["ZENTRIK_NETNS_PREFIX"] = "zk-demotest{}".format(os.getpid())
    why_not = netpath.unavailable()
    for environment, where in [({}, "path" if why_not is None else "loopback"),
                               ({"ZENTRIK_NO_NETNS": "1"}, "loopback")]:
        out = os.path.join(args.out, "rtt-" + where)
        run = subprocess.run([os.path.join(ROOT, "scripts", "demo"), "--build-dir",
                              args.build_dir, "--out", out, "--rtt", "60", "--jitter", "10",
                              "--no-compare"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, stdin=subprocess.DEVNULL, timeout=240,
                             env=dict(os.environ, **environment))
        print(run.stdout)
        assert run.returncode == 0, run.returncode
        f = figures_of(out)
        assert f"demo: OK: all {f['frames_sent']} frames sent accounted for" in run.stdout
        if where == "path":
            line = next(l for l in run.stdout.splitlines() if l.startswith("  network: "))
            measured = float(re.search(r"measured (\d+\.\d+) ms", line).group(1))
            assert line.startswith("  network: a path between two namespaces, round trip 60 ms,"
                                   " jitter 10 ms; measured "), line
            assert 55 <= measured <= 70, line
            with open(os.path.join(out, "server.log"), encoding="utf-8") as file:
                assert "client registered from 198.18.0.2:" in file.read()
        else:
            reason = "ZENTRIK_NO_NETNS is set" if environment else why_not
            assert (f"demo: no network namespaces here ({reason}): running on"
                    " loopback, without the round trip asked") in run.stdout, run.stdout
            assert "  network: loopback" in run.stdout, run.stdout
    if why_not is None:
        left = [n for n in subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL, text=True).stdout.split()
                if n.startswith(os.environ["ZENTRIK_NETNS_PREFIX"])]
        assert not left, left

    out = os.path.join(args.out, "default")
    status, output = demo("--build-dir", args.build_dir, "--out", out)
    print(output)
    assert status == 0, status
    f = figures_of(out)
    assert f"demo: OK: all {f['frames_sent']} frames sent accounted for" in output
    assert f["live"] and f["answers_loss"], f
    assert f["frames_sent"] == f["frames_to_send"] == 120
    assert f["datagrams_made"] == f["datagrams_dropped_on_purpose"] + f["datagrams_sent"]
    assert table_row(output, "datagrams made") == [f["datagrams_made"]]
    assert table_row(output, "  sent") == [f["datagrams_sent"]]
    assert table_row(output, "  received") == [f["datagrams_received"]]
    assert table_row(output, "  rendered")[0] == f["frames_rendered"] > 0
    assert f"{f['frames_rendered']} frames decoded by ffmpeg" in output
    check_frame_rate(output, f)

    # The same loss pattern four ways, this run among them, one line each,
    # each agreeing with its own run's counters.
    lines = output.splitlines()
    head = lines.index("== the same loss (random loss 10 %, seed 1), with and without"
                       " redundancy and key frames on loss")
    rows = lines[head + 2:head + 6]
    with open(os.path.join(out, "compare", "compare.json"), encoding="utf-8") as file:
        others = json.load(file)["runs"]
    assert len(others) == 3 and all(o["ok"] for o in others), others
    runs = {(0.5, True): f}
    for other in others:
        runs[(other["redundancy"], other["key_frames_on_loss"])] = run_figures.figures(
            *run_figures.load_run(os.path.join(out, "compare", other["folder"])))
    labels = {(0.5, True): "redundancy 50 %, key frames on loss",
              (0.5, False): "redundancy 50 %, no key frames on loss",
              (0.0, True): "no redundancy, key frames on loss",
              (0.0, False): "no redundancy, no key frames on loss"}
    for row, key in zip(rows, labels):
        g = runs[key]
        assert row.startswith("  " + labels[key] + " "), (row, key)
        numbers = re.findall(r"\d+(?:\.\d+)?", row[len(labels[key]) + 2:])
        assert numbers[:2] == [str(g["frames_rendered"]), str(g["frames_sent"])], (row, g)
        assert numbers[3] == str(g["frames_withheld"]), (row, g)
        assert row.endswith("this run") == (key == (0.5, True)), row
    # The same loss pattern: the same seed and rate in every run.
    for key, g in runs.items():
        assert (g["seed"], g["loss"], g["encryption"]) == (1, 0.1, True), (key, g["seed"])
        assert g["answers_loss"] == key[1] and g["redundancy"] == key[0], key
    # What each buys, at this loss: redundancy and key frames on loss each
    # render more than going without.
    assert f["frames_rendered"] >= runs[(0.0, True)]["frames_rendered"]
    assert f["frames_rendered"] >= runs[(0.5, False)]["frames_rendered"]

    # The same figures, judged again: a client that failed (its own exit
    # status), or that wrote only some of the frames it rendered, fails.
    def judge(folder, client_status, decoded):
        run = subprocess.run([sys.executable, os.path.join(HERE, "demo_summary.py"), "--out",
                              folder, "--server-status", "0", "--client-status",
                              str(client_status), "--decoded", str(decoded)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return run.returncode, run.stdout

    def altered_copy(name, document_name, change):
        folder = os.path.join(args.out, name)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(out, folder)
        path = os.path.join(folder, document_name)
        with open(path, encoding="utf-8") as file:
            document = json.load(file)
        change(document)
        with open(path, "w", encoding="utf-8") as file:
            json.dump(document, file)
        return folder

    status, verdict = judge(out, 1, f["frames_written"])
    assert status == 1 and "demo: FAILED: the client failed (exit 1)" in verdict, verdict
    short = altered_copy("short-write", "client-stats.json",
                         lambda d: d["client"].update(frames_written=10))
    status, verdict = judge(short, 1, 10)
    assert status == 1 and (f"demo: FAILED: the client wrote 10 of the {f['frames_rendered']}"
                            " frames it rendered") in verdict, verdict
    # A signal the server never got fails the run, though the client sent it.
    assert f["signals_received_by_server"] == f["signals_sent"] > 0, f
    lost_signal = altered_copy(
        "lost-signal", "server-stats.json",
        lambda d: d["control"].update(signals_received=f["signals_sent"] - 1))
    status, verdict = judge(lost_signal, 0, f["frames_written"])
    assert status == 1 and (f"demo: FAILED: the server received {f['signals_sent'] - 1} of the"
                            f" {f['signals_sent']} signals sent") in verdict, verdict

    # Every datagram is lost: the player's frame time-out ends the run while
    # the server still streams.
    out = os.path.join(args.out, "all-lost")
    status, output = demo("--build-dir", args.build_dir, "--out", out, "--loss", "1")
    print(output)
    assert status == 1, status
    assert ("demo: FAILED: the client stopped before the server finished: the player ended by"
            " itself with ERROR_FRAME_TIMEOUT") in output
    made = table_row(output, "datagrams made")[0]
    assert table_row(output, "  dropped on purpose")[:1] == [made] and made > 0
    assert table_row(output, "  sent") == [0]
    assert table_row(output, "  received") == [0]
    # Said once by the demo, in the verdict (and once by the library, in the
    # run's last log line, which the summary quotes); nothing was sent, so
    # nothing was sent late.
    summary = output[output.index("== summary"):]
    quoted = [l for l in summary.split("\n") if l.startswith("  client  E/native: ")]
    assert len(quoted) == 1 and "the run ended with ERROR_FRAME_TIMEOUT (4): no decodable" \
        " frame for 3000 ms (frame_timeout_ms): no datagram came from" in quoted[0], quoted
    assert summary.count("ERROR_FRAME_TIMEOUT") == 2, summary
    assert "client stopped:" not in summary, summary
    assert "sent after the client stopped" not in summary, summary
    assert "nothing reached the client: every datagram was dropped on purpose" in summary
    assert check_frame_rate(output, figures_of(out)) == 0.0

    # No repair packets at 10 % loss and no key frames on loss: a lost
    # datagram costs every frame up to the next key frame that gets through
    # whole; the picture stands still for longer than --idle-ms and the
    # client gives up. Its frame rate counts the standstill.
    out = os.path.join(args.out, "no-redundancy")
    status, output = demo("--build-dir", args.build_dir, "--out", out, "--redundancy", "0",
                          "--no-key-frames-on-loss", "--idle-ms", "1000", "--no-compare")
    print(output)
    assert status == 1, status
    assert ("demo: FAILED: the client stopped before the server finished: no frame for 1 s"
            " (--idle-ms)") in output
    assert table_row(output, "frames sent")[0] == 120
    assert "== the same loss" not in output
    f = figures_of(out)
    fps = check_frame_rate(output, f)
    assert fps < 0.5 * 30 and f["frames_rendered"] > 0, (fps, f["frames_rendered"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
