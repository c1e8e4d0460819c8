#!/usr/bin/python3
"""The link lab's report: one HTML file that opens offline from the file alone.

  linklab_report.py CELLS_JSON REPORT_HTML   draws the report again from a run

Every condition of the grid ran once per seed; the report shows each figure
over those runs with its 95 % interval (linklab_stats). The plots are drawn
with matplotlib and embedded as base64 PNG; every error bar drawn is listed,
with its interval and its place in the picture, in the page's "bars" JSON, so
that a reader, or a test, can find each one again. The tables mark each value
with its field name (data-field) and each row with its condition (data-cell);
the runs behind them, one row per seed, are a CSV download in the page
itself. Every figure comes from the counters both ends wrote (run_figures);
nothing is read from a log line.
"""

import atexit
import base64
import csv
import html
import io
import json
import os
import shutil
import sys
import tempfile

# matplotlib keeps its settings and font cache in the user's home folder
# unless MPLCONFIGDIR names another: a folder of this run's own leaves the
# home as it was.
if "MPLCONFIGDIR" not in os.environ:
    os.environ["MPLCONFIGDIR"] = tempfile.mkdtemp(prefix="matplotlib-")
    atexit.register(shutil.rmtree, os.environ["MPLCONFIGDIR"], True)

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import LinearSegmentedColormap, to_hex  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linklab_stats as stats  # noqa: E402

TARGET = 0.99
MODELS = ("random", "bursty")
MODEL_TITLES = {"random": "random loss", "bursty": "bursty loss (Gilbert–Elliott)"}
# (sealed, key frames on loss) and how the report names them.
VARIANT_TITLES = {(True, False): "sealed", (False, False): "clear",
                  (True, True): "sealed, key frames on loss"}


def pct(value, digits=0):
    return f"{100 * value:.{digits}f} %"


def variants(run):
    return [v for v in VARIANT_TITLES if run["key_frames_on_loss"] or not v[1]]


def all_losses(run):
    return [0.0] + list(run["losses"])


def condition(conditions, model, loss, redundancy, variant):
    """The condition at one point of the grid; the loss-free runs stand at
    loss 0 of both models."""
    return conditions.get(("none" if loss == 0 else model, loss, redundancy) + variant)


def rendered(c):
    return c.get("rendered") if c else None


def smallest_redundancy(conditions, run, model, loss, variant):
    """The smallest redundancy of the grid whose interval of frames rendered
    lies at or above TARGET, or None."""
    for redundancy in run["redundancies"]:
        r = rendered(condition(conditions, model, loss, redundancy, variant))
        if r is not None and r["low"] >= TARGET:
            return redundancy
    return None


class Bars:
    """The error bars of one figure: each with its interval and, once the
    figure is laid out, the pixels of its two ends in the PNG."""

    def __init__(self, plot):
        self.plot, self.pending, self.done = plot, [], []

    def add(self, ax, panel, series, cell, x, dodge, interval, color, scale=100.0):
        self.pending.append((ax, panel, series, cell, x, dodge, interval, color, scale))

    def place(self, figure):
        figure.canvas.draw()
        height = figure.bbox.height
        for ax, panel, series, cell, x, dodge, interval, color, scale in self.pending:
            low = interval["low"] * scale
            high = interval["high"] * scale
            (px, py_low), (_, py_high) = ax.transData.transform([(x + dodge, low),
                                                                 (x + dodge, high)])
            self.done.append({
                "plot": self.plot, "panel": panel, "series": series, "cell": cell,
                "x": x, "dodge": dodge, "value": interval["value"], "low": interval["low"],
                "high": interval["high"], "log": ax.get_yscale() == "log",
                "px": round(float(px), 2), "py_low": round(float(height - py_low), 2),
                "py_high": round(float(height - py_high), 2), "color": to_hex(color)})
        return self.done


def png(figure):
    data = io.BytesIO()
    figure.savefig(data, format="png", dpi=100)
    plt.close(figure)
    return base64.b64encode(data.getvalue()).decode("ascii")


def colours(run):
    n = len(run["redundancies"])
    return plt.cm.viridis([i / max(1, n - 1) * 0.9 for i in range(n)])


def dodge(run, index):
    """How far the points of the |index|th redundancy stand aside of the
    loss they were made at, in percent of loss: a little, so that bars of one
    loss do not hide each other."""
    step = 0.01 * 100 * max(all_losses(run))
    return (index - (len(run["redundancies"]) - 1) / 2) * step


def errorbar_series(ax, bars, panel, points, color, label, scale=100.0, aside=0.0):
    """One curve with an error bar at every point: |points| are (x, interval,
    condition id), drawn |aside| to the right of x."""
    if not points:
        return
    xs = [x + aside for x, _, _ in points]
    ys = [scale * i["value"] for _, i, _ in points]
    below = [max(0.0, scale * (i["value"] - i["low"])) for _, i, _ in points]
    above = [max(0.0, scale * (i["high"] - i["value"])) for _, i, _ in points]
    # Lines and points below, every series' bars above them all: no line
    # hides a bar.
    ax.plot(xs, ys, marker="o", markersize=4, color=color, linewidth=1.3, zorder=2,
            label=label)
    ax.errorbar(xs, ys, yerr=[below, above], fmt="none", ecolor=color, elinewidth=1.6,
                capsize=2.5, zorder=3)
    for x, interval, cell in points:
        bars.add(ax, panel, label, cell, x, aside, interval, color, scale)


def loss_x(conditions, c):
    """Where a condition stands on the loss axis: the loss the faults made at
    its asked-for rate, pooled over every redundancy of its loss model and
    variant (the faults decide per datagram, whatever the redundancy; one
    place per rate keeps the points of one rate in one column)."""
    model, loss = c["key"][0], c["key"][1]
    same = [d["loss_made"] for d in conditions.values() if d.get("loss_made")
            and d["key"][0] == model and d["key"][1] == loss and d["key"][3:] == c["key"][3:]]
    return 100 * sum(m["value"] * m["n"] for m in same) / sum(m["n"] for m in same)


