"""The link lab's report: one HTML file that opens offline from the file alone.

  linklab_report.py CELLS_JSON REPORT_HTML   draws the report again from a run

The plots are drawn with matplotlib and embedded as base64 PNG; the tables
carry every cell's figures, each value in a cell marked with its field name
(data-field) and each row with its cell's id (data-cell), so that a reader,
or a test, can find any number again. Every figure comes from the counters
both ends wrote (run_figures); nothing is read from a log line.
"""

import atexit
import base64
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
from matplotlib.colors import LinearSegmentedColormap  # noqa: E402

TARGET = 0.99
MODELS = ("random", "bursty")
MODEL_TITLES = {"random": "random loss", "bursty": "bursty loss (Gilbert–Elliott)"}
SEALED = (True, False)


def pct(value, digits=0):
    return f"{100 * value:.{digits}f} %"


def cell_map(results):
    """(model, loss, redundancy, sealed) -> cell; the loss-free cells stand at
    loss 0 of both models."""
    cells = {}
    for r in results:
        models = MODELS if r["model"] == "none" else (r["model"],)
        for model in models:
            cells[(model, r["loss"], r["redundancy"], r["sealed"])] = r
    return cells


def rendered(cell):
    return cell["figures"]["rendered_fraction"] if cell and cell["ok"] else None


def smallest_redundancy(cells, run, model, loss, sealed):
    """The smallest redundancy of the grid whose cell rendered at least TARGET
    of the frames sent, or None."""
    for redundancy in run["redundancies"]:
        fraction = rendered(cells.get((model, loss, redundancy, sealed)))
        if fraction is not None and fraction >= TARGET:
            return redundancy
    return None


def all_losses(run):
    return [0.0] + list(run["losses"])


def png(figure):
    data = io.BytesIO()
    figure.savefig(data, format="png", dpi=100)
    plt.close(figure)
    return base64.b64encode(data.getvalue()).decode("ascii")


def plot_rendered(cells, run):
    losses = all_losses(run)
    figure, axes = plt.subplots(2, 2, figsize=(12, 8.4), sharex=True, sharey=True,
                                layout="constrained")
    colors = plt.cm.viridis([i / max(1, len(run["redundancies"]) - 1) * 0.9
                             for i in range(len(run["redundancies"]))])
    for row, sealed in enumerate(SEALED):
        for column, model in enumerate(MODELS):
            ax = axes[row][column]
            for color, redundancy in zip(colors, run["redundancies"]):
                xs, ys = [], []
                for loss in losses:
                    fraction = rendered(cells.get((model, loss, redundancy, sealed)))
                    if fraction is not None:
                        xs.append(100 * loss)
                        ys.append(100 * fraction)
                ax.plot(xs, ys, marker="o", markersize=4, color=color, linewidth=1.6,
                        label=f"redundancy {pct(redundancy)}")
            marked_x, marked_y = [], []
            for loss in losses:
                best = smallest_redundancy(cells, run, model, loss, sealed)
                if best is not None:
                    marked_x.append(100 * loss)
                    marked_y.append(100 * rendered(cells[(model, loss, best, sealed)]))
            ax.scatter(marked_x, marked_y, s=160, facecolors="none", edgecolors="crimson",
                       linewidths=2, zorder=5, label="smallest redundancy ≥ 99 %")
            ax.axhline(100 * TARGET, color="crimson", linestyle=":", linewidth=1)
            ax.set_title(f"{MODEL_TITLES[model]}, {'sealed' if sealed else 'clear'}")
            ax.set_ylim(-2, 102)
            ax.grid(True, alpha=0.3)
            if row == 1:
                ax.set_xlabel("datagrams lost (%)")
            if column == 0:
                ax.set_ylabel("frames rendered (% of frames sent)")
    # Beside the panels: inside, it would hide a line.
    axes[0][1].legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize=9)
    figure.suptitle("Frames rendered against loss, one line per redundancy", fontsize=14)
    return png(figure)


