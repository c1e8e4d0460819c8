#!/usr/bin/python3
"""Looks at a link lab report as a person would: in a real browser.

  linklab_check.py LAB_FOLDER [--screenshot PATH]

Opens LAB_FOLDER/report.html in headless chromium, 1,400 pixels wide, and
checks what it shows: the page loads from the file alone (nothing but the
file itself and data: URLs is requested); every plot is an image the browser
decoded, shown at a readable size and not blank; no table is wider than the
window; every condition of the grid has a row; every error bar the page
lists is drawn in its plot, in its series' colour, where its numbers put it;
and every number and interval in the tables and bars agrees with the
counters the two ends wrote for that condition's runs
(LAB_FOLDER/cells/<run>/cell.json, server-stats.json and client-stats.json;
for the round-trip axis also rtt.json, the probes of the path; for a change
of network change.json, what the app's session saw), worked out here again
from those documents, apart from the code that made the report. Exits 0
when all agree, 1 with one line per disagreement.
"""

import argparse
import json
import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chromium  # noqa: E402

PLOTS = ("plot-rendered", "plot-freezes", "plot-blocks", "plot-price")
WIDTH = 1400

# What the page shows, gathered in the page itself; each error bar is looked
# for in the decoded picture: its colour along the bar and at both caps.
GATHER = r"""
(() => {
  const canvases = {};
  const pixels = img => {
    if (!canvases[img.id]) {
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const context = canvas.getContext('2d');
      context.drawImage(img, 0, 0);
      canvases[img.id] = context.getImageData(0, 0, canvas.width, canvas.height);
    }
    return canvases[img.id];
  };
  const distinctColours = img => {
    const data = pixels(img).data;
    const seen = new Set();
    for (let i = 0; i < data.length; i += 4 * 97) seen.add(data[i] << 16 | data[i + 1] << 8 | data[i + 2]);
    return seen.size;
  };
  const near = (image, x, y, rgb) => {
    for (let dx = -1; dx <= 1; dx++) for (let dy = -1; dy <= 1; dy++) {
      const px = Math.round(x) + dx, py = Math.round(y) + dy;
      if (px < 0 || py < 0 || px >= image.width || py >= image.height) continue;
      const i = 4 * (py * image.width + px), d = image.data;
      if (Math.abs(d[i] - rgb[0]) + Math.abs(d[i + 1] - rgb[1]) + Math.abs(d[i + 2] - rgb[2]) < 60) return true;
    }
    return false;
  };
  const barsElement = document.getElementById('bars');
  const bars = barsElement ? JSON.parse(barsElement.textContent) : [];
  for (const bar of bars) {
    const img = document.getElementById(bar.plot);
    if (!img || !img.complete) { bar.seen = null; continue; }
    const image = pixels(img);
    const rgb = [1, 3, 5].map(i => parseInt(bar.color.slice(i, i + 2), 16));
    const length = Math.abs(bar.py_low - bar.py_high);
    const along = [];
    for (let k = 1; k <= 7; k++) along.push(near(image, bar.px, bar.py_high + (bar.py_low - bar.py_high) * k / 8, rgb));
    bar.length = length;
    bar.along = along.filter(Boolean).length;
    bar.caps = [bar.py_low, bar.py_high].filter(y => near(image, bar.px - 2, y, rgb) || near(image, bar.px + 2, y, rgb)).length;
  }
  const rows = selector => [...document.querySelectorAll(selector + ' tbody tr')].map(tr => ({
    key: tr.dataset.cell || tr.dataset.loss,
    fields: Object.fromEntries([...tr.querySelectorAll('[data-field]')]
        .map(e => [e.dataset.field, e.innerText.trim()])),
  }));
  return {
    title: document.title,
    conclusion: (document.getElementById('conclusion') || {}).innerText || '',
    images: [...document.images].map(img => ({
      id: img.id, complete: img.complete, width: img.naturalWidth, height: img.naturalHeight,
      shown: img.getBoundingClientRect().width, colours: img.complete ? distinctColours(img) : 0,
    })),
    bars: bars,
    cells: rows('#cells'),
    smallest: rows('#smallest'),
    rtt: rows('#rtt'),
    change: rows('#change'),
    rtt_headline: (document.getElementById('rtt-headline') || {}).innerText || '',
    change_headline: (document.getElementById('change-headline') || {}).innerText || '',
    page_width: document.documentElement.scrollWidth,
    window_width: window.innerWidth,
    tables: [...document.querySelectorAll('table')].map(t => ({
      id: t.id, right: t.getBoundingClientRect().right, width: t.scrollWidth,
      shown: t.clientWidth})),
    csv: (document.getElementById('csv') || {}).href || '',
    links: [...document.querySelectorAll('[src], [href]')]
        .map(e => e.getAttribute('src') || e.getAttribute('href')),
  };
})()
"""

