#!/usr/bin/python3
"""Load benchmark of the public request path.

Starts an nginx backend serving static files, a second nginx as one reverse-proxy hop, and a
real vesk server and client (TLS control connection, pinned fingerprint), then drives the same
workloads through the three paths side by side with wrk, curl and a small asyncio client:

    direct: wrk -> backend
    nginx:  wrk -> nginx proxy (keep-alive upstream) -> backend
    vesk:   wrk -> vesk server HTTP port -> TLS control connection -> vesk client -> backend

and prints requests/s, latency, throughput, CPU seconds and resident memory next to the goals.
Everything listens on loopback ports picked at run time; every process it starts is stopped on
exit, also after Ctrl-C or a failure. Standard library only.
"""

import argparse
import asyncio
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

DOMAIN = "localhost"
APP_HOST = "app." + DOMAIN
PATHS = ("direct", "nginx", "vesk")
PATH_TITLES = {"direct": "direct", "nginx": "nginx hop", "vesk": "vesk"}
WORKLOADS = ("idle", "small", "close", "mib", "gib")
CLK_TCK = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30
MIB = 1 << 20

# Goals the tunnel is held to; each is checked against one figure of the vesk column.
GOAL_CPU_PER_100K = 7.6
GOAL_CPU_PER_GIB = 2.0
GOAL_P99_MS = 20.0
GOAL_IDLE_RSS_MIB = 12.0
GOAL_KIB_PER_CONN = 16.0

WRK_LUA = """
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'WRKJSON {"requests":%d,"bytes":%d,"duration_us":%d,"p50_us":%d,"p99_us":%d,' ..
    '"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d}\\n',
    summary.requests, summary.bytes, summary.duration,
    latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end
"""


# Set by a stop signal; loops check it because a cancellation can be lost inside wait_for.
stopping = False


def on_stop_signal(signum, frame):
    """Stops the run from wherever it is, also inside the event loop, so that cleanup runs.
    Installed for SIGINT too, which keeps asyncio.run from taking that signal over."""
    global stopping
    stopping = True
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    log("stopped by signal %d" % signum)
    sys.exit(128 + signum)


