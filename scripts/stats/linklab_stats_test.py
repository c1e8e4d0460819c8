#!/usr/bin/python3
"""The link lab's intervals against values worked out by hand and in the
literature.

  linklab_stats_test.py
"""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linklab_stats as stats  # noqa: E402


def close(a, b, tolerance=5e-4):
    return abs(a - b) <= tolerance


def main():
    # Wilson score intervals, 95 %: Newcombe (1998), table I, and the
    # textbook ends of 0/10, 5/10 and 10/10.
    for hits, n, low, high in [(81, 263, 0.2553, 0.3662), (0, 10, 0.0, 0.2775),
                               (5, 10, 0.2366, 0.7634), (10, 10, 0.7225, 1.0),
                               (600, 600, 0.99364, 1.0)]:
        got = stats.wilson(hits / n, n)
        assert close(got[0], low) and close(got[1], high), (hits, n, got)

    # Runs that agree as well as independent frames would: the plain
    # Wilson interval of the pooled counts.
    agree = stats.proportion([60, 60], [120, 120])
    assert agree["effective_n"] == 240
    assert (agree["low"], agree["high"]) == stats.wilson(0.5, 240)
    # Runs that scatter far more than frames would widen it to their spread:
    # 85 and 37 of 120 behave like a handful of independent frames.
    scatter = stats.proportion([85, 37], [120, 120])
    assert close(scatter["value"], 122 / 240)
    assert scatter["effective_n"] < 10, scatter
    assert scatter["low"] < 0.25 and scatter["high"] > 0.75, scatter
    # Every frame rendered in every run: no spread to widen by.
    whole = stats.proportion([120] * 5, [120] * 5)
    assert whole["value"] == 1.0 and whole["low"] >= 0.99, whole
    # Runs with nothing to count are left out, not counted as 0 of 0.
    assert stats.proportion([0], [0]) is None
    assert stats.proportion([3, 0], [10, 0])["n"] == 10

    # Student's t: mean 2, sample sd 1 over 4 runs, t(3) = 3.182.
    values = [1.0, 2.0, 3.0, 2.0]
    t = stats.mean_interval(values)
    sd = math.sqrt(2 / 3)
    assert close(t["value"], 2.0) and close(t["high"] - 2.0, 3.182 * sd / 2), t
    assert stats.mean_interval([4.0])["low"] == 4.0
    # A time cannot be negative: its interval stops at 0, its top does not move.
    cut = stats.mean_interval([0.0, 0.0, 0.0, 0.4], floor=0.0)
    assert cut["low"] == 0.0 and close(cut["high"], stats.mean_interval([0.0, 0.0, 0.0, 0.4])["high"])
    # Bytes per frame: the interval of the logarithms, never below zero.
    g = stats.geometric_interval([1000.0, 100000.0])
    assert close(g["value"], 10000.0, 1e-6) and 0 < g["low"] < 1000 < 100000 < g["high"], g

    # Intervals apart, touching and overlapping.
    a, b = {"low": 0.1, "high": 0.2}, {"low": 0.25, "high": 0.3}
    assert stats.separated(a, b) and stats.separated(b, a)
    assert not stats.separated(a, {"low": 0.2, "high": 0.3})
    assert not stats.separated(a, {"low": 0.15, "high": 0.5})
    print("linklab_stats: Wilson, design effect, t and geometric intervals as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
