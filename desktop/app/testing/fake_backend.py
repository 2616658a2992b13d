#!/usr/bin/env python3
"""A stand-in for vyn-backend in the window tests: answers on 127.0.0.1 the
way the backend answers the desktop's page (the cross-origin headers for the
desktop's origin), and records every request it receives, one JSON object a
line: method, path, the Origin header and the launch token it carried.

    fake_backend.py RECORD_FILE   prints "port=N" once it listens
"""
import json
import struct
import sys
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RECORD = sys.argv[1]
# One pixel, for the image requests of the tests.
def _png():
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00\xff")) + chunk(b"IEND", b""))


PNG = _png()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        query = self.path.split("?", 1)[1] if "?" in self.path else ""
        token = self.headers.get("X-Plimo-Token")
        if token is None:
            for part in query.split("&"):
                if part.startswith("token="):
                    token = part[len("token="):]
        with open(RECORD, "a", encoding="utf-8") as out:
            out.write(json.dumps({
                "method": self.command,
                "path": self.path.split("?", 1)[0],
                "origin": self.headers.get("Origin"),
                "token": token,
            }) + "\n")

    def cors(self):
        origin = self.headers.get("Origin")
        if origin == "plimo://localhost":
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Access-Control-Allow-Credentials", "true")
            self.send_header("Vary", "Origin")

    def answer(self, status, body, content_type):
        self.send_response(status)
        self.cors()
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_OPTIONS(self):
        self.record()
        self.send_response(204)
        self.cors()
        self.send_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "Content-Type, X-Plimo-Token")
        self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self.record()
        path = self.path.split("?", 1)[0]
        if path == "/pixel.png":
            return self.answer(200, PNG, "image/png")
        if path.startswith("/api/ui/events") or path.endswith("/stream"):
            # An event stream that stays open with nothing to say.
            self.send_response(200)
            self.cors()
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            try:
                self.wfile.write(b": open\n\n")
                self.wfile.flush()
                self.rfile.read(1)
            except OSError:
                pass
            return
        self.answer(404, b'{"error": "not here"}', "application/json")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.record()
        self.answer(404, b'{"error": "not here"}', "application/json")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(f"port={server.server_address[1]}", flush=True)
server.serve_forever()
