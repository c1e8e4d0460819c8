"""The link lab's statistics: each condition of the grid from its runs, one
per seed, with 95 % intervals.

Proportions (frames rendered, blocks not rebuilt, datagrams lost) pool the
counts of all runs and take the Wilson score interval. The frames of one run
are not independent draws, though: one lost key frame withholds every frame
up to the next, so runs of one condition differ more than independent frames
would. The interval therefore uses an effective number of frames, the
pooled count divided by the design effect, the seed-to-seed variance over the
binomial variance of one run (never below 1): with runs that agree it is the
plain Wilson interval, with runs that scatter it widens to match them.
Quantities that are not shares (seconds frozen, freezes) take the mean of
the runs and Student's t interval; bytes per rendered frame, which spans
orders of magnitude and is never 0, takes the same on its logarithm (the
geometric mean and an interval that stays positive).
"""

import math

Z = 1.959963984540054
# Student's t, 97.5 % quantile, by degrees of freedom.
T975 = {1: 12.706, 2: 4.303, 3: 3.182, 4: 2.776, 5: 2.571, 6: 2.447, 7: 2.365, 8: 2.306,
        9: 2.262, 10: 2.228, 11: 2.201, 12: 2.179, 13: 2.160, 14: 2.145, 15: 2.131,
        16: 2.120, 17: 2.110, 18: 2.101, 19: 2.093, 20: 2.086, 25: 2.060, 30: 2.042}


def t975(df):
    if df in T975:
        return T975[df]
    below = [d for d in T975 if d <= df]
    return T975[max(below)] if df < 120 else Z


def wilson(p, n):
    """Wilson score interval of a share |p| seen over |n| trials."""
    if n <= 0:
        return 0.0, 1.0
    centre = p + Z * Z / (2 * n)
    spread = Z * math.sqrt(p * (1 - p) / n + Z * Z / (4 * n * n))
    scale = 1 + Z * Z / n
    return max(0.0, (centre - spread) / scale), min(1.0, (centre + spread) / scale)


def proportion(hits, totals):
    """(share, low, high, effective n) of the hits of several runs, each run's
    hits out of its total."""
    runs = [(h, t) for h, t in zip(hits, totals) if t > 0]
    n = sum(t for _, t in runs)
    if n == 0:
        return None
    p = sum(h for h, _ in runs) / n
    effective = n
    if len(runs) > 1 and 0 < p < 1:
        shares = [h / t for h, t in runs]
        variance = sum((s - p) ** 2 for s in shares) / (len(runs) - 1)
        binomial = p * (1 - p) / (n / len(runs))
        effective = n / max(1.0, variance / binomial)
    low, high = wilson(p, effective)
    return {"value": p, "low": low, "high": high, "n": n, "effective_n": effective}


def mean_interval(values, floor=None):
    """(mean, low, high) of the runs' values with Student's t interval; a
    quantity that cannot go below |floor| has its interval cut there."""
    values = [v for v in values if v is not None]
    if not values:
        return None
    mean = sum(values) / len(values)
    if len(values) == 1:
        return {"value": mean, "low": mean, "high": mean, "n": 1}
    sd = math.sqrt(sum((v - mean) ** 2 for v in values) / (len(values) - 1))
    half = t975(len(values) - 1) * sd / math.sqrt(len(values))
    low = mean - half if floor is None else max(floor, mean - half)
    return {"value": mean, "low": low, "high": mean + half, "n": len(values)}


def geometric_interval(values):
    """(geometric mean, low, high) of positive values: Student's t interval
    of their logarithms, taken back."""
    values = [v for v in values if v is not None and v > 0]
    if not values:
        return None
    logs = mean_interval([math.log(v) for v in values])
    return {"value": math.exp(logs["value"]), "low": math.exp(logs["low"]),
            "high": math.exp(logs["high"]), "n": logs["n"]}


def condition_key(cell):
    return (cell["model"], cell["loss"], cell["redundancy"], cell["sealed"],
            cell["key_frames_on_loss"])


def condition_id(key):
    model, loss, redundancy, sealed, answer = key
    return "{}-{:03.0f}-r{:03.0f}-{}{}".format(model, loss * 1000, redundancy * 100,
                                             "sealed" if sealed else "clear",
                                             "-kfl" if answer else "")


def runs_by_condition(results, key_of):
    """key -> (the condition's runs, the figures of those that ended well),
    the conditions in the order of their first run."""
    groups = {}
    for r in results:
        groups.setdefault(key_of(r), []).append(r)
    return {key: (runs, [r["figures"] for r in runs if r["ok"]])
            for key, runs in groups.items()}


