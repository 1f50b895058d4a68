"""Benchmark: drawscan on every sample DWG against drawscan on the DXF twin of the same drawing.

    python3 bench_dwg.py <drawscan> [--fixtures DIR] [--runs N]

For each DWG under the fixtures folder (testing/drawscan/fixtures/dwg by default) it reports
the wall time (best of N runs, so that other work on the machine disturbs it little) and the
peak resident memory of one drawscan run (through GNU time), and the same for the DXF twin where the drawing has
one, with the DWG/DXF time ratio. The DWG read should cost no more than the DXF read.
Not a test: run it by hand.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


TIME = "/usr/bin/time"  # GNU time (Debian package "time"): the peak memory of the program alone


def measure(program, path, runs):
    """(best wall seconds, peak resident KiB) of `program path`, which must succeed."""
    best = None
    peak = 0
    for _ in range(runs):
        start = time.perf_counter()
        # A child forked from this interpreter would count the interpreter's memory as its own
        # peak; GNU time forks from a small process and reports the program's.
        done = subprocess.run([TIME, "-f", "%M", program, path], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, check=False)
        elapsed = time.perf_counter() - start
        err = done.stderr.decode()
        if done.returncode != 0:
            sys.exit(f"{path}: drawscan failed: {err}")
        best = elapsed if best is None else min(best, elapsed)
        peak = max(peak, int(err.strip().splitlines()[-1]))
    return best, peak


def twin_of(path):
    stem, _ = os.path.splitext(path)
    for candidate in (stem + "_ascii.dxf", stem + ".dxf"):
        if os.path.exists(candidate):
            return candidate
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("drawscan")
    parser.add_argument("--fixtures", default=os.path.join(os.path.dirname(HERE), "fixtures", "dwg"))
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()

    rows = []
    for folder in sorted(os.listdir(args.fixtures)):
        directory = os.path.join(args.fixtures, folder)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if name.endswith(".dwg"):
                rows.append(os.path.join(directory, name))

    print(f"{'drawing':52} {'KiB':>6} {'DWG ms':>8} {'DWG KiB':>8} {'DXF ms':>8} {'DXF KiB':>8} {'DWG/DXF':>8}")
    for path in rows:
        label = os.path.relpath(path, args.fixtures)
        size = os.path.getsize(path) // 1024
        dwg_time, dwg_peak = measure(args.drawscan, path, args.runs)
        twin = twin_of(path)
        if twin:
            dxf_time, dxf_peak = measure(args.drawscan, twin, args.runs)
            print(f"{label:52} {size:6} {dwg_time * 1000:8.1f} {dwg_peak:8} {dxf_time * 1000:8.1f} {dxf_peak:8} "
                  f"{dwg_time / dxf_time:8.2f}")
        else:
            print(f"{label:52} {size:6} {dwg_time * 1000:8.1f} {dwg_peak:8} {'-':>8} {'-':>8} {'-':>8}")


if __name__ == "__main__":
    main()
