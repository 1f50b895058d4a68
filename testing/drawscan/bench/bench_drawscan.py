"""Benchmark: drawscan against ezdxf on the same large generated drawing.

    python3 bench_drawscan.py <drawscan> [--work DIR] [--scales 1,4] [--ezdxf-scales 1] [--keep] [--reuse]

At scale 1 the drawing holds 10^6 lines, 10^5 texts and 10^5 block references (R2000, ASCII
and binary). For each scale and format it reports wall time and peak resident memory of one
drawscan run (and of one ezdxf read where asked), checks that both count the same entities, and
checks that drawscan's processor time (user + system, best of three runs, so that other work on
the machine disturbs it little) grows linearly with size (4x the drawing within 4x +-35%) and
that its memory does not grow with the drawing.
Not a test: run it by hand.
"""
import argparse
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import time

import ezdxf

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

LINES, TEXTS, INSERTS = 1_000_000, 100_000, 100_000
BLOCKS = [f"BLK{i}" for i in range(20)]
LAYERS = [f"Layer{i}" for i in range(30)]


def template():
    """ASCII and binary drawings (header, tables, blocks) with an empty ENTITIES section."""
    doc = ezdxf.new("R2000")
    for name in LAYERS:
        doc.layers.add(name)
    for name in BLOCKS:
        doc.blocks.new(name).add_circle((0, 0), 1)
    owner = doc.modelspace().layout_key
    with tempfile.TemporaryDirectory() as tmp:
        doc.saveas(os.path.join(tmp, "a.dxf"))
        doc.saveas(os.path.join(tmp, "b.dxf"), fmt="bin")
        ascii_text = open(os.path.join(tmp, "a.dxf"), "rb").read()
        binary = open(os.path.join(tmp, "b.dxf"), "rb").read()
    return ascii_text, binary, owner


