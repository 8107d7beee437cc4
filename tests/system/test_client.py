"""The client against a real server: pinned TLS, reconnect waits, refusal and start-up checks."""

import os
import re
import socket
import time
import unittest

from vesktest import Proc, free_port, run, temp_dir

TOKEN = "system-test-token"
REQUIRED = b"client: -server, -token (or $VESK_TOKEN) and at least one -tunnel are required"
NEEDS_PIN = (b"client: -fingerprint (or $VESK_FINGERPRINT) is required; "
             b"the server prints it at startup")


def start_server(state_dir, *extra):
    control = free_port()
    p = Proc(["server", "-domain", "Example.com", "-token", TOKEN,
              "-control", "127.0.0.1:%d" % control, "-http", "127.0.0.1:%d" % free_port(),
              "-state-dir", state_dir] + list(extra))
    p.wait_line(r"^HTTP listening on ")
    return p, "127.0.0.1:%d" % control


def client_args(server, *extra):
    return ["client", "-server", server, "-api=", "-tunnel", "app=127.0.0.1:%d" % TARGET_PORT] + \
        list(extra)


TARGET_PORT = free_port()


class WithServer(unittest.TestCase):
    def setUp(self):
        self._dir = temp_dir()
        self.addCleanup(self._dir.cleanup)
        self.procs = []
        self.addCleanup(self._stop_all)
        self.server, self.addr = start_server(os.path.join(self._dir.name, "state"))
        self.procs.append(self.server)
        line = self.server.wait_line(r"^control cert fingerprint \(give this to clients\): ")
        self.fingerprint = line.rsplit(" ", 1)[1]

    def _stop_all(self):
        for p in self.procs:
            p.stop()

    def client(self, *extra):
        p = Proc(client_args(self.addr, *extra))
        self.procs.append(p)
        return p

    def test_pinned_client_comes_up(self):
        self.assertRegex(self.fingerprint, r"^[0-9a-f]{64}$")
        pretty = ":".join(self.fingerprint[i:i + 2] for i in range(0, 64, 2)).upper()
        c = self.client("-token", TOKEN, "-fingerprint", pretty)
        c.wait_line(r"^tunnel up: https://app\.example\.com$")
        c.wait_line(r"^  app -> 127\.0\.0\.1:%d$" % TARGET_PORT)
        self.server.wait_line(r"^client 127\.0\.0\.1:\d+ registered \[app\]$")
        self.assertIsNone(c.p.poll())

    def test_wrong_fingerprint_keeps_retrying(self):
        wrong = "ab" * 32
        c = self.client("-token", TOKEN, "-fingerprint", wrong)
        c.wait_line(r"^session ended: dial %s: server certificate fingerprint mismatch:$"
                    % re.escape(self.addr))
        c.wait_line(r"^  got  %s$" % self.fingerprint)
        c.wait_line(r"^  want %s \u2014 reconnecting in 1s$" % wrong)
        first = time.monotonic()
        c.wait_line(r"^  want %s \u2014 reconnecting in 2s$" % wrong, timeout=5)
        self.assertGreaterEqual(time.monotonic() - first, 0.8)
        self.assertIsNone(c.p.poll())
        self.assertFalse(any("tunnel up" in l for l in c.texts()))

    def test_wrong_token_exits_1(self):
        # With the local API listening, the refusal must still end the process.
        c = self.client("-token", "not-the-token", "-fingerprint", self.fingerprint,
                        "-api", "127.0.0.1:%d" % free_port())
        self.assertEqual(c.wait_exit(timeout=10), 1)
        self.assertIn("server rejected us: invalid token", c.texts())
        self.assertFalse(any(l.startswith("session ended") for l in c.texts()))
        self.server.wait_line(r"^client 127\.0\.0\.1:\d+ rejected: invalid token$")


class StartChecks(unittest.TestCase):
    def test_required_settings(self):
        cases = [
            (["client"], {}, REQUIRED),
            (["client", "-server", "h:1", "-tunnel", "app=1"], {}, REQUIRED),
            (["client", "-server", "h:1", "-token", "t"], {}, REQUIRED),
            (["client", "-token", "t", "-tunnel", "app=1"], {}, REQUIRED),
            (["client", "-server", "h:1", "-tunnel", "app=1"], {"VESK_TOKEN": "t"}, NEEDS_PIN),
            (["client", "-server", "h:1", "-token", "t", "-tunnel", "app=1"],
             {"VESK_FINGERPRINT": ""}, NEEDS_PIN),
        ]
        for args, env, want in cases:
            with self.subTest(args=args, env=env):
                r = run(args + ["-api="], env=env, timeout=10)
                self.assertEqual(r.returncode, 1)
                self.assertIn(want, r.stderr)
                self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)

    def test_without_pin_when_tls_is_off_or_unchecked(self):
        # Nothing listens on the port: the checks pass and the client waits to retry.
        addr = "127.0.0.1:%d" % free_port()
        for extra, env in [(["-no-tls"], {}), (["-insecure"], {}), ([], {"VESK_FINGERPRINT": "ab"})]:
            with self.subTest(extra=extra, env=env):
                p = Proc(client_args(addr, *extra), env=dict(env, VESK_TOKEN="t"))
                try:
                    p.wait_line(r"^session ended: dial %s: .* \u2014 reconnecting in 1s$"
                                % re.escape(addr))
                    self.assertIsNone(p.p.poll())
                finally:
                    p.stop()

    def test_plain_tcp_end_to_end(self):
        with temp_dir() as d:
            server, addr = start_server(os.path.join(d, "state"), "-no-tls")
            client = Proc(client_args(addr, "-no-tls", "-token", TOKEN))
            try:
                client.wait_line(r"^tunnel up: https://app\.example\.com$")
                self.assertFalse(os.path.exists(os.path.join(d, "state")))
            finally:
                client.stop()
                server.stop()


if __name__ == "__main__":
    unittest.main()
