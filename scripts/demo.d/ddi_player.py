#!/usr/bin/env python3
"""A played device-integration server for the demo, on loopback.

    ddi_player.py PORT SCRIPT.json

SCRIPT.json is a list of steps {"module": "env", "chunk": {...}}; the base resource of a module links
to the first step that has not had its feedback yet, so the steps are handed out one at a time, in
order. A step with "after": FILE is held back until that file exists. Every request and every feedback is printed, one line each. The component list of a module is
what its steps with success feedback have left.
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(sys.argv[1])
STEPS = json.load(open(sys.argv[2]))
LOCK = threading.Lock()
DONE = set()
COMPONENTS = {}


def pending(module):
    for i, s in enumerate(STEPS):
        if i in DONE:
            continue
        if "after" in s and not os.path.exists(s["after"]):
            return None, None
        return (i, s) if s["module"] == module else (None, None)
    return None, None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=None):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/hal+json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        sys.stdout.flush()

    def parts(self):
        p = self.path.split("?")[0].split("/")
        return p[5:] if len(p) > 5 else []

    def do_GET(self):
        rest = self.parts()
        print(f"GET {self.path} (Token header {'present' if self.headers.get('Token') else 'missing'})")
        with LOCK:
            if len(rest) == 1:
                i, _ = pending(rest[0])
                links = {} if i is None else {"deploymentBase": {"href": f"http://127.0.0.1:{PORT}/x/deploymentBase/{i + 1}"}}
                return self.answer(200, {"_links": links})
            if len(rest) == 2 and rest[0] == "deploymentBase":
                step = STEPS[int(rest[1]) - 1]
                return self.answer(200, {"id": rest[1], "deployment": {"chunks": [step["chunk"]]}})
            if len(rest) == 2 and rest[0] == "components":
                return self.answer(200, list(COMPONENTS.get(rest[1], {}).values()))
        return self.answer(404)

    def do_POST(self):
        rest = self.parts()
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        print(f"POST {self.path} {body.strip()}")
        if len(rest) == 3 and rest[0] == "deploymentBase" and rest[2] == "feedback":
            i = int(rest[1]) - 1
            with LOCK:
                DONE.add(i)
                status = json.loads(body)["status"]
                step = STEPS[i]
                module = {"env": "env", "customenv": "customenv"}.get(step["module"], step["module"])
                chunk = step["chunk"]
                if status["result"]["finished"] == "success":
                    comps = COMPONENTS.setdefault(module, {})
                    if chunk.get("removed"):
                        comps.pop(chunk["name"], None)
                    else:
                        comps[chunk["name"]] = {"name": chunk["name"], "value": chunk.get("value", ""),
                                                "actionId": i + 1}
        return self.answer(200)


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
