"""The admin dashboard in a real browser: browser/run.sh starts a server with the dashboard and
a client, and drives headless Chromium through sign-in, the tunnel card, rename, reserved names,
disconnect and sign-out. browser/setup.sh installs Chromium and playwright-core."""

import os
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(HERE, "browser", "run.sh")


class Dashboard(unittest.TestCase):
    def test_dashboard_in_chromium(self):
        env = dict(os.environ)
        for name in ("VESK_TOKEN", "VESK_FINGERPRINT", "ADMIN_PASSWORD_HASH"):
            env.pop(name, None)
        r = subprocess.run(["bash", RUN], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=240)
        out = r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("browser test passed", out)


if __name__ == "__main__":
    unittest.main()
