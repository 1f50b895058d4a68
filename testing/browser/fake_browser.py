#!/usr/bin/env python3
# A stand-in browser for the launch's failure paths. FAKE_MODE says how it behaves:
#   silent      never opens its DevTools port (and starts a child, to show the tree is ended);
#               <FAKE_ARGS_FILE>.ready appears once its arguments and its child's id are written
#   bad-version answers /json/version with text that is not JSON
#   no-page     answers /json/version, but /json/list never lists a page
import http.server
import os
import subprocess
import sys
import time

mode = os.environ.get("FAKE_MODE", "silent")
port = next(int(a.split("=", 1)[1]) for a in sys.argv if a.startswith("--remote-debugging-port="))
with open(os.environ["FAKE_ARGS_FILE"], "w") as f:
    f.write("\n".join(sys.argv[1:]))

if mode == "silent":
    child = subprocess.Popen(["sleep", "300"])
    with open(os.environ["FAKE_ARGS_FILE"] + ".child", "w") as f:
        f.write(str(child.pid))
    # Ready: the arguments and the child's id are written (the test waits for this file).
    with open(os.environ["FAKE_ARGS_FILE"] + ".ready", "w") as f:
        f.write("ready")
    time.sleep(300)
    sys.exit(0)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/json/version":
            body = b"<html>not json" if mode == "bad-version" else (
                b'{"webSocketDebuggerUrl":"ws://127.0.0.1:%d/devtools/browser/fake"}' % port)
        elif self.path == "/json/list":
            body = b'[{"type":"other"},{"type":"page"},{"type":"page","webSocketDebuggerUrl":"ws://x"}]'
        else:
            body = b"{}"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
