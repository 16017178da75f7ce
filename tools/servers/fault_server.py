#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 that serves the files of one folder and
breaks on request, so that tests can see how a reader meets remote faults.

The first part of the path picks the behaviour; the rest names the file:

  /ok/FILE              served as a static server does: ranges, ETag, Last-Modified
  /status/CODE/FILE     every request answered with CODE (404, 403, 429, 503, ...)
  /flaky/N/CODE/FILE    the first N requests for this path answered with CODE, then ok
  /noranges/FILE        Range ignored: always 200 with the whole file
  /drop/FILE            half of the asked bytes sent, then the connection closed
  /stall/FILE           half of the asked bytes sent, then nothing until the client leaves
  /change/FILE          after the first request the file reads as changed:
                        another ETag and Last-Modified, and half its size
  /at/OFFSET/KIND/FILE  served as /ok/, except GET requests whose range holds
                        byte OFFSET (a fault in the middle of a read):
                        drop   half of the asked bytes, then the connection closed
                        drop1  so for the first such request only
                        busy1  the first such request answered 503
                        stall  half of the asked bytes, then nothing
                        change answered with another ETag and Last-Modified

Usage: fault_server.py FOLDER PORT PIDFILE
"""
import email.utils
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STALL_SECONDS = 120
hits = {}
hits_lock = threading.Lock()


def count_hit(key):
    with hits_lock:
        hits[key] = hits.get(key, 0) + 1
        return hits[key]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(send_body=False)

    def do_GET(self):
        self.answer(send_body=True)

    def answer(self, send_body):
        parts = self.path.split("?", 1)[0].lstrip("/").split("/")
        mode = parts[0] if parts else ""
        fault, fault_at = None, -1
        if mode == "at" and len(parts) > 3 and parts[1].isdigit():
            fault_at, fault = int(parts[1]), parts[2]
            parts = parts[2:]
        if mode == "status" and len(parts) > 2:
            return self.fail(int(parts[1]))
        if mode == "flaky" and len(parts) > 3:
            if count_hit(self.path) <= int(parts[1]):
                return self.fail(int(parts[2]))
            parts = parts[3:]
        elif mode in ("ok", "noranges", "drop", "stall", "change", "at"):
            parts = parts[1:]
        else:
            return self.fail(404)
        name = "/".join(parts)
        path = os.path.realpath(os.path.join(self.server.folder, name))
        if not path.startswith(self.server.folder + os.sep) or not os.path.isfile(path):
            return self.fail(404)
        size = os.path.getsize(path)
        mtime = os.path.getmtime(path)
        etag = '"%x-%x"' % (int(mtime), size)
        if mode == "change" and count_hit(self.path) > 1:
            size //= 2
            mtime += 3600
            etag = '"changed-%x"' % size
        start, end = 0, size - 1
        ranged = False
        wanted = self.headers.get("Range")
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", wanted or "")
        if match and mode != "noranges":
            start = int(match.group(1))
            end = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            ranged = True
        hit = send_body and fault is not None and start <= fault_at <= end
        if hit and fault in ("drop1", "busy1") and count_hit(self.path) > 1:
            hit = False
        if hit and fault == "busy1":
            return self.fail(503)
        if hit and fault == "change":
            mtime += 3600
            etag = '"changed-%x"' % size
        cut = mode in ("drop", "stall") or (hit and fault in ("drop", "drop1", "stall"))
        stall = mode == "stall" or (hit and fault == "stall")
        length = end - start + 1
        self.send_response(206 if ranged else 200)
        self.send_header("Content-Length", str(length))
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", email.utils.formatdate(mtime, usegmt=True))
        if mode != "noranges":
            self.send_header("Accept-Ranges", "bytes")
        if ranged:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if not send_body:
            return
        if cut:
            length = length // 2
        with open(path, "rb") as f:
            f.seek(start)
            left = length
            while left > 0:
                chunk = f.read(min(left, 1 << 16))
                if not chunk:
                    break
                self.wfile.write(chunk)
                left -= len(chunk)
        self.wfile.flush()
        if stall:
            time.sleep(STALL_SECONDS)
        if cut:
            self.close_connection = True

    def fail(self, code):
        body = ("fault server: %d\n" % code).encode()
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        if code in (429, 503):
            self.send_header("Retry-After", "1")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


def main():
    folder, port, pidfile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.folder = os.path.realpath(folder)
    with open(pidfile, "w") as f:
        f.write(str(os.getpid()))
    server.serve_forever()


if __name__ == "__main__":
    main()
