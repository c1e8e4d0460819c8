#!/usr/bin/python3
"""The demo's summary and verdict, from the counters both ends wrote.

  demo_summary.py --out DIR --server-status N --client-status N
                  [--server-stopped] [--decoded N] [--snapshots N] [--compare DIR]

Reads DIR/server-stats.json (the reference server's --stats-json) and
DIR/client-stats.json (the demo client's), prints the two ends' figures side
by side and a verdict, and exits 0 when the run is OK, 1 when it is not.
OK means: the control channel registered and took every signal, the client
played until the server had sent the whole clip, the player ended without an
error, every frame of the clip is accounted for (rendered, or withheld
with a reason), the client wrote every rendered frame, ffmpeg decoded each
and the client itself exited 0. On failure it shows the lines that explain
it: the errors and warnings both ends logged (from DIR/*.logcat) and
anything else the programs printed to their error streams. With --compare
(demo_compare's folder) it first sets the runs of the same loss pattern with
and without redundancy and key frames on loss beside this one, one line each.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_figures  # noqa: E402

MAX_LOG_LINES = 12


def percent(part, whole):
    return f"{100.0 * part / whole:.1f} %" if whole else "-"


def verdict_problems(f, server, client, args):
    """What went wrong, most telling first; empty when the run is OK."""
    problems = []
    if client is None:
        problems.append(f"the client wrote no statistics (exit {args.client_status})")
    if server is None:
        problems.append(f"the server wrote no counters (exit {args.server_status})")
    if client is None or server is None:
        return problems
    if not f["played_to_the_end"]:
        why = f["stop_text"]
        if f["stop_reason"] == "player_ended":
            meaning = run_figures.ERROR_MEANINGS.get(f["player_error_name"], "")
            why += f" ({meaning})" if meaning else ""
        problems.append(f"the client stopped before the server finished: {why}")
    elif f["player_error_name"] != "ERROR_NONE":
        problems.append(f"the player ended with {f['player_error_name']}")
    if not f["registered"]:
        problems.append("the control channel did not register")
    elif f["signals_sent"] < f["signals_total"]:
        problems.append(f"only {f['signals_sent']} of {f['signals_total']} signals were sent")
    elif f["signals_received_by_server"] < f["signals_sent"]:
        problems.append(f"the server received {f['signals_received_by_server']} of the"
                        f" {f['signals_sent']} signals sent")
    if args.server_stopped:
        problems.append("the server did not finish by itself and was stopped")
    elif args.server_status != 0:
        problems.append(f"the server failed (exit {args.server_status})")
    if f["frames_sent"] < f["frames_to_send"]:
        problems.append(f"the server sent {f['frames_sent']} of the "
                        f"{f['frames_to_send']} frames to send")
    if not f["accounted"]:
        problems.append(
            f"the frames do not add up: {f['frames_sent']} sent, {f['frames_rendered']} rendered,"
            f" {f['frames_withheld']} withheld, {f['frames_assembled']} assembled,"
            f" {f['blocks_missed']} blocks missed")
    if f["frames_written"] < f["frames_rendered"]:
        problems.append(f"the client wrote {f['frames_written']} of the {f['frames_rendered']}"
                        " frames it rendered to received.h264")
    if args.decoded >= 0 and args.decoded != f["frames_written"]:
        problems.append(f"ffmpeg decoded {args.decoded} of the {f['frames_written']} frames"
                        " the client wrote")
    # The client's own verdict, for whatever failed that the figures do not show.
    if not problems and args.client_status != 0:
        problems.append(f"the client failed (exit {args.client_status})")
    return problems


def print_table(f):
    # After a client that stopped early, what the server sent later was
    # never waited for.
    early = not f["played_to_the_end"]
    rows = []

    def row(label, server="", client="", note=""):
        rows.append((label, str(server), str(client), note))

    row("datagrams made", f["datagrams_made"])
    row("  dropped on purpose", f["datagrams_dropped_on_purpose"], "",
        percent(f["datagrams_dropped_on_purpose"], f["datagrams_made"]))
    if f["duplicated_on_purpose"]:
        row("  duplicated on purpose", f["duplicated_on_purpose"])
    row("  sent", f["datagrams_sent"])
    row("  received", "", f["datagrams_received"])
    if early:
        row("  not received", "", f["lost_on_the_way"], "sent - received; the client stopped early")
    else:
        row("  lost on the way", "", f["lost_on_the_way"], "sent - received")
    row("  invalid", "", f["datagrams_invalid"], "malformed, oversized, failed to open")
    row("source packets rebuilt", "", f["packets_repaired"], "from repair packets")
    row("blocks complete", "", f["blocks_complete"])
    row("  rebuilt", "", f["blocks_rebuilt"])
    row("  beyond repair", "", f["blocks_beyond_repair"])
    row("  missed entirely", "", f["blocks_missed"])
    row("frames sent", f["frames_sent"], "", f"of {f['frames_to_send']} to send")
    row("  rendered", "", f["frames_rendered"], percent(f["frames_rendered"], f["frames_sent"]))
    row("  withheld: incomplete", "", f["frames_withheld_incomplete"])
    row("  withheld: reference missing", "", f["frames_withheld_missing_reference"])
    if f["datagrams_sent"] == 0:
        never = "nothing reached the client: every datagram was dropped on purpose"
    else:
        never = (f"{f['blocks_missed']} blocks missed, {max(0, f['frames_open_at_end'])} "
                 + ("sent after the client stopped or still open" if early
                    else "open at the end"))
    row("  never assembled", "", max(0, f["frames_never_assembled"]), never)
    row("status reports", f["status_reports_received"], f["status_reports_sent"],
        "received / sent")
    if f["key_frames_on_loss"] or f["answers_loss"]:
        row("key frames on loss", f["key_frames_on_loss"], "",
            f"for {f['loss_reports']} reports of a withheld frame")
    row("freezes", "", f["freezes"], f"{f['freezes_duration_s']:.2f} s in all")
    if f["frozen_at_start_s"] or f["frozen_at_end_s"]:
        row("  frozen before the first frame", "", f"{f['frozen_at_start_s']:.2f} s")
        row("  frozen after the last frame", "", f"{f['frozen_at_end_s']:.2f} s",
            "until the server's last datagram")
    if f["assembly_p50_ms"] is not None:
        row("assembly time", "", "", ", ".join(
            f"p{q} {f[f'assembly_p{q}_ms']:.2f} ms" for q in (50, 95, 99)))
    if f["bytes_per_rendered_frame"] is not None:
        row("bytes on the wire per rendered frame", f"{f['bytes_per_rendered_frame']:.0f}")
    row("frame rate in all", "", f"{f['frames_per_second_in_all']:.1f}",
        f"frames/s: {f['frames_rendered']} rendered over the run's {f['run_s']:.2f} s")

    width = max(len(r[0]) for r in rows) + 2
    print(f"  {'':<{width}}{'server':>8}  {'client':>8}")
    for label, server, client, note in rows:
        line = f"  {label:<{width}}{server:>8}  {client:>8}"
        print((line + "   " + note).rstrip() if note else line.rstrip())


def print_comparison(f, folder):
    """This run beside the runs of the same loss pattern with the other
    redundancy and key frames on loss on and off: one line each."""
    try:
        with open(os.path.join(folder, "compare.json"), encoding="utf-8") as file:
            listed = json.load(file)["runs"]
    except (OSError, ValueError, KeyError):
        print("  (no runs to compare with: see " + folder + ")")
        return
    runs = [("this run", f["redundancy"], f["answers_loss"], f, True)]
    for run in listed:
        g = run_figures.figures(*run_figures.load_run(os.path.join(folder, run["folder"])))
        runs.append(("", run["redundancy"], run["key_frames_on_loss"], g,
                     run["ok"] and g["accounted"]))
    runs.sort(key=lambda r: (-r[1], not r[2]))
    axis = any(r[2] for r in runs)
    loss = f"random loss {100 * f['loss']:g} %" if f["loss"] else "no loss"
    print(f"== the same loss ({loss}, seed {f['seed']}), with and without redundancy"
          + (" and key frames on loss" if axis else ""))
    labels = []
    for _, redundancy, answer, _, _ in runs:
        label = f"redundancy {100 * redundancy:g} %" if redundancy else "no redundancy"
        if axis:
            label += ", key frames on loss" if answer else ", no key frames on loss"
        labels.append(label)
    width = max(len(l) for l in labels) + 2
    print(f"  {'':<{width}}{'rendered':>16}  {'withheld':>8}  {'frozen':>7}"
          f"  {'longest still':>13}  {'kB/frame':>8}")
    for label, (mark, _, _, g, ok) in zip(labels, runs):
        if not ok:
            print(f"  {label:<{width}}{'the run failed':>16}")
            continue
        rendered = f"{g['frames_rendered']}/{g['frames_sent']} {percent(g['frames_rendered'], g['frames_sent']):>7}"
        kb = "-" if g["bytes_per_rendered_frame"] is None else f"{g['bytes_per_rendered_frame'] / 1000:.1f}"
        line = (f"  {label:<{width}}{rendered:>16}  {g['frames_withheld']:>8}"
                f"  {g['frozen_s']:>5.2f} s  {g['longest_still_s']:>11.2f} s  {kb:>8}")
        print(line + (f"   {mark}" if mark else ""))

    def rendered_with(redundancy, answer):
        for _, r, a, g, ok in runs:
            if r == redundancy and a == answer and ok:
                return g["frames_rendered"]
        return None

    this = f["frames_rendered"]
    others = sorted({r[1] for r in runs} - {f["redundancy"]})
    said = []
    if others:
        without = rendered_with(others[0], f["answers_loss"])
        if without is not None:
            word = "more" if this >= without else "fewer"
            name = (f"redundancy {100 * f['redundancy']:g} %" if f["redundancy"]
                    else "no redundancy")
            other = f"{100 * others[0]:g} %" if others[0] else "none"
            said.append(f"{name} renders {abs(this - without)} {word} frames than {other}")
    if axis:
        flipped = rendered_with(f["redundancy"], not f["answers_loss"])
        if flipped is not None:
            gain = this - flipped if f["answers_loss"] else flipped - this
            said.append(f"key frames on loss render {abs(gain)} "
                        f"{'more' if gain >= 0 else 'fewer'} than without, at this redundancy")
    if said:
        print("  " + "; ".join(said))


def log_lines(out):
    """(source, line) of every error and warning the two ends logged, and of
    anything else they printed to their error streams."""
    found = []
    for name in ("server", "client"):
        path = os.path.join(out, f"{name}.logcat")
        try:
            with open(path, encoding="utf-8", errors="replace") as file:
                found += [(name, l.rstrip("\n")) for l in file if l[:2] in ("W/", "E/", "F/")]
        except OSError:
            pass
        # Lines that did not come through the library's log: the programs'
        # own complaints, Java exceptions.
        try:
            with open(os.path.join(out, f"{name}.log"), encoding="utf-8", errors="replace") as file:
                for l in file:
                    l = l.rstrip("\n")
                    if not l or l.startswith("native : ") or name == "server" and (
                            l.startswith(("video port", "control port", "Video peer:",
                                          "Control peer:"))):
                        continue
                    found.append((name, l))
        except OSError:
            pass
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--server-status", type=int, required=True)
    parser.add_argument("--client-status", type=int, required=True)
    parser.add_argument("--server-stopped", action="store_true")
    parser.add_argument("--decoded", type=int, default=-1)
    parser.add_argument("--snapshots", type=int, default=0)
    parser.add_argument("--compare")
    # The path's round trip, asked for and as measured on it before the run.
    parser.add_argument("--rtt")
    parser.add_argument("--jitter")
    parser.add_argument("--rtt-measured")
    parser.add_argument("--rtt-measured-low")
    parser.add_argument("--rtt-measured-high")
    args = parser.parse_args()

    server, client = run_figures.load_run(args.out)
    f = run_figures.figures(server, client)
    out = args.out

    print()
    print("== summary")
    if server is not None:
        loss = f"random loss {f['loss']:g}" if f["loss"] else "no random loss"
        if f["burst_enter"]:
            loss += f", bursts (enter {f['burst_enter']:g}, leave {f['burst_exit']:g})"
        print(f"  settings: encryption {'on' if f['encryption'] else 'off'}, {loss}"
              f" (seed {f['seed']}), redundancy ceil(K * {f['redundancy']:g}),"
              f" {'the live test pattern' if f['live'] else 'the clip'}, key frames on loss"
              f" {'on' if f['answers_loss'] else 'off'}")
    if args.rtt:
        jitter = f", jitter {args.jitter} ms" if args.jitter and args.jitter != "0" else ""
        measured = (f"measured {args.rtt_measured} ms ({args.rtt_measured_low} to"
                    f" {args.rtt_measured_high} ms, UDP probes across the path before the run)"
                    if args.rtt_measured else "not measured (no probe came back)")
        print(f"  network: a path between two namespaces, round trip {args.rtt} ms{jitter};"
              f" {measured}")
    else:
        print("  network: loopback")
    if client is not None:
        print(f"  control channel: {'registered' if f['registered'] else 'NOT registered'},"
              f" {f['signals_sent']} of {f['signals_total']} signals sent,"
              f" {f['signals_received_by_server']} received by the server")
        # A client that stopped early is the verdict's first line: not here too.
        if f["played_to_the_end"]:
            ended = ("" if f["stop_reason"] == "player_ended" else
                     f"; the player ended with {f['player_error_name']}")
            print(f"  client stopped: {f['stop_text']}{ended}")
    print()
    if server is not None or client is not None:
        print_table(f)
        print()
    if args.compare and server is not None and client is not None:
        print_comparison(f, args.compare)
        print()
    received = os.path.join(out, "received.h264")
    if os.path.exists(received):
        decoded = f", {args.decoded} frames decoded by ffmpeg" if args.decoded >= 0 else ""
        print(f"  {received}: {os.path.getsize(received)} bytes, {f['frames_written']} frames"
              f" written{decoded}")
    if args.snapshots:
        print(f"  {os.path.join(out, 'snapshot_*.png')}: {args.snapshots} pictures;"
              f" {os.path.join(out, 'contact_sheet.png')}")
    print(f"  counters: {os.path.join(out, 'server-stats.json')},"
          f" {os.path.join(out, 'client-stats.json')}")
    print(f"  whole logs: {os.path.join(out, 'server.log')}, {os.path.join(out, 'client.log')}"
          f" (with priorities: {os.path.join(out, '*.logcat')})")

    problems = verdict_problems(f, server, client, args)
    print()
    if not problems:
        print(f"demo: OK: all {f['frames_sent']} frames sent accounted for:"
              f" {f['frames_rendered']} rendered, {f['frames_withheld']} withheld"
              f" ({f['frames_withheld_incomplete']} incomplete,"
              f" {f['frames_withheld_missing_reference']} missing their reference),"
              f" {max(0, f['frames_never_assembled'])} never assembled")
        return 0
    lines = log_lines(out)
    if lines:
        shown = lines if len(lines) <= MAX_LOG_LINES else (
            lines[:MAX_LOG_LINES // 2] + [("", "...")] + lines[-MAX_LOG_LINES // 2:])
        print(f"errors and warnings of the run, and what the programs printed to their error"
              f" streams ({min(len(lines), MAX_LOG_LINES)} of {len(lines)} lines):")
        for source, line in shown:
            print(f"  {source:<6}  {line}" if source else f"  {line}")
    else:
        print("no errors or warnings were logged (debug lines of every block are in"
              f" {os.path.join(out, 'client.logcat')})")
    print(f"demo: FAILED: {problems[0]}")
    for problem in problems[1:]:
        print(f"  and {problem}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
