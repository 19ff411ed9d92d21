#!/usr/bin/env python3
"""A loopback HTTPS server for the tests: answers each path as its routes file says.

The routes file (JSON, read afresh for every request, so a test can change it between
requests) maps a path (with its query, or without) to an answer:
  status      HTTP status (200)
  body        text of the body, or body_hex, body_file (a file's bytes) or body_size
              (that many bytes of a pattern)
  length      the Content-Length to declare; null for none (the body then ends with the
              connection); the body's own length when left out
  headers     more headers
  chunk, delay_ms   send the body in pieces of `chunk` bytes with a pause between them
  hang        never answer (the connection stays open until the server ends)
  wait_ms     wait this long before answering
Paths without a route get 404. Every request is logged as one JSON line (method, path,
headers, body) to the log file. The server ends by itself after --lifetime seconds.
"""
import argparse
import binascii
import http.server
import json
import os
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *_):
            pass

        def route(self):
            with open(args.routes, encoding="utf-8") as f:
                routes = json.load(f)
            if self.path in routes:
                return routes[self.path]
            return routes.get(self.path.split("?", 1)[0])

        def answer(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            sent = self.rfile.read(length) if length else b""
            with log_lock, open(args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": method, "path": self.path,
                                    "headers": {k.lower(): v for k, v in self.headers.items()},
                                    "body": sent.decode("utf-8", "replace")}) + "\n")
            route = self.route()
            if route is None:
                route = {"status": 404, "body": "no such page"}
            if route.get("hang"):
                time.sleep(args.lifetime)
                return
            time.sleep(route.get("wait_ms", 0) / 1000.0)
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    body = f.read()
            elif "body_hex" in route:
                body = binascii.unhexlify(route["body_hex"])
            elif "body_size" in route:
                pattern = bytes(range(256))
                size = route["body_size"]
                body = (pattern * (size // 256 + 1))[:size]
            else:
                body = route.get("body", "").encode("utf-8")
            self.send_response_only(route.get("status", 200))
            declared = route.get("length", len(body))
            if declared is not None:
                self.send_header("Content-Length", str(declared))
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Connection", "close")
            chunk = route.get("chunk")
            if not chunk:
                # Headers and body in one write, so a small body arrives in one piece.
                self._headers_buffer.append(b"\r\n")
                self.wfile.write(b"".join(self._headers_buffer) + body)
                self._headers_buffer = []
                self.wfile.flush()
                return
            self.end_headers()
            self.wfile.flush()
            for at in range(0, len(body), chunk):
                self.wfile.write(body[at:at + chunk])
                self.wfile.flush()
                time.sleep(route.get("delay_ms", 0) / 1000.0)

        def do_GET(self):
            self.answer("GET")

        def do_POST(self):
            self.answer("POST")

    server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
