#!/usr/bin/env python3
"""The test platform: a small HTTP server whose pages talk to the shell's page bridge.

    python3 server.py --port 5173 [--host 127.0.0.1] [--state-dir DIR]

Every page it serves (any path that no route claims) is the home page of home/: the driver,
which reports the page when loaded and then runs the JavaScript snippets that a test queues for
it, posting back what each one gave, and a tour of the shell for a person trying it by hand. A page is addressed by its label: the "label" query parameter, else its
path ("/" for the main window's page). A "head" query parameter is run as the first script of
the page's head, before anything else of the page (what a hostile page would do).

Test endpoints:
    POST /__report            JSON object from a page; stored with a sequence number "seq"
    GET  /__reports[?label=L][&since=N]   the stored reports, oldest first
    GET  /__reset             forgets reports and queued snippets
    POST /__commands?label=L  body {"js": "..."}; answers {"id": n}; the page runs the text
                              as the body of an async function (report, shell) and reports
                              {"kind": "result", "id": n, "ok": ..., "value"|"error": ...}
    GET  /__commands?label=L  the queued snippets, waiting up to 1 s; as a WebSocket upgrade
                              (how the page takes them) each batch is one text message that
                              the page acknowledges with one message, and a batch its page
                              did not acknowledge before it went waits for the next page
                              with that label

Further routes come from every routes_*.py beside this file, in name order: each module's
handle(method, path, query, headers, body) answers (status, headers_dict, body_bytes) to take
the request, or None to pass it on. A module may define configure(state_dir), called once at
start with the --state-dir path (or None).

The line "listening on http://HOST:PORT" on standard output says the server is ready (with
--port 0 it names the port chosen).
"""

import argparse
import base64
import hashlib
import importlib.util
import json
import pathlib
import select
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = pathlib.Path(__file__).resolve().parent

# The page served for every path that no route claims, and its scripts (home/).
HOME = HERE / "home"
PAGE = (HOME / "index.html").read_text()
SCRIPTS = {"/__page.js": HOME / "driver.js", "/__tour.js": HOME / "tour.js"}


class State:
    def __init__(self):
        self.lock = threading.Condition()
        self.reports = []
        self.commands = {}  # label -> [{"id", "js"}]
        self.next_id = 1

    def reset(self):
        with self.lock:
            self.reports.clear()
            self.commands.clear()
            self.lock.notify_all()

    def add_report(self, report):
        with self.lock:
            report["seq"] = len(self.reports) + 1
            self.reports.append(report)

    def reports_for(self, label, since):
        with self.lock:
            return [r for r in self.reports
                    if r["seq"] > since and (label is None or r.get("label") == label)]

    def queue(self, label, js):
        with self.lock:
            command = {"id": self.next_id, "js": js}
            self.next_id += 1
            self.commands.setdefault(label, []).append(command)
            self.lock.notify_all()
            return command["id"]

    def take(self, label, wait):
        deadline = time.monotonic() + wait
        with self.lock:
            while not self.commands.get(label):
                left = deadline - time.monotonic()
                if left <= 0:
                    return []
                self.lock.wait(left)
            return self.commands.pop(label)

    def put_back(self, label, commands):
        with self.lock:
            self.commands[label] = commands + self.commands.get(label, [])
            self.lock.notify_all()