def log(text):
    print("load: " + text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------------------------
# /proc readings


def cpu_seconds(pid):
    """utime + stime of one process, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    fields = stat[stat.rfind(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for pid %d" % pid)


def memory_kib(pid):
    """VmRSS, its anonymous part, and the proportional set size (shared pages divided among the
    processes that map them), in KiB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS:", "RssAnon:")):
                out[line.split(":")[0]] = int(line.split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                out["Pss"] = int(line.split()[1])
    return out


def child_pids(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        found = []
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    with open("/proc/%s/stat" % name) as f:
                        stat = f.read()
                except OSError:
                    continue
                if int(stat[stat.rfind(")") + 2:].split()[1]) == pid:
                    found.append(int(name))
        return found


# ---------------------------------------------------------------------------------------------
# Processes


class Processes:
    """Every long-running process this script starts, each in its own process group, so that
    stopping one group never touches anything the script did not start."""

    def __init__(self):
        self.procs = []

    def start(self, name, args, log_path, **kwargs):
        out = open(log_path, "ab")
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                start_new_session=True, **kwargs)
        out.close()
        proc.bench_name = name
        proc.bench_log = log_path
        self.procs.append(proc)
        return proc

    def check_alive(self):
        for proc in self.procs:
            if proc.poll() is not None:
                raise RuntimeError("%s exited with status %s; log %s:\n%s" % (
                    proc.bench_name, proc.returncode, proc.bench_log, tail(proc.bench_log)))

    def stop_all(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    proc.terminate()
                except ProcessLookupError:
                    pass
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            # nginx workers live in the master's group: make sure none outlives it.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                log("%s (pid %d) did not stop" % (proc.bench_name, proc.pid))
        self.procs = []


def tail(path, lines=20):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def wait_for(what, predicate, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------
# nginx backend and proxy

NGINX_MAIN = """worker_processes 1;
daemon off;
master_process on;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
worker_rlimit_nofile {nofile};
events {{ worker_connections 8192; }}
http {{
    access_log off;
    server_tokens off;
    default_type application/octet-stream;
    client_body_temp_path {dir}/client_body;
    proxy_temp_path {dir}/proxy_temp;
    fastcgi_temp_path {dir}/fastcgi_temp;
    uwsgi_temp_path {dir}/uwsgi_temp;
    scgi_temp_path {dir}/scgi_temp;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
{body}
}}
"""

BACKEND_BODY = """    sendfile on;
    server {{
        listen 127.0.0.1:{port};
        root {www};
        location = /nginx_status {{ stub_status; }}
    }}"""

PROXY_BODY = """    upstream backend {{
        server 127.0.0.1:{backend};
        keepalive 64;
        keepalive_requests 1000000;
        keepalive_timeout 300s;
    }}
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://backend;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_max_temp_file_size 0;
        }}
    }}"""


def unprivileged():
    """Popen arguments that run nginx as nobody when this script runs as root."""
    if os.geteuid() != 0:
        return {}
    import pwd
    nobody = pwd.getpwnam("nobody")
    return {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": []}


def start_nginx(procs, nginx, root, name, body, run_as):
    conf_dir = os.path.join(root, name)
    os.mkdir(conf_dir)
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    conf = os.path.join(conf_dir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_MAIN.format(dir=conf_dir, nofile=nofile, body=body))
    if run_as:
        os.chown(conf_dir, run_as["user"], run_as["group"])
    args = [nginx, "-p", conf_dir, "-c", conf, "-e", os.path.join(conf_dir, "error.log")]
    return procs.start("nginx " + name, args, os.path.join(conf_dir, "stderr.log"), **run_as)


def nginx_worker(proc):
    workers = wait_for("an nginx worker", lambda: child_pids(proc.pid))
    return workers[0]


def make_files(www):
    os.mkdir(www)
    with open(os.path.join(www, "small.bin"), "wb") as f:
        f.write(b"x" * 99 + b"\n")
    with open(os.path.join(www, "mib.bin"), "wb") as f:
        f.write(os.urandom(MIB))
    # Sparse: a hole reads as zeros, so the disk plays no part. Reading it once puts the zero
    # pages in the page cache, so that the first path measured does not pay for that.
    with open(os.path.join(www, "gib.bin"), "wb") as f:
        f.truncate(GIB)
    with open(os.path.join(www, "gib.bin"), "rb") as f:
        while f.read(4 * MIB):
            pass


def backend_accepts(port):
    """Connections the backend has accepted so far (its status page), not counting this one."""
    with urllib.request.urlopen("http://127.0.0.1:%d/nginx_status" % port, timeout=5) as r:
        text = r.read().decode()
    return int(text.splitlines()[2].split()[0]) - 1


# ---------------------------------------------------------------------------------------------
# vesk server and client, started like scripts/demo.sh


def start_vesk(procs, vesk, root, backend_port):
    env = dict(os.environ)
    for key in ("VESK_TOKEN", "VESK_FINGERPRINT", "ADMIN_PASSWORD_HASH"):
        env.pop(key, None)
    env["VESK_TOKEN"] = os.urandom(16).hex()
    control, http_port, api = free_port(), free_port(), free_port()
    server_log = os.path.join(root, "server.log")
    server = procs.start("vesk server", [
        vesk, "server", "-domain", DOMAIN, "-control", "127.0.0.1:%d" % control,
        "-http", "127.0.0.1:%d" % http_port, "-state-dir", os.path.join(root, "state")],
        server_log, env=env)
    rx = re.compile(r"control cert fingerprint \(give this to clients\): ([0-9a-f]{64})")

    def fingerprint():
        procs.check_alive()
        m = rx.search(tail(server_log, 100))
        return m.group(1) if m else None

    fp = wait_for("the server's fingerprint", fingerprint)
    wait_for("the server's HTTP port", lambda: port_open(http_port))
    client_log = os.path.join(root, "client.log")
    client = procs.start("vesk client", [
        vesk, "client", "-server", "127.0.0.1:%d" % control, "-fingerprint", fp,
        "-tunnel", "app=127.0.0.1:%d" % backend_port, "-api", "127.0.0.1:%d" % api],
        client_log, env=env)

    def tunnel_up():
        procs.check_alive()
        return "tunnel up:" in tail(client_log, 100)

    wait_for("the tunnel", tunnel_up)
    return server, client, http_port


# ---------------------------------------------------------------------------------------------
# Measurements


class Target:
    """One path under test: where wrk connects, which Host it sends, which processes make up the
    hop (their CPU and memory are what the path costs) and the backend worker."""

    def __init__(self, name, port, host, hop_pids, backend_pid):
        self.name = name
        self.port = port
        self.host = host
        self.hop_pids = hop_pids
        self.backend_pid = backend_pid
        # Memory is read from the hop; the direct path has none, so its backend stands in.
        self.mem_pids = hop_pids or [backend_pid]

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def headers(self):
        return ["-H", "Host: " + self.host] if self.host else []


class Meter:
    """CPU seconds of the hop and the backend, and backend connections, over one run."""

    def __init__(self, target, backend_port):
        self.target = target
        self.backend_port = backend_port

    def __enter__(self):
        self.hop0 = [cpu_seconds(p) for p in self.target.hop_pids]
        self.backend0 = cpu_seconds(self.target.backend_pid)
        self.accepts0 = backend_accepts(self.backend_port)
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.hop = [cpu_seconds(p) - c for p, c in zip(self.target.hop_pids, self.hop0)]
            self.backend = cpu_seconds(self.target.backend_pid) - self.backend0
            self.accepts = backend_accepts(self.backend_port) - self.accepts0
        return False

    def into(self, result):
        result["hop_cpu"] = sum(self.hop)
        result["hop_cpu_parts"] = self.hop
        result["backend_cpu"] = self.backend
        result["backend_conns"] = self.accepts
        return result


def run_wrk(target, meter, path, conns, seconds, threads, lua, extra_headers=()):
    args = ["wrk", "-t%d" % min(threads, conns), "-c%d" % conns, "-d%ds" % seconds,
            "--timeout", "10s", "--latency", "-s", lua] + target.headers()
    for header in extra_headers:
        args += ["-H", header]
    args.append(target.url(path))
    with meter:
        out = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 60)
    m = re.search(r"^WRKJSON (.*)$", out.stdout, re.M)
    if out.returncode != 0 or not m:
        raise RuntimeError("wrk failed: %s%s" % (out.stdout, out.stderr))
    w = json.loads(m.group(1))
    secs = w["duration_us"] / 1e6
    errors = w["connect"] + w["read"] + w["write"] + w["status"] + w["timeout"]
    result = {"requests": w["requests"], "bytes": w["bytes"], "seconds": secs,
              "rps": w["requests"] / secs, "mbps": w["bytes"] / secs / 1e6,
              "p50_ms": w["p50_us"] / 1e3, "p99_ms": w["p99_us"] / 1e3, "errors": errors,
              "error_detail": {k: w[k] for k in ("connect", "read", "write", "status",
                                                   "timeout")}}
    return meter.into(result)


def run_download(target, meter):
    args = ["curl", "-sS", "-o", "/dev/null", "--max-time", "600",
            "-w", "%{http_code} %{size_download} %{time_total}", target.url("gib.bin")]
    if target.host:
        args[1:1] = ["-H", "Host: " + target.host]
    with meter:
        out = subprocess.run(args, capture_output=True, text=True, timeout=660)
    code, size, secs = out.stdout.split()
    size, secs = int(size), float(secs)
    errors = 0 if (out.returncode == 0 and code == "200" and size == GIB) else 1
    result = {"requests": 1, "bytes": size, "seconds": secs, "rps": 1 / secs,
              "mbps": size / secs / 1e6, "errors": errors, "status": code}
    return meter.into(result)


async def http_request(reader, writer, request):
    """Sends one request and reads its whole answer; returns the status code."""
    writer.write(request)
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
    if length:
        await reader.readexactly(int(length.group(1)))
    elif re.search(rb"(?im)^transfer-encoding:.*chunked", head):
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            await reader.readexactly(size + 2)
            if size == 0:
                break
    else:
        raise RuntimeError("answer without a length")
    return status


async def hold_connections(target, count, flow_seconds, measure):
    """Opens `count` keep-alive connections, one request on each (at most 50 in flight), holds
    them while `measure` reads memory, then lets a few requests flow over random ones."""
    host = target.host or "127.0.0.1:%d" % target.port
    request = ("GET /small.bin HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode()
    gate = asyncio.Semaphore(50)
    conns = []

    async def open_one():
        async with gate:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", target.port), 10)
            conns.append((reader, writer))
            return await asyncio.wait_for(http_request(reader, writer, request), 10)

    outcomes = await asyncio.gather(*[open_one() for _ in range(count)], return_exceptions=True)
    failed = sum(1 for o in outcomes if o != 200)
    await asyncio.sleep(1)
    held_rss = measure()
    latencies, flow_failed = [], 0
    end = time.monotonic() + flow_seconds
    while time.monotonic() < end and conns and not stopping:
        batch = random.sample(conns, min(10, len(conns)))
        for reader, writer in batch:
            t0 = time.monotonic()
            try:
                status = await asyncio.wait_for(http_request(reader, writer, request), 10)
                latencies.append((time.monotonic() - t0) * 1e3)
                flow_failed += status != 200
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, RuntimeError):
                flow_failed += 1
        await asyncio.sleep(0.05)
    dropped = sum(1 for reader, _ in conns if reader.at_eof())
    for _, writer in conns:
        writer.close()
    for _, writer in conns:
        try:
            await writer.wait_closed()
        except OSError:
            pass
    latencies.sort()

    def pct(p):
        return latencies[min(len(latencies) - 1, int(len(latencies) * p))] if latencies else 0.0

    return {"opened": count - failed, "held_rss": held_rss, "flow_requests": len(latencies),
            "flow_failed": flow_failed, "dropped": dropped, "p50_ms": pct(0.50),
            "p99_ms": pct(0.99), "errors": failed + flow_failed + dropped}


def rss_of(pids):
    return [rss_kib(p) for p in pids]


def run_idle(target, count, flow_seconds):
    before = rss_of(target.mem_pids)
    result = asyncio.run(hold_connections(target, count, flow_seconds,
                                          lambda: rss_of(target.mem_pids)))
    result["rss_before"] = before
    held = sum(result["held_rss"]) - sum(before)
    result["kib_per_conn"] = held / max(1, result["opened"])
    return result


def one_request(target):
    args = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"]
    args += target.headers() + [target.url("small.bin")]
    out = subprocess.run(args, capture_output=True, text=True, timeout=20)
    if out.stdout != "200":
        raise RuntimeError("%s path: first request answered %r %s" % (
            target.name, out.stdout, out.stderr))


# ---------------------------------------------------------------------------------------------
# The run


def start_everything(args, procs, root):
    """Starts the backend, the nginx hop and vesk; returns the targets by path name."""
    os.chmod(root, 0o755)
    www = os.path.join(root, "www")
    make_files(www)
    run_as = unprivileged()
    backend_port, proxy_port = free_port(), free_port()
    backend = start_nginx(procs, args.nginx, root, "backend",
                          BACKEND_BODY.format(port=backend_port, www=www), run_as)
    wait_for("the nginx backend", lambda: procs.check_alive() or port_open(backend_port))
    backend_pid = nginx_worker(backend)
    targets = {"direct": Target("direct", backend_port, None, [], backend_pid)}
    if "nginx" in args.paths:
        proxy = start_nginx(procs, args.nginx, root, "proxy",
                            PROXY_BODY.format(port=proxy_port, backend=backend_port), run_as)
        wait_for("the nginx proxy", lambda: procs.check_alive() or port_open(proxy_port))
        targets["nginx"] = Target("nginx", proxy_port, None, [nginx_worker(proxy)], backend_pid)
    if "vesk" in args.paths:
        server, client, http_port = start_vesk(procs, args.vesk, root, backend_port)
        targets["vesk"] = Target("vesk", http_port, APP_HOST, [server.pid, client.pid],
                                 backend_pid)
    return backend_port, targets


def run_all(args, procs, root):
    backend_port, targets = start_everything(args, procs, root)
    order = [targets[p] for p in PATHS if p in args.paths]
    results = {"startup_rss": {}, "config": {
        "duration_s": args.duration, "conns": args.conns, "idle_conns": args.idle_conns,
        "gib_file": "sparse (truncate)", "cores": os.cpu_count()}}
    results["startup_mem"] = {}
    for t in order:
        one_request(t)
        results["startup_rss"][t.name] = rss_of(t.mem_pids)
        results["startup_mem"][t.name] = [memory_kib(p) for p in t.mem_pids]
    log("started; resident KiB after one request: %s" % results["startup_rss"])
    lua = os.path.join(root, "report.lua")
    with open(lua, "w") as f:
        f.write(WRK_LUA)
    flow = min(3, args.duration)
    plan = {
        "idle": lambda t, m: run_idle(t, args.idle_conns, flow),
        "small": lambda t, m: run_wrk(t, m, "small.bin", args.conns, args.duration,
                                      args.threads, lua),
        "close": lambda t, m: run_wrk(t, m, "small.bin", args.conns, args.duration,
                                      args.threads, lua, ["Connection: close"]),
        "mib": lambda t, m: run_wrk(t, m, "mib.bin", args.conns, args.duration,
                                    args.threads, lua),
        "gib": lambda t, m: run_download(t, m),
    }
    warmed = False
    for workload in WORKLOADS:
        if workload not in args.workloads:
            continue
        if workload in ("small", "close", "mib") and not warmed:
            warmed = True
            for t in order:
                run_wrk(t, Meter(t, backend_port), "small.bin", args.conns, 1, args.threads, lua)
        results[workload] = {}
        for t in order:
            log("%s via %s" % (workload, t.name))
            results[workload][t.name] = plan[workload](t, Meter(t, backend_port))
            procs.check_alive()
    return results


# ---------------------------------------------------------------------------------------------
# The table


def fmt(value, digits=2):
    if value is None:
        return "-"
    if isinstance(value, int):
        return str(value)
    if abs(value) >= 1000:
        return "%.0f" % value
    return ("%." + str(digits) + "f") % value


def per_100k(r, key):
    return r[key] / r["requests"] * 1e5 if r["requests"] else None


def per_gib(r, key):
    return r[key] / r["bytes"] * GIB if r["bytes"] else None


def cpu_cell(path, r, scale):
    """The hop's CPU scaled per 100k requests or per GiB; vesk also shows server + client."""
    if path == "direct":
        return "-"
    total = scale(r, "hop_cpu")
    if path == "vesk" and total is not None:
        parts = [scale({"requests": r["requests"], "bytes": r["bytes"], "x": p}, "x")
                 for p in r["hop_cpu_parts"]]
        return "%s (s %s + c %s)" % (fmt(total), fmt(parts[0]), fmt(parts[1]))
    return fmt(total)


def errors_cell(r):
    if "error_detail" in r and r["errors"]:
        return "%d %s" % (r["errors"], {k: v for k, v in r["error_detail"].items() if v})
    return str(r["errors"])


def throughput_rows(res, paths, scale, scale_name):
    return [
        ("requests/s", [fmt(res[p]["rps"], 1) for p in paths]),
        ("latency p50 / p99 ms",
         ["%s / %s" % (fmt(res[p]["p50_ms"]), fmt(res[p]["p99_ms"])) for p in paths]),
        ("MB/s", [fmt(res[p]["mbps"], 1) for p in paths]),
        ("errors", [errors_cell(res[p]) for p in paths]),
        ("hop CPU-s " + scale_name, [cpu_cell(p, res[p], scale) for p in paths]),
        ("backend CPU-s " + scale_name, [fmt(scale(res[p], "backend_cpu")) for p in paths]),
        ("backend TCP conns opened", [str(res[p]["backend_conns"]) for p in paths]),
    ]


def download_rows(res, paths):
    return [
        ("seconds", [fmt(res[p]["seconds"]) for p in paths]),
        ("MB/s", [fmt(res[p]["mbps"], 1) for p in paths]),
        ("errors", [str(res[p]["errors"]) for p in paths]),
        ("hop CPU-s /GiB", [cpu_cell(p, res[p], per_gib) for p in paths]),
        ("backend CPU-s /GiB", [fmt(per_gib(res[p], "backend_cpu")) for p in paths]),
    ]


def idle_rows(results, paths):
    res = results["idle"]
    start = results["startup_rss"]
    return [
        ("resident KiB after start-up", [rss_cell(p, start[p]) for p in paths]),
        ("  of it anonymous (RssAnon)", [mem_cell(p, results, "RssAnon") for p in paths]),
        ("  proportional set size (Pss)", [mem_cell(p, results, "Pss") for p in paths]),
        ("resident KiB before holding", [rss_cell(p, res[p]["rss_before"]) for p in paths]),
        ("resident KiB holding", [rss_cell(p, res[p]["held_rss"]) for p in paths]),
        ("KiB per held connection", [fmt(res[p]["kib_per_conn"]) for p in paths]),
        ("connections opened", [str(res[p]["opened"]) for p in paths]),
        ("flowing requests, p50 / p99 ms",
         ["%d, %s / %s" % (res[p]["flow_requests"], fmt(res[p]["p50_ms"]),
                           fmt(res[p]["p99_ms"])) for p in paths]),
        ("failed / dropped by the path",
         ["%d / %d" % (res[p]["errors"] - res[p]["dropped"], res[p]["dropped"])
          for p in paths]),
    ]


def mem_cell(path, results, key):
    return rss_cell(path, [m.get(key, 0) for m in results["startup_mem"][path]])


def rss_cell(path, values):
    if path == "vesk":
        return "%d (s %d + c %d)" % (sum(values), values[0], values[1])
    return str(sum(values))


def goal_rows(results):
    rows = []

    def check(text, figure, ok, shown):
        rows.append((text, [shown, "PASS" if ok else "MISS"]))

    small = results.get("small", {}).get("vesk")
    if small:
        cpu = per_100k(small, "hop_cpu")
        check("CPU-s per 100k small requests <= %g" % GOAL_CPU_PER_100K, cpu,
              cpu <= GOAL_CPU_PER_100K, fmt(cpu))
        check("p99 < %g ms at %s connections" % (GOAL_P99_MS, results["config"]["conns"]),
              small["p99_ms"], small["p99_ms"] < GOAL_P99_MS, fmt(small["p99_ms"]) + " ms")
    for workload, label in (("gib", "1 GiB download"), ("mib", "1 MiB responses")):
        r = results.get(workload, {}).get("vesk")
        if r:
            cpu = per_gib(r, "hop_cpu")
            check("CPU-s per GiB <= %g (%s)" % (GOAL_CPU_PER_GIB, label), cpu,
                  cpu <= GOAL_CPU_PER_GIB, fmt(cpu))
    start = results["startup_rss"].get("vesk")
    if start:
        mib = sum(start) / 1024
        check("resident idle, server + client <= %g MiB" % GOAL_IDLE_RSS_MIB, mib,
              mib <= GOAL_IDLE_RSS_MIB, fmt(mib) + " MiB")
    idle = results.get("idle", {}).get("vesk")
    if idle:
        k = idle["kib_per_conn"]
        check("extra per held connection <= %g KiB" % GOAL_KIB_PER_CONN, k,
              k <= GOAL_KIB_PER_CONN, fmt(k) + " KiB")
    return rows


def print_blocks(blocks, header):
    """Prints titled blocks of rows as one table, the paths side by side."""
    rows = [r for _, block in blocks for r in block]
    widths = [max(len(name) + 4 for name, _ in rows)]
    for i in range(len(header)):
        cells = [r[1][i] for r in rows if i < len(r[1])]
        widths.append(max([len(header[i])] + [len(c) for c in cells]) + 2)
    print("".ljust(widths[0]) + "".join(h.ljust(w) for h, w in zip(header, widths[1:])).rstrip())
    for title, block in blocks:
        print(title)
        for name, cells in block:
            print((("  " + name).ljust(widths[0]) +
                   "".join(c.ljust(w) for c, w in zip(cells, widths[1:]))).rstrip())
    print()


def print_report(results, paths):
    cfg = results["config"]
    header = [PATH_TITLES[p] for p in paths]
    print()
    d, c = cfg["duration_s"], cfg["conns"]
    blocks = [
        ("small", "100 B, %d keep-alive conns, %d s" % (c, d),
         lambda r: throughput_rows(r, paths, per_100k, "/100k req")),
        ("close", "100 B, %d conns, Connection: close, %d s" % (c, d),
         lambda r: throughput_rows(r, paths, per_100k, "/100k req")),
        ("mib", "1 MiB, %d keep-alive conns, %d s" % (c, d),
         lambda r: throughput_rows(r, paths, per_gib, "/GiB")),
        ("gib", "1 GiB download (curl, sparse file)", lambda r: download_rows(r, paths)),
    ]
    table = [(title, rows(results[key])) for key, title, rows in blocks if key in results]
    if "idle" in results:
        table.append(("%d held keep-alive conns, a few requests flowing" % cfg["idle_conns"],
                      idle_rows(results, paths)))
    print_blocks(table, header)
    if "vesk" in paths:
        print_blocks([("goals (vesk: server + client)", goal_rows(results))],
                     ["vesk", "result"])
    print("hop = the processes between wrk and the backend: the nginx proxy worker, or the vesk "
          "server (s) and client (c).\nMachine: %d cores shared with the load generator; "
          "figures are noisy." % cfg["cores"])


# ---------------------------------------------------------------------------------------------


def parse_args():
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--vesk", default=os.path.join(repo, "build/release/src/vesk"),
                    help="vesk binary (default: build/release/src/vesk of this repository)")
    ap.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx",
                    help="nginx binary")
    ap.add_argument("--duration", type=int, default=10, help="seconds per wrk run (10)")
    ap.add_argument("--quick", action="store_true", help="3 s per wrk run")
    ap.add_argument("--conns", type=int, default=64, help="wrk connections (64)")
    ap.add_argument("--threads", type=int, default=2, help="wrk threads (2)")
    ap.add_argument("--idle-conns", type=int, default=1000,
                    help="connections held open by the memory workload (1000)")
    ap.add_argument("--paths", default=",".join(PATHS),
                    help="comma-separated subset of: " + ", ".join(PATHS))
    ap.add_argument("--workloads", default=",".join(WORKLOADS),
                    help="comma-separated subset of: " + ", ".join(WORKLOADS))
    ap.add_argument("--json", metavar="FILE", help="also write the raw figures as JSON")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory and logs")
    args = ap.parse_args()
    if args.quick:
        args.duration = 3
    args.paths = [p for p in args.paths.split(",") if p]
    args.workloads = [w for w in args.workloads.split(",") if w]
    bad = [p for p in args.paths if p not in PATHS] + \
        [w for w in args.workloads if w not in WORKLOADS]
    if bad:
        ap.error("unknown path or workload: " + ", ".join(bad))
    if "direct" not in args.paths:
        args.paths.insert(0, "direct")
    return args


def check_tools(args):
    missing = [t for t in ("wrk", "curl") if not shutil.which(t)]
    if not os.access(args.nginx, os.X_OK):
        missing.append("nginx (apt-get install nginx)")
    if "vesk" in args.paths and not os.access(args.vesk, os.X_OK):
        missing.append("vesk at " + args.vesk + " (build the release preset, or --vesk PATH)")
    if missing:
        sys.exit("load: missing: " + ", ".join(missing))


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = hard if hard != resource.RLIM_INFINITY else 65536
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < 4 * 1024 + 256:
        log("warning: only %d file descriptors; the held-connection workload may fail" % want)


def main():
    args = parse_args()
    check_tools(args)
    raise_fd_limit()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_stop_signal)
    procs = Processes()
    root = tempfile.mkdtemp(prefix="vesk-load-")
    try:
        results = run_all(args, procs, root)
    except KeyboardInterrupt:
        log("interrupted")
        return 130
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        log("failed: %s" % e)
        return 1
    finally:
        # A second Ctrl-C must not cut the cleanup short.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        procs.stop_all()
        if args.keep:
            log("kept " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    print_report(results, args.paths)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