def plot_rendered(conditions, run):
    rows = variants(run)
    bars = Bars("plot-rendered")
    figure, axes = plt.subplots(len(rows), 2, figsize=(12, 3.9 * len(rows)), sharex=True,
                                sharey=True, layout="constrained", squeeze=False)
    for row, variant in enumerate(rows):
        for column, model in enumerate(MODELS):
            ax = axes[row][column]
            panel = f"{model}, {VARIANT_TITLES[variant]}"
            for index, (color, redundancy) in enumerate(zip(colours(run),
                                                            run["redundancies"])):
                points = []
                for loss in all_losses(run):
                    c = condition(conditions, model, loss, redundancy, variant)
                    if rendered(c):
                        points.append((loss_x(conditions, c), c["rendered"], c["id"]))
                errorbar_series(ax, bars, panel, points, color,
                                f"redundancy {pct(redundancy)}", aside=dodge(run, index))
            marked_x, marked_y = [], []
            for loss in all_losses(run):
                best = smallest_redundancy(conditions, run, model, loss, variant)
                if best is not None:
                    c = condition(conditions, model, loss, best, variant)
                    marked_x.append(loss_x(conditions, c) + dodge(run, run["redundancies"].index(best)))
                    marked_y.append(100 * c["rendered"]["value"])
            ax.scatter(marked_x, marked_y, s=170, facecolors="none", edgecolors="crimson",
                       linewidths=2, zorder=2.5,
                       label="smallest redundancy whose\ninterval lies ≥ 99 %")
            ax.axhline(100 * TARGET, color="crimson", linestyle=":", linewidth=1)
            ax.set_title(f"{MODEL_TITLES[model]}, {VARIANT_TITLES[variant]}")
            ax.set_ylim(-2, 102)
            ax.grid(True, alpha=0.3)
            if row == len(rows) - 1:
                ax.set_xlabel("datagrams lost, as made (%)")
            if column == 0:
                ax.set_ylabel("frames rendered (% of sent)")
    axes[0][1].legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize=9)
    figure.suptitle("Frames rendered against the loss made, one line per redundancy;"
                    " bars: 95 % intervals over the seeds", fontsize=13)
    placed = bars.place(figure)
    return png(figure), placed


def plot_frozen(conditions, run):
    """Heat maps of the time frozen: sealed without and, where the grid has
    it, with key frames on loss (else clear)."""
    rows = [(True, False), (True, True) if run["key_frames_on_loss"] else (False, False)]
    losses = all_losses(run)
    redundancies = run["redundancies"]
    colormap = LinearSegmentedColormap.from_list("frozen", ["#f7fbff", "#fdae61", "#a50026"])
    figure, axes = plt.subplots(2, 2, figsize=(12, 8.6), layout="constrained")
    image = None
    for row, variant in enumerate(rows):
        for column, model in enumerate(MODELS):
            ax = axes[row][column]
            grid = [[float("nan")] * len(losses) for _ in redundancies]
            for i, redundancy in enumerate(redundancies):
                for j, loss in enumerate(losses):
                    c = condition(conditions, model, loss, redundancy, variant)
                    if c and c.get("frozen_s"):
                        grid[i][j] = 100 * c["frozen_fraction"]
                        frozen = c["frozen_s"]
                        half = (frozen["high"] - frozen["low"]) / 2
                        text = (f"{frozen['value']:.2f} s\n± {half:.2f}\n"
                                f"{c['freezes']['value']:.1f} freezes")
                        ax.text(j, i, text, ha="center", va="center", fontsize=6.5,
                                color="white" if c["frozen_fraction"] > 0.6 else "black")
                    else:
                        ax.text(j, i, "failed", ha="center", va="center", fontsize=8)
            image = ax.imshow(grid, origin="lower", cmap=colormap, vmin=0, vmax=100,
                              aspect="auto")
            for j, loss in enumerate(losses):
                best = smallest_redundancy(conditions, run, model, loss, variant)
                if best is not None:
                    i = redundancies.index(best)
                    ax.add_patch(plt.Rectangle((j - 0.5, i - 0.5), 1, 1, fill=False,
                                               edgecolor="crimson", linewidth=2.5))
            ax.set_xticks(range(len(losses)), [pct(l) for l in losses])
            ax.set_yticks(range(len(redundancies)), [pct(r) for r in redundancies])
            ax.set_title(f"{MODEL_TITLES[model]}, {VARIANT_TITLES[variant]}")
            if row == 1:
                ax.set_xlabel("datagrams lost (asked for)")
            if column == 0:
                ax.set_ylabel("redundancy (% of K)")
    figure.colorbar(image, ax=axes, shrink=0.6,
                    label="colour: time frozen, % of the stream (mean over the seeds)")
    figure.suptitle("Time frozen over loss × redundancy (colour; text: mean ± 95 % interval"
                    " and freezes counted)\nred box: the smallest redundancy whose interval"
                    " lies ≥ 99 % rendered", fontsize=12)
    return png(figure)


def plot_lines(conditions, run, plot, field, ylabel, title, scale, log=False):
    """One panel per loss model over the sealed runs without key frames on
    loss, one line per redundancy, each point with its interval."""
    variant = (True, False)
    bars = Bars(plot)
    figure, axes = plt.subplots(1, 2, figsize=(12, 4.6), sharey=True, layout="constrained")
    for ax, model in zip(axes, MODELS):
        panel = f"{model}, sealed"
        for index, (color, redundancy) in enumerate(zip(colours(run), run["redundancies"])):
            points = []
            for loss in all_losses(run):
                c = condition(conditions, model, loss, redundancy, variant)
                interval = c.get(field) if c else None
                if interval is not None and (not log or interval["low"] > 0):
                    points.append((loss_x(conditions, c), interval, c["id"]))
            errorbar_series(ax, bars, panel, points, color, f"redundancy {pct(redundancy)}",
                            scale, aside=dodge(run, index))
        if log:
            ax.set_yscale("log")
        ax.set_title(f"{MODEL_TITLES[model]}, sealed")
        ax.set_xlabel("datagrams lost, as made (%)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel(ylabel)
    axes[1].legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize=9)
    figure.suptitle(title, fontsize=13)
    placed = bars.place(figure)
    return png(figure), placed


def span_text(first, last):
    return pct(first) if first == last else f"{100 * first:.0f}–{pct(last)}"


