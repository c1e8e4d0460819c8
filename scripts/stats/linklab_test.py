#!/usr/bin/python3
"""The link lab end to end on its quick grid, as the test suite runs it.

  linklab_test.py --build-dir BUILD --out FOLDER

Runs scripts/linklab --quick on a built tree, then looks at the report in
headless chromium (linklab_check): the plots are there and every number
agrees with both ends' counters. Runs the grid a second time with the same
seed and expects the same loss and the same frames in every cell. Finally
the check must refuse a copy of the report with one number changed. None of
it writes into the user's home folder.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import linklab_check  # noqa: E402
import run_figures  # noqa: E402

# Figures that follow from the seed alone (given that the loopback itself
# lost nothing).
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
    cells = {}
    for name in os.listdir(os.path.join(out, "cells")):
        cells[name] = run_figures.figures(*run_figures.load_run(os.path.join(out, "cells", name)))
    return cells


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

    first = run_lab(args.build_dir, first_out)
    assert len(first) == 12, sorted(first)
    problems, numbers, cells = linklab_check.check(
        first_out, os.path.join(args.out, "report.png"))
    assert not problems, "\n".join(problems)
    print(f"the report in chromium: {cells} cells, {numbers} numbers agree")
    for name, f in first.items():
        assert f["accounted"], name
        # Loss-free cells render everything, whatever the redundancy.
        if name.startswith("none-") and f["lost_on_the_way"] == 0:
            assert f["frames_rendered"] == f["frames_sent"] == f["frames_to_send"], (name, f)

    second = run_lab(args.build_dir, second_out)
    compared = 0
    for name, f in first.items():
        g = second[name]
        if f["lost_on_the_way"] or g["lost_on_the_way"]:
            print(f"{name}: the loopback lost datagrams; not compared")
            continue
        for field in REPEATED:
            assert f[field] == g[field], f"{name}: {field} {f[field]} then {g[field]}"
        compared += 1
    assert compared >= len(first) // 2, f"only {compared} cells compared"
    print(f"the same seed again: {compared} cells gave the same loss and frames")

    # A report whose numbers were changed must not pass.
    tampered = os.path.join(args.out, "tampered")
    shutil.rmtree(tampered, ignore_errors=True)
    shutil.copytree(first_out, tampered)
    path = os.path.join(tampered, "report.html")
    with open(path, encoding="utf-8") as file:
        text = file.read()
    marker = 'data-field="frames_sent">'
    at = text.index(marker) + len(marker)
    end = text.index("<", at)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text[:at] + str(int(text[at:end]) + 1) + text[end:])
    problems, _, _ = linklab_check.check(tampered)
    assert any("frames_sent shows" in p for p in problems), problems
    print("a report with one number changed is refused:", problems[0])

    left = sorted(os.path.relpath(os.path.join(folder, name), home)
                  for folder, folders, files in os.walk(home) for name in folders + files)
    assert not left, f"written into the home folder: {left}"
    shutil.rmtree(home)
    return 0


if __name__ == "__main__":
    sys.exit(main())
