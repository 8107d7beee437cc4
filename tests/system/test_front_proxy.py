"""The edge behind a real Caddy that terminates HTTPS with certificates issued on demand, and the
shipped front-proxy examples (deploy/Caddyfile, deploy/nginx.conf) checked by the proxies
themselves. Caddy runs with its own local CA, everything on loopback and inside a temp dir."""

import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "apps"))

from backend import (Backend, check_ws_echo_and_close, check_ws_upgrade,  # noqa: E402
                     ws_upgrade_request)
from vesktest import Proc, free_port, temp_dir  # noqa: E402

DOMAIN = "vesk.test"
TOKEN = "front-proxy-token"
DEPLOY = os.path.join(HERE, "..", "..", "deploy")
CADDY = shutil.which("caddy") or "/usr/bin/caddy"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
NGINX_MISSING = "nginx is not installed (apt-get install nginx)"
LANDING = ("<!doctype html><title>vesk.test</title><h1>\u26a1 vesk.test</h1>"
           "<p>vesk edge server is running.</p>")


def caddy_env(home):
    """Caddy's environment with every place it writes to moved into home."""
    env = dict(os.environ)
    env.update(HOME=home, XDG_DATA_HOME=home, XDG_CONFIG_HOME=home)
    return env


def https_curl(port, cafile, host, path, *extra, timeout=30):
    """(curl's exit code, HTTP status, body) of an HTTPS request for host on a loopback port,
    trusting only cafile."""
    url = "https://%s:%d%s" % (host, port, path)
    cmd = ["curl", "-sS", "--noproxy", "*", "--max-time", str(timeout - 5), "--cacert", cafile,
           "--resolve", "%s:%d:127.0.0.1" % (host, port), "-o", "-", "-w", "\n%{http_code}"]
    r = subprocess.run(cmd + list(extra) + [url], capture_output=True, timeout=timeout)
    body, _, code = r.stdout.rpartition(b"\n")
    return r.returncode, int(code or 0), body


