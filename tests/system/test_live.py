"""Live tunnel changes through the real binaries: vesk add / ls / rm against a running client
connected to a running server, the state file across a client restart, the local API's guard,
and the management commands' usage errors and failures."""

import http.client
import http.server
import os
import re
import socket
import subprocess
import threading
import unittest

from vesktest import Proc, free_port, run, temp_dir

DOMAIN = "example.test"
TOKEN = "live-token"
ADD_USAGE = b"usage: vesk add <subdomain>=<host:port|port>\n"
RM_USAGE = b"usage: vesk rm <subdomain>\n"


class LocalApp:
    """A local web application that answers every GET with its own name."""

    def __init__(self, name):
        body = name.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def public_get(http_port, host):
    """GET / through the edge's HTTP listener with the given Host; (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=20)
    try:
        conn.request("GET", "/", headers={"Host": host, "X-Forwarded-For": "198.51.100.7"})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def api_get(api, headers):
    """GET /tunnels on the local API with exactly these headers; (status, content type, body)."""
    host, port = api.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        conn.putrequest("GET", "/tunnels", skip_host=True, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.endheaders()
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    finally:
        conn.close()


class LiveChanges(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir()
        self.addCleanup(self.dir.cleanup)
        self.app = LocalApp("app")
        self.app2 = LocalApp("app2")
        self.addCleanup(self.app.stop)
        self.addCleanup(self.app2.stop)
        self.control, self.http = free_port(), free_port()
        self.server = Proc(["server", "-domain", DOMAIN, "-token", TOKEN, "-no-tls",
                            "-control", "127.0.0.1:%d" % self.control,
                            "-http", "127.0.0.1:%d" % self.http,
                            "-state-dir", os.path.join(self.dir.name, "server")])
        self.addCleanup(self.server.stop)
        self.server.wait_line(r"^HTTP listening on ")
        self.state = os.path.join(self.dir.name, "client", "state.json")
        self.client = None
        self.start_client()

    def start_client(self):
        if self.client is not None:
            self.client.stop()
        self.client = Proc(["client", "-server", "127.0.0.1:%d" % self.control, "-token", TOKEN,
                            "-no-tls", "-api", "127.0.0.1:0", "-state", self.state,
                            "-tunnel", "app=%d" % self.app.port])
        self.addCleanup(self.client.stop)
        line = self.client.wait_line(r"^local API on http://")
        self.api = re.match(r"^local API on http://(\S+) \(vesk ls / add / rm\)$", line).group(1)
        self.assertNotEqual(self.api, "127.0.0.1:0")
        self.client.wait_line(r"^tunnel up: https://app\.%s$" % re.escape(DOMAIN))

    def vesk(self, *args):
        return run([args[0], "-api", self.api] + list(args[1:]))

    def forwarding_built(self):
        status, body = public_get(self.http, "app." + DOMAIN)
        return status == 200 and body == b"app"

    def test_add_ls_rm_and_restart(self):
        r = self.vesk("add", "App2=%d" % self.app2.port)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertRegex(out, r"^connected to 127\.0\.0\.1:%d \(up \d+s\)\n\n" % self.control)
        self.assertIn("SUBDOMAIN   URL" + " " * 25 + "TARGET\n", out)
        self.assertIn("app2        https://app2.%s   127.0.0.1:%d\n" % (DOMAIN, self.app2.port),
                      out)
        self.assertTrue(out.endswith(
            "\n\nsaved to %s \u2014 this survives a restart (editing TUNNELS= overrides it)\n"
            % self.state), out)
        self.client.wait_line(r"^tunnel added: app2 -> 127\.0\.0\.1:%d$" % self.app2.port)
        self.server.wait_line(r"^client 127\.0\.0\.1:\d+ added \[app2\]$")

        r = self.vesk("ls")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"app2 ", r.stdout)
        self.assertNotIn(b"saved to", r.stdout)

        forwarding = self.forwarding_built()
        if forwarding:
            self.assertEqual(public_get(self.http, "app2." + DOMAIN), (200, b"app2"))

        r = self.vesk("rm", "app2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(b"app2", r.stdout)
        self.client.wait_line(r"^tunnel removed: app2$")
        self.server.wait_line(r"^client 127\.0\.0\.1:\d+ removed \[app2\]$")
        if forwarding:
            status, body = public_get(self.http, "app2." + DOMAIN)
            self.assertEqual(status, 404)
            self.assertEqual(body.decode(), "404 \u2014 no active tunnel for app2.%s\n" % DOMAIN)

        # A live addition survives a restart with the same flags.
        self.assertEqual(self.vesk("add", "keep=%d" % self.app2.port).returncode, 0)
        self.start_client()
        self.client.wait_line(r"^restored 2 tunnel\(s\) from %s$" % re.escape(self.state))
        self.server.wait_line(r"^client 127\.0\.0\.1:\d+ registered \[app keep\]$")
        r = self.vesk("ls")
        self.assertIn(b"keep ", r.stdout)

    def test_refusals_end_with_status_1(self):
        cases = [
            (["rm", "nothere"], b'vesk rm: no tunnel named "nothere"\n'),
            (["add", "www=3000"], b'vesk add: subdomain "www" is reserved\n'),
            (["add", "app=3000"], b'vesk add: this client already serves "app"\n'),
            (["add", "bad_name=3000"],
             b'vesk add: invalid subdomain "bad_name" (use a-z, 0-9 and -)\n'),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                r = self.vesk(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, err)
                self.assertEqual(r.stdout, b"")

    def test_guard_turns_away_foreign_hosts_and_origins(self):
        port = self.api.rsplit(":", 1)[1]
        cases = [
            ({"Host": "localhost:" + port}, 200, None),
            ({"Host": "[::1]:" + port}, 200, None),
            ({"Host": "evil.com"}, 403, b"forbidden host\n"),
            ({"Host": "localhost."}, 403, b"forbidden host\n"),
            ({"Host": "127.0.0.1:" + port, "Origin": "http://127.0.0.1:" + port}, 403,
             b"forbidden origin\n"),
        ]
        for headers, status, body in cases:
            with self.subTest(headers=headers):
                got_status, ctype, got_body = api_get(self.api, headers)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(ctype, "text/plain; charset=utf-8")
                    self.assertEqual(got_body, body)

    def test_other_http_service_shows_its_body(self):
        r = run(["ls", "-api", "127.0.0.1:%d" % self.http])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "vesk ls: 404 \u2014 unknown host\n")


class CommandsWithoutClient(unittest.TestCase):
    def test_usage_errors_never_call_the_api(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            api = "127.0.0.1:%d" % listener.getsockname()[1]
            cases = [
                (["add", "-api", api, "app"], ADD_USAGE),
                (["add", "-api", api, "app="], ADD_USAGE),
                (["add", "-api", api, "=3000"], ADD_USAGE),
                (["add", "-api", api, "a=1", "b=2"], ADD_USAGE),
                (["add", "-api", api], ADD_USAGE),
                (["add", "app=3000", "-api", api], ADD_USAGE),
                (["rm", "-api", api], RM_USAGE),
                (["remove", "-api", api, "a", "b"], RM_USAGE),
            ]
            for args, err in cases:
                with self.subTest(args=args):
                    r = run(args)
                    self.assertEqual(r.returncode, 2)
                    self.assertEqual(r.stderr, err)
            listener.settimeout(0.2)
            with self.assertRaises(socket.timeout):
                listener.accept()

    def test_flag_errors_and_help(self):
        r = run(["ls", "-nope"])
        self.assertEqual(r.returncode, 2)
        r = run(["rm", "-h"])
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Usage of rm:", r.stderr)
        self.assertIn(b"local API address of the running client", r.stderr)

    def test_no_running_client(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            api = "127.0.0.1:%d" % s.getsockname()[1]
        for cmd in ["ls", "list", "rm"]:
            with self.subTest(cmd=cmd):
                args = [cmd, "-api", api] + (["x"] if cmd == "rm" else [])
                r = run(args)
                name = "ls" if cmd == "list" else cmd
                self.assertEqual(r.returncode, 1)
                self.assertEqual(
                    r.stderr.decode(),
                    "vesk %s: no running vesk client at %s (is the service up? use -api)\n"
                    % (name, api))
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", 4040)) == 0:
                self.skipTest("something listens on the default API port")
        r = run(["ls"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"vesk ls: no running vesk client at 127.0.0.1:4040 "
                                   b"(is the service up? use -api)\n")


if __name__ == "__main__":
    unittest.main()