def needs_text(pairs, most):
    """'25 % at 2 %, 50 % at 5–10 %, more than 100 % at 20–30 %' from (loss,
    smallest redundancy or None) pairs in rising loss."""
    parts, i = [], 0
    while i < len(pairs):
        j = i
        while j + 1 < len(pairs) and pairs[j + 1][1] == pairs[i][1]:
            j += 1
        redundancy = pairs[i][1]
        needed = pct(redundancy) if redundancy is not None else f"more than {pct(most)}"
        parts.append(f"{needed} at {span_text(pairs[i][0], pairs[j][0])}"
                     + (" loss" if not parts else ""))
        i = j + 1
    return ", ".join(parts)


def conclusion(conditions, run):
    most = max(run["redundancies"])
    texts = []
    for variant in [(True, False)] + ([(True, True)] if run["key_frames_on_loss"] else []):
        parts = []
        for model in MODELS:
            pairs = [(loss, smallest_redundancy(conditions, run, model, loss, variant))
                     for loss in run["losses"]]
            name = "random loss" if model == "random" else (
                f"bursty loss (mean burst {run['mean_burst']:g} datagrams)")
            parts.append(f"{name} needs redundancy {needs_text(pairs, most)}")
        texts.append(("without key frames on loss: " if run["key_frames_on_loss"] and
                      not variant[1] else "with key frames on loss: " if variant[1] else "")
                     + "; ".join(parts))
    return ("To render at least 99 % of frames (sealed; the lower end of the 95 % interval"
            f" over {len(run['seeds'])} seeds), " + "; ".join(texts))


def bursty_text(conditions, run):
    """What the data say about bursts: what redundancy fixes there, what it
    does not, and what would."""
    variant = (True, False)
    reds = run["redundancies"]
    half = min(reds, key=lambda r: abs(r - 0.5))
    most = max(reds)
    loss = min(run["losses"], key=lambda l: abs(l - 0.10))
    b_half = condition(conditions, "bursty", loss, half, variant)
    b_most = condition(conditions, "bursty", loss, most, variant)
    r_most = condition(conditions, "random", loss, most, variant)
    if not (rendered(b_half) and rendered(b_most) and rendered(r_most)):
        return None
    sent = b_most["frames_sent"] or 1
    # A grid with a single redundancy near 50 % (the quick one) has nothing
    # to compare it with: one level is named once.
    one_level = half == most

    def share(c):
        r = c["rendered"]
        return f"{pct(r['value'], 1)} ({pct(r['low'], 1)}–{pct(r['high'], 1)})"

    levels = (f" redundancy {pct(half)} renders {share(b_half)} of the frames" if one_level else
              f" redundancy {pct(half)} renders {share(b_half)} of the frames and {pct(most)}"
              f" {share(b_most)}")
    text = (f"At {pct(loss)} bursty loss (mean burst {run['mean_burst']:g} datagrams),"
            + levels +
            f", against {pct(r_most['rendered']['value'], 1)} for random loss at the same"
            f" rate. At {pct(most)} redundancy {pct(b_most['not_rebuilt']['value'], 1)} of the"
            f" blocks are {'' if one_level else 'still '}not rebuilt, and"
            f" {pct(b_most['frames_withheld_missing_reference'] / sent, 1)} of the frames are"
            " withheld because a frame they refer to was lost. ")
    if one_level:
        text += (f"This grid has no redundancy above {pct(most)}, so it cannot say what more"
                 " would change; what it does say: ")
    elif stats.separated(b_half["rendered"], b_most["rendered"]):
        text += "More redundancy helps here, but does not close the gap: "
    else:
        text += (f"Going from {pct(half)} to {pct(most)} makes no difference beyond the"
                 " intervals: ")
    plain = condition(conditions, "random", 0.0, 0.0, variant)
    per_block = (f" (here {plain['datagrams_made'] / plain['frames_sent']:.1f} source packets"
                 " per block on average, measured without redundancy)"
                 if plain and plain.get("frames_sent") else "")
    text += ("a burst that takes more datagrams of a block than it has repair packets"
             " cannot be repaired at any redundancy, and most frames of this stream are"
             f" blocks of only a few source packets{per_block}. What would help is answering the loss"
             " and spreading a burst over more packets: key frames on loss (the server makes"
             " the next frame a key frame when the client reports a loss it could not"
             " repair, so one lost frame costs a few frames, not the rest of the"
             " group of pictures), and the server's block sizes (smaller payloads,"
             " --max-payload, make more packets per block, so that a burst costs each block"
             " a smaller share).")
    if run["key_frames_on_loss"]:
        k_most = condition(conditions, "bursty", loss, most, (True, True))
        k_half = condition(conditions, "bursty", loss, half, (True, True))
        if rendered(k_half) and rendered(k_most):
            text += (f" Measured with key frames on loss: {share(k_half)} at {pct(half)}"
                     " redundancy" + ("." if one_level else
                                      f", {pct(k_most['rendered']['value'], 1)} at {pct(most)}."))
    return text


def sealed_vs_clear(conditions, run):
    """The conditions where sealed and clear runs differ beyond their
    intervals of frames rendered, and how many were compared."""
    differ, compared = [], 0
    for key, c in sorted(conditions.items()):
        model, loss, redundancy, sealed, answer = key
        if not sealed or answer:
            continue
        other = conditions.get((model, loss, redundancy, False, False))
        if not (rendered(c) and rendered(other)):
            continue
        compared += 1
        if stats.separated(c["rendered"], other["rendered"]):
            differ.append((c, other))
    return differ, compared


def interval_text(i, digits=1):
    return f"{100 * i['low']:.{digits}f}–{100 * i['high']:.{digits}f}"


def fmt(value, digits=0):
    return "–" if value is None else f"{value:.{digits}f}"


def span(field, text):
    return f"<span data-field=\"{field}\">{html.escape(text)}</span>"


