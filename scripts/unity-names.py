#!/usr/bin/env python3
"""Checks the unity batches of a configured build tree: no file-local name of one source may be
spelled in another source of the same batch.

In a batch, the sources share one translation unit: a name in an anonymous namespace, a static
function or variable, or a macro of one file is visible to every later file. Two definitions of
one name fail to compile, but an overload with other parameters, or a local name that a later
file means to take from a header, would merge silently. Any such shared spelling is reported:
rename the local name, or keep the file out of unity builds (SKIP_UNITY_BUILD_INCLUSION).

Usage: unity-names.py BUILD_DIR   (exit status 1 when a batch shares a name)
"""
import json
import pathlib
import re
import subprocess
import sys

LOCAL_KINDS = {"function", "variable", "class", "struct", "union", "enum", "enumerator", "typedef",
               "alias", "namespace", "prototype"}
MACRO_NAME = re.compile(r"^[A-Z][A-Z0-9_]*$")


def unity_batches(build_dir):
    # A batch file left by an earlier configuration is no longer built: only those the build
    # file names count.
    ninja_file = pathlib.Path(build_dir) / "build.ninja"
    built = ninja_file.read_text() if ninja_file.exists() else None
    for unity in sorted(pathlib.Path(build_dir).glob("**/CMakeFiles/*.dir/Unity/unity_*.cxx")):
        if built is not None and str(unity.relative_to(build_dir)) not in built:
            continue
        sources = re.findall(r'^#include "([^"]+)"', unity.read_text(), re.M)
        if len(sources) > 1:
            yield unity, sources


def file_local_names(sources):
    """Names that each source declares for itself alone: {source: {name: pattern of the declaration}}."""
    out = subprocess.run(
        ["ctags", "--output-format=json", "--fields=+KsZ", "--fields-c++=+{properties}", "--kinds-c++=+pd",
         "--language-force=c++", "-f", "-", *sources],
        check=True, capture_output=True, text=True).stdout
    names = {s: {} for s in sources}
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or tag["name"].startswith("__anon"):
            continue
        scope = tag.get("scope", "")
        in_anonymous = tag.get("scopeKind") == "namespace" and scope.split("::")[-1].startswith("__anon")
        at_namespace_scope = tag.get("scopeKind") in (None, "namespace")
        is_static = "static" in tag.get("properties", "").split(",")
        # A macro's use at namespace scope, such as a test's TEST(Suite, Name) { ... }, reads as a
        # function named after the macro: it declares nothing of the file's own.
        if tag["kind"] in ("function", "prototype") and MACRO_NAME.match(tag["name"]):
            continue
        if tag["kind"] == "macro" or (tag["kind"] in LOCAL_KINDS and (in_anonymous or (is_static and at_namespace_scope))):
            names[tag["path"]].setdefault(tag["name"], tag.get("pattern", ""))
    return names


def identifiers(source):
    text = pathlib.Path(source).read_text()
    text = re.sub(r"//[^\n]*|/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"^\s*#\s*include\b[^\n]*", " ", text, flags=re.M)
    text = re.sub(r'R"([^(\s]*)\(.*?\)\1"', '""', text, flags=re.S)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    # A name qualified by the standard library's or a third party's namespace is never ours.
    text = re.sub(r"\b(std|nlohmann|fmt|asio|beast|boost)\s*::\s*[A-Za-z_][A-Za-z_0-9]*", " ", text)
    # A member's name after `.` or `->` is looked up in its class, never among file-local names.
    text = re.sub(r"(\.|->)\s*(template\s+)?[A-Za-z_][A-Za-z_0-9]*", " ", text)
    return set(re.findall(r"[A-Za-z_][A-Za-z_0-9]*", text))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    clashes = []
    for unity, sources in unity_batches(sys.argv[1]):
        locals_of = file_local_names(sources)
        words_of = {s: identifiers(s) for s in sources}
        for s in sources:
            for name, pattern in locals_of[s].items():
                for other in sources:
                    if other == s or name not in words_of[other]:
                        continue
                    # The same alias or type name declared alike in both is one declaration, harmless.
                    if locals_of[other].get(name) == pattern and re.match(r"/\^\s*(using|namespace)\b", pattern):
                        continue
                    clashes.append(f"{unity.relative_to(sys.argv[1])}: `{name}` is local to {s} and also spelled in {other}")
    for c in sorted(set(clashes)):
        print(c, file=sys.stderr)
    if clashes:
        sys.exit(1)


if __name__ == "__main__":
    main()
