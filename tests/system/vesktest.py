"""Helpers for system tests: run the real vesk binary, wait for its log lines, free ports."""

import os
import re
import socket
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("VESK_BINARY", "vesk")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proc:
    """A vesk process whose standard error is collected line by line in the background."""

    def __init__(self, args, env=None, cwd=None):
        full_env = dict(os.environ)
        full_env.pop("VESK_TOKEN", None)
        full_env.pop("VESK_FINGERPRINT", None)
        full_env.pop("ADMIN_PASSWORD_HASH", None)
        full_env.update(env or {})
        self.p = subprocess.Popen([BINARY] + args, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=full_env, cwd=cwd)
        self.lines = []
        self._cv = threading.Condition()
        self._t = threading.Thread(target=self._pump, daemon=True)
        self._t.start()

    def _pump(self):
        for raw in self.p.stderr:
            with self._cv:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def wait_line(self, pattern, timeout=10):
        """Returns the first log line (without its time prefix) matching the regex."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self.lines:
                    text = strip_prefix(line)
                    if rx.search(text):
                        return text
                left = end - time.monotonic()
                if left <= 0 or (self.p.poll() is not None and not self._t.is_alive()):
                    raise AssertionError("no line matching %r in:\n%s" % (pattern, "\n".join(self.lines)))
                self._cv.wait(min(left, 0.2))

    def texts(self):
        with self._cv:
            return [strip_prefix(l) for l in self.lines]

    def wait_exit(self, timeout=10):
        code = self.p.wait(timeout=timeout)
        self._t.join(timeout=5)
        return code

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait(timeout=10)
        self._t.join(timeout=5)
        self.p.stdout.close()
        self.p.stderr.close()


PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def strip_prefix(line):
    m = PREFIX.match(line)
    return line[m.end():] if m else line


def run(args, env=None, input_bytes=b"", timeout=30, cwd=None):
    full_env = dict(os.environ)
    full_env.pop("VESK_TOKEN", None)
    full_env.pop("VESK_FINGERPRINT", None)
    full_env.pop("ADMIN_PASSWORD_HASH", None)
    full_env.update(env or {})
    return subprocess.run([BINARY] + args, input=input_bytes, capture_output=True,
                          env=full_env, timeout=timeout, cwd=cwd)


def temp_dir():
    return tempfile.TemporaryDirectory(prefix="vesk-test-")


# A minimal peer of the multiplexed control protocol, enough to act as a tunnel client in tests:
# it opens stream 1, sends a handshake and reads the reply.
import json
import struct

DATA, WINDOW_UPDATE, PING, GO_AWAY = 0, 1, 2, 3
SYN, ACK, FIN, RST = 1, 2, 4, 8


def frame(ftype, flags, stream_id, length, payload=b""):
    return struct.pack(">BBHII", 0, ftype, flags, stream_id, length) + payload


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return buf


def handshake(sock, token, subdomains, timeout=10):
    """Sends a handshake on a new stream 1 and returns the decoded reply."""
    sock.settimeout(timeout)
    body = json.dumps({"token": token, "subdomains": subdomains}).encode() + b"\n"
    sock.sendall(frame(WINDOW_UPDATE, SYN, 1, 0) + frame(DATA, 0, 1, len(body), body))
    data = b""
    while b"\n" not in data:
        ver, ftype, flags, sid, length = struct.unpack(">BBHII", read_exact(sock, 12))
        if ftype == DATA:
            payload = read_exact(sock, length)
            if sid == 1:
                data += payload
        elif ftype == PING and flags & SYN:
            sock.sendall(frame(PING, ACK, 0, length))
    return json.loads(data.split(b"\n")[0])
