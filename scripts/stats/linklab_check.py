#!/usr/bin/python3
"""Looks at a link lab report as a person would: in a real browser.

  linklab_check.py LAB_FOLDER [--screenshot PATH]

Opens LAB_FOLDER/report.html in headless chromium and checks what it shows:
the page loads from the file alone (nothing but the file itself and data:
URLs is requested); every plot is an image the browser decoded, shown at a
readable size and not blank; every cell of the grid has a row; and every
number in the tables agrees with the counters the two ends wrote for that
cell (LAB_FOLDER/cells/<cell>/server-stats.json and client-stats.json),
worked out here again from those documents, apart from the code that made
the report. Exits 0 when all agree, 1 with one line per disagreement.
"""

import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chromium  # noqa: E402

PLOTS = ("plot-rendered", "plot-freezes", "plot-blocks", "plot-price")

# What the page shows, gathered in the page itself.
GATHER = r"""
(() => {
  const distinctColours = img => {
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
    const seen = new Set();
    for (let i = 0; i < data.length; i += 4 * 97) seen.add(data[i] << 16 | data[i + 1] << 8 | data[i + 2]);
    return seen.size;
  };
  const rows = selector => [...document.querySelectorAll(selector + ' tbody tr')].map(tr => ({
    key: tr.dataset.cell || tr.dataset.loss,
    fields: Object.fromEntries([...tr.querySelectorAll('td[data-field]')]
        .map(td => [td.dataset.field, td.innerText.trim()])),
  }));
  return {
    title: document.title,
    conclusion: (document.getElementById('conclusion') || {}).innerText || '',
    images: [...document.images].map(img => ({
      id: img.id, complete: img.complete, width: img.naturalWidth, height: img.naturalHeight,
      shown: img.getBoundingClientRect().width, colours: img.complete ? distinctColours(img) : 0,
    })),
    cells: rows('#cells'),
    smallest: rows('#smallest'),
    links: [...document.querySelectorAll('[src], [href]')]
        .map(e => e.getAttribute('src') || e.getAttribute('href')),
  };
})()
"""


def load(path):
    with open(path, encoding="utf-8") as file:
        return json.load(file)


def expected_cell(folder):
    """The figures of one cell worked out from its two documents."""
    server = load(os.path.join(folder, "server-stats.json"))["video"]
    client = load(os.path.join(folder, "client-stats.json"))
    player, run = client["player"], client["client"]
    sent = server["frames_sent"]
    rendered = player["frames_rendered"]
    made = server["faults"]["datagrams"]
    dropped = (server["faults"]["dropped_by_index"] + server["faults"]["lost_at_random"]
               + server["faults"]["lost_in_bursts"])
    interval = 1.0 / server["settings"]["frame_rate"]
    threshold = max(3 * interval, interval + 0.15)
    stream = (server["last_datagram_sent_at_us"] - server["first_datagram_sent_at_us"]) / 1e6
    frozen = player["total_freezes_duration_us"] / 1e6
    if rendered == 0:
        frozen += stream
    else:
        for gap in ((run["first_frame_at_us"] - server["first_datagram_sent_at_us"]) / 1e6,
                    (server["last_datagram_sent_at_us"] - run["last_frame_at_us"]) / 1e6):
            frozen += gap if gap > threshold else 0
    figures = {
        "planned_loss_rate": 100.0 * dropped / made,
        "frames_sent": sent,
        "frames_rendered": rendered,
        "rendered_fraction": 100.0 * rendered / sent,
        "frames_withheld_incomplete": player["frames_withheld_incomplete"],
        "frames_withheld_missing_reference": player["frames_withheld_missing_reference"],
        "frames_never_assembled": sent - player["frames_assembled"],
        "blocks_beyond_repair": player["blocks_beyond_repair"],
        "blocks_missed": player["blocks_missed"],
        "blocks_not_rebuilt_fraction":
            100.0 * (sent - player["blocks_complete"] - player["blocks_rebuilt"]) / sent,
        "packets_repaired": player["packets_repaired"],
        "freezes": player["freeze_count"],
        "freezes_duration_s": player["total_freezes_duration_us"] / 1e6,
        "frozen_s": frozen,
        "datagrams_sent": server["datagrams_sent"],
        "lost_on_the_way": server["datagrams_sent"] - player["datagrams_received"],
        "bytes_per_rendered_frame": server["bytes_sent"] / rendered if rendered else None,
    }
    for q in (50, 95, 99):
        value = player[f"assembly_time_p{q}_us"]
        figures[f"assembly_p{q}_ms"] = None if value is None else value / 1000
    return figures, server["settings"]