# The per-condition table: header, how a condition's row is shown (HTML with
# one data-field per number).
def table_columns(run):
    columns = [
        ("loss model", lambda c: span("model", c["key"][0])),
        ("loss asked for", lambda c: span("loss", pct(c["key"][1]))),
        ("loss made % (95 % interval)", lambda c: span("loss_made", fmt(100 * c["loss_made"]["value"], 2))
         + " (" + span("loss_made_low", fmt(100 * c["loss_made"]["low"], 2)) + "–"
         + span("loss_made_high", fmt(100 * c["loss_made"]["high"], 2)) + ")"),
        ("redun&shy;dancy", lambda c: span("redundancy", pct(c["key"][2]))),
        ("video", lambda c: span("video", VARIANT_TITLES[c["key"][3:]].replace(", ", " + "))),
        ("runs (seeds)", lambda c: span("runs", str(c["runs_ok"]))),
        ("frames sent", lambda c: span("frames_sent", str(c["frames_sent"]))),
        ("ren&shy;dered % (95 % interval)",
         lambda c: span("rendered", fmt(100 * c["rendered"]["value"], 1)) + " ("
         + span("rendered_low", fmt(100 * c["rendered"]["low"], 1)) + "–"
         + span("rendered_high", fmt(100 * c["rendered"]["high"], 1)) + ")"),
        ("ren&shy;dered %, runs' range", lambda c: span("rendered_runs_low", fmt(100 * c["rendered_runs_low"], 1))
         + "–" + span("rendered_runs_high", fmt(100 * c["rendered_runs_high"], 1))),
        ("with&shy;held: incom&shy;plete", lambda c: span("frames_withheld_incomplete",
                                                      str(c["frames_withheld_incomplete"]))),
        ("with&shy;held: refer&shy;ence lost",
         lambda c: span("frames_withheld_missing_reference",
                        str(c["frames_withheld_missing_reference"]))),
        ("never assem&shy;bled", lambda c: span("frames_never_assembled",
                                                str(c["frames_never_assembled"]))),
        ("blocks not rebuilt % (95 % interval)",
         lambda c: span("not_rebuilt", fmt(100 * c["not_rebuilt"]["value"], 1)) + " ("
         + span("not_rebuilt_low", fmt(100 * c["not_rebuilt"]["low"], 1)) + "–"
         + span("not_rebuilt_high", fmt(100 * c["not_rebuilt"]["high"], 1)) + ")"),
        ("frozen s, mean (95 % inter&shy;val)",
         lambda c: span("frozen_s", fmt(c["frozen_s"]["value"], 2)) + " ("
         + span("frozen_s_low", fmt(c["frozen_s"]["low"], 2)) + "–"
         + span("frozen_s_high", fmt(c["frozen_s"]["high"], 2)) + ")"),
        ("longest stand&shy;still s", lambda c: span("longest_still_s",
                                                  fmt(c["longest_still_s"], 2))),
        ("kB per ren&shy;dered frame (geo&shy;metric mean)", lambda c: span(
            "bytes_per_frame", fmt(None if c["bytes_per_frame"] is None
                                   else c["bytes_per_frame"]["value"] / 1000, 2))),
        ("lost on the way", lambda c: span("lost_on_the_way", str(c["lost_on_the_way"]))),
    ]
    if run["key_frames_on_loss"]:
        columns.append(("key frames on loss made", lambda c: span(
            "key_frames_on_loss", str(c["key_frames_on_loss"]))))
    return columns


STYLE = """
body { font-family: system-ui, sans-serif; margin: 1.5em 2em; color: #1d1d1f; max-width: 1400px; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { font-size: 1.25em; margin-top: 1.8em; border-bottom: 1px solid #ddd; padding-bottom: 0.2em; }
p.conclusion { font-size: 1.1em; background: #fff4e5; border-left: 4px solid #e67e22;
  padding: 0.6em 0.9em; }
p.note, dl { color: #444; }
dl { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em; }
dt { font-weight: 600; }
dd { margin: 0; }
img { max-width: 100%; border: 1px solid #eee; }
table { border-collapse: collapse; font-size: 0.8em; }
table#cells { width: 100%; table-layout: fixed; }
th, td { border: 1px solid #ddd; padding: 0.2em 0.35em; text-align: right;
  overflow-wrap: anywhere; }
th { background: #f4f4f6; font-weight: 600; vertical-align: bottom; overflow-wrap: normal;
  hyphens: manual; }
td:first-child, th:first-child { text-align: left; }
tr.failed td { background: #fde2e2; }
tr.target td.rendered { background: #e3f5e1; font-weight: 600; }
td.none { color: #999; }
a.download { font-weight: 600; }
"""


def netpath_median(probes):
    return None if not probes else round(stats.median(probes), 3)


def csv_link(results, run):
    """The runs behind the table, one row per seed, as a CSV file in a data:
    URL."""
    fields = ["kind", "model", "loss", "redundancy", "sealed", "key_frames_on_loss", "seed",
              "rtt_ms", "jitter_ms", "ok"]
    figure_fields = ["datagrams_made", "datagrams_dropped_on_purpose", "planned_loss_rate",
                     "datagrams_sent", "lost_on_the_way", "frames_sent", "frames_rendered",
                     "rendered_fraction", "frames_withheld_incomplete",
                     "frames_withheld_missing_reference", "frames_never_assembled",
                     "blocks_beyond_repair", "blocks_missed", "blocks_not_rebuilt",
                     "packets_repaired", "freezes", "freezes_duration_s", "frozen_s",
                     "stream_s", "assembly_p50_ms", "assembly_p95_ms", "assembly_p99_ms",
                     "bytes_sent", "bytes_per_rendered_frame", "loss_reports",
                     "key_frames_on_loss"]
    data = io.StringIO()
    writer = csv.writer(data, lineterminator="\n")
    writer.writerow(fields + ["figure_" + f for f in figure_fields] + ["rtt_measured_median_ms"])
    for r in results:
        writer.writerow([r.get(f) for f in fields] + [r["figures"].get(f) for f in figure_fields]
                        + [netpath_median(r["figures"].get("rtt_probes_ms"))])
    encoded = base64.b64encode(data.getvalue().encode()).decode("ascii")
    return (f"<a class=\"download\" id=\"csv\" download=\"linklab-runs.csv\""
            f" href=\"data:text/csv;base64,{encoded}\">every run, one row per seed (CSV,"
            f" {len(results)} rows)</a>")


# The round-trip axis and the change of network.

RTT_COLOURS = {("random", False): "#1f77b4", ("random", True): "#2ca02c",
               ("bursty", False): "#d62728", ("bursty", True): "#9467bd"}
RTT_PANELS = (("rendered", "frames rendered (% of sent)", 100.0),
              ("longest_still_s", "longest standstill (s)", 1.0),
              ("lost_per_block", "frames lost per block beyond repair", 1.0))