def plot_freezes(cells, run):
    losses = all_losses(run)
    redundancies = run["redundancies"]
    colormap = LinearSegmentedColormap.from_list("frozen", ["#f7fbff", "#fdae61", "#a50026"])
    figure, axes = plt.subplots(2, 2, figsize=(12, 8.4), layout="constrained")
    image = None
    for row, sealed in enumerate(SEALED):
        for column, model in enumerate(MODELS):
            ax = axes[row][column]
            grid = [[float("nan")] * len(losses) for _ in redundancies]
            for i, redundancy in enumerate(redundancies):
                for j, loss in enumerate(losses):
                    cell = cells.get((model, loss, redundancy, sealed))
                    if cell and cell["ok"]:
                        f = cell["figures"]
                        grid[i][j] = 100 * f["frozen_fraction"]
                        count = f["freezes"]
                        text = (f"{count} freeze{'' if count == 1 else 's'}\n"
                                f"{f['frozen_s']:.1f} s frozen")
                        ax.text(j, i, text, ha="center", va="center", fontsize=7.5,
                                color="white" if f["frozen_fraction"] > 0.6 else "black")
                    else:
                        ax.text(j, i, "failed", ha="center", va="center", fontsize=8)
            image = ax.imshow(grid, origin="lower", cmap=colormap, vmin=0, vmax=100,
                              aspect="auto")
            for j, loss in enumerate(losses):
                best = smallest_redundancy(cells, run, model, loss, sealed)
                if best is not None:
                    i = redundancies.index(best)
                    ax.add_patch(plt.Rectangle((j - 0.5, i - 0.5), 1, 1, fill=False,
                                               edgecolor="crimson", linewidth=2.5))
            ax.set_xticks(range(len(losses)), [pct(l) for l in losses])
            ax.set_yticks(range(len(redundancies)), [pct(r) for r in redundancies])
            ax.set_title(f"{MODEL_TITLES[model]}, {'sealed' if sealed else 'clear'}")
            if row == 1:
                ax.set_xlabel("datagrams lost")
            if column == 0:
                ax.set_ylabel("redundancy (repair packets, % of K)")
    figure.colorbar(image, ax=axes, shrink=0.6, label="time frozen (% of the stream)")
    figure.suptitle("Freezes over loss × redundancy; red box: the smallest redundancy"
                    " rendering ≥ 99 % of frames", fontsize=13)
    return png(figure)


def plot_lines(cells, run, value, ylabel, title, log=False):
    """One panel per loss model, sealed, one line per redundancy: |value| of
    each cell's figures against the loss."""
    losses = all_losses(run)
    figure, axes = plt.subplots(1, 2, figsize=(12, 4.4), sharey=True, layout="constrained")
    colors = plt.cm.viridis([i / max(1, len(run["redundancies"]) - 1) * 0.9
                             for i in range(len(run["redundancies"]))])
    for ax, model in zip(axes, MODELS):
        for color, redundancy in zip(colors, run["redundancies"]):
            xs, ys = [], []
            for loss in losses:
                cell = cells.get((model, loss, redundancy, True))
                y = value(cell["figures"]) if cell and cell["ok"] else None
                if y is not None:
                    xs.append(100 * loss)
                    ys.append(y)
            ax.plot(xs, ys, marker="o", markersize=4, color=color,
                    label=f"redundancy {pct(redundancy)}")
        if log:
            ax.set_yscale("log")
        ax.set_title(f"{MODEL_TITLES[model]}, sealed")
        ax.set_xlabel("datagrams lost (%)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel(ylabel)
    axes[1].legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize=9)
    figure.suptitle(title, fontsize=14)
    return png(figure)


def plot_blocks(cells, run):
    return plot_lines(cells, run, lambda f: 100 * f["blocks_not_rebuilt_fraction"],
                      "blocks not rebuilt (% of blocks sent)",
                      "What the erasure code could not rebuild")