Z = 1.959963984540054
T975 = [None, 12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262, 2.228]


def load(path):
    with open(path, encoding="utf-8") as file:
        return json.load(file)


def kind_of(folder):
    try:
        return load(os.path.join(folder, "cell.json")).get("kind", "grid")
    except (OSError, ValueError):
        return None


def run_numbers(folder):
    """What one run counted, from its two documents; None for a run whose
    documents are missing."""
    try:
        cell = load(os.path.join(folder, "cell.json"))
        server = load(os.path.join(folder, "server-stats.json"))["video"]
        client = load(os.path.join(folder, "client-stats.json"))
    except (OSError, ValueError, KeyError):
        return None
    player, run = client["player"], client["client"]
    faults = server["faults"]
    sent = server["frames_sent"]
    rendered = player["frames_rendered"]
    interval = 1.0 / server["settings"]["frame_rate"]
    threshold = max(3 * interval, interval + 0.15)
    stream = (server["last_datagram_sent_at_us"] - server["first_datagram_sent_at_us"]) / 1e6
    freezes = player["total_freezes_duration_us"] / 1e6
    start = end = 0.0
    if rendered == 0:
        start = stream
    else:
        head = (run["first_frame_at_us"] - server["first_datagram_sent_at_us"]) / 1e6
        tail = (server["last_datagram_sent_at_us"] - run["last_frame_at_us"]) / 1e6
        start = head if head > threshold else 0.0
        end = tail if tail > threshold else 0.0
    probes = []
    if cell.get("kind") == "rtt":
        try:
            probes = load(os.path.join(folder, "rtt.json"))["probes_ms"]
        except (OSError, ValueError, KeyError):
            probes = []
    return {
        "condition": (cell["model"], cell["loss"], cell["redundancy"], cell["sealed"],
                      cell["key_frames_on_loss"]),
        "rtt_condition": (cell["model"], cell["key_frames_on_loss"], cell.get("rtt_ms"),
                          cell.get("jitter_ms")),
        "probes": probes,
        "made": faults["datagrams"],
        "dropped": faults["dropped_by_index"] + faults["lost_at_random"]
        + faults["lost_in_bursts"],
        "sent": sent,
        "rendered": rendered,
        "withheld_incomplete": player["frames_withheld_incomplete"],
        "withheld_reference": player["frames_withheld_missing_reference"],
        "never_assembled": sent - player["frames_assembled"],
        "not_rebuilt": sent - player["blocks_complete"] - player["blocks_rebuilt"],
        "frozen": freezes + start + end,
        "longest": max(server["longest_decodable_gap_us"] / 1e6
                       if server.get("longest_decodable_gap_us") is not None
                       else freezes if player["freeze_count"] else 0.0, start, end),
        "bytes_per_frame": server["bytes_sent"] / rendered if rendered else None,
        "lost_on_the_way": server["datagrams_sent"] - player["datagrams_received"],
        "key_frames_on_loss": server.get("key_frames_on_loss", 0),
        "ok": run.get("ok") and player["frames_assembled"] == rendered
        + player["frames_withheld_incomplete"] + player["frames_withheld_missing_reference"],
    }