def kfl_text(answer):
    return "key frames on loss" if answer else "no key frames on loss"


def jitter_text(jitter):
    return f"jitter ±{jitter / 2:g} ms each way" if jitter else "no jitter"


def rtt_x(c):
    """Where a condition stands on the round-trip axis: the median of every
    probe of its runs, or the round trip asked for when none was measured."""
    measured = c.get("rtt_measured")
    return measured["median"] if measured else float(c["key"][2])


def plot_rtt(rtt_conditions, run):
    """One row of three panels per jitter: frames rendered, the longest
    standstill and the frames lost per block beyond repair against the
    round trip measured, one line per loss model and key frames on loss."""
    bars = Bars("plot-rtt")
    jitters = sorted({p[1] for p in run["rtt_paths"]})
    answers = [False, True] if run["key_frames_on_loss"] else [False]
    series = [(m, a) for m in MODELS for a in answers]
    figure, axes = plt.subplots(len(jitters), 3, figsize=(15, 4.4 * len(jitters)),
                                layout="constrained", squeeze=False, sharex=True)
    for row, jitter in enumerate(jitters):
        for ax, (field, ylabel, scale) in zip(axes[row], RTT_PANELS):
            panel = f"{field}, {jitter_text(jitter)}"
            for index, (model, answer) in enumerate(series):
                label = f"{model}, {kfl_text(answer)}"
                aside = (index - (len(series) - 1) / 2) * 1.5
                points = []
                for rtt, j in run["rtt_paths"]:
                    c = rtt_conditions.get((model, answer, rtt, j))
                    if j == jitter and c and c.get(field):
                        points.append((rtt_x(c), c[field], c["id"]))
                errorbar_series(ax, bars, panel, points, RTT_COLOURS[(model, answer)], label,
                                scale, aside=aside)
            ax.set_title(f"{ylabel}, {jitter_text(jitter)}", fontsize=10)
            ax.set_ylabel(ylabel)
            ax.grid(True, alpha=0.3)
            if field == "rendered":
                ax.set_ylim(-2, 102)
            else:
                ax.set_ylim(bottom=0)
            if row == len(jitters) - 1:
                ax.set_xlabel("round trip, measured on the path (ms)")
    axes[0][2].legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize=9)
    axis = run["rtt_axis"]
    figure.suptitle(f"The round trip: {pct(axis['loss'])} loss, redundancy"
                    f" {pct(axis['redundancy'])}, sealed, {axis['frame_rate']:g} frames/s;"
                    " bars: 95 % intervals over the seeds", fontsize=13)
    placed = bars.place(figure)
    return png(figure), placed


def rtt_headline(rtt_conditions, run):
    """What key frames on loss are worth at each round trip, from the data;
    None without that axis or without key frames on loss."""
    if not rtt_conditions or not run["key_frames_on_loss"]:
        return None
    axis = run["rtt_axis"]
    parts = []
    for model in MODELS:
        at = []
        for rtt, jitter in run["rtt_paths"]:
            if jitter:
                continue
            on = rtt_conditions.get((model, True, rtt, 0))
            off = rtt_conditions.get((model, False, rtt, 0))
            if not (rendered(on) and rendered(off)):
                continue
            measured = on.get("rtt_measured")
            text = (f"at {rtt:g} ms" + (f" (measured {measured['median']:.1f})" if measured
                                        else "")
                    + f" {pct(on['rendered']['value'], 1)} rendered"
                    f" ({interval_text(on['rendered'])}) against"
                    f" {pct(off['rendered']['value'], 1)} ({interval_text(off['rendered'])})")
            if on.get("lost_per_block") and off.get("lost_per_block"):
                text += (f", {on['lost_per_block']['value']:.1f} frames lost per block beyond"
                         f" repair against {off['lost_per_block']['value']:.1f}")
            if on.get("longest_still_s") and off.get("longest_still_s"):
                text += (f", longest standstill {on['longest_still_s']['value']:.2f} s against"
                         f" {off['longest_still_s']['value']:.2f} s")
            at.append(text)
        if at:
            parts.append(f"{model} loss: " + "; ".join(at))
    if not parts:
        return None
    return (f"What key frames on loss are worth at each round trip ({pct(axis['loss'])} loss,"
            f" redundancy {pct(axis['redundancy'])}, sealed, {axis['frame_rate']:g} frames/s,"
            f" no jitter; with them against without, over {axis['seeds']} seeds): "
            + "; ".join(parts))


def change_headline(change_conditions, run):
    if not change_conditions:
        return None
    parts = []
    for (rtt, follow), c in sorted(change_conditions.items(), key=lambda i: (i[0][0], not i[0][1])):
        if not c["runs_ok"]:
            continue
        results_text = ", ".join(f"{name} {n} of {c['runs_ok']}"
                                 for name, n in sorted(c["results"].items()))
        text = (f"at {rtt:g} ms {'with' if follow else 'without'} --follow-client"
                f" networkChanged() returned {results_text} after"
                f" {c['call_ms']['value']:.0f} ms on average")
        if c["first_frame_ms"]:
            text += (f", the first frame on the new path came"
                     f" {c['first_frame_ms']['value']:.0f} ms after the call")
        else:
            text += ", no frame came on the new path"
        if c["ends"]:
            text += " and the session ended the video with " + " and ".join(
                e[len("ended "):] for e in c["ends"])
        text += (f"; {c['frames_lost']['value']:.1f} of {c['frames_sent'] / c['runs_ok']:.0f}"
                 " frames lost")
        parts.append(text)
    where = ("the client's namespace moves to a new address mid-stream" if run["namespaces"]
             else "on loopback: only the socket is new")
    return f"A change of network ({where}; the app calls networkChanged()): " + "; ".join(parts)


