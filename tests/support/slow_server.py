#!/usr/bin/python3
"""A local HTTP server that answers every GET after a fixed delay.

Used by benchmarks that start many connections at once (cpp-httplib's
listen backlog of 5 would make the kernel retry SYNs after a second).
Usage: slow_server.py DELAY_MS  -- prints the port, then serves until killed.
"""
import http.server
import socketserver
import sys
import time

DELAY = int(sys.argv[1]) / 1000.0 if len(sys.argv) > 1 else 0.3


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        time.sleep(DELAY)
        body = b"ok"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 512


server = Server(("127.0.0.1", 0), Handler)
import os
print(server.server_address[1], os.getpid(), flush=True)
server.serve_forever()