def plot_price(cells, run):
    return plot_lines(
        cells, run,
        lambda f: None if f["bytes_per_rendered_frame"] is None
        else f["bytes_per_rendered_frame"] / 1000,
        "kB sent per rendered frame (log scale)",
        "The price: bytes on the wire per rendered frame", log=True)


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


def conclusion(cells, run):
    most = max(run["redundancies"])
    texts = []
    for model in MODELS:
        pairs = [(loss, smallest_redundancy(cells, run, model, loss, True))
                 for loss in run["losses"]]
        name = "random loss" if model == "random" else (
            f"bursty loss (mean burst {run['mean_burst']:g} datagrams)")
        texts.append(f"{name} needs redundancy {needs_text(pairs, most)}")
    return "To render at least 99 % of frames (sealed), " + "; ".join(texts)


def fmt(value, digits=0, unit=""):
    if value is None:
        return "–"
    return f"{value:.{digits}f}{unit}"


# The per-cell table: group, header, field name (data-field), how a value is
# shown.
COLUMNS = [
    ("cell", "loss model", "model", lambda r, f: r["model"]),
    ("cell", "loss set", "loss", lambda r, f: pct(r["loss"])),
    ("cell", "loss made", "planned_loss_rate", lambda r, f: pct(f["planned_loss_rate"], 1)),
    ("cell", "redun&shy;dancy", "redundancy", lambda r, f: pct(r["redundancy"])),
    ("cell", "video", "sealed", lambda r, f: "sealed" if r["sealed"] else "clear"),
    ("frames", "sent", "frames_sent", lambda r, f: str(f["frames_sent"])),
    ("frames", "rendered", "frames_rendered", lambda r, f: str(f["frames_rendered"])),
    ("frames", "rendered %", "rendered_fraction", lambda r, f: pct(f["rendered_fraction"], 1)),
    ("frames", "withheld: incom&shy;plete", "frames_withheld_incomplete",
     lambda r, f: str(f["frames_withheld_incomplete"])),
    ("frames", "withheld: refer&shy;ence missing", "frames_withheld_missing_reference",
     lambda r, f: str(f["frames_withheld_missing_reference"])),
    ("frames", "never assem&shy;bled", "frames_never_assembled",
     lambda r, f: str(f["frames_never_assembled"])),
    ("blocks", "beyond repair", "blocks_beyond_repair", lambda r, f: str(f["blocks_beyond_repair"])),
    ("blocks", "missed", "blocks_missed", lambda r, f: str(f["blocks_missed"])),
    ("blocks", "not rebuilt %", "blocks_not_rebuilt_fraction",
     lambda r, f: pct(f["blocks_not_rebuilt_fraction"], 1)),
    ("blocks", "packets rebuilt", "packets_repaired", lambda r, f: str(f["packets_repaired"])),
    ("freezes", "count", "freezes", lambda r, f: str(f["freezes"])),
    ("freezes", "length s", "freezes_duration_s", lambda r, f: fmt(f["freezes_duration_s"], 2)),
    ("freezes", "frozen in all s", "frozen_s", lambda r, f: fmt(f["frozen_s"], 2)),
    ("assembly time ms", "p50", "assembly_p50_ms", lambda r, f: fmt(f["assembly_p50_ms"], 3)),
    ("assembly time ms", "p95", "assembly_p95_ms", lambda r, f: fmt(f["assembly_p95_ms"], 3)),
    ("assembly time ms", "p99", "assembly_p99_ms", lambda r, f: fmt(f["assembly_p99_ms"], 3)),
    ("on the wire", "bytes per rendered frame", "bytes_per_rendered_frame",
     lambda r, f: fmt(f["bytes_per_rendered_frame"])),
    ("on the wire", "datagrams sent", "datagrams_sent", lambda r, f: str(f["datagrams_sent"])),
    ("on the wire", "lost on the way", "lost_on_the_way", lambda r, f: str(f["lost_on_the_way"])),
    ("", "run", "ok", lambda r, f: "ok" if r["ok"] else "FAILED"),
]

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
table { border-collapse: collapse; font-size: 0.85em; }
th, td { border: 1px solid #ddd; padding: 0.25em 0.5em; text-align: right; }
th { background: #f4f4f6; font-weight: 600; vertical-align: bottom; min-width: 3.5em; }
th.group { text-align: center; background: #e8e8ee; }
td { white-space: nowrap; }
div.wide { overflow-x: auto; }
td:first-child, th:first-child { text-align: left; }
tr.failed td { background: #fde2e2; }
tr.target td[data-field="rendered_fraction"] { background: #e3f5e1; font-weight: 600; }
td.none { color: #999; }
"""


def write_report(run, results, path):
    """Writes the report to |path|; returns the one-line conclusion."""
    cells = cell_map(results)
    concluding = conclusion(cells, run)
    plots = [
        ("rendered", "Frames rendered against loss",
         "Frames rendered, as a share of the frames the server sent, against the share of"
         " datagrams lost; one line per redundancy; red rings: the smallest redundancy that"
         " renders at least 99 % of the frames at that loss.", plot_rendered(cells, run)),
        ("freezes", "Freezes over loss and redundancy",
         "Freezes the player counted (a gap between rendered frames longer than max(3 × the"
         " mean gap, mean gap + 150 ms)) and the time the picture stood still in all: those"
         " gaps, plus the wait for the first frame and the time after the last one until the"
         " stream ended, when longer than such a gap. Colour: that time as a share of the"
         " stream.", plot_freezes(cells, run)),
        ("blocks", "Blocks beyond the erasure code",
         "Blocks (one per frame) that gave no complete frame: beyond repair, missed entirely or"
         " still too short when the stream ended, as a share of the blocks sent. Every such"
         " block also withholds the frames after it until the next key frame.",
         plot_blocks(cells, run)),
        ("price", "The price of redundancy",
         "Bytes the server sent for each frame the client rendered.", plot_price(cells, run)),
    ]
    out = []
    out.append("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">")
    out.append("<title>Link lab: what redundancy buys</title>")
    out.append(f"<style>{STYLE}</style>\n</head>\n<body>")
    out.append("<h1>Link lab: what redundancy buys</h1>")
    out.append(f"<p class=\"conclusion\" id=\"conclusion\">{html.escape(concluding)}.</p>")
    cpu = run["cpu"]
    failed = [r for r in results if not r["ok"]]
    lost = sum(r["figures"]["lost_on_the_way"] for r in results if r["ok"])
    out.append("<dl>")
    for term, value in [
        ("run", f"{run['started']}, {len(results)} cells in {run['seconds']:.0f} s,"
                f" {run['jobs']} at a time, commit {run['commit']}"),
        ("stream", f"{run['clip']} streamed "
                   + ("once" if run["loops"] == 1 else f"{run['loops']} times over")
                   + f" at {run['frame_rate']:g} frames/s, one erasure-coded block per frame;"
                   " redundancy R is ceil(K × R) repair packets per block of K source packets"),
        ("loss", f"random: each datagram lost on its own; bursty: a two-state Gilbert–Elliott"
                 f" channel, every datagram of the bad state lost, mean burst"
                 f" {run['mean_burst']:g} datagrams, the same average rates; seed"
                 f" {run['seed']} for every cell, so that the cells of one rate draw the same"
                 " loss sequence, datagram by datagram (the share it made in each cell is the"
                 " table's \"loss made\")"),
        ("machine", f"{cpu['model']}, {cpu['cores']} of its {cpu['machine_cores']} cores,"
                    f" flags {' '.join(cpu['flags'])}"),
        ("loopback", f"{lost} datagrams lost on the way in all (sent by the server, never"
                     " received: not asked for by the faults)"),
        ("failed cells", str(len(failed)) if failed else "none"),
    ]:
        out.append(f"<dt>{html.escape(term)}</dt><dd>{html.escape(value)}</dd>")
    out.append("</dl>")

    for key, title, caption, data in plots:
        out.append(f"<h2>{html.escape(title)}</h2>")
        out.append(f"<figure><img id=\"plot-{key}\" alt=\"{html.escape(title)}\""
                   f" src=\"data:image/png;base64,{data}\">")
        out.append(f"<figcaption>{html.escape(caption)}</figcaption></figure>")

    out.append("<h2>Smallest redundancy that renders at least 99 % of frames</h2>")
    out.append("<table id=\"smallest\"><thead><tr><th>datagrams lost</th>")
    for model in MODELS:
        for sealed in SEALED:
            out.append(f"<th>{html.escape(MODEL_TITLES[model])}, "
                       f"{'sealed' if sealed else 'clear'}</th>")
    out.append("</tr></thead><tbody>")
    for loss in all_losses(run):
        out.append(f"<tr data-loss=\"{loss!r}\"><td>{pct(loss)}</td>")
        for model in MODELS:
            for sealed in SEALED:
                best = smallest_redundancy(cells, run, model, loss, sealed)
                key = f"{model}-{'sealed' if sealed else 'clear'}"
                if best is None:
                    out.append(f"<td class=\"none\" data-field=\"{key}\">none in the grid</td>")
                else:
                    out.append(f"<td data-field=\"{key}\">{pct(best)}</td>")
        out.append("</tr>")
    out.append("</tbody></table>")

    out.append("<h2>Every cell</h2>")
    out.append("<p class=\"note\">From the counters of both ends: the server's (frames and"
               " datagrams sent, bytes, the loss it made) and the player's (everything"
               " received, rebuilt, rendered and withheld). A frame is never assembled when"
               " its block was missed entirely or was still too short to rebuild when the"
               " stream ended. Assembly time: from the first datagram of a frame's block to"
               " the listener call, percentiles of the player's histogram. Green: the"
               " smallest redundancy reaching 99 % at that loss.</p>")
    out.append("<div class=\"wide\"><table id=\"cells\"><thead><tr>")
    groups = []
    for group, _, _, _ in COLUMNS:
        if groups and groups[-1][0] == group:
            groups[-1][1] += 1
        else:
            groups.append([group, 1])
    out.extend(f"<th colspan=\"{span}\" class=\"group\">{html.escape(group)}</th>"
               for group, span in groups)
    out.append("</tr><tr>")
    # The titles hold soft hyphens only, no markup of their own.
    out.extend(f"<th>{title}</th>" for _, title, _, _ in COLUMNS)
    out.append("</tr></thead><tbody>")
    for r in sorted(results, key=lambda r: (not r["sealed"], r["model"] == "bursty",
                                            r["loss"], r["redundancy"])):
        f = r["figures"]
        models = MODELS if r["model"] == "none" else (r["model"],)
        target = any(smallest_redundancy(cells, run, m, r["loss"], r["sealed"])
                     == r["redundancy"] for m in models)
        classes = "failed" if not r["ok"] else ("target" if target else "")
        attribute = f' class="{classes}"' if classes else ""
        out.append(f"<tr data-cell=\"{html.escape(r['id'])}\"{attribute}>")
        for _, _, field, show in COLUMNS:
            out.append(f"<td data-field=\"{field}\">{html.escape(show(r, f))}</td>")
        out.append("</tr>")
    out.append("</tbody></table></div>")
    out.append("<p class=\"note\">Each cell's counters and logs: cells/&lt;cell&gt;/ beside"
               " this file (server-stats.json, client-stats.json, server.log,"
               " client.log).</p>")
    out.append("</body>\n</html>\n")
    with open(path, "w", encoding="utf-8") as file:
        file.write("\n".join(out))
    return concluding


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: linklab_report.py CELLS_JSON REPORT_HTML")
    with open(sys.argv[1], encoding="utf-8") as file:
        data = json.load(file)
    print(write_report(data["run"], data["cells"], sys.argv[2]))


if __name__ == "__main__":
    main()