def load_routes(state_dir):
    routes = []
    for path in sorted(HERE.glob("routes_*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        if hasattr(module, "configure"):
            module.configure(state_dir)
        routes.append(module)
    return routes


def text_frame(data):
    """A WebSocket text frame from the server (unmasked)."""
    if len(data) < 126:
        head = struct.pack("!BB", 0x81, len(data))
    elif len(data) < 1 << 16:
        head = struct.pack("!BBH", 0x81, 126, len(data))
    else:
        head = struct.pack("!BBQ", 0x81, 127, len(data))
    return head + data


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        try:
            chunk = sock.recv(n - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def read_message(sock):
    """The payload of the page's next data frame (control frames other than close are
    skipped), or None when the page closed or went."""
    while True:
        head = read_exactly(sock, 2)
        if head is None:
            return None
        opcode, length = head[0] & 0x0F, head[1] & 0x7F
        if length == 126:
            extended = read_exactly(sock, 2)
            length = struct.unpack("!H", extended)[0] if extended else None
        elif length == 127:
            extended = read_exactly(sock, 8)
            length = struct.unpack("!Q", extended)[0] if extended else None
        mask = read_exactly(sock, 4) if head[1] & 0x80 else b"\0\0\0\0"
        payload = read_exactly(sock, length) if length is not None and mask else None
        if payload is None or opcode == 0x8:
            return None
        if opcode in (0x1, 0x2):
            return bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def make_handler(state, routes):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):  # quiet: tests read reports, not logs
            pass

        def answer(self, status, headers, body):
            self.send_response(status)
            headers = dict(headers)
            headers.setdefault("Cache-Control", "no-store")
            headers["Content-Length"] = str(len(body))
            for key, value in headers.items():
                self.send_header(key, value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def answer_json(self, value, status=200):
            self.answer(status, {"Content-Type": "application/json"},
                        json.dumps(value).encode())

        def dispatch(self):
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            method = self.command
            for route in routes:
                taken = route.handle(method, url.path, query, dict(self.headers), body)
                if taken is not None:
                    return self.answer(*taken)
            if url.path == "/__report" and method == "POST":
                try:
                    report = json.loads(body)
                except ValueError:
                    return self.answer_json({"error": "not JSON"}, 400)
                if not isinstance(report, dict):
                    return self.answer_json({"error": "not an object"}, 400)
                state.add_report(report)
                return self.answer_json({"ok": True})
            if url.path == "/__reports":
                return self.answer_json(
                    state.reports_for(query.get("label"), int(query.get("since", "0"))))
            if url.path == "/__reset":
                state.reset()
                return self.answer_json({"ok": True})
            if url.path == "/__commands":
                label = query.get("label", "/")
                if self.headers.get("Upgrade", "").lower() == "websocket":
                    return self.serve_commands(label)
                if method == "POST":
                    try:
                        js = json.loads(body)["js"]
                    except (ValueError, KeyError, TypeError):
                        return self.answer_json({"error": "expected {\"js\": text}"}, 400)
                    return self.answer_json({"id": state.queue(label, js)})
                return self.answer_json(state.take(label, 1.0))
            if url.path in SCRIPTS:
                return self.answer(200, {"Content-Type": "text/javascript"},
                                   SCRIPTS[url.path].read_bytes())
            if url.path == "/favicon.ico":
                return self.answer(404, {}, b"")
            if method in ("GET", "HEAD"):
                head = query.get("head")
                # Inside <script>, "</" would end the element early.
                head = "<script>" + head.replace("</", "<\\/") + "</script>" if head else ""
                return self.answer(200, {"Content-Type": "text/html; charset=utf-8"},
                                   PAGE.replace("{head}", head).encode())
            return self.answer_json({"error": "not found"}, 404)

        def serve_commands(self, label):
            key = self.headers.get("Sec-WebSocket-Key", "")
            accept = base64.b64encode(hashlib.sha1(
                (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", accept)
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
            sock = self.connection

            # The page answers each batch with one message as soon as it has it. A batch counts
            # as delivered only once that answer is in: writing to a socket whose peer has gone
            # still succeeds, and a page can go (closed, navigated, reloaded) after the batch
            # was written and before it was read. Such a batch goes to the next page with this
            # label instead (a tab opened again at the same path, a reloaded page).
            while True:
                if select.select([sock], [], [], 0)[0]:
                    if read_message(sock) is None:
                        return
                    continue  # nothing else is expected of the page
                commands = state.take(label, 0.5)
                if not commands:
                    continue
                try:
                    sock.sendall(text_frame(json.dumps(commands).encode()))
                except OSError:
                    state.put_back(label, commands)
                    return
                if read_message(sock) is None:
                    state.put_back(label, commands)
                    return

        do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = dispatch

        def do_OPTIONS(self):
            self.dispatch()

    return Handler


def main():
    parser = argparse.ArgumentParser(description="Velmora test platform")
    parser.add_argument("--port", type=int, default=5173)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--state-dir", type=pathlib.Path)
    options = parser.parse_args()
    if options.state_dir:
        options.state_dir.mkdir(parents=True, exist_ok=True)
    state = State()
    routes = load_routes(options.state_dir)
    try:
        server = ThreadingHTTPServer((options.host, options.port), make_handler(state, routes))
    except OSError as e:
        print(f"cannot listen on {options.host}:{options.port}: {e}", file=sys.stderr)
        return 2
    server.daemon_threads = True
    print(f"listening on http://{options.host}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
