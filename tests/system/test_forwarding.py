"""Public requests forwarded through a real server and a real client to a local application."""

import concurrent.futures
import hashlib
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "apps"))

from backend import (Backend, check_ws_echo_and_close, check_ws_upgrade, read_ws_frame,  # noqa: E402
                     ws_frame, ws_upgrade_request)
from vesktest import Proc, free_port, temp_dir  # noqa: E402

DOMAIN = "example.test"
TOKEN = "forwarding-token"
BIG = os.urandom(30_000_000)
NOT_RESPONDING = "502 \u2014 tunnel for %s is not responding\n"


def start_server(state_dir, control, http_port, tls=False):
    args = ["server", "-domain", DOMAIN, "-token", TOKEN, "-control", "127.0.0.1:%d" % control,
            "-http", "127.0.0.1:%d" % http_port, "-state-dir", state_dir]
    if not tls:
        args.append("-no-tls")
    p = Proc(args)
    p.wait_line(r"^HTTP listening on ")
    return p


def start_client(control, tunnels, fingerprint=None):
    args = ["client", "-server", "127.0.0.1:%d" % control, "-token", TOKEN, "-api", ""]
    args += ["-fingerprint", fingerprint] if fingerprint else ["-no-tls"]
    for name, port in tunnels:
        args += ["-tunnel", "%s=127.0.0.1:%d" % (name, port)]
    p = Proc(args)
    p.wait_line(r"^tunnel up: ")
    return p


def curl(http_port, host, path, *extra, timeout=60):
    """Runs curl against the public listener with the Host name resolved to loopback."""
    url = "http://%s:%d%s" % (host, http_port, path)
    cmd = ["curl", "-sS", "--max-time", str(timeout - 5), "--resolve",
           "%s:%d:127.0.0.1" % (host, http_port), "-o", "-", "-w", "\n%{http_code}"]
    r = subprocess.run(cmd + list(extra) + [url], capture_output=True, timeout=timeout)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), body, r


