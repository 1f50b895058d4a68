"""Side-by-side check: drawscan's report against what ezdxf reads from the same drawing.

    python3 compare_with_ezdxf.py <drawscan> <work-dir> [more drawings ...]

Generates the fixtures of make_fixtures.py into <work-dir>, adds the given drawings, runs
drawscan on each and compares counts, layers, line lengths, texts and block references.
"""
import json
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_fixtures  # noqa: E402
from ezdxf_view import take_off  # noqa: E402


def compare(drawscan, path):
    run = subprocess.run([drawscan, path], capture_output=True, timeout=120)
    problems = []
    if run.returncode != 0:
        return [f"exit status {run.returncode}: {run.stderr.decode('utf-8', 'replace')}"]
    if not run.stdout.endswith(b"\n") or run.stdout.count(b"\n") != 1:
        problems.append("the report is not exactly one line")
    report = json.loads(run.stdout.decode("utf-8"))
    want = take_off(path)
    summary = report["takeoff_summary"]
    geometry = report["geometry"]

    def check(name, got, expected):
        if got != expected:
            problems.append(f"{name}: drawscan {got!r}, ezdxf {expected!r}")

    check("entity_count", report["meta"]["entity_count"], want["entity_count"])
    check("total_entities", summary["total_entities"], want["entity_count"])
    check("layer_count", report["meta"]["layer_count"], want["layer_count"])
    check("entity_stats", report["entity_stats"], want["entity_stats"])
    check("block_refs", report.get("block_refs", {}), want["block_refs"])
    check("texts", report.get("texts", []), want["texts"])
    check("text_note_count", summary["text_note_count"], want["text_note_count"])
    check("block_instance_count", geometry["block_instance_count"], want["block_instance_count"])
    check("dimension_count", geometry["dimension_count"], want["dimension_count"])
    length = geometry["line_total_length"]
    if length is None or not math.isclose(length, want["line_total_length"], rel_tol=1e-12, abs_tol=1e-9):
        problems.append(f"line_total_length: drawscan {length!r}, ezdxf {want['line_total_length']!r}")
    if summary["line_total_length"] != length:
        problems.append("line_total_length differs between geometry and takeoff_summary")
    return problems


def main():
    drawscan, work_dir, *extra = sys.argv[1:]
    paths = make_fixtures.write_all(work_dir) + extra
    failures = 0
    for path in paths:
        problems = compare(drawscan, path)
        status = "ok" if not problems else "MISMATCH"
        print(f"{status}: {path}")
        for problem in problems:
            print(f"    {problem}")
        failures += bool(problems)
    print(f"{len(paths) - failures} of {len(paths)} drawings agree with ezdxf")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