def entity_tags(scale, owner):
    """(code, value) tags of every entity, in a shuffled but fixed order."""
    rng = random.Random(7)
    kinds = ["L"] * (LINES * scale) + ["T"] * (TEXTS * scale) + ["I"] * (INSERTS * scale)
    rng.shuffle(kinds)
    handle = 0x100000
    for i, kind in enumerate(kinds):
        handle += 1
        layer = LAYERS[i % len(LAYERS)]
        x, y = float(i % 1000), float(i // 1000)
        head = [(0, None), (5, f"{handle:X}"), (330, owner), (100, "AcDbEntity"), (8, layer)]
        if kind == "L":
            head[0] = (0, "LINE")
            yield head + [(100, "AcDbLine"), (10, x), (20, y), (30, 0.0), (11, x + 3.0), (21, y + 4.0), (31, 0.0)]
        elif kind == "T":
            head[0] = (0, "TEXT")
            yield head + [(100, "AcDbText"), (10, x), (20, y), (30, 0.0), (40, 2.5), (1, f"Text note {i}"),
                          (100, "AcDbText")]
        else:
            head[0] = (0, "INSERT")
            yield head + [(100, "AcDbBlockReference"), (2, BLOCKS[i % len(BLOCKS)]), (10, x), (20, y), (30, 0.0)]


def ascii_bytes(tags):
    parts = []
    for code, value in tags:
        if isinstance(value, float):
            value = repr(value)
        parts.append(f"{code:>3}\n{value}\n")
    return "".join(parts).encode("ascii")


def binary_bytes(tags):
    out = bytearray()
    for code, value in tags:
        out += struct.pack("<H", code)
        if isinstance(value, float):
            out += struct.pack("<d", value)
        else:
            out += value.encode("ascii") + b"\0"
    return bytes(out)


def write_drawing(path, fmt, scale, parts):
    ascii_text, binary, owner = parts
    if fmt == "asc":
        marker = b"ENTITIES\n  0\nENDSEC\n"
        data, encode = ascii_text, ascii_bytes
        cut = data.index(marker) + len(b"ENTITIES\n")
    else:
        marker = b"ENTITIES\x00\x00\x00ENDSEC\x00"
        data, encode = binary, binary_bytes
        cut = data.index(marker) + len(b"ENTITIES\x00")
    with open(path, "wb") as f:
        f.write(data[:cut])
        batch = []
        for tags in entity_tags(scale, owner):
            batch.extend(tags)
            if len(batch) > 200_000:
                f.write(encode(batch))
                batch.clear()
        f.write(encode(batch))
        f.write(data[cut:])


def measure(argv):
    """Wall time (s), processor time (user + system, s), peak resident memory (MiB) and
    standard output of one child run.

    GNU time measures, so that the figures are the child's own (a child forked from this
    Python process would count the parent's pages in its peak)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as stats:
        start = time.perf_counter()
        run = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", stats.name, *argv], capture_output=True)
        elapsed = time.perf_counter() - start
        if run.returncode != 0:
            raise SystemExit(f"{argv[0]} failed ({run.returncode}): {run.stderr.decode(errors='replace')}")
        fields = stats.read().split()
    return elapsed, float(fields[-3]) + float(fields[-2]), int(fields[-1]) / 1024.0, run.stdout


EZDXF_CHILD = (
    "import json, sys; sys.path.insert(0, sys.argv[1]); from ezdxf_view import take_off; "
    "r = take_off(sys.argv[2]); print(json.dumps({'entity_count': r['entity_count'], "
    "'text_note_count': r['text_note_count'], 'block_instance_count': r['block_instance_count']}))"
)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("drawscan")
    parser.add_argument("--work", default=None)
    parser.add_argument("--scales", default="1,4")
    parser.add_argument("--ezdxf-scales", default="1")
    parser.add_argument("--keep", action="store_true", help="keep the generated drawings in --work")
    parser.add_argument("--reuse", action="store_true", help="reuse drawings kept in --work before")
    args = parser.parse_args()
    scales = [int(s) for s in args.scales.split(",")]
    ezdxf_scales = [int(s) for s in args.ezdxf_scales.split(",") if s]
    work = args.work or tempfile.mkdtemp(prefix="drawscan-bench-")
    os.makedirs(work, exist_ok=True)
    parts = template()
    results = {}
    failures = []
    print(f"{'format':6} {'scale':>5} {'size MiB':>9} {'tool':8} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9}")
    for fmt in ("asc", "bin"):
        for scale in scales:
            path = os.path.join(work, f"large_{fmt}_{scale}x.dxf")
            if not (args.reuse and os.path.exists(path)):
                write_drawing(path, fmt, scale, parts)
            size = os.path.getsize(path) / 2**20
            runs = [measure([args.drawscan, path]) for _ in range(3)]
            seconds, cpu, peak, out = min(runs, key=lambda run: run[1])
            report = json.loads(out)["takeoff_summary"]
            results[(fmt, scale)] = (cpu, peak)
            print(f"{fmt:6} {scale:>5} {size:9.1f} {'drawscan':8} {seconds:8.2f} {cpu:8.2f} {peak:9.1f}", flush=True)
            expected = (LINES + TEXTS + INSERTS) * scale
            if report["total_entities"] != expected:
                failures.append(f"drawscan counted {report['total_entities']} entities in {path}, not {expected}")
            if scale in ezdxf_scales:
                seconds, cpu, peak, out = measure([sys.executable, "-c", EZDXF_CHILD, os.path.dirname(HERE), path])
                theirs = json.loads(out)
                print(f"{fmt:6} {scale:>5} {size:9.1f} {'ezdxf':8} {seconds:8.2f} {cpu:8.2f} {peak:9.1f}", flush=True)
                for key in ("text_note_count", "block_instance_count"):
                    if theirs[key] != report[key]:
                        failures.append(f"{key}: drawscan {report[key]}, ezdxf {theirs[key]} ({path})")
                if theirs["entity_count"] != report["total_entities"]:
                    failures.append(f"entity count: drawscan {report['total_entities']}, ezdxf {theirs['entity_count']}")
            if not args.keep:
                os.remove(path)
        if len(scales) >= 2:
            low, high = min(scales), max(scales)
            ratio = results[(fmt, high)][0] / results[(fmt, low)][0]
            factor = high / low
            linear = factor * 0.65 <= ratio <= factor * 1.35
            print(f"{fmt}: processor time grows x{ratio:.2f} for x{factor:.0f} the drawing "
                  f"({'linear' if linear else 'NOT linear'})")
            if not linear:
                failures.append(f"{fmt}: time grows x{ratio:.2f} for x{factor:.0f} the drawing")
            memory_ratio = results[(fmt, high)][1] / results[(fmt, low)][1]
            print(f"{fmt}: peak memory x{memory_ratio:.2f} for x{factor:.0f} the drawing")
            if memory_ratio > 1.5:
                failures.append(f"{fmt}: peak memory grows x{memory_ratio:.2f} with the drawing")
    if not args.keep and not args.work:
        os.rmdir(work)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
