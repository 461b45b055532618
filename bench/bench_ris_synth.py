"""Surface pattern synthesis: the library against peers of the same algorithm, in one run.

  array path   `calc(cfg, True, ...)` vs a NumPy peer (tests/python/helpers/synth_peers.py)
  plain path   `calc(cfg, False, ...)` vs a plain-Python peer (printed, no target)

Sizes: 1, 4 (2 x 2) and 16 (4 x 4) modules of 32 x 32 elements at 28 GHz. Before timing,
every size's patterns must equal the peers'.

Targets: the array path at least 10 times faster than the NumPy peer for one module and
faster than it at every size. At 16 modules it also prints how much of each side's time
goes into building the Python lists (the library's states alone come from a private entry
that returns bytes). Exits 1 on a missed target or a differing pattern.
Run with the package on PYTHONPATH:
    PYTHONPATH=<site> python3 bench/bench_ris_synth.py [--rounds N]
"""

import argparse
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))

from helpers.synth_peers import numpy_peer, plain_peer  # noqa: E402
from qrncore.vkldev import RIS_pattern_synth as synth  # noqa: E402
from qrncore import _native  # noqa: E402

SIZES = {1: (1, 1), 4: (2, 2), 16: (4, 4)}


def config(mn):
    return {
        "freq_hz": 28e9,
        "incident": {"distance": 1, "angle": (20, 45)},
        "reflection": {"distance": 2, "angle": (30, 0)},
        "element_spacing": [5.4, 5.4],
        "module_mn": mn,
        "antenna_size": [32, 32],
        "edge_gap_size": [49.1, 50.5, 49.76, 49.84],
    }


def per_call(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n


def compare(pairs, rounds, calls):
    """Median seconds per call of each side, the sides interleaved in random order."""
    times = {name: [] for name in pairs}
    for fn in pairs.values():
        per_call(fn, 3)
    for _ in range(rounds):
        order = list(pairs.items())
        random.shuffle(order)
        for name, fn in order:
            times[name].append(per_call(fn, calls))
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=9)
    a = ap.parse_args()
    states = _native._ris_synth._states
    failed = []

    for modules, mn in SIZES.items():
        cfg = config(mn)
        if synth.calc(cfg, True, False, False) != numpy_peer(cfg):
            failed.append(f"{modules} modules: array path differs from the NumPy peer")
        if synth.calc(cfg, False, False, False) != plain_peer(cfg):
            failed.append(f"{modules} modules: plain path differs from the plain peer")

    print(f"medians of {a.rounds} rounds, 32 x 32 elements per module")
    print(f"  {'modules':>7}  {'library':>10}  {'NumPy peer':>10}  {'ratio':>6}   "
          f"{'plain':>10}  {'Python peer':>11}  {'ratio':>6}")
    for modules, mn in SIZES.items():
        cfg = config(mn)
        calls = max(2, 40 // modules)
        t = compare({
            "lib": lambda: synth.calc(cfg, True, False, False),
            "peer": lambda: numpy_peer(cfg),
        }, a.rounds, calls)
        p = compare({
            "lib": lambda: synth.calc(cfg, False, False, False),
            "peer": lambda: plain_peer(cfg),
        }, max(3, a.rounds // 3), max(1, calls // 4))
        ratio = t["peer"] / t["lib"]
        print(f"  {modules:7d}  {t['lib'] * 1e6:8.0f}us  {t['peer'] * 1e6:8.0f}us  "
              f"{ratio:5.1f}x   {p['lib'] * 1e6:8.0f}us  {p['peer'] * 1e6:9.0f}us  "
              f"{p['peer'] / p['lib']:5.1f}x")
        need = 10.0 if modules == 1 else 1.0
        if ratio < need:
            failed.append(f"{modules} modules: array path only {ratio:.1f}x the NumPy peer "
                          f"(target {need:g}x)")

    cfg = config(SIZES[16])
    timing = {}
    lists = []

    def peer_with_lists():
        numpy_peer(cfg, timing)
        lists.append(timing["lists"])

    t = compare({
        "lib": lambda: synth.calc(cfg, True, False, False),
        "lib states": lambda: states(cfg, True),
        "peer": peer_with_lists,
    }, a.rounds, 3)
    lib_lists = max(0.0, t["lib"] - t["lib states"])
    peer_lists = statistics.median(lists)
    print("16 modules, building the Python lists:")
    print(f"  library   {lib_lists * 1e6:6.0f}us of {t['lib'] * 1e6:6.0f}us "
          f"({100 * lib_lists / t['lib']:.0f} %)")
    print(f"  NumPy     {peer_lists * 1e6:6.0f}us of {t['peer'] * 1e6:6.0f}us "
          f"({100 * peer_lists / t['peer']:.0f} %)")

    for line in failed:
        print("FAILED:", line)
    print("targets:", "met" if not failed else "NOT met")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
