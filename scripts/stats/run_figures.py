"""The figures of one streaming run, from the counters both ends wrote.

The reference server writes its counters with --stats-json, the demo client
its player's and control streamer's statistics with --stats-json; this module
reads the two documents and derives what the demo's summary and the link
lab's report show, so that both tell the same story from the same numbers.
Nothing here reads a log line.
"""

import json
import os

# What each of the player's error codes means, for people.
ERROR_MEANINGS = {
    "ERROR_NONE": "no error",
    "ERROR_CONNECT_FAILED": "the socket could not connect to the server",
    "ERROR_SEND_FAILED": "a registration or status report could not be sealed or sent",
    "ERROR_RECEIVE_FAILED": "the socket reported a receive error",
    "ERROR_FRAME_TIMEOUT": "no decodable frame for longer than the frame time-out",
    "ERROR_FIRST_FRAME_FAILED": "the first decodable frame did not come in time, or came after loss",
    "ERROR_CRYPTOR_INIT_FAILED": "the key could not be used",
}


def load_json(path):
    """The document at |path|, or None when there is none or it does not parse."""
    try:
        with open(path, encoding="utf-8") as file:
            return json.load(file)
    except (OSError, ValueError):
        return None


def load_run(folder, server_name="server-stats.json", client_name="client-stats.json"):
    """(server document, client document) of the run kept in |folder|."""
    return (load_json(os.path.join(folder, server_name)),
            load_json(os.path.join(folder, client_name)))


