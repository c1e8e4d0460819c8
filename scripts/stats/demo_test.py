#!/usr/bin/python3
"""scripts/demo as a new user runs it, against a built tree.

  demo_test.py --build-dir BUILD --out FOLDER

Bad options are refused before anything is set up or built; the default run
is OK with every frame accounted for, and fails when judged again with a
client that failed, one that wrote only some of its frames or a server that
missed a signal; a run whose player gives up and a run whose client stops
for want of frames both fail, each saying why, with the figures of both
ends.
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
    ]
    for arguments, message in bad_options:
        status, output = demo(*arguments, timeout=30)
        assert status == 2, (arguments, status, output)
        assert message in output, (arguments, output)
        assert "line " not in output and "== set-up" not in output, (arguments, output)
    print(f"{len(bad_options)} bad command lines refused before set-up")

    out = os.path.join(args.out, "default")
    status, output = demo("--build-dir", args.build_dir, "--out", out)
    print(output)
    assert status == 0, status
    server, client = run_figures.load_run(out)
    f = run_figures.figures(server, client)
    assert f"demo: OK: all {f['frames_sent']} frames of the clip accounted for" in output
    assert f["frames_sent"] == f["frames_to_send"] == 120
    assert f["datagrams_made"] == f["datagrams_dropped_on_purpose"] + f["datagrams_sent"]
    assert table_row(output, "datagrams made") == [f["datagrams_made"]]
    assert table_row(output, "  sent") == [f["datagrams_sent"]]
    assert table_row(output, "  received") == [f["datagrams_received"]]
    assert table_row(output, "  rendered")[0] == f["frames_rendered"] > 0
    assert f"{f['frames_rendered']} frames decoded by ffmpeg" in output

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

    # No repair packets at 10 % loss: the key frames are lost, nothing
    # renders for longer than --idle-ms and the client gives up.
    out = os.path.join(args.out, "no-redundancy")
    status, output = demo("--build-dir", args.build_dir, "--out", out, "--redundancy", "0",
                          "--idle-ms", "1000")
    print(output)
    assert status == 1, status
    assert ("demo: FAILED: the client stopped before the server finished: no frame for 1 s"
            " (--idle-ms)") in output
    assert table_row(output, "frames sent")[0] == 120
    return 0


if __name__ == "__main__":
    sys.exit(main())
