#!/usr/bin/python3
"""The link lab end to end on its quick grid, as the test suite runs it.

  linklab_test.py --build-dir BUILD --out FOLDER

Runs scripts/linklab --quick on a built tree, then looks at the report in
headless chromium (linklab_check): the plots are there, every error bar is
drawn and every number and interval agrees with both ends' counters. The
paths of the round-trip axis must give the round trip asked for, as their
probes measured it; a change of network must play on against a server that
follows and be reported, within its bound, against one that does not. Runs
the grid a second time with the same seeds and expects the same loss and
the same frames in every run. Finally the check must refuse copies of the
report with one number changed, one interval changed and one bar drawn
where its numbers do not put it. None of it writes into the user's home
folder, and no network namespace of the lab's is left behind.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import linklab_check  # noqa: E402
import linklab_stats  # noqa: E402
import netpath  # noqa: E402
import run_figures  # noqa: E402

# Figures that follow from the seed alone (given that the loopback itself
# lost nothing).
LAB_PREFIX = "zk-labtest{}".format(os.getpid())
REPEATED = ("datagrams_made", "datagrams_dropped_on_purpose", "datagrams_sent", "frames_sent",
            "frames_rendered", "frames_withheld_incomplete",
            "frames_withheld_missing_reference", "blocks_beyond_repair", "packets_repaired")


def run_lab(build, out):
    shutil.rmtree(out, ignore_errors=True)
    lab = subprocess.run([os.path.join(ROOT, "scripts", "linklab"), "--quick", "--prebuilt",
                          "--build-dir", build, "--out", out],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         timeout=300)
    print(lab.stdout)
    lines = lab.stdout.splitlines()
    assert lab.returncode == 0, f"linklab exited {lab.returncode}"
    assert lines[-2] == "linklab: report " + os.path.join(out, "report.html"), lines[-2]
    assert lines[-1].startswith("linklab: To render at least 99 % of frames"), lines[-1]
    assert "95 % interval over 2 seeds" in lines[-1], lines[-1]
    cells = {}
    for name in os.listdir(os.path.join(out, "cells")):
        folder = os.path.join(out, "cells", name)
        if name.startswith("change-"):
            cells[name] = run_figures.load_json(os.path.join(folder, "change.json"))
            continue
        cells[name] = run_figures.figures(*run_figures.load_run(folder))
        if name.startswith("rtt"):
            cells[name]["probes"] = (run_figures.load_json(os.path.join(folder, "rtt.json"))
                                     or {}).get("probes_ms")
    return cells


def namespaces_of_this_run():
    try:
        listed = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True).stdout.split()
    except OSError:
        return []  # no iproute2: no namespaces either
    return [n for n in listed if n.startswith(LAB_PREFIX + "-")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    first_out, second_out = os.path.join(args.out, "first"), os.path.join(args.out, "second")
    # The lab, its plots and the browser leave the user's home folder as it
    # was: here an empty one, which must stay empty.
    home = tempfile.mkdtemp(prefix="linklab-home-")
    os.environ["HOME"] = home
    # The lab's namespaces carry this prefix, so that the test finds its
    # own (and only its own) if any were left behind.
    os.environ["ZENTRIK_NETNS_PREFIX"] = LAB_PREFIX
    namespaces = netpath.unavailable() is None

    # Bad command lines are refused before anything runs.
    for arguments, message in [
            (["--seeds", "0"], "linklab: --seeds must be a whole number from 1 to 999 (not 0)"),
            (["--build-dir", "/nonexistent/sub/build"],
             "linklab: --build-dir: no folder /nonexistent/sub to hold /nonexistent/sub/build")]:
        refused = subprocess.run([os.path.join(ROOT, "scripts", "linklab"), *arguments],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=30)
        assert refused.returncode == 2 and message in refused.stdout, (arguments, refused.stdout)
        assert "== set-up" not in refused.stdout, refused.stdout

    first = run_lab(args.build_dir, first_out)
    assert not namespaces_of_this_run(), namespaces_of_this_run()
    # No loss, random and bursty loss; two redundancies; sealed and clear,
    # and sealed with key frames on loss where the server answers loss; two
    # seeds each. The round trips 0 and 60 ms, the latter with jitter too,
    # at 10 % random and bursty loss, where namespaces can be had (else
    # loopback alone); a change of network with and without a server that
    # follows.
    answers = any(name.endswith("-kfl-s1") for name in first)
    grid = [n for n in first if not n.startswith(("rtt", "change-"))]
    rtt = [n for n in first if n.startswith("rtt")]
    change = [n for n in first if n.startswith("change-")]
    assert len(grid) == 3 * 2 * (3 if answers else 2) * 2, sorted(grid)
    assert len(rtt) == (3 if namespaces else 1) * 2 * (2 if answers else 1) * 2, sorted(rtt)
    assert len(change) == 2, sorted(change)
    # The path gives the round trip asked for: the median of its probes
    # within 2 ms and 5 % of it, and within half the jitter more with
    # jitter (every datagram waits for the one before it, which pushes the
    # median up).
    for name in rtt:
        probes = first[name]["probes"]
        if not namespaces:
            assert not probes, name
            continue
        asked, jitter = int(name[3:6]), int(name[8:10])
        assert len(probes) >= 30, (name, len(probes))
        measured = linklab_stats.median(probes)
        assert abs(measured - asked) <= 2 + 0.05 * asked + jitter / 2, (name, measured)
        print(f"{name}: round trip asked {asked} ms, jitter {jitter} ms: measured"
              f" {measured:.2f} ms over {len(probes)} probes")
    # Against a server that follows, networkChanged() returns OK and the
    # stream goes on from the new path; against one that does not, it says
    # so within its bound (1 s) and the session ends the video with that
    # reason.
    for name in change:
        c = first[name]
        took_ms = (c["returned_at_us"] - c["called_at_us"]) / 1000
        if "-follow-" in name:
            assert c["result"] == "OK", (name, c["result"])
            assert c["renewed_socket_first_valid_at_us"] > c["called_at_us"], name
            assert any(t > c["renewed_socket_first_valid_at_us"] for t in c["frame_times_us"])
        else:
            assert c["result"] == "NOT_FOLLOWED", (name, c["result"])
            assert 1000 <= took_ms < 1500, (name, took_ms)
            assert any(e["event"] == "ended ERROR_NOT_FOLLOWED" for e in c["events"]), name
        print(f"{name}: networkChanged() {c['result']} after {took_ms:.0f} ms")
    problems, numbers, conditions, bars = linklab_check.check(
        first_out, os.path.join(args.out, "report.png"))
    assert not problems, "\n".join(problems)
    # A bar per condition and redundancy on each panel of frames rendered,
    # and on the blocks and price plots for the sealed runs.
    assert bars >= conditions, (bars, conditions)
    print(f"the report in chromium: {conditions} conditions, {bars} error bars drawn,"
          f" {numbers} numbers agree")
    # The quick grid has one redundancy above none: the bursty paragraph
    # names it once and compares it with nothing.
    with open(os.path.join(first_out, "report.html"), encoding="utf-8") as f:
        page = f.read()
    assert "This grid has no redundancy above 50 %" in page, "no single-level wording"
    for twice in ("from 50 % to 50 %", "and 50 % ", "at 50 %."):
        assert twice not in page, f"{twice!r} in the report's paragraphs"
    if answers:
        # The server answered loss where it was asked to, and only there.
        for name, f in first.items():
            if name.startswith("change-"):
                continue
            if "-kfl-" not in name or name.startswith("none-"):
                assert f["key_frames_on_loss"] == 0, (name, f["key_frames_on_loss"])
        assert any(f["key_frames_on_loss"] > 0 for n, f in first.items() if "-kfl-" in n)
    for name, f in first.items():
        if name.startswith("change-"):
            continue
        assert f["accounted"], name
        # Loss-free cells render everything, whatever the redundancy.
        if name.startswith("none-") and f["lost_on_the_way"] == 0:
            assert f["frames_rendered"] == f["frames_sent"] == f["frames_to_send"], (name, f)

    second = run_lab(args.build_dir, second_out)
    compared = 0
    for name, f in first.items():
        if name.startswith("change-"):
            continue
        g = second[name]
        # A server that answers loss makes its key frames when the reports
        # come: those runs repeat the loss decisions, not the datagrams.
        if "-kfl-" in name:
            continue
        if f["lost_on_the_way"] or g["lost_on_the_way"]:
            print(f"{name}: the loopback lost datagrams; not compared")
            continue
        for field in REPEATED:
            assert f[field] == g[field], f"{name}: {field} {f[field]} then {g[field]}"
        compared += 1
    plain = [name for name in first if "-kfl-" not in name and not name.startswith("change-")]
    assert compared >= len(plain) // 2, f"only {compared} cells compared"
    print(f"the same seed again: {compared} cells gave the same loss and frames")

    # Reports whose numbers, intervals or bars were changed must not pass.
    def tampered_check(name, change):
        tampered = os.path.join(args.out, name)
        shutil.rmtree(tampered, ignore_errors=True)
        shutil.copytree(first_out, tampered)
        path = os.path.join(tampered, "report.html")
        with open(path, encoding="utf-8") as file:
            text = file.read()
        with open(path, "w", encoding="utf-8") as file:
            file.write(change(text))
        return linklab_check.check(tampered)[0]

    def one_more_frame(text):
        marker = 'data-field="frames_sent">'
        at = text.index(marker, text.index('<table id="cells">')) + len(marker)
        end = text.index("<", at)
        return text[:at] + str(int(text[at:end]) + 1) + text[end:]

    def change_bars(change):
        def edit(text):
            start = text.index('<script type="application/json" id="bars">')
            start = text.index(">", start) + 1
            end = text.index("</script>", start)
            bars = json.loads(text[start:end])
            change(bars)
            return text[:start] + json.dumps(bars) + text[end:]
        return edit

    def wider_interval(bars):
        bar = next(b for b in bars if b["plot"] == "plot-rendered" and b["low"] > 0.1)
        bar["low"] -= 0.05

    def bar_moved_aside(bars):
        # Its numbers stay; the picture has no bar where it now says it is.
        bar = next(b for b in bars if b["plot"] == "plot-rendered"
                   and b["py_low"] - b["py_high"] > 20)
        bar["px"] += 25

    def longer_round_trip(text):
        marker = 'data-field="rtt_measured">'
        at = text.index(marker) + len(marker)
        end = text.index("<", at)
        return text[:at] + "{:.1f}".format(float(text[at:end]) + 1) + text[end:]

    for name, change, expected in [
            ("tampered-number", one_more_frame, "frames_sent shows"),
            ("tampered-round-trip", longer_round_trip if namespaces else one_more_frame,
             "rtt_measured shows" if namespaces else "frames_sent shows"),
            ("tampered-interval", change_bars(wider_interval), "the counters give"),
            ("tampered-bar", change_bars(bar_moved_aside), "drawn at only")]:
        problems = tampered_check(name, change)
        assert any(expected in p for p in problems), (name, problems)
        print(f"{name}: refused:", next(p for p in problems if expected in p))

    assert not namespaces_of_this_run(), namespaces_of_this_run()
    left = sorted(os.path.relpath(os.path.join(folder, name), home)
                  for folder, folders, files in os.walk(home) for name in folders + files)
    assert not left, f"written into the home folder: {left}"
    shutil.rmtree(home)
    return 0


if __name__ == "__main__":
    sys.exit(main())