def rtt_table(rtt_conditions, run):
    out = ["<table id=\"rtt\"><thead><tr><th>loss model</th><th>video</th>"
           "<th>round trip asked ms</th><th>jitter ms</th>"
           "<th>round trip measured ms, median (5th–95th per&shy;cen&shy;tile)</th>"
           "<th>runs (seeds)</th><th>frames sent</th>"
           "<th>ren&shy;dered % (95 % interval)</th>"
           "<th>longest stand&shy;still s, mean (95 % interval)</th>"
           "<th>frames lost per block beyond repair, mean (95 % interval)</th>"
           "<th>blocks not rebuilt</th><th>key frames on loss made</th></tr></thead><tbody>"]
    for key in sorted(rtt_conditions, key=lambda k: (k[0] == "bursty", k[1], k[2], k[3])):
        c = rtt_conditions[key]
        model, answer, rtt, jitter = key
        if not c["runs_ok"]:
            out.append(f"<tr data-cell=\"{c['id']}\" class=\"failed\"><td colspan=\"12\">"
                       f"{c['id']}: every run failed</td></tr>")
            continue

        def interval(field, scale, digits):
            i = c.get(field)
            if not i:
                return span(field, "–")
            return (span(field, fmt(scale * i["value"], digits)) + " ("
                    + span(field + "_low", fmt(scale * i["low"], digits)) + "–"
                    + span(field + "_high", fmt(scale * i["high"], digits)) + ")")

        m = c.get("rtt_measured")
        measured = (span("rtt_measured", fmt(m["median"], 1)) + " ("
                    + span("rtt_measured_p5", fmt(m["p5"], 1)) + "–"
                    + span("rtt_measured_p95", fmt(m["p95"], 1)) + ")") if m else span(
                        "rtt_measured", "–")
        cells = [span("model", model), span("video", kfl_text(answer)),
                 span("rtt", f"{rtt:g}"), span("jitter", f"{jitter:g}"), measured,
                 span("runs", str(c["runs_ok"])), span("frames_sent", str(c["frames_sent"])),
                 interval("rendered", 100, 1), interval("longest_still_s", 1, 2),
                 interval("lost_per_block", 1, 1),
                 span("blocks_not_rebuilt", str(c["blocks_not_rebuilt"])),
                 span("key_frames_on_loss", str(c["key_frames_on_loss"]))]
        out.append(f"<tr data-cell=\"{c['id']}\">" + "".join(f"<td>{x}</td>" for x in cells)
                   + "</tr>")
    out.append("</tbody></table>")
    return "\n".join(out)


def change_table(change_conditions):
    out = ["<table id=\"change\"><thead><tr><th>round trip ms</th><th>server</th>"
           "<th>runs</th><th>networkChanged() returned</th>"
           "<th>call took ms, mean (95 % interval)</th>"
           "<th>first frame on the new path, ms after the call, mean (95 % interval)</th>"
           "<th>runs with a frame on the new path</th>"
           "<th>frames lost, mean (95 % interval)</th><th>frames sent</th>"
           "<th>the session's end</th></tr></thead><tbody>"]
    for key in sorted(change_conditions, key=lambda k: (k[0], not k[1])):
        c = change_conditions[key]
        rtt, follow = key
        if not c["runs_ok"]:
            out.append(f"<tr data-cell=\"{c['id']}\" class=\"failed\"><td colspan=\"10\">"
                       f"{c['id']}: every run failed</td></tr>")
            continue

        def interval(field, digits):
            i = c.get(field)
            if not i:
                return span(field, "–")
            return (span(field, fmt(i["value"], digits)) + " ("
                    + span(field + "_low", fmt(i["low"], digits)) + "–"
                    + span(field + "_high", fmt(i["high"], digits)) + ")")

        cells = [span("rtt", f"{rtt:g}"),
                 span("server", "--follow-client" if follow else "does not follow"),
                 span("runs", str(c["runs_ok"])),
                 span("results", ", ".join(f"{n} {name}" for name, n in
                                           sorted(c["results"].items()))),
                 interval("call_ms", 0), interval("first_frame_ms", 0),
                 span("first_frame_runs", str(c["first_frame_runs"])),
                 interval("frames_lost", 1), span("frames_sent", str(c["frames_sent"])),
                 span("ends", ", ".join(c["ends"]) or "played on")]
        out.append(f"<tr data-cell=\"{c['id']}\">" + "".join(f"<td>{x}</td>" for x in cells)
                   + "</tr>")
    out.append("</tbody></table>")
    return "\n".join(out)


def split(results):
    """The grid's runs, the round-trip axis's and the changes of network."""
    kinds = {"grid": [], "rtt": [], "change": []}
    for r in results:
        kinds[r.get("kind", "grid")].append(r)
    return kinds["grid"], kinds["rtt"], kinds["change"]


def headlines(run, results):
    """The round trip's and the change of network's one-line findings."""
    _, rtt_runs, change_runs = split(results)
    return (rtt_headline(stats.aggregate_rtt(rtt_runs), run),
            change_headline(stats.aggregate_change(change_runs), run))