def share_interval(hits, totals):
    """Pooled share and its 95 % Wilson interval over the effective count
    (the pooled count shrunk by the runs' spread beyond a binomial one)."""
    n = sum(totals)
    p = sum(hits) / n
    if len(totals) > 1 and 0 < p < 1:
        spread = sum((h / t - p) ** 2 for h, t in zip(hits, totals)) / (len(totals) - 1)
        n = n / max(1.0, spread / (p * (1 - p) * len(totals) / n))
    half = Z * math.sqrt(p * (1 - p) / n + Z * Z / (4 * n * n))
    middle = p + Z * Z / (2 * n)
    return p, max(0.0, (middle - half) / (1 + Z * Z / n)), min(1.0, (middle + half) / (1 + Z * Z / n))


def t_interval(values):
    m = sum(values) / len(values)
    if len(values) < 2:
        return m, m, m
    sd = math.sqrt(sum((v - m) ** 2 for v in values) / (len(values) - 1))
    t = T975[len(values) - 1] if len(values) - 1 < len(T975) else Z
    return m, m - t * sd / math.sqrt(len(values)), m + t * sd / math.sqrt(len(values))


def expected_conditions(cells_folder):
    """condition -> its figures and intervals, from the runs' documents."""
    groups = {}
    for name in sorted(os.listdir(cells_folder)):
        if kind_of(os.path.join(cells_folder, name)) != "grid":
            continue
        numbers = run_numbers(os.path.join(cells_folder, name))
        if numbers is not None and numbers["ok"]:
            groups.setdefault(numbers["condition"], []).append(numbers)
    expected = {}
    for key, runs in groups.items():
        model, loss, redundancy, sealed, answer = key
        name = "{}-{:03.0f}-r{:03.0f}-{}{}".format(model, loss * 1000, redundancy * 100,
                                                   "sealed" if sealed else "clear",
                                                   "-kfl" if answer else "")
        e = {"runs": len(runs), "dropped": sum(r["dropped"] for r in runs),
             "made": sum(r["made"] for r in runs)}
        for field, hits, totals in (("rendered", "rendered", "sent"),
                                    ("loss_made", "dropped", "made"),
                                    ("not_rebuilt", "not_rebuilt", "sent")):
            p, low, high = share_interval([r[hits] for r in runs], [r[totals] for r in runs])
            e[field], e[field + "_low"], e[field + "_high"] = 100 * p, 100 * low, 100 * high
        e["frozen_s"], e["frozen_s_low"], e["frozen_s_high"] = t_interval(
            [r["frozen"] for r in runs])
        # Time frozen is never negative: its interval stops at 0.
        e["frozen_s_low"] = max(0.0, e["frozen_s_low"])
        logs = [math.log(r["bytes_per_frame"]) for r in runs if r["bytes_per_frame"]]
        if logs:
            m, low, high = t_interval(logs)
            e["bytes_per_frame"] = math.exp(m) / 1000
            e["bytes_interval"] = (math.exp(m), math.exp(low), math.exp(high))
        else:
            e["bytes_per_frame"] = None
        shares = [100 * r["rendered"] / r["sent"] for r in runs]
        e["rendered_runs_low"], e["rendered_runs_high"] = min(shares), max(shares)
        e["longest_still_s"] = max(r["longest"] for r in runs)
        for field, source in (("frames_sent", "sent"),
                              ("frames_withheld_incomplete", "withheld_incomplete"),
                              ("frames_withheld_missing_reference", "withheld_reference"),
                              ("frames_never_assembled", "never_assembled"),
                              ("lost_on_the_way", "lost_on_the_way"),
                              ("key_frames_on_loss", "key_frames_on_loss")):
            e[field] = sum(r[source] for r in runs)
        expected[name] = e
    return expected


def nearest_rank(values, q):
    ordered = sorted(values)
    return ordered[max(1, math.ceil(q / 100 * len(ordered))) - 1]