def figures(server, client):
    """The figures of one run as a flat dict; either document may be None.

    Frames: every frame the server sent is rendered, withheld (incomplete, or
    its reference missing) or never assembled: its block was skipped entirely
    (missed) or was still too short to rebuild when the stream ended (open at
    the end). "accounted" says whether the counts add up that way.
    """
    video = (server or {}).get("video") or {}
    faults = video.get("faults") or {}
    settings = video.get("settings") or {}
    player = (client or {}).get("player") or {}
    run = (client or {}).get("client") or {}
    control = (client or {}).get("control") or {}
    server_control = (server or {}).get("control") or {}

    def p(name):
        return int(player.get(name) or 0)

    f = {}
    f["frames_to_send"] = int(video.get("frames_to_send") or 0)
    f["frames_sent"] = int(video.get("frames_sent") or 0)
    f["datagrams_made"] = int(video.get("datagrams_made") or 0)
    f["datagrams_dropped_on_purpose"] = int(video.get("datagrams_dropped_on_purpose") or 0)
    f["datagrams_sent"] = int(video.get("datagrams_sent") or 0)
    f["bytes_sent"] = int(video.get("bytes_sent") or 0)
    f["duplicated_on_purpose"] = int(faults.get("duplicated") or 0)
    f["status_reports_received"] = int(video.get("status_reports_received") or 0)
    f["status_reports_with_loss"] = int(video.get("status_reports_with_loss") or 0)
    # A server that answers loss counts the reports it took as loss and the
    # key frames it made for them.
    f["loss_reports"] = int(video.get("loss_reports") or 0)
    f["key_frames_on_loss"] = int(video.get("key_frames_on_loss") or 0)
    made = f["datagrams_made"]
    f["planned_loss_rate"] = f["datagrams_dropped_on_purpose"] / made if made else 0.0

    f["datagrams_received"] = p("datagrams_received")
    f["bytes_received"] = p("bytes_received")
    f["datagrams_invalid"] = (p("datagrams_malformed") + p("datagrams_oversized")
                              + p("datagrams_failed_decryption"))
    f["packets_repaired"] = p("packets_repaired")
    # Sent but never delivered: what the link lost beyond the faults asked for.
    f["lost_on_the_way"] = f["datagrams_sent"] - f["datagrams_received"]
    f["blocks_complete"] = p("blocks_complete")
    f["blocks_rebuilt"] = p("blocks_rebuilt")
    f["blocks_beyond_repair"] = p("blocks_beyond_repair")
    f["blocks_missed"] = p("blocks_missed")
    f["frames_assembled"] = p("frames_assembled")
    f["frames_rendered"] = p("frames_rendered")
    f["frames_withheld_incomplete"] = p("frames_withheld_incomplete")
    f["frames_withheld_missing_reference"] = p("frames_withheld_missing_reference")
    f["frames_withheld"] = f["frames_withheld_incomplete"] + f["frames_withheld_missing_reference"]
    f["frames_never_assembled"] = f["frames_sent"] - f["frames_assembled"]
    f["frames_open_at_end"] = f["frames_never_assembled"] - f["blocks_missed"]
    # One block per frame: the blocks that gave no complete frame, for
    # whatever reason (beyond repair, missed, open at the end).
    f["blocks_not_rebuilt"] = f["frames_sent"] - f["blocks_complete"] - f["blocks_rebuilt"]
    f["blocks_not_rebuilt_fraction"] = (f["blocks_not_rebuilt"] / f["frames_sent"]
                                        if f["frames_sent"] else 0.0)
    f["status_reports_sent"] = p("status_reports_sent")
    f["freezes"] = p("freeze_count")
    f["freezes_duration_s"] = p("total_freezes_duration_us") / 1e6
    for q in (50, 95, 99):
        value = player.get(f"assembly_time_p{q}_us")
        f[f"assembly_p{q}_ms"] = None if value is None else value / 1000.0
    # Time frozen: the player counts a freeze once the frame that ends it
    # comes; a stream that stops rendering, or starts late, is frozen too,
    # from the server's first datagram to the first frame and from the last
    # frame to the server's last datagram (one clock for both processes).
    first_sent = int(video.get("first_datagram_sent_at_us") or 0)
    last_sent = int(video.get("last_datagram_sent_at_us") or 0)
    first_frame = int(run.get("first_frame_at_us") or 0)
    last_frame = int(run.get("last_frame_at_us") or 0)
    f["stream_s"] = max(0, last_sent - first_sent) / 1e6 if first_sent else 0.0
    frame_rate = settings.get("frame_rate") or 0
    interval = 1.0 / frame_rate if frame_rate > 0 else (
        f["stream_s"] / f["frames_sent"] if f["frames_sent"] else 0.0)
    threshold = max(3 * interval, interval + 0.150)
    if f["frames_rendered"] == 0 or not first_frame:
        f["frozen_at_start_s"], f["frozen_at_end_s"] = f["stream_s"], 0.0
    else:
        head = (first_frame - first_sent) / 1e6
        tail = (last_sent - last_frame) / 1e6
        f["frozen_at_start_s"] = head if head > threshold else 0.0
        f["frozen_at_end_s"] = tail if tail > threshold else 0.0
    f["frozen_s"] = f["freezes_duration_s"] + f["frozen_at_start_s"] + f["frozen_at_end_s"]
    f["frozen_fraction"] = min(1.0, f["frozen_s"] / f["stream_s"]) if f["stream_s"] else 0.0
    # The longest standstill: the longest time between two of the client's
    # reports that name a newer decodable frame (the server's counter, on the
    # client's clock), or the wait for the first frame or after the last,
    # whichever is longest. A server without that counter leaves a bound:
    # the player counts its freezes' total, not each one's length.
    gap = video.get("longest_decodable_gap_us")
    f["longest_gap_s"] = None if gap is None else gap / 1e6
    inside = (f["longest_gap_s"] if gap is not None
              else f["freezes_duration_s"] if f["freezes"] else 0.0)
    f["longest_still_s"] = max(inside or 0.0, f["frozen_at_start_s"], f["frozen_at_end_s"])
    # The frame rate over the run's whole time: from the player's start to
    # the end of the stream (one frame after the server's last datagram), or
    # to the player's stop when that came first or nothing was sent.
    started = int(player.get("run_started_at_us") or 0)
    ended = int(player.get("run_ended_at_us") or 0)
    end = min(ended, last_sent + int(1e6 * interval)) if last_sent and ended else ended
    f["run_s"] = max(0, end - started) / 1e6 if started else 0.0
    f["frames_per_second_in_all"] = (f["frames_rendered"] / f["run_s"]) if f["run_s"] else 0.0
    rendered = f["frames_rendered"]
    f["rendered_fraction"] = rendered / f["frames_sent"] if f["frames_sent"] else 0.0
    f["bytes_per_rendered_frame"] = f["bytes_sent"] / rendered if rendered else None
    f["accounted"] = (server is not None and client is not None
                      and f["frames_assembled"] == f["frames_rendered"] + f["frames_withheld"]
                      and f["frames_open_at_end"] >= 0 and f["frames_sent"] > 0)

    f["registered"] = bool(run.get("registered"))
    f["signals_sent"] = int(run.get("signals_sent") or 0)
    f["signals_total"] = int(run.get("signals_total") or 0)
    f["signals_received_by_server"] = int(server_control.get("signals_received") or 0)
    f["control_registrations"] = int(control.get("register_acks_received") or 0)
    f["stop_reason"] = run.get("stop_reason")
    f["stop_text"] = run.get("stop_text") or "the client wrote no statistics"
    f["played_to_the_end"] = bool(run.get("played_to_the_end"))
    f["player_error_name"] = run.get("player_error_name") or "?"
    f["frames_written"] = int(run.get("frames_written") or 0)
    f["bytes_written"] = int(run.get("bytes_written") or 0)

    f["encryption"] = bool(settings.get("encryption"))
    f["answers_loss"] = bool(settings.get("key_frames_on_loss"))
    f["live"] = settings.get("source") == "live"
    f["redundancy"] = settings.get("redundancy")
    f["seed"] = settings.get("seed")
    f["loss"] = settings.get("loss") or 0.0
    f["burst_enter"] = settings.get("burst_enter") or 0.0
    f["burst_exit"] = settings.get("burst_exit")
    f["burst_loss"] = settings.get("burst_loss")
    return f