def write_report(run, results, path):
    """Writes the report to |path|; returns the one-line conclusion."""
    results, rtt_runs, change_runs = split(results)
    all_results = results + rtt_runs + change_runs
    conditions = stats.aggregate(results)
    rtt_conditions = stats.aggregate_rtt(rtt_runs)
    change_conditions = stats.aggregate_change(change_runs)
    concluding = conclusion(conditions, run)
    rendered_png, rendered_bars = plot_rendered(conditions, run)
    blocks_png, blocks_bars = plot_lines(
        conditions, run, "plot-blocks", "not_rebuilt", "blocks not rebuilt (% of blocks sent)",
        "What the erasure code could not rebuild (sealed runs, without key frames on loss)",
        100.0)
    price_png, price_bars = plot_lines(
        conditions, run, "plot-price", "bytes_per_frame", "kB sent per rendered frame (log)",
        "The price: bytes on the wire per rendered frame (sealed runs, without key frames on"
        " loss)", 0.001, log=True)
    seeds = run["seeds"]
    plots = [
        ("rendered", "Frames rendered against loss",
         "Frames rendered, as a share of the frames the server sent, against the share of"
         " datagrams the faults made lost (the loss made at that rate, pooled over the"
         " redundancies and runs; the table gives each condition's loss made beside the loss"
         " asked for; the lines of one loss stand a little apart so"
         " that no bar hides another); one line per redundancy; bars: 95 %"
         f" intervals over {len(seeds)} runs (seeds {seeds[0]}–{seeds[-1]}); red rings: the"
         " smallest redundancy whose interval lies at or above 99 %.", rendered_png),
        ("freezes", "Time frozen over loss and redundancy",
         "Colour: the time the picture stood still, as a share of the stream, the mean over"
         " the runs: the freezes the player counted (a gap between rendered frames longer than"
         " max(3 × the mean gap, mean gap + 150 ms)), plus the wait for the first frame and"
         " the time after the last one until the stream ended, when longer than such a gap."
         " Text: that time in seconds, ± the half width of its 95 % interval, and the mean"
         " number of freezes counted.", plot_frozen(conditions, run)),
        ("blocks", "Blocks beyond the erasure code",
         "Sealed runs without key frames on loss. Blocks (one per frame) that gave no"
         " complete frame: beyond repair, missed entirely or still too short when the stream"
         " ended, as a share of the blocks sent, with 95 % intervals. Every such block also"
         " withholds the frames after it until the next key frame.", blocks_png),
        ("price", "The price of redundancy",
         "Sealed runs without key frames on loss. Bytes the server sent for each frame the"
         " client rendered: the geometric mean over the runs with its 95 % interval (taken on"
         " the logarithm).", price_png),
    ]
    bars = rendered_bars + blocks_bars + price_bars
    rtt_png = None
    if rtt_conditions:
        rtt_png, rtt_bars = plot_rtt(rtt_conditions, run)
        bars += rtt_bars
    rtt_line = rtt_headline(rtt_conditions, run)
    change_line = change_headline(change_conditions, run)
    out = []
    out.append("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">")
    out.append("<title>Link lab: what redundancy buys</title>")
    out.append(f"<style>{STYLE}</style>\n</head>\n<body>")
    out.append("<h1>Link lab: what redundancy buys</h1>")
    out.append(f"<p class=\"conclusion\" id=\"conclusion\">{html.escape(concluding)}.</p>")
    if rtt_line:
        out.append(f"<p class=\"conclusion\" id=\"rtt-headline\">{html.escape(rtt_line)}.</p>")
    if change_line:
        out.append(f"<p class=\"conclusion\" id=\"change-headline\">"
                   f"{html.escape(change_line)}.</p>")
    bursty = bursty_text(conditions, run)
    if bursty:
        out.append(f"<p class=\"conclusion\" id=\"bursty\">{html.escape(bursty)}</p>")
    differ, compared = sealed_vs_clear(conditions, run)
    if differ:
        listed = "; ".join(
            f"{c['key'][0]} {pct(c['key'][1])}, redundancy {pct(c['key'][2])}: sealed"
            f" {pct(c['rendered']['value'], 1)} ({interval_text(c['rendered'])}), clear"
            f" {pct(o['rendered']['value'], 1)} ({interval_text(o['rendered'])})"
            for c, o in differ)
        sealed_text = (f"Sealed and clear runs differ beyond their intervals of frames"
                       f" rendered in {len(differ)} of {compared} conditions: {listed}. Each"
                       " condition runs the same seeds sealed and clear, so the loss pattern"
                       " is the same; at 5 % significance a few of these are expected by"
                       " chance alone.")
    else:
        sealed_text = (f"Sealed and clear runs differ beyond their intervals of frames rendered"
                       f" in none of the {compared} conditions compared: the grid shows no"
                       " effect of encryption on what is rendered.")
    out.append(f"<p class=\"note\" id=\"sealed-clear\">{html.escape(sealed_text)}</p>")
    cpu = run["cpu"]
    failed = [r for r in all_results if not r["ok"]]
    lost = sum(r["figures"]["lost_on_the_way"] for r in results if r["ok"])
    axis = run["rtt_axis"]
    out.append("<dl>")
    for term, value in [
        ("run", f"{run['started']}, {len(results)} runs ({len(conditions)} conditions ×"
                f" {len(seeds)} seeds), {len(rtt_runs)} on the round-trip axis"
                f" ({len(rtt_conditions)} conditions × {axis['seeds']} seeds) and"
                f" {len(change_runs)} changes of network, in {run['seconds']:.0f} s,"
                f" {run['jobs']} at a time, commit {run['commit']}"),
        ("stream", ("the server's live encoder" if run.get("source") == "live" else
                    f"{run['clip']}")
                   + (" once" if run["loops"] == 1 else f" {run['loops']} times over")
                   + f" per run at {run['frame_rate']:g} frames/s, one erasure-coded block per"
                   " frame; redundancy R is ceil(K × R) repair packets per block of K source"
                   " packets"),
        ("loss", "random: each datagram lost on its own; bursty: a two-state Gilbert–Elliott"
                 " channel, every datagram of the bad state lost, mean burst"
                 f" {run['mean_burst']:g} datagrams, the same average rates; seeds"
                 f" {seeds[0]}–{seeds[-1]}, the same for every condition"),
        ("intervals", "95 %: for shares, the Wilson interval of the runs' pooled counts over an"
                      " effective count (the count over the design effect, the runs' spread"
                      " over the spread of independent frames, when above 1); for seconds and"
                      " freezes, Student's t interval of the runs' mean; for bytes per frame,"
                      " the same on the logarithm"),
        ("key frames on loss", "off and on (the server makes the next frame a key frame when a"
                               " report shows loss it could not repair)"
         if run["key_frames_on_loss"] else "not in this grid: the server cannot answer loss"),
        ("machine", f"{cpu['model']}, {cpu['cores']} of its {cpu['machine_cores']} cores,"
                    f" flags {' '.join(cpu['flags'])}"),
        ("loopback", f"{lost} datagrams lost on the way in all (sent by the server, never"
                     " received: not asked for by the faults)"),
        ("round trip", (f"each run of the round-trip axis on a path of its own: client and"
                        " server in two network namespaces, each with a tap device on a"
                        " vde_switch, joined by a wirefilter that holds every datagram for half"
                        " the round trip each way (with jitter: varied uniformly by up to half"
                        " the jitter either way, in order); measured with UDP probes every"
                        " 50 ms all through each run")
         if run["namespaces"] else
         f"no network namespaces on this machine ({run['namespaces_missing']}): the"
         " round-trip axis ran on loopback only"),
        ("failed runs", str(len(failed)) if failed else "none"),
    ]:
        out.append(f"<dt>{html.escape(term)}</dt><dd>{html.escape(value)}</dd>")
    out.append("</dl>")

    for key, title, caption, data in plots:
        out.append(f"<h2>{html.escape(title)}</h2>")
        out.append(f"<figure><img id=\"plot-{key}\" alt=\"{html.escape(title)}\""
                   f" src=\"data:image/png;base64,{data}\">")
        out.append(f"<figcaption>{html.escape(caption)}</figcaption></figure>")
    out.append("<script type=\"application/json\" id=\"bars\">"
               + json.dumps(bars).replace("</", "<\\/") + "</script>")

    if rtt_conditions:
        out.append("<h2>The round trip</h2>")
        out.append(f"<figure><img id=\"plot-rtt\" alt=\"The round trip\""
                   f" src=\"data:image/png;base64,{rtt_png}\">")
        out.append("<figcaption>" + html.escape(
            f"{pct(axis['loss'])} random and bursty loss at redundancy"
            f" {pct(axis['redundancy'])}, sealed, {axis['frame_rate']:g} frames/s, without and"
            " with key frames on loss, against the round trip measured on the path (the median"
            " of every probe of the condition's runs; the lines stand a little apart so that no"
            " bar hides another), one row per jitter. Left: frames rendered; middle: the"
            " longest standstill of a run, the mean over the runs; right: frames not rendered"
            " per block the erasure code could not rebuild, the mean over the runs that had"
            f" one. Bars: 95 % intervals over {axis['seeds']} seeds.") + "</figcaption></figure>")
        out.append(rtt_table(rtt_conditions, run))
    if change_conditions:
        out.append("<h2>A change of network</h2>")
        out.append("<p class=\"note\">" + html.escape(
            "Mid-stream (a second after the first frame) the client's namespace gets a new"
            " address and loses the old one, and the app's session calls networkChanged(), as"
            " a connectivity callback would: the player continues from a new socket, the control"
            " channel registers again. The first frame on the new path: the first rendered"
            " after the first valid datagram on the new socket. Frames lost: frames the server"
            " sent (the live source, 120 frames at 30 frames/s, key frames on loss) that the"
            " client did not render; nothing else is lost on this path."
            if run["namespaces"] else
            "No network namespaces here: the change is a new local socket on loopback.")
            + "</p>")
        out.append(change_table(change_conditions))

    out.append("<h2>Smallest redundancy whose interval lies at or above 99 % rendered</h2>")
    out.append("<table id=\"smallest\"><thead><tr><th>datagrams lost (asked for)</th>")
    for model in MODELS:
        for variant in variants(run):
            out.append(f"<th>{html.escape(MODEL_TITLES[model])},"
                       f" {html.escape(VARIANT_TITLES[variant])}</th>")
    out.append("</tr></thead><tbody>")
    for loss in all_losses(run):
        out.append(f"<tr data-loss=\"{loss!r}\"><td>{pct(loss)}</td>")
        for model in MODELS:
            for variant in variants(run):
                best = smallest_redundancy(conditions, run, model, loss, variant)
                key = f"{model}-{'sealed' if variant[0] else 'clear'}" + (
                    "-kfl" if variant[1] else "")
                if best is None:
                    out.append(f"<td class=\"none\" data-field=\"{key}\">none in the grid</td>")
                else:
                    out.append(f"<td data-field=\"{key}\">{pct(best)}</td>")
        out.append("</tr>")
    out.append("</tbody></table>")

    out.append("<h2>Every condition</h2>")
    out.append("<p class=\"note\">From the counters of both ends, summed or averaged over the"
               " condition's runs: the server's (frames and datagrams sent, bytes, the loss it"
               " made) and the player's (everything received, rebuilt, rendered and"
               " withheld). A frame is never assembled when its block was missed entirely or"
               " was still too short to rebuild when the stream ended. The longest standstill,"
               " over the runs: the longest time between two of the client's reports naming a"
               " newer decodable frame (the server counts it), or the wait for the first"
               " frame or after the last, when longer than a freeze. Green: the smallest redundancy reaching 99 % at that loss. "
               + csv_link(results + rtt_runs, run) + ".</p>")
    columns = table_columns(run)
    out.append("<table id=\"cells\"><thead><tr>")
    # The titles hold soft hyphens only, no markup of their own.
    out.extend(f"<th>{title}</th>" for title, _ in columns)
    out.append("</tr></thead><tbody>")
    order = sorted(conditions.values(), key=lambda c: (
        [v for v in VARIANT_TITLES].index(c["key"][3:]), c["key"][0] == "bursty",
        c["key"][1], c["key"][2]))
    for c in order:
        model, loss, redundancy = c["key"][:3]
        models = MODELS if model == "none" else (model,)
        target = any(smallest_redundancy(conditions, run, m, loss, c["key"][3:]) == redundancy
                     for m in models)
        if not c["runs_ok"]:
            out.append(f"<tr data-cell=\"{html.escape(c['id'])}\" class=\"failed\">"
                       f"<td colspan=\"{len(columns)}\">{html.escape(c['id'])}: every run"
                       " failed</td></tr>")
            continue
        attribute = " class=\"target\"" if target else ""
        out.append(f"<tr data-cell=\"{html.escape(c['id'])}\"{attribute}>")
        for title, show in columns:
            css = " class=\"rendered\"" if title.startswith("ren&shy;dered % (") else ""
            out.append(f"<td{css}>{show(c)}</td>")
        out.append("</tr>")
    out.append("</tbody></table>")
    out.append("<p class=\"note\">Each run's counters and logs: cells/&lt;run&gt;/ beside"
               " this file (cell.json, server-stats.json, client-stats.json, server.log,"
               " client.log).</p>")
    out.append("</body>\n</html>\n")
    with open(path, "w", encoding="utf-8") as file:
        file.write("\n".join(out))
    return concluding


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: linklab_report.py CELLS_JSON REPORT_HTML")
    cells, report = sys.argv[1:]
    try:
        with open(cells, encoding="utf-8") as file:
            data = json.load(file)
        run, runs = data["run"], data["cells"]
    except OSError as e:
        sys.exit(f"linklab_report.py: cannot read {cells}: {e.strerror}")
    except (ValueError, KeyError, TypeError):
        sys.exit(f"linklab_report.py: {cells} is not the cells.json of a link lab run")
    folder = os.path.dirname(report) or "."
    if not os.path.isdir(folder):
        sys.exit(f"linklab_report.py: no folder {folder} to write {report} into")
    print(write_report(run, runs, report))


if __name__ == "__main__":
    main()