def expected_rtt(cells_folder):
    """The round-trip axis: condition id -> its figures, from the runs'
    documents and the probes of their paths."""
    groups = {}
    for name in sorted(os.listdir(cells_folder)):
        if kind_of(os.path.join(cells_folder, name)) != "rtt":
            continue
        numbers = run_numbers(os.path.join(cells_folder, name))
        if numbers is not None and numbers["ok"]:
            groups.setdefault(numbers["rtt_condition"], []).append(numbers)
    expected = {}
    for (model, answer, rtt, jitter), runs in groups.items():
        name = "rtt{:03.0f}-j{:02.0f}-{}{}".format(rtt, jitter, model, "-kfl" if answer else "")
        e = {"runs": len(runs), "frames_sent": sum(r["sent"] for r in runs),
             "blocks_not_rebuilt": sum(r["not_rebuilt"] for r in runs),
             "key_frames_on_loss": sum(r["key_frames_on_loss"] for r in runs)}
        p, low, high = share_interval([r["rendered"] for r in runs], [r["sent"] for r in runs])
        e["rendered"], e["rendered_low"], e["rendered_high"] = 100 * p, 100 * low, 100 * high
        m, low, high = t_interval([r["longest"] for r in runs])
        e["longest_still_s"], e["longest_still_s_low"], e["longest_still_s_high"] = (
            m, max(0.0, low), high)
        ratios = [(r["sent"] - r["rendered"]) / r["not_rebuilt"] for r in runs
                  if r["not_rebuilt"] > 0]
        if ratios:
            m, low, high = t_interval(ratios)
            e["lost_per_block"], e["lost_per_block_low"], e["lost_per_block_high"] = (
                m, max(0.0, low), high)
        else:
            e["lost_per_block"] = None
        probes = [p for r in runs for p in r["probes"]]
        if probes:
            ordered = sorted(probes)
            middle = len(ordered) // 2
            e["rtt_measured"] = (ordered[middle] if len(ordered) % 2
                                 else (ordered[middle - 1] + ordered[middle]) / 2)
            e["rtt_measured_p5"] = nearest_rank(probes, 5)
            e["rtt_measured_p95"] = nearest_rank(probes, 95)
            e["x"] = e["rtt_measured"]
        else:
            e["rtt_measured"] = None
            e["x"] = float(rtt)
        e["rtt"], e["jitter"] = float(rtt), float(jitter)
        expected[name] = e
    return expected


def expected_change(cells_folder):
    """The changes of network: condition id -> what their runs saw."""
    groups = {}
    for name in sorted(os.listdir(cells_folder)):
        folder = os.path.join(cells_folder, name)
        if kind_of(folder) != "change":
            continue
        try:
            cell = load(os.path.join(folder, "cell.json"))
            change = load(os.path.join(folder, "change.json"))
            server = load(os.path.join(folder, "server-stats.json"))["video"]
        except (OSError, ValueError, KeyError):
            continue
        if not change.get("called_at_us"):
            continue
        called = change["called_at_us"]
        valid = change["renewed_socket_first_valid_at_us"]
        after = [t for t in change["frame_times_us"] if valid and t >= valid]
        groups.setdefault((cell["rtt_ms"], cell["follow"]), []).append({
            "result": change["result"], "call": (change["returned_at_us"] - called) / 1000,
            "first": (after[0] - called) / 1000 if after else None,
            "sent": server["frames_sent"], "lost": server["frames_sent"] - change["frames_rendered"],
            "ends": [e["event"] for e in change["events"] if e["event"].startswith("ended")]})
    expected = {}
    for (rtt, follow), runs in groups.items():
        name = "change-rtt{:03.0f}-{}".format(rtt, "follow" if follow else "nofollow")
        counts = {}
        for r in runs:
            counts[r["result"]] = counts.get(r["result"], 0) + 1
        e = {"runs": len(runs), "frames_sent": sum(r["sent"] for r in runs),
             "first_frame_runs": sum(1 for r in runs if r["first"] is not None)}
        m, low, high = t_interval([r["call"] for r in runs])
        e["call_ms"], e["call_ms_low"], e["call_ms_high"] = m, max(0.0, low), high
        first = [r["first"] for r in runs if r["first"] is not None]
        if first:
            m, low, high = t_interval(first)
            e["first_frame_ms"], e["first_frame_ms_low"], e["first_frame_ms_high"] = (
                m, max(0.0, low), high)
        else:
            e["first_frame_ms"] = None
        m, low, high = t_interval([r["lost"] for r in runs])
        e["frames_lost"], e["frames_lost_low"], e["frames_lost_high"] = m, max(0.0, low), high
        e["results_text"] = ", ".join(f"{n} {k}" for k, n in sorted(counts.items()))
        e["ends_text"] = ", ".join(sorted({x for r in runs for x in r["ends"]})) or "played on"
        expected[name] = e
    return expected


