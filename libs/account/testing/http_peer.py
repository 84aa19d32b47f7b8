#!/usr/bin/python3
"""A scriptable HTTP/1.1 server for tests, plain or over TLS, on 127.0.0.1.

Usage: http_peer.py [--cert FILE --key FILE]

It listens on 127.0.0.1 at a port the system picks and talks to its driver in
JSON lines: commands on standard input, events on standard output. Standard
library only (ThreadingHTTPServer, which answers "Expect: 100-continue", and
ssl), so it is independent of the clients it tests.

Events (one JSON object a line):
  {"event": "listening", "port": N}            once, first
  {"event": "request", "method": M, "path": P,
   "headers": [[name, value], ...],             as received, in order, repeats kept
   "body_hex": H}                               after the body was read, before
                                                the answer (and before any hold)
  {"event": "ok", "op": OP, "connections": N,   the answer to each command, once
   "requests": R}                               it has taken effect; N counts the
                                                connections accepted so far (TLS
                                                failures too), R the requests

Commands (one JSON object a line):
  {"op": "push", "answer": A}     queue an answer; queued answers are used in
                                  order, one per request
  {"op": "default", "answer": A}  the answer when the queue is empty
                                  (initially status 200, empty body)
  {"op": "release"}               let the oldest held answer go
  {"op": "sync"}                  nothing; its "ok" orders the events before it
End of input releases every held answer and stops the peer.

An answer A (every member optional):
  "status": 200, "reason": text
  "body": text | "body_hex": hex | "body_size": N (N bytes of "a")
  "headers": [[name, value], ...]   sent after the peer's own, in order
  "length": "declared" (Content-Length of the body; the default)
          | "none"     (no length: the body, then the connection is closed)
          | "chunked"  (Transfer-Encoding: chunked, "chunk_size" bytes a chunk)
          | N          (Content-Length: N whatever the body holds)
  "hold": true                      wait for a "release" before answering
"""

import argparse
import http.server
import json
import queue
import socketserver
import ssl
import sys
import threading

# Events go out through one writer thread, in order, so a handler never
# blocks on a full pipe while the driver is not reading.
_events = queue.Queue()


def emit(obj):
    _events.put(json.dumps(obj, separators=(",", ":")))


def write_events():
    while True:
        line = _events.get()
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Script:
    """The answers to play, the held ones and the counts; one lock for all."""

    def __init__(self):
        self.cond = threading.Condition()
        self.queue = []
        self.default = {}
        self.connections = 0
        self.requests = 0
        self.holds = 0  # held answers seen so far
        self.released = 0  # releases so far; hold k waits until released > k
        self.closing = False

    def next_answer(self):
        with self.cond:
            self.requests += 1
            return self.queue.pop(0) if self.queue else self.default

    def hold(self):
        with self.cond:
            ticket = self.holds
            self.holds += 1
            while self.released <= ticket and not self.closing:
                self.cond.wait(0.05)

    def counts(self):
        with self.cond:
            return {"connections": self.connections, "requests": self.requests}


SCRIPT = Script()


def answer_body(answer):
    if "body_hex" in answer:
        return bytes.fromhex(answer["body_hex"])
    if "body_size" in answer:
        return b"a" * int(answer["body_size"])
    return answer.get("body", "").encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # the driver reads events, not logs
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def handle_any(self):
        body = self.read_body()
        emit({
            "event": "request",
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_hex": body.hex(),
        })
        answer = SCRIPT.next_answer()
        if answer.get("hold"):
            SCRIPT.hold()
        self.play(answer)

    def play(self, answer):
        body = answer_body(answer)
        length = answer.get("length", "declared")
        self.send_response(int(answer.get("status", 200)), answer.get("reason"))
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        if length == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif length == "none":
            self.send_header("Connection", "close")
            self.close_connection = True
        elif length == "declared":
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Content-Length", str(int(length)))
        self.end_headers()
        try:
            if length == "chunked":
                step = max(1, int(answer.get("chunk_size", 16384)))
                for i in range(0, len(body), step):
                    part = body[i:i + step]
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True  # the client gave up; nothing to tell

    do_POST = do_GET = do_PUT = do_DELETE = do_PATCH = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def verify_request(self, request, client_address):
        with SCRIPT.cond:
            SCRIPT.connections += 1
        return True

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # stalls or fails it holds up nobody else.
        if self.tls is None:
            super().finish_request(request, client_address)
            return
        try:
            wrapped = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        try:
            super().finish_request(wrapped, client_address)
        finally:
            wrapped.close()

    def handle_error(self, request, client_address):
        pass  # a dropped connection is the client's business


def serve_commands(server):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        op = command.get("op")
        with SCRIPT.cond:
            if op == "push":
                SCRIPT.queue.append(command.get("answer", {}))
            elif op == "default":
                SCRIPT.default = command.get("answer", {})
            elif op == "release":
                SCRIPT.released += 1
                SCRIPT.cond.notify_all()
        emit(dict({"event": "ok", "op": op}, **SCRIPT.counts()))
    with SCRIPT.cond:
        SCRIPT.closing = True
        SCRIPT.cond.notify_all()
    server.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.tls = context
    threading.Thread(target=write_events, daemon=True).start()
    emit({"event": "listening", "port": server.server_address[1]})
    threading.Thread(target=serve_commands, args=(server,), daemon=True).start()
    server.serve_forever(poll_interval=0.05)


if __name__ == "__main__":
    main()