def aggregate(results):
    """condition key -> the condition's figures over its runs that ended well."""
    conditions = {}
    for key, (runs, good) in runs_by_condition(results, condition_key).items():
        c = {"key": key, "id": condition_id(key), "runs": len(runs), "runs_ok": len(good),
             "seeds": sorted(r["seed"] for r in runs)}
        if good:
            c["rendered"] = proportion([f["frames_rendered"] for f in good],
                                       [f["frames_sent"] for f in good])
            c["loss_made"] = proportion([f["datagrams_dropped_on_purpose"] for f in good],
                                        [f["datagrams_made"] for f in good])
            c["not_rebuilt"] = proportion([f["blocks_not_rebuilt"] for f in good],
                                          [f["frames_sent"] for f in good])
            c["frozen_s"] = mean_interval([f["frozen_s"] for f in good], floor=0.0)
            c["freezes"] = mean_interval([f["freezes"] for f in good], floor=0.0)
            c["bytes_per_frame"] = geometric_interval([f["bytes_per_rendered_frame"] for f in good])
            c["longest_still_s"] = max(f["longest_still_s"] for f in good)
            c["stream_s"] = sum(f["stream_s"] for f in good) / len(good)
            c["frozen_fraction"] = sum(f["frozen_fraction"] for f in good) / len(good)
            for name in ("frames_sent", "frames_rendered", "frames_withheld_incomplete",
                         "frames_withheld_missing_reference", "frames_never_assembled",
                         "lost_on_the_way", "datagrams_made", "key_frames_on_loss",
                         "loss_reports"):
                c[name] = sum(f.get(name) or 0 for f in good)
            shares = [f["rendered_fraction"] for f in good]
            c["rendered_runs_low"], c["rendered_runs_high"] = min(shares), max(shares)
        conditions[key] = c
    return conditions


def separated(a, b):
    """Whether two intervals do not overlap."""
    return a is not None and b is not None and (a["low"] > b["high"] or b["low"] > a["high"])


def median(values):
    ordered = sorted(values)
    if not ordered:
        return None
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def percentile(values, q):
    """The |q| percentile (0 to 100) of |values|, by the nearest rank."""
    ordered = sorted(values)
    if not ordered:
        return None
    rank = max(1, math.ceil(q / 100 * len(ordered)))
    return ordered[rank - 1]


def rtt_key(cell):
    return (cell["model"], cell["key_frames_on_loss"], cell["rtt_ms"], cell["jitter_ms"])


def rtt_condition_id(key):
    model, answer, rtt, jitter = key
    return "rtt{:03.0f}-j{:02.0f}-{}{}".format(rtt, jitter, model, "-kfl" if answer else "")


def lost_per_block(f):
    """Frames not rendered per block the erasure code did not rebuild, in one
    run; None for a run where every block was rebuilt."""
    if f["blocks_not_rebuilt"] <= 0:
        return None
    return (f["frames_sent"] - f["frames_rendered"]) / f["blocks_not_rebuilt"]


def aggregate_rtt(results):
    """The round-trip axis: (model, key frames on loss, round trip, jitter)
    -> the condition's figures over its runs that ended well, the round trip
    measured on the path among them (every probe of every run)."""
    conditions = {}
    for key, (runs, good) in runs_by_condition(results, rtt_key).items():
        c = {"key": key, "id": rtt_condition_id(key), "runs": len(runs), "runs_ok": len(good),
             "seeds": sorted(r["seed"] for r in runs)}
        if good:
            c["rendered"] = proportion([f["frames_rendered"] for f in good],
                                       [f["frames_sent"] for f in good])
            c["longest_still_s"] = mean_interval([f["longest_still_s"] for f in good], floor=0.0)
            c["lost_per_block"] = mean_interval([lost_per_block(f) for f in good], floor=0.0)
            c["frozen_s"] = mean_interval([f["frozen_s"] for f in good], floor=0.0)
            probes = [p for f in good for p in f.get("rtt_probes_ms") or []]
            c["rtt_measured"] = ({"median": median(probes), "p5": percentile(probes, 5),
                                  "p95": percentile(probes, 95), "probes": len(probes)}
                                 if probes else None)
            for name in ("frames_sent", "frames_rendered", "blocks_not_rebuilt",
                         "key_frames_on_loss"):
                c[name] = sum(f.get(name) or 0 for f in good)
        conditions[key] = c
    return conditions


def aggregate_change(results):
    """The change of network: (round trip, follows) -> its runs' figures."""
    conditions = {}
    by_condition = runs_by_condition(results, lambda r: (r["rtt_ms"], r["follow"]))
    for key, (runs, good) in by_condition.items():
        c = {"key": key, "id": "change-rtt{:03.0f}-{}".format(key[0], "follow" if key[1]
                                                              else "nofollow"),
             "runs": len(runs), "runs_ok": len(good)}
        if good:
            results_seen = {}
            for f in good:
                results_seen[f["result"]] = results_seen.get(f["result"], 0) + 1
            c["results"] = results_seen
            c["ends"] = sorted({e for f in good for e in f["events"] if e.startswith("ended")})
            c["call_ms"] = mean_interval([f["call_ms"] for f in good], floor=0.0)
            first = [f["first_frame_ms"] for f in good if f["first_frame_ms"] is not None]
            c["first_frame_runs"] = len(first)
            c["first_frame_ms"] = mean_interval(first, floor=0.0) if first else None
            c["frames_lost"] = mean_interval([f["frames_lost"] for f in good], floor=0.0)
            c["frames_sent"] = sum(f["frames_sent"] for f in good)
            c["frames_lost_total"] = sum(f["frames_lost"] for f in good)
        conditions[key] = c
    return conditions