def check_rows(table, rows, expected, problems, texts=()):
    """Every number of every row of |table| against |expected|; |texts|
    names fields compared as text. Returns how many were compared."""
    numbers = 0
    if sorted(rows) != sorted(expected):
        problems.append(f"table {table} has conditions {sorted(rows)}, the runs"
                        f" {sorted(expected)}")
    for name, e in expected.items():
        fields = rows.get(name)
        if fields is None:
            continue
        for field, value in e.items():
            if field in ("x",) or field.endswith("_text") and field not in texts:
                continue
            if field in texts:
                shown = fields.get(field[:-len("_text")])
                if shown != value:
                    problems.append(f"{table} {name}: {field[:-5]} shows {shown!r}, the runs"
                                    f" give {value!r}")
                numbers += 1
                continue
            text = fields.get(field)
            if text is None:
                problems.append(f"{table} {name}: no {field} in the table")
                continue
            if check_cell(f"{table} {name}", field, text, value, "the runs give", problems):
                numbers += 1
    return numbers


def check_cell(where, field, text, value, source, problems):
    """A cell's shown number against |value| (None: a dash), within the half
    step of its last digit. False when the cell shows no number at all."""
    try:
        number, tolerance = shown_number(text)
    except ValueError as error:
        problems.append(f"{where}: {field}: {error}")
        return False
    if value is None or number is None:
        if value is not number:
            problems.append(f"{where}: {field} shows {text!r}, {source} {value}")
    elif abs(number - value) > tolerance + 1e-9:
        problems.append(f"{where}: {field} shows {text}, {source} {value:.6g}")
    return True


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


def column_of(name):
    """A condition's loss model, rate and variant, without its redundancy."""
    model, tenths, _, video = name.split("-", 3)
    return model, tenths, video