def raw_exchange(http_port, data, timeout=10):
    """Sends raw bytes to the public listener and returns everything it answers until it closes."""
    with socket.create_connection(("127.0.0.1", http_port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


class Forwarding(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = temp_dir()
        cls.backend = Backend(BIG).start()
        with socket.socket() as s:  # a port with no listener: the client's dial is refused
            s.bind(("127.0.0.1", 0))
            cls.refused_port = s.getsockname()[1]
        cls.control, cls.http = free_port(), free_port()
        cls.server = start_server(os.path.join(cls.dir.name, "state"), cls.control, cls.http)
        cls.client = start_client(cls.control, [("app", cls.backend.port),
                                                ("refused", cls.refused_port)])
        cls.server.wait_line(r"^client \S+ registered \[app refused\]$")

    @classmethod
    def tearDownClass(cls):
        cls.client.stop()
        cls.server.stop()
        cls.backend.stop()
        cls.dir.cleanup()

    def host(self, name="app"):
        return "%s.%s" % (name, DOMAIN)

    def test_get_keeps_host_and_appends_forwarded_for(self):
        code, body, _ = curl(self.http, self.host(), "/headers?x=1",
                             "-H", "X-Forwarded-For: 203.0.113.9", "-H", "Connection: X-Hop",
                             "-H", "X-Hop: dropped")
        self.assertEqual(code, 200)
        info = json.loads(body)
        headers = {k.lower(): v for k, v in info["headers"]}
        self.assertEqual(info["target"], "/headers?x=1")
        self.assertEqual(headers["host"], "%s:%d" % (self.host(), self.http))
        self.assertEqual(headers["x-forwarded-for"], "203.0.113.9, 127.0.0.1")
        self.assertNotIn("x-hop", headers)
        code, body, r = curl(self.http, self.host(), "/hello", "-I")
        self.assertEqual(code, 200)
        self.assertIn(b"Content-Length: 16", r.stdout)

    def test_post_and_chunked_upload(self):
        code, body, _ = curl(self.http, self.host(), "/echo", "--data-binary", "ping pong")
        self.assertEqual((code, body), (200, b"ping pong"))
        with temp_dir() as d:
            path = os.path.join(d, "up")
            with open(path, "wb") as f:
                f.write(BIG[:3_000_000])
            code, body, _ = curl(self.http, self.host(), "/sha", "-H",
                                 "Transfer-Encoding: chunked", "--data-binary", "@" + path)
        want = "%s %d\n" % (hashlib.sha256(BIG[:3_000_000]).hexdigest(), 3_000_000)
        self.assertEqual((code, body.decode()), (200, want))

    def test_large_bodies_both_ways(self):
        want = hashlib.sha256(BIG).hexdigest()
        code, body, _ = curl(self.http, self.host(), "/big")
        self.assertEqual(code, 200)
        self.assertEqual(len(body), len(BIG))
        self.assertEqual(hashlib.sha256(body).hexdigest(), want)
        with temp_dir() as d:
            path = os.path.join(d, "up")
            with open(path, "wb") as f:
                f.write(BIG)
            for framing in ([], ["-H", "Transfer-Encoding: chunked"]):
                with self.subTest(framing=framing):
                    code, body, _ = curl(self.http, self.host(), "/sha", "--data-binary",
                                         "@" + path, *framing)
                    self.assertEqual((code, body.decode()), (200, "%s %d\n" % (want, len(BIG))))

    def test_fifty_concurrent_requests(self):
        def one(i):
            c = http.client.HTTPConnection("127.0.0.1", self.http, timeout=30)
            try:
                c.request("POST", "/echo?i=%d" % i, body=("request %d" % i).encode(),
                          headers={"Host": self.host()})
                r = c.getresponse()
                return r.status, r.read()
            finally:
                c.close()

        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            results = list(pool.map(one, range(50)))
        self.assertEqual(results, [(200, ("request %d" % i).encode()) for i in range(50)])

    def test_streams_are_reused_across_requests(self):
        # Two requests on one curl connection, then one on another public connection: the local
        # application sees them all on one connection, so the tunnel stream was pooled.
        url = "http://%s:%d/hello?reuse" % (self.host(), self.http)
        r = subprocess.run(["curl", "-sS", "--max-time", "20", "--resolve",
                            "%s:%d:127.0.0.1" % (self.host(), self.http), url, url],
                           capture_output=True, timeout=30)
        self.assertEqual(r.stdout, b"hello from home\n" * 2)
        code, _, _ = curl(self.http, self.host(), "/hello?reuse")
        self.assertEqual(code, 200)
        seen = self.backend.connections_of("/hello?reuse")
        self.assertEqual(len(seen), 1, seen)

    def test_server_sent_events_arrive_while_the_response_is_open(self):
        self.backend.release.clear()
        url = "http://%s:%d/events" % (self.host(), self.http)
        p = subprocess.Popen(["curl", "-sSN", "--max-time", "30", "--resolve",
                              "%s:%d:127.0.0.1" % (self.host(), self.http), url],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            first = p.stdout.readline()
            self.assertEqual(first, b"data: first\n")
            self.assertIsNone(p.poll())
            self.backend.release.set()
            self.assertEqual(p.stdout.read(), b"\ndata: second\n\n")
            self.assertEqual(p.wait(timeout=20), 0)
        finally:
            self.backend.release.set()
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
            p.stdout.close()

    def test_websocket_echo(self):
        with socket.create_connection(("127.0.0.1", self.http), timeout=10) as s:
            # The first message rides in the same write as the upgrade request.
            s.sendall(ws_upgrade_request(self.host()) + ws_frame(1, b"early", mask=True))
            reader = s.makefile("rb")
            fields = check_ws_upgrade(self, reader)
            self.assertEqual(fields["upgrade"].lower(), "websocket")
            self.assertEqual(read_ws_frame(reader), (1, b"early"))
            check_ws_echo_and_close(self, s, reader, 200_000)
            self.assertEqual(reader.read(), b"")  # both sides closed after the close frame

    def test_refused_local_target_is_502(self):
        host = self.host("refused")
        code, body, _ = curl(self.http, host, "/x")
        self.assertEqual(code, 502)
        self.assertEqual(body.decode(), NOT_RESPONDING % ("%s:%d" % (host, self.http)))
        self.server.wait_line(r"^proxy refused\.example\.test:%d: \S" % self.http)
        self.client.wait_line(r"^refused: dial 127\.0\.0\.1:%d: " % self.refused_port)

    def test_malformed_heads_never_reach_the_client(self):
        before = self.backend.request_count()
        cases = [
            (b"GET /hello HTTP/1.1\r\nHost " + self.host().encode() + b"\r\n\r\n", b"400"),
            (b"GET /hello HTTP/1.1\r\nHost: " + self.host().encode() +
             b"\r\nX-Big: " + b"a" * 10000 + b"\r\n\r\n", b"431"),
            (b"GET /hello HTTP/1.1\r\nHost: " + self.host().encode() +
             b"\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello", b"400"),
        ]
        for data, status in cases:
            with self.subTest(status=status):
                out = raw_exchange(self.http, data)
                self.assertTrue(out.startswith(b"HTTP/1.1 " + status), out[:80])
        self.assertEqual(self.backend.request_count(), before)


class ClientGoesAway(unittest.TestCase):
    def test_killed_client_gives_404_at_once(self):
        with temp_dir() as d:
            backend = Backend().start()
            control, http_port = free_port(), free_port()
            server = start_server(os.path.join(d, "state"), control, http_port)
            client = start_client(control, [("app", backend.port)])
            try:
                server.wait_line(r"^client \S+ registered \[app\]$")
                host = "app.%s" % DOMAIN
                self.assertEqual(curl(http_port, host, "/hello")[0], 200)
                client.stop()
                server.wait_line(r"^client \S+ disconnected, released \[app\]$", timeout=5)
                start = time.monotonic()
                code, body, _ = curl(http_port, host, "/hello")
                self.assertLess(time.monotonic() - start, 5)
                self.assertEqual(code, 404)
                self.assertEqual(body.decode(), "404 \u2014 no active tunnel for %s\n" % host)
            finally:
                client.stop()
                server.stop()
                backend.stop()


class OverTLS(unittest.TestCase):
    def test_pinned_tls_control_connection_forwards(self):
        with temp_dir() as d:
            backend = Backend().start()
            control, http_port = free_port(), free_port()
            server = start_server(os.path.join(d, "state"), control, http_port, tls=True)
            client = None
            try:
                line = server.wait_line(r"^control cert fingerprint \(give this to clients\): ")
                fingerprint = line.rsplit(" ", 1)[1]
                client = start_client(control, [("app", backend.port)], fingerprint=fingerprint)
                code, body, _ = curl(http_port, "app.%s" % DOMAIN, "/echo",
                                     "--data-binary", "over tls")
                self.assertEqual((code, body), (200, b"over tls"))
            finally:
                if client:
                    client.stop()
                server.stop()
                backend.stop()


if __name__ == "__main__":
    unittest.main()
