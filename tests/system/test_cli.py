"""Black-box tests of the command dispatcher, version and hashpw, run against the built binary
named by VESK_BINARY."""

import os
import socket
import subprocess
import unittest

import bcrypt

BINARY = os.environ.get("VESK_BINARY", "")
TIMEOUT = 30

USAGE = (
    "vesk 0.1.0 \u2014 self-hosted tunnel: expose apps on a NAT'd home server\n"
    "through a public VPS, each on its own subdomain with automatic HTTPS.\n"
    "\n"
    "Usage:\n"
    "  vesk server [flags]      run the public edge server (on the VPS)\n"
    "  vesk client [flags]      run the tunnel client (on the home server)\n"
    "\n"
    "  vesk ls                  list the running client's tunnels\n"
    "  vesk add <sub>=<port>    add a tunnel to the running client, live\n"
    "  vesk rm  <sub>           remove a tunnel from the running client, live\n"
    "\n"
    "  vesk hashpw [pw]         print a bcrypt hash for ADMIN_PASSWORD_HASH\n"
    "  vesk version             print version\n"
    "\n"
    "ls/add/rm talk to the local API of an already-running client (default\n"
    '127.0.0.1:4040, override with -api). Run "vesk <command> -h" for flags.\n'
).encode("utf-8")

PROMPT = b"password: "
TOO_LONG = b"hashpw: bcrypt: password length exceeds 72 bytes\n"
EMPTY = b"hashpw: empty password\n"


def run(*args, stdin=b""):
    return subprocess.run(
        [BINARY, *args], input=stdin, capture_output=True, timeout=TIMEOUT, check=False
    )


def closed_port():
    """A loopback port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DispatcherTest(unittest.TestCase):
    def test_usage_for_missing_or_unknown_command(self):
        for args in [(), ("help",), ("VERSION",), ("-h",), ("--help",), ("Server",), ("",)]:
            with self.subTest(args=args):
                p = run(*args)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stdout, b"")
                self.assertEqual(p.stderr, USAGE)

    def test_usage_descriptions_start_at_column_28(self):
        for line in USAGE.decode().split("\n")[4:13]:
            if line:
                self.assertTrue(line.startswith("  vesk "), line)
                self.assertEqual(line[26], " ", line)
                self.assertNotEqual(line[27], " ", line)

    def test_version_ignores_further_arguments(self):
        for args in [("version",), ("version", "extra", "-h")]:
            with self.subTest(args=args):
                p = run(*args)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(p.stdout, b"vesk 0.1.0\n")
                self.assertEqual(p.stderr, b"")

    def test_aliases_behave_like_their_commands(self):
        api = "127.0.0.1:%d" % closed_port()
        for alias, command, rest in [("list", "ls", ()), ("remove", "rm", ("app",))]:
            with self.subTest(alias=alias):
                a = run(alias, "-api", api, *rest)
                c = run(command, "-api", api, *rest)
                self.assertEqual(a.returncode, c.returncode)
                self.assertEqual(a.stdout, c.stdout)
                self.assertEqual(a.stderr, c.stderr)


class HashpwTest(unittest.TestCase):
    def hash_from(self, p):
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.endswith(b"\n"))
        h = p.stdout[:-1]
        self.assertEqual(len(h), 60, h)
        self.assertTrue(h.startswith(b"$2a$12$"), h)
        return h

    def test_argument_is_the_password_unchanged(self):
        p = run("hashpw", " s3cret pass ", "ignored")
        h = self.hash_from(p)
        self.assertEqual(p.stderr, b"")
        self.assertTrue(bcrypt.checkpw(b" s3cret pass ", h))
        self.assertFalse(bcrypt.checkpw(b"s3cret pass", h))

    def test_standard_input_loses_only_trailing_line_breaks(self):
        cases = [
            (b"pw\r\n\n", b"pw"),
            (b"pw \n", b"pw "),
            (b"line one\nline two\n", b"line one\nline two"),
            (b"no newline", b"no newline"),
        ]
        for given, password in cases:
            with self.subTest(given=given):
                p = run("hashpw", stdin=given)
                self.assertEqual(p.stderr, PROMPT)
                self.assertTrue(bcrypt.checkpw(password, self.hash_from(p)))

    def test_empty_password(self):
        for args, stdin, prompt in [
            (("hashpw", ""), b"ignored\n", b""),
            (("hashpw",), b"\r\n\n\r", PROMPT),
            (("hashpw",), b"", PROMPT),
        ]:
            with self.subTest(args=args, stdin=stdin):
                p = run(*args, stdin=stdin)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stdout, b"")
                self.assertEqual(p.stderr, prompt + EMPTY)

    def test_72_bytes_is_the_limit(self):
        longest = "x" * 72
        self.assertTrue(bcrypt.checkpw(longest.encode(), self.hash_from(run("hashpw", longest))))

        p = run("hashpw", "x" * 73)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, b"")
        self.assertEqual(p.stderr, TOO_LONG)

        p = run("hashpw", stdin=b"y" * 73 + b"\n")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, PROMPT + TOO_LONG)

    def test_nul_byte_on_standard_input_is_refused(self):
        p = run("hashpw", stdin=b"a\x00b\n")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, b"")
        self.assertEqual(p.stderr, PROMPT + b"hashpw: bcrypt: password contains a NUL byte\n")


if __name__ == "__main__":
    if not BINARY:
        raise SystemExit("VESK_BINARY must name the built vesk binary")
    unittest.main()