def check_bars(bars, expected, problems, rtt_expected=None):
    """Each bar drawn, in its colour, at the place its numbers give, with the
    interval the counters give; on the loss axis, at the loss made at its
    rate, pooled over the redundancies."""
    rtt_expected = rtt_expected or {}
    made = {}
    for name, e in expected.items():
        dropped, total = made.get(column_of(name), (0, 0))
        made[column_of(name)] = (dropped + e["dropped"], total + e["made"])
    columns = {key: 100.0 * d / t for key, (d, t) in made.items()}
    panels = {}
    for bar in bars:
        where = f"{bar['plot']}, {bar['panel']}, {bar['series']}, {bar['cell']}"
        if bar.get("seen") is None and "along" not in bar:
            problems.append(f"error bar {where}: its plot was not decoded")
            continue
        if bar["length"] >= 4 and bar["along"] < 5:
            problems.append(f"error bar {where}: drawn at only {bar['along']} of 7 points")
        # A cap may lie under another series' line, not both.
        if bar["length"] >= 6 and bar["caps"] < 1:
            problems.append(f"error bar {where}: neither of its caps drawn")
        if bar["length"] < 4 and bar["along"] < 1:
            problems.append(f"error bar {where}: nothing drawn at its point")
        if bar["plot"] == "plot-rtt":
            e = rtt_expected.get(bar["cell"])
            field = bar["panel"].split(",")[0]
            if e is None or e.get(field) is None:
                problems.append(f"error bar {where}: no such condition in the runs")
                continue
            jitter = "no jitter" if not e["jitter"] else f"jitter ±{e['jitter'] / 2:g} ms each way"
            if bar["panel"] != f"{field}, {jitter}":
                problems.append(f"error bar {where}: in the panel of {bar['panel']}, its runs had"
                                f" {jitter}")
            scale = 100.0 if field == "rendered" else 1.0
            want = tuple(e[field + suffix] / scale for suffix in ("", "_low", "_high"))
            if any(abs(a - b) > 1e-6 * max(1.0, abs(b))
                   for a, b in zip((bar["value"], bar["low"], bar["high"]), want)):
                problems.append(f"error bar {where}: interval {bar['low']:.6g}–"
                                f"{bar['high']:.6g}, the runs give {want}")
            if abs(bar["x"] - e["x"]) > 1e-6 or abs(bar["dodge"]) > 3:
                problems.append(f"error bar {where}: at round trip {bar['x']:.4g} ms (drawn"
                                f" {bar['dodge']:+.2g} aside), the probes give {e['x']:.4g} ms")
            panels.setdefault((bar["plot"], bar["panel"]), []).append(bar)
            continue
        e = expected.get(bar["cell"])
        if e is None:
            problems.append(f"error bar {where}: no such condition in the runs")
            continue
        if bar["plot"] == "plot-price":
            want = e.get("bytes_interval")
        else:
            field = "rendered" if bar["plot"] == "plot-rendered" else "not_rebuilt"
            want = (e[field] / 100, e[field + "_low"] / 100, e[field + "_high"] / 100)
        if want is None or any(abs(a - b) > 1e-6 * max(1.0, abs(b))
                               for a, b in zip((bar["value"], bar["low"], bar["high"]), want)):
            problems.append(f"error bar {where}: interval {bar['low']:.6g}–{bar['high']:.6g},"
                            f" the counters give {want}")
        if abs(bar["x"] - columns[column_of(bar["cell"])]) > 1e-6 or abs(bar["dodge"]) > 3:
            problems.append(f"error bar {where}: at loss {bar['x']:.4g} % (drawn"
                            f" {bar['dodge']:+.2g} aside), the loss made at its rate is"
                            f" {columns[column_of(bar['cell'])]:.4g} %")
        panels.setdefault((bar["plot"], bar["panel"]), []).append(bar)
    # Within a panel the axes are straight (or logarithmic) lines: every
    # bar's ends must lie on the one line that its values give.
    for (plot, panel), group in panels.items():
        points = []
        for bar in group:
            for value, pixel in ((bar["low"], bar["py_low"]), (bar["high"], bar["py_high"])):
                if bar["log"]:
                    if value <= 0:
                        continue
                    value = math.log(value)
                points.append((value, pixel))
        points.sort()
        if len(points) < 2 or points[-1][0] - points[0][0] < 1e-9:
            continue
        (v0, p0), (v1, p1) = points[0], points[-1]
        for value, pixel in points:
            if abs(p0 + (value - v0) * (p1 - p0) / (v1 - v0) - pixel) > 1.5:
                problems.append(f"{plot}, {panel}: a bar end at value {value:.4g} stands at"
                                f" pixel {pixel}, off the axis the other bars make")
                break


