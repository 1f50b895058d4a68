#!/usr/bin/env python3
"""Skill packages for the import tests, written into the folder given as the only argument.

hostile.zip (Python zipfile): SKILL.md in a nested folder, macOS litter, and entries that climb
    out or name drives, absolute paths or backslash separators.
plain.zip (the zip program): SKILL.md at the top without a name, a text file and binary bytes.
market.zip (the zip program): one top folder holding SKILL.md, as the catalogue serves them.
whole.zip (Python zipfile): one top folder with SKILL.md and 3 MiB of stored binary bytes, larger
    than one piece of the bridge's byte path.
nomd.zip, macos-only.zip: no usable SKILL.md.
"""
import os
import subprocess
import sys
import tempfile
import zipfile

out = os.path.abspath(sys.argv[1])
os.makedirs(out, exist_ok=True)

NESTED_MD = "---\nname: Nested Pkg\ndescription: A package whose SKILL.md sits in a folder\n---\n\n# Nested\n\nUse the guide.\n"

with zipfile.ZipFile(os.path.join(out, "hostile.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("outer/pkg/", "")
    z.writestr("outer/pkg/SKILL.md", NESTED_MD)
    z.writestr("outer/pkg/ref/guide.md", "guide\n")
    z.writestr("outer/pkg/dir\\file", "backslash separated\n")
    z.writestr("outer/pkg/.DS_Store", "ds")
    z.writestr("__MACOSX/outer/pkg/._SKILL.md", "resource fork")
    z.writestr("outer/pkg/__MACOSX/x", "litter")
    z.writestr("outer/readme-outside-root.txt", "outside the root")
    z.writestr("../x", "climbs out")
    z.writestr("/abs", "absolute")
    z.writestr("outer/pkg/../../y", "climbs out through the root")
    z.writestr("outer/pkg/a\\..\\..\\x", "climbs out with backslashes")
    z.writestr("outer/pkg/C:x", "drive relative")
    z.writestr("outer/pkg//abs2", "double slash")

with tempfile.TemporaryDirectory() as tmp:
    plain = os.path.join(tmp, "plain")
    os.makedirs(os.path.join(plain, "notes"))
    with open(os.path.join(plain, "SKILL.md"), "w") as f:
        f.write("# A skill without front matter\n\nSteps.\n")
    with open(os.path.join(plain, "notes", "a.txt"), "w") as f:
        f.write("note a\n")
    with open(os.path.join(plain, "blob.bin"), "wb") as f:
        f.write(bytes(range(256)) * 4)
    with open(os.path.join(plain, ".DS_Store"), "wb") as f:
        f.write(b"\x00\x00\x00\x01Bud1")
    target = os.path.join(out, "plain.zip")
    if os.path.exists(target):
        os.remove(target)
    subprocess.run(["zip", "-q", "-r", "-X", target, "."], cwd=plain, check=True)

    market = os.path.join(tmp, "Weekly-Report")
    os.makedirs(market)
    with open(os.path.join(market, "SKILL.md"), "w") as f:
        f.write("---\nname: weekly-report\ndescription: Use when writing weekly reports\n---\n\n# Weekly report\n\n## When to Use\nEvery Friday.\n")
    with open(os.path.join(market, "template.md"), "w") as f:
        f.write("template\n")
    target = os.path.join(out, "market.zip")
    if os.path.exists(target):
        os.remove(target)
    subprocess.run(["zip", "-q", "-r", "-X", target, "Weekly-Report"], cwd=tmp, check=True)

with zipfile.ZipFile(os.path.join(out, "whole.zip"), "w") as z:
    z.writestr("whole-pkg/", "")
    z.writestr("whole-pkg/SKILL.md", "---\nname: whole-pkg\ndescription: A package with a large file\n---\n\n# Whole\n")
    z.writestr("whole-pkg/data/", "")
    z.writestr("whole-pkg/data/blob.bin", bytes((i * 131 + (i >> 9)) & 255 for i in range(3 * 1024 * 1024 + 7)))
    z.writestr("whole-pkg/ref/guide.md", "guide\n", zipfile.ZIP_DEFLATED)

with zipfile.ZipFile(os.path.join(out, "nomd.zip"), "w") as z:
    z.writestr("pkg/README.md", "no skill here")

with zipfile.ZipFile(os.path.join(out, "macos-only.zip"), "w") as z:
    z.writestr("__MACOSX/pkg/SKILL.md", "---\nname: ghost\n---\n")
    z.writestr("pkg/readme.txt", "x")
