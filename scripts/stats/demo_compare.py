#!/usr/bin/python3
"""The demo's comparison: the same loss pattern again, with and without
redundancy and with and without key frames on loss.

  demo_compare.py --out DIR --build-dir BUILD --loss P --seed N
                  --redundancy R --other-redundancy R0 [--encryption]
                  [--key-frames-on-loss] [--clip PATH] [--rtt MS --jitter MS]

--key-frames-on-loss says that the demo's own run had them; without --clip
(the live source) the runs cover both.

Runs the reference server and the demo client once for each combination
other than the demo's own run (redundancy R or R0; key frames on loss on or
off where the server can answer loss, else off only), each on its own
loopback ports, all at once, with the demo's seed, so that every run draws
the same loss decisions datagram by datagram; with --rtt, each over a path
of its own with that round trip and jitter (netpath), as the demo's run
went. Each run's counters and logs
go to DIR/<run>/; DIR/compare.json lists the runs. demo_summary shows them
beside the demo's run.
"""

import argparse
import concurrent.futures
import json
import os
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linklab  # noqa: E402
import netpath  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--loss", type=float, required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--redundancy", type=float, required=True)
    parser.add_argument("--other-redundancy", type=float, required=True)
    parser.add_argument("--encryption", action="store_true")
    parser.add_argument("--key-frames-on-loss", action="store_true")
    parser.add_argument("--clip")
    parser.add_argument("--rtt", type=float)
    parser.add_argument("--jitter", type=float, default=0.0)
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    lab = linklab.Lab(types.SimpleNamespace(build_dir=args.build_dir, out=out,
                                            clip=os.path.abspath(args.clip or "")))
    lab.check_programs()
    if args.rtt is not None:
        netpath.remove_on_signals()
        lab.namespaces = netpath.unavailable() is None
    # The key-frames-on-loss axis exists only with the live source.
    lab.live = args.clip is None
    answers = [True, False] if lab.live else [False]
    # The clip's own rate, as the demo's run plays it.
    grid = {"frame_rate": 30, "loops": 1, "rtt": {"frame_rate": 30}}
    runs = []
    for redundancy in (args.redundancy, args.other_redundancy):
        for answer in answers:
            if redundancy == args.redundancy and answer == args.key_frames_on_loss:
                continue
            cell = {"model": "random" if args.loss > 0 else "none", "loss": args.loss,
                    "redundancy": redundancy, "sealed": args.encryption,
                    "key_frames_on_loss": answer, "seed": args.seed,
                    "kind": "grid" if args.rtt is None else "rtt"}
            if args.rtt is not None:
                cell.update(rtt_ms=args.rtt, jitter_ms=args.jitter)
            cell["id"] = "r{:03.0f}-{}".format(100 * redundancy, "kfl" if answer else "plain")
            runs.append(cell)
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(runs)) as pool:
        results = list(pool.map(lambda c: lab.run_cell(c, grid, os.path.join(out, c["id"])),
                                runs))
    with open(os.path.join(out, "compare.json"), "w") as file:
        json.dump({"runs": [{k: r[k] for k in ("id", "redundancy", "key_frames_on_loss",
                                               "folder", "ok", "server_status",
                                               "client_status")} for r in results]},
                  file, indent=1)
    return 0 if all(r["ok"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