def shown_number(text):
    """The number a table cell shows and the half step of its last digit;
    None for a dash."""
    if text in ("–", "-"):
        return None, None
    match = re.fullmatch(r"(-?\d+(?:\.(\d+))?)\s*%?", text)
    if not match:
        raise ValueError(f"not a number: {text!r}")
    decimals = len(match.group(2) or "")
    return float(match.group(1)), 0.5 * 10 ** -decimals


def check(lab, screenshot=None):
    problems = []
    cells_folder = os.path.join(lab, "cells")
    folders = sorted(d for d in os.listdir(cells_folder)
                     if os.path.isdir(os.path.join(cells_folder, d)))
    report = os.path.abspath(os.path.join(lab, "report.html"))
    with chromium.Chromium() as browser:
        page = browser.open("file://" + report)
        shown = page.evaluate(GATHER)
        if screenshot:
            page.screenshot(screenshot)
        requests = page.requests

    for url in requests:
        if not (url == "file://" + report or url.startswith("data:")):
            problems.append(f"the page asked for {url}: it must open from the file alone")
    for link in shown["links"]:
        if link and not link.startswith(("data:", "#")):
            problems.append(f"the page links to {link}")
    images = {image["id"]: image for image in shown["images"]}
    for plot in PLOTS:
        image = images.get(plot)
        if image is None:
            problems.append(f"no plot {plot}")
        elif not image["complete"] or image["width"] < 800 or image["height"] < 300:
            problems.append(f"plot {plot} was not decoded ({image['width']}x{image['height']})")
        elif image["shown"] < 600:
            problems.append(f"plot {plot} is shown only {image['shown']:.0f} pixels wide")
        elif image["colours"] < 8:
            problems.append(f"plot {plot} is blank ({image['colours']} colours)")
    if not shown["conclusion"].startswith("To render at least 99 % of frames"):
        problems.append(f"no conclusion at the top: {shown['conclusion'][:80]!r}")

    rows = {row["key"]: row["fields"] for row in shown["cells"]}
    if sorted(rows) != folders:
        problems.append(f"the table has cells {sorted(rows)}, the run {folders}")
    numbers = 0
    rendered = {}
    for name in folders:
        if name not in rows:
            continue
        expected, settings = expected_cell(os.path.join(cells_folder, name))
        rendered[name] = (expected["frames_rendered"], expected["frames_sent"], settings)
        for field, value in expected.items():
            text = rows[name].get(field)
            if text is None:
                problems.append(f"{name}: no {field} in the table")
                continue
            try:
                number, tolerance = shown_number(text)
            except ValueError as error:
                problems.append(f"{name}: {field}: {error}")
                continue
            if value is None or number is None:
                if value is not number:
                    problems.append(f"{name}: {field} shows {text!r}, the counters give {value}")
            elif abs(number - value) > tolerance + 1e-9:
                problems.append(f"{name}: {field} shows {text}, the counters give {value:.6g}")
            numbers += 1

    # The smallest redundancy that renders 99 % at each loss, again from the
    # counters. A cell's folder is named <model>-<loss in tenths of a
    # percent>-r<redundancy in percent>-<sealed or clear>; the loss-free
    # cells (model "none") stand at 0 % of both models.
    for row in shown["smallest"]:
        loss = float(row["key"])
        for key, text in row["fields"].items():
            model, video = key.split("-")
            candidates = []
            for name, (done, sent, settings) in rendered.items():
                cell_model, tenths, _, cell_video = name.split("-")
                if (cell_model == model or cell_model == "none") and cell_video == video \
                        and abs(int(tenths) / 1000 - loss) < 1e-9 and done >= 0.99 * sent:
                    candidates.append(settings["redundancy"])
            want = "none in the grid" if not candidates else f"{100 * min(candidates):.0f} %"
            if text != want:
                problems.append(f"smallest redundancy at {100 * loss:g} % loss, {key}: the page"
                                f" shows {text!r}, the counters give {want!r}")
            numbers += 1
    return problems, numbers, len(folders)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("lab")
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    problems, numbers, cells = check(args.lab, args.screenshot)
    for problem in problems:
        print("linklab check: " + problem)
    if problems:
        print(f"linklab check: FAILED: {len(problems)} disagreements")
        return 1
    print(f"linklab check: the report shows {len(PLOTS)} plots and {cells} cells; all {numbers}"
          " numbers agree with the counters of both ends"
          + (f"; screenshot {args.screenshot}" if args.screenshot else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
