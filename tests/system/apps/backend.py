"""A local application for forwarding tests, standard library only, run in a thread of the test.

Paths:
  /hello            a short text answer with its length
  /headers          the request's method, target and headers as JSON
  /sha              reads the body (Content-Length or chunked) and answers its SHA-256 and length
  /echo             answers the body it got
  /big              answers the shared test data (Content-Length), in pieces
  /events           server-sent events: one event at once, the next when `release` is set
  /ws               a WebSocket echo that greets with one text message right after the 101
Every connection and request is recorded for the test to inspect.
"""

import base64
import hashlib
import http.server
import json
import os
import socketserver
import struct
import threading

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Backend:
    def __init__(self, big_data=b""):
        self.big = big_data
        self.lock = threading.Lock()
        self.connections = []  # client addresses, one per TCP connection
        self.requests = []     # (method, path, client address)
        self.release = threading.Event()
        backend = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                with backend.lock:
                    backend.connections.append(self.client_address)

            def log_message(self, *args):
                pass

            def _record(self):
                with backend.lock:
                    backend.requests.append((self.command, self.path, self.client_address))

            def _answer(self, status, body, ctype="text/plain"):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def _body_pieces(self):
                if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return
                        left = size
                        while left:
                            piece = self.rfile.read(min(left, 1 << 16))
                            if not piece:
                                raise EOFError("chunk cut short")
                            left -= len(piece)
                            yield piece
                        self.rfile.readline()
                left = int(self.headers.get("Content-Length") or 0)
                while left:
                    piece = self.rfile.read(min(left, 1 << 16))
                    if not piece:
                        raise EOFError("body cut short")
                    left -= len(piece)
                    yield piece

            def do_GET(self):
                self._record()
                path = self.path.split("?")[0]
                if path == "/hello":
                    return self._answer(200, b"hello from home\n")
                if path == "/headers":
                    info = {"method": self.command, "target": self.path,
                            "headers": [[k, v] for k, v in self.headers.items()]}
                    return self._answer(200, json.dumps(info).encode(), "application/json")
                if path == "/big":
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(backend.big)))
                    self.end_headers()
                    for i in range(0, len(backend.big), 1 << 16):
                        self.wfile.write(backend.big[i:i + (1 << 16)])
                    return
                if path == "/events":
                    return self._events()
                if path == "/ws":
                    return self._websocket()
                self._answer(404, b"not here\n")

            do_HEAD = do_GET

            def do_POST(self):
                self._record()
                path = self.path.split("?")[0]
                if path == "/sha":
                    h = hashlib.sha256()
                    n = 0
                    for piece in self._body_pieces():
                        h.update(piece)
                        n += len(piece)
                    return self._answer(200, ("%s %d\n" % (h.hexdigest(), n)).encode())
                if path == "/echo":
                    return self._answer(200, b"".join(self._body_pieces()))
                self._answer(404, b"not here\n")

            do_PUT = do_POST

            def _events(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(b"data: first\n\n")
                self.wfile.flush()
                backend.release.wait(20)
                self.wfile.write(b"data: second\n\n")
                self.wfile.flush()
                self.close_connection = True

            def _websocket(self):
                key = self.headers.get("Sec-WebSocket-Key", "")
                accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
                greeting = ws_frame(1, b"welcome", mask=False)
                head = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept)
                # The head and the first message in one write: the proxy must pass on what it
                # already holds after the head.
                self.wfile.write(head.encode() + greeting)
                self.wfile.flush()
                self.close_connection = True
                while True:
                    frame = read_ws_frame(self.rfile)
                    if frame is None:
                        return
                    opcode, payload = frame
                    self.wfile.write(ws_frame(opcode, payload, mask=False))
                    self.wfile.flush()
                    if opcode == 8:
                        return

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)

    def request_count(self):
        with self.lock:
            return len(self.requests)

    def connections_of(self, target):
        """The distinct client addresses that carried requests for this exact target."""
        with self.lock:
            return {addr for (_, t, addr) in self.requests if t == target}


def ws_frame(opcode, payload, mask):
    head = bytes([0x80 | opcode])
    n = len(payload)
    mbit = 0x80 if mask else 0
    if n < 126:
        head += bytes([mbit | n])
    elif n < 65536:
        head += bytes([mbit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mbit | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = b"\x11\x22\x33\x44"
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_head_fields(reader):
    """The header fields that follow a status line on a file-like reader, names lower-cased."""
    fields = {}
    while True:
        line = reader.readline()
        if line in (b"\r\n", b""):
            return fields
        k, _, v = line.decode().partition(":")
        fields[k.strip().lower()] = v.strip()


def read_ws_frame(reader):
    """(opcode, payload) of the next frame from a file-like reader, or None at its end."""
    head = reader.read(2)
    if len(head) < 2:
        return None
    opcode = head[0] & 0x0F
    masked = head[1] & 0x80
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", reader.read(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", reader.read(8))[0]
    key = reader.read(4) if masked else b""
    payload = reader.read(n)
    if masked:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return opcode, payload


# The sample key of the WebSocket specification and the accept value it must produce.
WS_SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
WS_SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


def ws_upgrade_request(host):
    """The bytes of a GET /ws to host that asks for a WebSocket upgrade with the sample key."""
    return ("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n" % (host, WS_SAMPLE_KEY)).encode()


def check_ws_upgrade(test, reader):
    """Checks that the answer on reader is a 101 with the sample key's accept value and the
    backend's greeting; returns the head's fields."""
    test.assertEqual(reader.readline(), b"HTTP/1.1 101 Switching Protocols\r\n")
    fields = read_head_fields(reader)
    test.assertEqual(fields["sec-websocket-accept"], WS_SAMPLE_ACCEPT)
    test.assertEqual(read_ws_frame(reader), (1, b"welcome"))
    return fields


def check_ws_echo_and_close(test, sock, reader, size):
    """Sends a binary message of size random bytes and expects it back, then the close
    handshake."""
    big = os.urandom(size)
    sock.sendall(ws_frame(2, big, mask=True))
    test.assertEqual(read_ws_frame(reader), (2, big))
    sock.sendall(ws_frame(8, b"", mask=True))
    test.assertEqual(read_ws_frame(reader), (8, b""))
