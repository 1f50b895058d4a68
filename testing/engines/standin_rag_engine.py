#!/usr/bin/python3 -S
"""Stand-in knowledge-base engine for the runner tests: `--manage <op> <args>`, behaviour chosen
by ORV_RAG_STANDIN; every call is appended to ORV_RAG_STANDIN_LOG as one JSON line."""
import json
import os
import sys
import time

mode = os.environ.get("ORV_RAG_STANDIN", "ok")
log = os.environ.get("ORV_RAG_STANDIN_LOG")
data = os.environ.get("QV_RAG_DATA_DIR", "")
if log:
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps({"argv": sys.argv[1:], "data": data, "data_exists": os.path.isdir(data)}) + "\n")


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


if mode == "ok":
    out("loading index ...")
    out("  ")
    out(json.dumps({"ok": True, "op": sys.argv[2], "args": json.loads(sys.argv[3])}))
elif mode == "two":
    out('{"first": 1}')
    out('{"second": 2}')
elif mode == "bad_first":
    out("{not json")
    out('\t{"ok": true}\r')
elif mode == "empty":
    pass
elif mode == "fail":
    out('{"ok": true}')
    sys.stderr.write("错" * 400)
    sys.exit(1)
elif mode == "garbage":
    out("x" * 250)
elif mode == "invalid_utf8":
    sys.stdout.buffer.write(b"\xfe oops\n{\"ok\": \"\xff\"}\n{\"ok\": true}\n")
elif mode == "invalid_utf8_fail":
    sys.stderr.buffer.write(b"bad \xff byte")
    sys.exit(3)
elif mode == "hang":
    import subprocess

    helper = subprocess.Popen(["sleep", "60"])
    with open(os.path.join(data, "helper.pid"), "w") as f:
        f.write(str(helper.pid))
    time.sleep(60)
elif mode == "grandchild":
    # Leaves a process behind that holds both pipes open.
    import subprocess

    subprocess.Popen(["sleep", "30"], start_new_session=True)
    out('{"ok": true}')
elif mode == "locked_twice":
    counter = os.path.join(data, "attempts")
    n = int(open(counter).read()) if os.path.exists(counter) else 0
    with open(counter, "w") as f:
        f.write(str(n + 1))
    if n < 2:
        sys.stderr.write("Error: database is locked\n")
        sys.exit(1)
    out('{"imported": 1}')
elif mode == "slow":
    time.sleep(1.5)
    out('{"slow": true}')
elif mode == "busy":
    sys.stderr.write("Store BUSY, try later")
    sys.exit(1)
