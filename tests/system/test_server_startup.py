"""The server's start-up: required settings, listeners in order, the control certificate."""

import hashlib
import os
import socket
import stat
import subprocess
import unittest

from vesktest import Proc, free_port, handshake, run, temp_dir


def server_args(state_dir, control, http, *extra):
    return ["server", "-domain", "Example.COM", "-control", "127.0.0.1:%d" % control,
            "-http", "127.0.0.1:%d" % http, "-state-dir", state_dir] + list(extra)


class RequiredSettings(unittest.TestCase):
    def test_missing_domain_or_token_fails_before_listening(self):
        with temp_dir() as d:
            state = os.path.join(d, "state")
            for args, env in [
                (["server", "-token", "t", "-state-dir", state], {}),
                (["server", "-domain", "example.com", "-state-dir", state], {}),
                (["server", "-domain", "example.com", "-state-dir", state], {"VESK_TOKEN": ""}),
            ]:
                with self.subTest(args=args, env=env):
                    r = run(args, env=env)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(b"server: -domain and -token (or $VESK_TOKEN) are required",
                                  r.stderr)
                    self.assertNotIn(b"listen", r.stderr)
            self.assertFalse(os.path.exists(state))

    def test_help_hides_token_from_environment(self):
        r = run(["server", "-h"], env={"VESK_TOKEN": "s3cret-token"})
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Usage of server:", r.stderr)
        self.assertNotIn(b"s3cret-token", r.stderr)

    def test_bad_flag_is_status_2(self):
        r = run(["server", "-max-tunnels", "lots"])
        self.assertEqual(r.returncode, 2)


class Listeners(unittest.TestCase):
    def test_busy_control_port_fails_before_certificate(self):
        with temp_dir() as d, socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            state = os.path.join(d, "state")
            r = run(server_args(state, busy.getsockname()[1], free_port(), "-token", "t"))
            self.assertEqual(r.returncode, 1)
            self.assertIn(b"control listen: ", r.stderr)
            self.assertFalse(os.path.exists(state))

    def test_busy_http_port_fails_after_listening_lines(self):
        with temp_dir() as d, socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            http = busy.getsockname()[1]
            r = run(server_args(d, free_port(), http, "-token", "t", "-no-tls"))
            self.assertEqual(r.returncode, 1)
            text = r.stderr.decode()
            self.assertLess(text.index("control listening on"), text.index("HTTP listening on"))
            self.assertIn("address already in use", text.lower())

    def test_domain_is_lower_cased_and_no_tls_makes_no_state(self):
        with temp_dir() as d:
            state = os.path.join(d, "state")
            control = free_port()
            p = Proc(server_args(state, control, free_port(), "-no-tls"),
                     env={"VESK_TOKEN": "env-token"})
            try:
                p.wait_line(r"^control listening on 127\.0\.0\.1:%d \(domain=example\.com\)$" % control)
                self.assertFalse(os.path.exists(state))
                self.assertFalse(any("fingerprint" in l for l in p.texts()))
                with socket.create_connection(("127.0.0.1", control)) as s:
                    reply = handshake(s, "env-token", ["App"])
                self.assertEqual(reply, {"ok": True, "urls": ["https://app.example.com"],
                                         "domain": "example.com"})
            finally:
                p.stop()

    def test_token_flag_wins_over_environment(self):
        with temp_dir() as d:
            control = free_port()
            p = Proc(server_args(d, control, free_port(), "-no-tls", "-token", "flag-token"),
                     env={"VESK_TOKEN": "env-token"})
            try:
                p.wait_line("^HTTP listening on")
                for token, ok in [("env-token", False), ("flag-token", True)]:
                    with socket.create_connection(("127.0.0.1", control)) as s:
                        reply = handshake(s, token, ["app%d" % ok])
                    self.assertEqual(reply.get("ok"), ok, reply)
                p.wait_line(r"rejected: invalid token$")
                self.assertFalse(any("flag-token" in l or "env-token" in l for l in p.texts()))
            finally:
                p.stop()


def fingerprint_of(cert_path):
    der = subprocess.run(["openssl", "x509", "-in", cert_path, "-outform", "der"],
                         capture_output=True, check=True).stdout
    return hashlib.sha256(der).hexdigest()


class ControlCertificate(unittest.TestCase):
    def start(self, state):
        p = Proc(server_args(state, free_port(), free_port(), "-token", "t"))
        try:
            line = p.wait_line(r"^control cert fingerprint \(give this to clients\): ")
            p.wait_line("^HTTP listening on")
        finally:
            p.stop()
        return line.rsplit(" ", 1)[1]

    def test_files_modes_and_fingerprint_across_restarts(self):
        with temp_dir() as d:
            state = os.path.join(d, "nested", "state")
            first = self.start(state)
            cert = os.path.join(state, "control-cert.pem")
            key = os.path.join(state, "control-key.pem")
            self.assertEqual(stat.S_IMODE(os.stat(state).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(cert).st_mode), 0o644)
            self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
            self.assertRegex(first, r"^[0-9a-f]{64}$")
            self.assertEqual(first, fingerprint_of(cert))
            with open(key) as f:
                self.assertTrue(f.read().startswith("-----BEGIN EC PRIVATE KEY-----"))

            self.assertEqual(self.start(state), first)

            os.remove(key)
            renewed = self.start(state)
            self.assertNotEqual(renewed, first)
            self.assertEqual(renewed, fingerprint_of(cert))


if __name__ == "__main__":
    unittest.main()