def check(lab, screenshot=None):
    problems = []
    cells_folder = os.path.join(lab, "cells")
    report = os.path.abspath(os.path.join(lab, "report.html"))
    with chromium.Chromium(width=WIDTH) as browser:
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
    rtt_expected = expected_rtt(cells_folder)
    change_expected = expected_change(cells_folder)
    for plot in PLOTS + (("plot-rtt",) if rtt_expected else ()):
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
    if shown["page_width"] > shown["window_width"]:
        problems.append(f"the page is {shown['page_width']} pixels wide in a window of"
                        f" {shown['window_width']}")
    for table in shown["tables"]:
        if table["width"] > table["shown"] + 1 or table["right"] > shown["window_width"]:
            problems.append(f"table {table['id']} is cut off: {table['width']} pixels of it in"
                            f" {table['shown']}, ending at {table['right']:.0f}")
    if not shown["csv"].startswith("data:text/csv;base64,"):
        problems.append("no CSV of the runs to download")

    expected = expected_conditions(cells_folder)
    rows = {row["key"]: row["fields"] for row in shown["cells"]}
    if sorted(rows) != sorted(expected):
        problems.append(f"the table has conditions {sorted(rows)}, the runs {sorted(expected)}")
    numbers = 0
    for name, e in expected.items():
        if name not in rows:
            continue
        for field, value in e.items():
            if field in ("runs", "bytes_interval", "dropped", "made"):
                continue
            text = rows[name].get(field)
            if text is None:
                if field == "key_frames_on_loss" and not any(k.endswith("-kfl") for k in rows):
                    continue
                problems.append(f"{name}: no {field} in the table")
                continue
            if check_cell(name, field, text, value, "the counters give", problems):
                numbers += 1
        if rows[name].get("runs") != str(e["runs"]):
            problems.append(f"{name}: {rows[name].get('runs')} runs shown, {e['runs']} made")

    if not shown["bars"]:
        problems.append("the page lists no error bars")
    check_bars(shown["bars"], expected, problems, rtt_expected)
    # The round-trip axis and the changes of network: their tables, every
    # number again from the runs, and their findings at the top.
    rtt_rows = {row["key"]: row["fields"] for row in shown["rtt"]}
    numbers += check_rows("rtt", rtt_rows, {
        name: {k: v for k, v in e.items() if k not in ("x",)} for name, e in rtt_expected.items()},
        problems)
    for name, e in rtt_expected.items():
        for field in ("rendered", "longest_still_s", "lost_per_block"):
            if e.get(field) is not None and ("plot-rtt", name) not in {
                    (b["plot"], b["cell"]) for b in shown["bars"]
                    if b["panel"].split(",")[0] == field}:
                problems.append(f"no error bar for {name} ({field}) in the round-trip plot")
    change_rows = {row["key"]: row["fields"] for row in shown["change"]}
    numbers += check_rows("change", change_rows, change_expected, problems,
                          texts=("results_text", "ends_text"))
    if any(name.endswith("-kfl") for name in rtt_expected) and not shown[
            "rtt_headline"].startswith("What key frames on loss are worth at each round trip"):
        problems.append(f"no finding of the round trip at the top: {shown['rtt_headline'][:80]!r}")
    if change_expected and not shown["change_headline"].startswith("A change of network"):
        problems.append("no finding of the change of network at the top")
    drawn = {(b["plot"], b["cell"]) for b in shown["bars"]}
    for name in expected:
        if not name.endswith("-kfl") and "-sealed" in name and ("plot-rendered", name) not in drawn:
            problems.append(f"no error bar for {name} in the plot of frames rendered")
    numbers += 3 * len(shown["bars"])

    # The smallest redundancy whose interval lies at or above 99 % at each
    # loss, again from the counters; the loss-free runs (model "none") stand
    # at 0 % of both models.
    for row in shown["smallest"]:
        loss = float(row["key"])
        for key, text in row["fields"].items():
            model, video = key.split("-", 1)
            candidates = []
            for name, e in expected.items():
                cell_model, tenths, redundancy, cell_video = name.split("-", 3)
                if (cell_model == model or cell_model == "none") and cell_video == video \
                        and abs(int(tenths) / 1000 - loss) < 1e-9 and e["rendered_low"] >= 99:
                    candidates.append(int(redundancy[1:]))
            want = "none in the grid" if not candidates else f"{min(candidates)} %"
            if text != want:
                problems.append(f"smallest redundancy at {100 * loss:g} % loss, {key}: the page"
                                f" shows {text!r}, the counters give {want!r}")
            numbers += 1
    return problems, numbers, len(expected), len(shown["bars"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("lab")
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    for needed in ("cells.json", "report.html"):
        if not os.path.isfile(os.path.join(args.lab, needed)):
            print(f"linklab check: {args.lab} holds no link lab run (no {needed})",
                  file=sys.stderr)
            return 2
    problems, numbers, conditions, bars = check(args.lab, args.screenshot)
    for problem in problems:
        print("linklab check: " + problem)
    if problems:
        print(f"linklab check: FAILED: {len(problems)} disagreements")
        return 1
    print(f"linklab check: the report shows {len(PLOTS)} plots, {bars} error bars (each drawn)"
          f" and {conditions} conditions; all {numbers} numbers agree with the counters of"
          " both ends" + (f"; screenshot {args.screenshot}" if args.screenshot else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
