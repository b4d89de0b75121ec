#!/usr/bin/env python3
"""HTTPS receiver for the status-report tests, on 127.0.0.1 only.

Records every request as one JSON line (method, path, content type, body) in --record and
answers 200 (or --answer-status). With --stall it accepts connections and never answers (nor completes the TLS
handshake), recording one line per accepted connection. The port it listens on is written
to --port-file once it is ready. It ends by itself after --lifetime seconds.
"""

import argparse
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def add(self, entry):
        with self.lock:
            with open(self.path, "a") as f:
                f.write(json.dumps(entry) + "\n")


def serve(args, recorder):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_PUT(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length) if length > 0 else b""
            recorder.add({
                "method": "PUT",
                "path": self.path,
                "contentType": self.headers.get("Content-Type", ""),
                "body": body.decode("utf-8", "replace"),
            })
            self.send_response(args.answer_status)
            if 300 <= args.answer_status < 400:
                # A redirect names where to go; the client must not count it as delivered.
                self.send_header("Location", "https://127.0.0.1:1" + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_POST(self):
            self.do_PUT()

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    write_atomically(args.port_file, str(server.server_address[1]))
    server.serve_forever()


def stall(args, recorder):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    write_atomically(args.port_file, str(listener.getsockname()[1]))
    held = []
    count = 0
    while True:
        conn, _ = listener.accept()
        held.append(conn)  # kept open, never read nor answered
        count += 1
        recorder.add({"accepted": count})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--answer-status", type=int, default=200)
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()

    # Never outlive the test that started it, whatever happens to that test.
    timer = threading.Timer(args.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()

    recorder = Recorder(args.record)
    if args.stall:
        stall(args, recorder)
    else:
        serve(args, recorder)


if __name__ == "__main__":
    sys.exit(main())