def check_websocket_echo(test, port, cafile, host):
    """Upgrades GET /ws on host over HTTPS (HTTP/1.1) and checks the backend's greeting and
    echo, and the closing handshake."""
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.set_alpn_protocols(["http/1.1"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    with ctx.wrap_socket(raw, server_hostname=host) as s:
        s.sendall(ws_upgrade_request(host))
        reader = s.makefile("rb")
        check_ws_upgrade(test, reader)
        check_ws_echo_and_close(test, s, reader, 100_000)


class Caddy:
    """A Caddy front proxy for one vesk HTTP listener: the base domain with a certificate from
    Caddy's local CA at start, every subdomain with one issued on demand after vesk's ask
    endpoint said yes. Its log goes to caddy.log in the work dir."""

    def __init__(self, work, vesk_http):
        self.https = free_port()
        self.admin = free_port()
        store = os.path.join(work, "storage")
        self.root = os.path.join(store, "pki", "authorities", "local", "root.crt")
        conf = os.path.join(work, "Caddyfile")
        with open(conf, "w") as f:
            f.write(CADDYFILE % dict(admin=self.admin, http=free_port(), https=self.https,
                                     store=store, vesk=vesk_http, domain=DOMAIN))
        self.log_path = os.path.join(work, "caddy.log")
        self.log = open(self.log_path, "wb")
        self.p = subprocess.Popen([CADDY, "run", "--config", conf, "--adapter", "caddyfile"],
                                  stdin=subprocess.DEVNULL, stdout=self.log,
                                  stderr=subprocess.STDOUT, env=caddy_env(work), cwd=work)
        try:
            self._wait_ready()
        except BaseException:
            self.stop()
            raise

    def _wait_ready(self, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.p.poll() is not None:
                raise AssertionError("caddy exited with %d:\n%s" % (self.p.returncode, self.logs()))
            if os.path.exists(self.root) and self._serves_base_domain():
                return
            time.sleep(0.1)
        raise AssertionError("caddy not ready after %ds:\n%s" % (timeout, self.logs()))

    def _serves_base_domain(self):
        # The base domain's certificate is obtained in the background after the listeners open.
        try:
            ctx = ssl.create_default_context(cafile=self.root)
            raw = socket.create_connection(("127.0.0.1", self.https), timeout=2)
            with ctx.wrap_socket(raw, server_hostname=DOMAIN):
                return True
        except (OSError, ssl.SSLError):
            return False

    def logs(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]

    def curl(self, host, path, *extra):
        return https_curl(self.https, self.root, host, path, *extra)

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(timeout=10)
        self.log.close()


# The base domain has its own site: vesk's ask endpoint answers only for subdomains, so an
# on-demand certificate for the base domain would never be issued.
CADDYFILE = """{
	default_bind 127.0.0.1
	admin 127.0.0.1:%(admin)d
	skip_install_trust
	storage file_system %(store)s
	http_port %(http)d
	https_port %(https)d
	servers {
		protocols h1 h2
	}
	on_demand_tls {
		ask http://127.0.0.1:%(vesk)d/__vesk/ask
	}
}

%(domain)s {
	tls internal
	reverse_proxy 127.0.0.1:%(vesk)d
}

*.%(domain)s {
	tls internal {
		on_demand
	}
	reverse_proxy 127.0.0.1:%(vesk)d
}
"""


class Edge:
    """A vesk server (pinned TLS control) with one client holding the given names, all pointing
    at one local backend, and (unless told otherwise) a Caddy in front of the server's HTTP
    listener."""

    def __init__(self, names, caddy=True):
        self.dir = temp_dir()
        self.backend = self.server = self.client = self.caddy = None
        try:
            self._start(names, caddy)
        except BaseException:
            self.stop()
            raise

    def _start(self, names, caddy):
        self.backend = Backend().start()
        control, self.http = free_port(), free_port()
        self.server = Proc(["server", "-domain", DOMAIN, "-token", TOKEN,
                            "-control", "127.0.0.1:%d" % control, "-http",
                            "127.0.0.1:%d" % self.http,
                            "-state-dir", os.path.join(self.dir.name, "state")])
        line = self.server.wait_line(r"^control cert fingerprint \(give this to clients\): ")
        self.server.wait_line(r"^HTTP listening on ")
        args = ["client", "-server", "127.0.0.1:%d" % control, "-token", TOKEN, "-api", "",
                "-fingerprint", line.rsplit(" ", 1)[1]]
        for name in names:
            args += ["-tunnel", "%s=127.0.0.1:%d" % (name, self.backend.port)]
        self.client = Proc(args)
        self.server.wait_line(r"^client \S+ registered \[%s\]$" % " ".join(sorted(names)))
        if not caddy:
            return
        caddy_dir = os.path.join(self.dir.name, "caddy")
        os.mkdir(caddy_dir)
        self.caddy = Caddy(caddy_dir, self.http)

    def stop(self):
        for part in (self.caddy, self.client, self.server, self.backend):
            if part is not None:
                part.stop()
        self.dir.cleanup()


class BehindCaddy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.edge = Edge(["app"])
        cls.caddy = cls.edge.caddy

    @classmethod
    def tearDownClass(cls):
        cls.edge.stop()

    def app(self):
        return "app.%s" % DOMAIN

    def test_https_request_reaches_the_backend_with_the_forwarded_chain(self):
        # Caddy puts the caller's address in X-Forwarded-For (dropping what an untrusted caller
        # sent) and vesk appends the address of its own sender, Caddy.
        rc, code, body = self.caddy.curl(self.app(), "/headers?x=1",
                                         "-H", "X-Forwarded-For: 203.0.113.9")
        self.assertEqual((rc, code), (0, 200), body)
        info = json.loads(body)
        headers = {k.lower(): v for k, v in info["headers"]}
        self.assertEqual(info["target"], "/headers?x=1")
        self.assertEqual(headers["host"], "%s:%d" % (self.app(), self.caddy.https))
        self.assertEqual(headers["x-forwarded-for"], "127.0.0.1, 127.0.0.1")
        self.assertEqual(headers["x-forwarded-proto"], "https")
        for framing in ([], ["--http2"]):
            with self.subTest(framing=framing):
                rc, code, body = self.caddy.curl(self.app(), "/echo", "--data-binary",
                                                 "through caddy", *framing)
                self.assertEqual((rc, code, body), (0, 200, b"through caddy"))

    def test_names_no_client_holds_get_no_certificate(self):
        before = self.edge.backend.request_count()
        # Caddy asks again on every handshake for a refused name, so the second try is refused
        # by vesk's answer too.
        for host in ("nobody.%s" % DOMAIN, "ghost.%s" % DOMAIN, "nobody.%s" % DOMAIN):
            with self.subTest(host=host):
                rc, code, _ = self.caddy.curl(host, "/hello")
                self.assertNotEqual(rc, 0)
                self.assertEqual(code, 0)
        self.assertEqual(self.edge.backend.request_count(), before)

    def test_ask_endpoint_is_closed_to_forwarded_requests(self):
        rc, code, body = self.caddy.curl(self.app(), "/__vesk/ask?domain=%s" % self.app())
        self.assertEqual((rc, code, body), (0, 404, b"404 page not found\n"))

    def test_base_domain_and_reserved_www_get_the_landing_page(self):
        for host in (DOMAIN, "www.%s" % DOMAIN):
            with self.subTest(host=host):
                rc, code, body = self.caddy.curl(host, "/")
                self.assertEqual((rc, code, body.decode()), (0, 200, LANDING))

    def test_server_sent_events_arrive_while_the_response_is_open(self):
        self.edge.backend.release.clear()
        cmd = ["curl", "-sSN", "--noproxy", "*", "--max-time", "25", "--cacert", self.caddy.root,
               "--resolve", "%s:%d:127.0.0.1" % (self.app(), self.caddy.https),
               "https://%s:%d/events" % (self.app(), self.caddy.https)]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(p.stdout.readline(), b"data: first\n")
            self.assertIsNone(p.poll())
            self.edge.backend.release.set()
            self.assertEqual(p.stdout.read(), b"\ndata: second\n\n")
            self.assertEqual(p.wait(timeout=20), 0)
        finally:
            self.edge.backend.release.set()
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
            p.stdout.close()

    def test_websocket_echo(self):
        check_websocket_echo(self, self.caddy.https, self.caddy.root, self.app())


class ClientGoesAway(unittest.TestCase):
    def test_released_names_get_no_new_certificate(self):
        edge = Edge(["app", "later"])
        try:
            host = "app.%s" % DOMAIN
            rc, code, body = edge.caddy.curl(host, "/hello")
            self.assertEqual((rc, code, body), (0, 200, b"hello from home\n"))
            edge.client.stop()
            edge.server.wait_line(r"^client \S+ disconnected, released \[app later\]$")
            # "later" was held but never asked for; now nobody holds it.
            rc, code, _ = edge.caddy.curl("later.%s" % DOMAIN, "/hello")
            self.assertNotEqual(rc, 0)
            self.assertEqual(code, 0)
            # app keeps the certificate it got, and vesk answers that nobody serves it now.
            rc, code, body = edge.caddy.curl(host, "/hello")
            self.assertEqual((rc, code, body.decode()),
                             (0, 404, "404 \u2014 no active tunnel for %s\n" % host))
        finally:
            edge.stop()


class ShippedExamples(unittest.TestCase):
    def test_caddyfile_validates(self):
        with temp_dir() as d:
            r = subprocess.run([CADDY, "validate", "--config", os.path.join(DEPLOY, "Caddyfile"),
                                "--adapter", "caddyfile"], capture_output=True, timeout=60,
                               env=caddy_env(d), cwd=d)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            r = subprocess.run([CADDY, "adapt", "--config", os.path.join(DEPLOY, "Caddyfile")],
                               capture_output=True, timeout=60, env=caddy_env(d), cwd=d)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            # Caddy warns, for instance, when the file is not in its canonical format.
            self.assertNotIn(b'"level":"warn"', r.stderr, r.stderr.decode())
            conf = json.loads(r.stdout)
        automation = conf["apps"]["tls"]["automation"]
        self.assertEqual(automation["on_demand"]["ask"], "http://127.0.0.1:8080/__vesk/ask")
        # Only the subdomains are on demand: vesk's ask endpoint refuses the base domain.
        on_demand = {s: p.get("on_demand", False)
                     for p in automation["policies"] for s in p["subjects"]}
        self.assertEqual(on_demand, {"example.com": False, "*.example.com": True})

    @unittest.skipUnless(os.path.exists(NGINX), NGINX_MISSING)
    def test_nginx_conf_passes_nginx_t(self):
        with temp_dir() as d:
            conf = write_nginx_conf(d, example_nginx_site())
            r = subprocess.run([NGINX, "-t", "-e", "stderr", "-p", d, "-c", conf],
                               capture_output=True, timeout=60)
        out = r.stderr.decode()
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("test is successful", out)
        self.assertIsNone(re.search(r"\[(warn|emerg|alert)\]", out), out)


@unittest.skipUnless(os.path.exists(NGINX), NGINX_MISSING)
class NginxInFront(unittest.TestCase):
    def test_example_site_forwards_to_vesk(self):
        edge = Edge(["app"], caddy=False)
        nginx = None
        try:
            https, http_port = free_port(), free_port()
            site = example_nginx_site().replace("example.com", DOMAIN)
            site = site.replace("127.0.0.1:8080", "127.0.0.1:%d" % edge.http)
            site = site.replace("listen 443 ", "listen 127.0.0.1:%d " % https)
            site = site.replace("listen 80;", "listen 127.0.0.1:%d;" % http_port)
            site = "\n".join(line for line in site.split("\n") if "[::]" not in line)
            d = edge.dir.name
            conf = write_nginx_conf(d, site)
            nginx = subprocess.Popen([NGINX, "-e", "stderr", "-p", d, "-c", conf, "-g",
                                      "daemon off;"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            wait_listening(https, nginx)
            host, cafile = "app.%s" % DOMAIN, os.path.join(d, "cert.pem")
            rc, code, body = https_curl(https, cafile, host, "/headers")
            self.assertEqual((rc, code), (0, 200), body)
            headers = {k.lower(): v for k, v in json.loads(body)["headers"]}
            self.assertEqual(headers["host"], host)
            self.assertEqual(headers["x-forwarded-for"], "127.0.0.1, 127.0.0.1")
            self.assertEqual(https_curl(https, cafile, host, "/__vesk/ask?domain=" + host),
                             (0, 404, b"404 page not found\n"))
            check_websocket_echo(self, https, cafile, host)
        finally:
            if nginx is not None:
                nginx.terminate()
                nginx.communicate(timeout=10)
            edge.stop()


# The http block that a distribution's nginx.conf provides around the files it includes, with
# every file nginx writes kept in the temp dir.
NGINX_WRAPPER = """%(user)spid %(dir)s/nginx.pid;
error_log stderr;
events {}
http {
    access_log off;
    client_body_temp_path %(dir)s/body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    scgi_temp_path %(dir)s/scgi;
    include %(dir)s/site.conf;
}
"""


def example_nginx_site():
    with open(os.path.join(DEPLOY, "nginx.conf")) as f:
        return f.read()


def write_nginx_conf(d, site):
    """Writes site (with its certificate paths pointed at a fresh self-signed certificate for
    the test domain) and a wrapper config around it into d; returns the wrapper's path."""
    key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "1", "-subj", "/CN=%s" % DOMAIN, "-addext",
                    "subjectAltName=DNS:%s,DNS:*.%s" % (DOMAIN, DOMAIN)],
                   check=True, capture_output=True, timeout=60)
    site = site.replace("/etc/ssl/vesk/fullchain.pem", cert)
    site = site.replace("/etc/ssl/vesk/privkey.pem", key)
    with open(os.path.join(d, "site.conf"), "w") as f:
        f.write(site)
    conf = os.path.join(d, "nginx.conf")
    # Workers of an nginx started by root run as another user that could not read the temp dir.
    user = "user root;\n" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(NGINX_WRAPPER % dict(dir=d, user=user))
    return conf


def wait_listening(port, proc, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise AssertionError("exited with %d: %s" % (proc.returncode,
                                                          proc.stderr.read().decode()))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("nothing listening on port %d after %ds" % (port, timeout))


if __name__ == "__main__":
    unittest.main()
