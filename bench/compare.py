#!/usr/bin/env python3
"""Whole-proxy load figures for tarnwall beside nginx, HAProxy and nginx + ModSecurity + CRS.

Everything runs on 127.0.0.1 and every load run is bounded by wrk's duration. The script
starts an origin nginx, one proxy at a time in front of it (each pinned to a CPU of its own),
and runs the same wrk workloads against each in interleaved rounds. The primary figure is
the proxy's CPU time (user + system of its processes) per request served.

Usage: bench/compare.py [--rounds 3] [--duration 5] [--build build/release] [--out docs/benchmarks.md]
       [--idle 1000,10000,50000 --idle-wait 1]
       [--tarnwall-line "status_listen 127.0.0.1 9180"] [--scrape 127.0.0.1:9180/metrics --scrape-hz 10]
       [--workers N]
       [--variant "acc:accesslog {dir}/access.log" --variant "st:status_listen 127.0.0.1 {port}"
        --variant-scrape st:/metrics]

--workers N runs tarnwall with `workers N`, nginx with `worker_processes N` and HAProxy with
`nbthread N`; every proxy is pinned to the same N CPUs (only one is under load at a time), the
origin and wrk to CPUs of their own.

--idle COUNTS opens that many kept-alive clients to each proxy in turn, one request and its
reply each, and after --idle-wait seconds reports the proxy's RSS (summed over all its
processes), the client connections it holds (established sockets of its processes, from
/proc/net/tcp) and its connections to the origin. Up to 15000 clients come from this process;
a larger count is spread over child processes of 15000 at most, each from a loopback source
address of its own (127.0.1.1, 127.0.1.2, ...), so that neither one process's descriptor limit
nor one address's 28000 ephemeral ports bound it; the proxies' own limits still do (one
process per worker, each with the same descriptor limit; HAProxy is one process). The clients
connect in batches, each read before the next, and stop where the proxy stops answering (3 s
without a reply); every connect and read has a time-out, and opening the clients of one count
takes 60 s at most. tarnwall
waits only 4 s for an idle client's next request once more than 99 are open, so a wait much
over 1 s measures fewer clients than it opened. `--rounds 0 --no-idle` runs the idle clients
alone.

A variant is one more tarnwall with lines of its own (";" between lines; {dir} is its
directory, {port} a free port of its own), run in the same rounds on the CPU of the first
tarnwall, so that its cost is a ratio to the plain one measured round by round. The target
`relay` is HAProxy in mode tcp with one thread: a byte relay with no HTTP at all, the floor
of what any proxy on the kept-alive workloads can cost.
"""
import argparse
import os
import platform
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024

QUERY = ("q=running+shoes&category=sports&sort=price_asc&page=2&size=48&color=blue"
         "&brand=acme&utm_source=newsletter&utm_medium=email&utm_campaign=winter_sale"
         "&ref=homepage_banner&lang=en&currency=EUR&view=grid&session_ref=abc123def456")
COOKIE = "sessionid=8f14e45fceea167a5a36dedd4bea2543; theme=light; lang=en-US; consent=1"
FORM_FIELDS = [("name", "John Smith"), ("email", "john.smith@example.com"),
               ("street", "12 Long Road"), ("city", "Springfield"), ("zip", "12345"),
               ("country", "Freedonia"), ("phone", "+1 555 0100 200"),
               ("message", "Hello, I would like to know when the blue shoes are back in stock. " * 8)]


def urlencode(pairs):
    from urllib.parse import quote_plus
    return "&".join(f"{k}={quote_plus(v)}" for k, v in pairs)


FORM = urlencode(FORM_FIELDS)[:1024]

WORKLOADS = [
    # name, path, connections, extra wrk args, lua body
    ("W1 GET 100 B", "/100b", 64, [], None),
    ("W2 GET 10 KiB", "/10k", 64, [], None),
    ("W3 GET 100 B query+cookie", "/100b?" + QUERY, 64, ["-H", "Cookie: " + COOKIE], None),
    ("W4 POST 1 KiB form", "/post", 64, [],
     'wrk.method = "POST"\nwrk.body = "%s"\n'
     'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n' % FORM),
    ("W5 GET 100 B new conn", "/100b", 32, ["-H", "Connection: close"], None),
    ("W6 GET 1 MiB", "/1m", 16, [], None),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=10.0):
    end = time.time() + seconds
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def proc_tree(pid):
    """pid and its descendants, from one pass over /proc."""
    parent = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    parent.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(d))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(parent.get(p, []))
    return out


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime (all threads)
        except OSError:
            pass
    return total / CLK_TCK


def rss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/statm") as f:
                total += int(f.read().split()[1]) * PAGE_KIB
        except OSError:
            pass
    return total


def cpu_times():
    times = {}
    with open("/proc/stat") as f:
        for line in f:
            if re.match(r"cpu\d+ ", line):
                parts = line.split()
                vals = list(map(int, parts[1:]))
                times[int(parts[0][3:])] = vals
    return times


def cpu_busy_steal(before, after, cpu):
    b, a = before[cpu], after[cpu]
    d = [y - x for x, y in zip(b, a)]
    total = sum(d) or 1
    idle = d[3] + d[4]
    steal = d[7] if len(d) > 7 else 0
    return 100.0 * (total - idle - steal) / total, 100.0 * steal / total


class Proc:
    def __init__(self, name, argv, cpu, port, env=None, pidfile=None):
        self.name, self.argv, self.cpu, self.port, self.env, self.pidfile = \
            name, argv, cpu, port, env, pidfile
        self.popen = None
        self.pid = None

    def start(self):
        argv = ["taskset", "-c", str(self.cpu)] + self.argv
        self.popen = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        if self.pidfile:  # a forking daemon: its pid is in the pid file
            # it forks after loading: the CRS's cold compile takes 13 s of CPU on one CPU
            self.popen.wait(timeout=60)
            end = time.time() + 10
            while time.time() < end and not os.path.exists(self.pidfile):
                time.sleep(0.05)
            with open(self.pidfile) as f:
                self.pid = int(f.read().strip())
        else:
            self.pid = self.popen.pid
        if not wait_port(self.port):
            raise RuntimeError(f"{self.name} did not start on port {self.port}")

    def pids(self):
        return proc_tree(self.pid)

    def stop(self):
        if self.pid:
            try:
                os.kill(self.pid, 15)
            except ProcessLookupError:
                pass
            end = time.time() + 10
            while time.time() < end and os.path.exists(f"/proc/{self.pid}"):
                if self.popen and self.popen.pid == self.pid:
                    if self.popen.poll() is not None:
                        break
                time.sleep(0.05)
            self.pid = None


def nginx_conf(work, name, body, workers=1, modsec=False):
    d = os.path.join(work, name)
    os.makedirs(os.path.join(d, "logs"), exist_ok=True)
    load = ("load_module /usr/lib/nginx/modules/ngx_http_modsecurity_module.so;\n"
            if modsec else "")
    conf = f"""{load}worker_processes {workers};
pid {d}/nginx.pid;
error_log {d}/logs/error.log crit;
worker_rlimit_nofile 20000;
events {{ worker_connections 20000; }}
http {{
    access_log off;
    client_body_temp_path {d}/body; proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fcgi; uwsgi_temp_path {d}/uwsgi; scgi_temp_path {d}/scgi;
    keepalive_requests 1000000;
{body}
}}
"""
    path = os.path.join(d, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    return path


class Scraper:
    """Fetches one URL hz times a second on a thread of its own while a run of tarnwall lasts."""

    def __init__(self, target, hz):
        host_port, _, path = target.partition("/")
        host, _, port = host_port.rpartition(":")
        self.host, self.port, self.path, self.hz = host, int(port), "/" + path, hz
        self.stop_flag = threading.Event()
        self.thread = None
        self.count = 0
        self.failures = 0

    def fetch(self):
        with socket.create_connection((self.host, self.port), timeout=2) as s:
            s.sendall(f"GET {self.path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return data.startswith(b"HTTP/1.1 200 ")

    def loop(self):
        period = 1.0 / self.hz
        due = time.monotonic()
        while not self.stop_flag.is_set():
            try:
                ok = self.fetch()
            except OSError:
                ok = False
            self.count += 1
            self.failures += 0 if ok else 1
            due += period
            self.stop_flag.wait(max(0.0, due - time.monotonic()))

    def __enter__(self):
        self.stop_flag.clear()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        self.thread.join(timeout=5)


def tarnwall_proc(work, name, cpu, build, origin_port, lines, workers=1, label=None):
    """A tarnwall in work/name (label: the target's name in the tables, name by default)."""
    port = free_port()
    tw_dir = os.path.join(work, name)
    os.makedirs(tw_dir)
    tw_conf = os.path.join(tw_dir, "tarnwall.conf")
    with open(tw_conf, "w") as f:
        f.write(f"listen 127.0.0.1 {port}\nwebserver 127.0.0.1 {origin_port}\n"
                f"attacklog {tw_dir}/attack.log\n")
        for line in lines:
            f.write(line + "\n")
        if workers > 1:
            f.write(f"workers {workers}\n")
    env = dict(os.environ, TARNWALL_PIDFILE=os.path.join(tw_dir, "tarnwall.pid"))
    return Proc(label or name, [os.path.join(build, "tarnwall"), tw_conf], cpu, port, env=env,
                pidfile=env["TARNWALL_PIDFILE"])


def variant_lines(option, work):
    """NAME:LINE;LINE -> (name, lines, status port) with {dir} and {port} filled in."""
    name, _, text = option.partition(":")
    port = free_port()
    d = os.path.join(work, name)
    lines = [x.strip().replace("{dir}", d).replace("{port}", str(port))
             for x in text.split(";") if x.strip()]
    return name, lines, port


def setup(work, cpus, build, tarnwall_lines=(), variants=(), workers=1, baseline=""):
    origin_port = free_port()
    root = os.path.join(work, "www")
    os.makedirs(root)
    for name, size in (("100b", 100), ("10k", 10240), ("1m", 1 << 20)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"x" * size)
    origin_conf = nginx_conf(work, "origin", f"""    server {{
        listen 127.0.0.1:{origin_port} backlog=4096;
        root {root};
        location = /post {{ return 200 "ok\\n"; }}
    }}""", workers=len(cpus["origin"]))
    origin = Proc("origin", ["nginx", "-c", origin_conf, "-g", "daemon off;"],
                  ",".join(map(str, cpus["origin"])), origin_port)

    targets = {}
    targets["tarnwall"] = tarnwall_proc(work, "tarnwall", cpus["proxy"][0], build, origin_port,
                                        tarnwall_lines, workers)
    for name, lines, _ in variants:
        targets[name] = tarnwall_proc(work, name, cpus["proxy"][0], build, origin_port,
                                      list(tarnwall_lines) + lines, workers)
    if baseline:  # another build beside it, in the same interleaved rounds (an A/B figure)
        targets["tarnwall-baseline"] = tarnwall_proc(work, "tarnwall-baseline", cpus["proxy"][3],
                                                     baseline, origin_port, tarnwall_lines,
                                                     workers)

    if os.path.exists("/usr/share/modsecurity-crs/rules") and os.path.exists("/etc/nginx/modsecurity.conf"):
        # The same rule files as nginx + ModSecurity below, in tarnwall's own rule engine.
        crs_main = os.path.join(work, "crs-main.conf")
        with open(crs_main, "w") as f:
            f.write("Include /etc/nginx/modsecurity.conf\nSecRuleEngine On\n"
                    "Include /etc/modsecurity/crs/crs-setup.conf\n"
                    "Include /usr/share/modsecurity-crs/rules/*.conf\n")
        targets["tarnwall + CRS PL1"] = tarnwall_proc(
            work, "tarnwall-crs", cpus["proxy"][4 % len(cpus["proxy"])], build, origin_port,
            list(tarnwall_lines) + [f"rules_include {crs_main}"], label="tarnwall + CRS PL1")

    port = free_port()
    conf = nginx_conf(work, "nginx", f"""    upstream origin {{ server 127.0.0.1:{origin_port}; keepalive 64; }}
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        location / {{ proxy_pass http://origin; proxy_http_version 1.1;
                     proxy_set_header Connection ""; proxy_buffering on; }}
    }}""", workers=workers)
    targets["nginx"] = Proc("nginx", ["nginx", "-c", conf, "-g", "daemon off;"],
                            cpus["proxy"][1], port)

    port = free_port()
    hdir = os.path.join(work, "haproxy")
    os.makedirs(hdir)
    hconf = os.path.join(hdir, "haproxy.cfg")
    with open(hconf, "w") as f:
        f.write(f"""global
    nbthread {workers}
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
    http-reuse always
frontend fe
    bind 127.0.0.1:{port}
    default_backend be
backend be
    server origin 127.0.0.1:{origin_port}
""")
    targets["haproxy"] = Proc("haproxy", ["haproxy", "-f", hconf, "-db"], cpus["proxy"][2], port)

    port = free_port()
    rconf = os.path.join(hdir, "relay.cfg")
    with open(rconf, "w") as f:
        f.write(f"""global
    nbthread 1
    maxconn 4000
defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend fe
    bind 127.0.0.1:{port}
    default_backend be
backend be
    server origin 127.0.0.1:{origin_port}
""")
    targets["relay"] = Proc("relay", ["haproxy", "-f", rconf, "-db"], cpus["proxy"][2], port)

    if os.path.exists("/usr/lib/nginx/modules/ngx_http_modsecurity_module.so") and \
            os.path.exists("/usr/share/modsecurity-crs/owasp-crs.load"):
        port = free_port()
        mdir = os.path.join(work, "modsec")
        os.makedirs(mdir, exist_ok=True)
        rules = os.path.join(mdir, "main.conf")
        with open(rules, "w") as f:
            f.write("Include /etc/nginx/modsecurity.conf\nSecRuleEngine On\n"
                    "SecAuditEngine Off\nSecDebugLogLevel 0\n"
                    "Include /etc/modsecurity/crs/crs-setup.conf\n"
                    "Include /etc/modsecurity/crs/REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf\n"
                    "Include /usr/share/modsecurity-crs/rules/*.conf\n"
                    "Include /etc/modsecurity/crs/RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf\n")
        conf = nginx_conf(work, "modsec", f"""    upstream origin {{ server 127.0.0.1:{origin_port}; keepalive 64; }}
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        modsecurity on;
        modsecurity_rules_file {rules};
        location / {{ proxy_pass http://origin; proxy_http_version 1.1;
                     proxy_set_header Connection ""; }}
    }}""", modsec=True)
        targets["nginx+modsec"] = Proc("nginx+modsec", ["nginx", "-c", conf, "-g", "daemon off;"],
                                       cpus["proxy"][3], port)
    return origin, targets


def run_wrk(cpus, port, workload, duration, work):
    name, path, conns, extra, lua = workload
    argv = ["taskset", "-c", ",".join(map(str, cpus)), "wrk", f"-t{max(2, len(cpus))}", f"-c{conns}",
            f"-d{duration}s", "--latency", "--timeout", "5s"] + extra
    if lua:
        script = os.path.join(work, "post.lua")
        with open(script, "w") as f:
            f.write(lua)
        argv += ["-s", script]
    argv.append(f"http://127.0.0.1:{port}{path}")
    out = subprocess.run(argv, capture_output=True, text=True, timeout=duration + 30).stdout
    req = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock_err = re.search(r"Socket errors: (.*)", out)

    def lat(q):
        m = re.search(rf"\s{q}%\s+([\d.]+)(us|ms|s)", out)
        if not m:
            return float("nan")
        v = float(m.group(1))
        return v / 1000.0 if m.group(2) == "us" else v if m.group(2) == "ms" else v * 1000.0

    return {"requests": req, "rps": rps, "p50": lat(50), "p99": lat(99),
            "non2xx": int(errors.group(1)) if errors else 0,
            "sockerr": sock_err.group(1).strip() if sock_err else ""}


class InstructionCount:
    """perf stat's count of the instructions that the processes run (all threads, user and
    kernel) while the block lasts: unlike CPU time, it does not move with the load of others
    on a shared machine."""

    def __init__(self, pids, work):
        self.pids, self.path, self.count = pids, os.path.join(work, "perf.txt"), None

    def __enter__(self):
        self.popen = subprocess.Popen(["perf", "stat", "-x,", "-e", "instructions", "-p",
                                       ",".join(map(str, self.pids)), "-o", self.path],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.2)  # attached before the load starts
        return self

    def __exit__(self, *exc):
        self.popen.send_signal(2)
        self.popen.wait(timeout=10)
        with open(self.path) as f:
            for line in f:
                fields = line.split(",")
                if len(fields) > 2 and fields[2].startswith("instructions") and fields[0].isdigit():
                    self.count = int(fields[0])


def idle_memory(proc, port):
    pids = proc.pids()
    c0 = cpu_seconds(pids)
    time.sleep(10)
    idle_cpu = cpu_seconds(proc.pids()) - c0
    rss_idle = rss_kib(proc.pids())
    socks = []
    try:
        for _ in range(1000):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"GET /100b HTTP/1.1\r\nHost: bench\r\n\r\n")
            socks.append(s)
        for s in socks:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        time.sleep(0.5)
        rss_busy = rss_kib(proc.pids())
    finally:
        for s in socks:
            s.close()
    return idle_cpu, rss_idle, rss_busy, (rss_busy - rss_idle) / 1000.0


def socket_inodes(pids):
    inodes = set()
    for p in pids:
        try:
            for fd in os.listdir(f"/proc/{p}/fd"):
                try:
                    link = os.readlink(f"/proc/{p}/fd/{fd}")
                except OSError:
                    continue
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        except OSError:
            pass
    return inodes


def tcp_established(pids, local_port, remote_port):
    """Established TCP sockets of these processes (IPv4): (by local port, by remote port), in one
    pass over /proc/net/tcp, which lists every socket of the machine (100000 lines with 50000
    loopback clients, both ends of each). The kernel makes the file a page at a time, so a
    socket that others open or close meanwhile can shift one into the next page twice:
    counted by inode, it is counted once."""
    inodes = socket_inodes(pids)
    local, remote = f":{local_port:04X}", f":{remote_port:04X}"
    by_local, by_remote = set(), set()
    with open("/proc/net/tcp", "rb", buffering=1 << 20) as f:
        text = f.read().decode()
    for line in text.splitlines()[1:]:
        parts = line.split(None, 10)
        if parts[3] != "01" or parts[9] not in inodes:
            continue
        if parts[1].endswith(local):
            by_local.add(parts[9])
        if parts[2].endswith(remote):
            by_remote.add(parts[9])
    return len(by_local), len(by_remote)


IDLE_REQUEST = b"GET /100b HTTP/1.1\r\nHost: bench\r\n\r\n"
IDLE_PER_PROCESS = 15000  # client sockets per process, below a descriptor limit of 20000
IDLE_OPEN_SECONDS = 60    # bound on opening and reading the clients of one count
IDLE_BATCH = 500          # clients connected before their replies are read
IDLE_STALL_SECONDS = 3    # no reply for this long: the proxy has stopped taking clients
IP_BIND_ADDRESS_NO_PORT = 24  # <linux/in.h>: the port is chosen at connect, by the whole 4-tuple


def idle_read(socks, deadline):
    """Reads one reply head and its 100 B body on each socket, through one epoll set, until
    every reply is in, deadline (time.monotonic()) or IDLE_STALL_SECONDS without a reply
    completed (the rest wait in the proxy's backlog). Returns how many replies did not come."""
    import select
    ep = select.epoll(max(1, len(socks)))
    pending = {}
    for s in socks:
        s.setblocking(False)
        ep.register(s.fileno(), select.EPOLLIN)
        pending[s.fileno()] = [s, b""]
    progress = time.monotonic()
    try:
        while pending:
            now = time.monotonic()
            if now >= deadline or now - progress >= IDLE_STALL_SECONDS:
                break
            for fd, _ in ep.poll(min(0.5, deadline - now)):
                entry = pending.get(fd)
                if entry is None:
                    continue
                try:
                    chunk = entry[0].recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                entry[1] += chunk
                end = entry[1].find(b"\r\n\r\n")
                if not chunk or (end != -1 and len(entry[1]) >= end + 4 + 100):
                    ep.unregister(fd)
                    del pending[fd]
                    progress = time.monotonic()
    finally:
        ep.close()
    return len(pending)


def idle_open(port, count, source, deadline):
    """Opens up to count clients to 127.0.0.1:port (from source, an address of 127.0.0.0/8, or
    the default), sends each one request and reads its reply. The clients go in batches of
    IDLE_BATCH, each read before the next connects, so that the proxy's accept queue does not
    overflow (a dropped SYN costs a second). Stops at a connect that fails or times out, after
    a batch with replies missing (the proxy takes no more), and at deadline. Returns the
    sockets, open."""
    socks = []
    while len(socks) < count and time.monotonic() < deadline:
        batch = []
        refused = False
        while len(batch) < min(IDLE_BATCH, count - len(socks)):
            try:
                s = socket.socket()
            except OSError:  # out of descriptors
                refused = True
                break
            try:
                if source:
                    s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                    s.bind((source, 0))
                s.settimeout(3)
                s.connect(("127.0.0.1", port))
                s.sendall(IDLE_REQUEST)
            except OSError:
                s.close()
                refused = True
                break
            batch.append(s)
        socks += batch
        if idle_read(batch, deadline) or refused:
            break
    return socks


def idle_child(pipe, port, count, source, deadline, hold):
    """One client process of idle_clients: opens its clients, reports how many, keeps them open
    until the parent says so or hold seconds pass, then closes them."""
    socks = idle_open(port, count, source, deadline)
    pipe.send(len(socks))
    pipe.poll(hold)
    for s in socks:
        s.close()
    pipe.close()


def idle_clients(proc, port, origin_port, count, wait, rss0):
    """RSS and server connections of a proxy with count kept-alive clients idle after one request
    each; per client over the clients the proxy actually kept, from rss0 (the proxy's RSS
    before any idle run), summed over all its processes.

    Up to IDLE_PER_PROCESS clients come from this process. More are spread over child
    processes of IDLE_PER_PROCESS at most, each with a descriptor limit of its own and a
    source address of its own (127.0.1.1, 127.0.1.2, ...), so that neither the limit nor the
    28000 ephemeral ports of one address bound the count; the children connect at the same
    time."""
    start = time.monotonic()
    deadline = start + IDLE_OPEN_SECONDS
    socks, children = [], []
    try:
        if count <= IDLE_PER_PROCESS:
            socks = idle_open(port, count, None, deadline)
            opened = len(socks)
        else:
            import multiprocessing
            ctx = multiprocessing.get_context("fork")
            n = -(-count // IDLE_PER_PROCESS)
            hold = IDLE_OPEN_SECONDS + wait + 60  # the children close their clients by then
            for i in range(n):
                share = count // n + (1 if i < count % n else 0)
                ours, theirs = ctx.Pipe()
                child = ctx.Process(target=idle_child,
                                    args=(theirs, port, share, f"127.0.1.{i + 1}", deadline, hold),
                                    daemon=True)  # ended if this process ends first
                child.start()
                theirs.close()
                children.append((child, ours))
            opened = 0
            for child, ours in children:
                try:
                    if ours.poll(max(0.0, deadline - time.monotonic()) + 5):
                        opened += ours.recv()
                except EOFError:
                    pass  # the child ended without a count
        open_s = time.monotonic() - start
        time.sleep(wait)
        pids = proc.pids()
        rss1 = rss_kib(pids)
        kept, servers = tcp_established(pids, port, origin_port)
    finally:
        measured_s = time.monotonic() - start
        for s in socks:
            s.close()
        for child, ours in children:
            try:
                ours.send("close")
            except OSError:
                pass
        for child, ours in children:
            child.join(10)
            if child.is_alive():
                child.terminate()  # SIGTERM to that child's pid
                child.join(5)
            ours.close()
    per = (rss1 - rss0) / kept if kept else float("nan")
    return {"clients": count, "opened": opened, "kept": kept, "rss0": rss0, "rss1": rss1,
            "per": per, "servers": servers, "open_s": open_s, "measured_s": measured_s}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmarks.md"))
    ap.add_argument("--only", default="", help="comma-separated target names")
    ap.add_argument("--workloads", default="", help="comma-separated workload tags (W1,W3)")
    ap.add_argument("--no-idle", action="store_true", help="skip the idle CPU and memory runs")
    ap.add_argument("--tarnwall-line", action="append", default=[],
                    help="a line added to tarnwall's configuration (repeatable)")
    ap.add_argument("--scrape", default="",
                    help="HOST:PORT/PATH fetched during every tarnwall run, e.g. the status listener")
    ap.add_argument("--scrape-hz", type=float, default=10.0, help="fetches per second of --scrape")
    ap.add_argument("--workers", type=int, default=1,
                    help="tarnwall workers, nginx worker_processes, HAProxy nbthread")
    ap.add_argument("--variant", action="append", default=[],
                    help="NAME:LINE[;LINE...]: one more tarnwall with these lines (repeatable)")
    ap.add_argument("--instructions", action="store_true",
                    help="count the instructions of the tarnwall runs with perf stat as well")
    ap.add_argument("--variant-scrape", action="append", default=[],
                    help="NAME:/PATH fetched --scrape-hz times a second on the variant's {port}")
    ap.add_argument("--baseline", default="",
                    help="a second tarnwall build directory, run as tarnwall-baseline in the same "
                         "rounds (use with --only, which must name it)")
    ap.add_argument("--idle", default="",
                    help="comma-separated client counts: RSS and server connections with that many "
                         "idle kept-alive clients, per target (e.g. 1000,10000,50000; over 15000 from "
                         "several client processes)")
    ap.add_argument("--idle-wait", type=float, default=1.0,
                    help="seconds the clients stay idle before the measurement")
    args = ap.parse_args()
    # Room for many idle clients: the soft descriptor limit up to the hard one, for this
    # process and the proxies it starts.
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for tool in ("nginx", "haproxy", "wrk", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"missing {tool}: apt-get install nginx-light haproxy wrk util-linux")
    allcpus = sorted(os.sched_getaffinity(0))
    n = len(allcpus)
    pick = lambda i: allcpus[i % n]
    cpus = {"proxy": [pick(i) for i in range(4)] + [pick(8)], "origin": [pick(4), pick(5)],
            "wrk": [pick(6), pick(7)]}
    shared = n < 8
    if args.workers > 1:
        # One set of N CPUs for whichever proxy is under load; the origin and wrk beside it.
        # The origin gets as many CPUs (and nginx workers) as it needs to keep up with eight
        # proxy workers, wrk what is left, at least two.
        group = ",".join(str(pick(i)) for i in range(args.workers))
        side = 4 if args.workers >= 4 else 2
        rest = max(2, min(side, n - args.workers - side))
        cpus = {"proxy": [group] * 4,
                "origin": [pick(args.workers + i) for i in range(side)],
                "wrk": [pick(args.workers + side + i) for i in range(rest)]}
        shared = n < args.workers + side + rest
    work = tempfile.mkdtemp(prefix="tarnwall-bench-")
    os.chmod(work, 0o755)  # nginx workers run as an unprivileged user
    variants = [variant_lines(v, work) for v in args.variant]
    origin, targets = setup(work, cpus, args.build, args.tarnwall_line, variants, args.workers,
                            args.baseline)
    scrapers = {}
    if args.scrape:
        scrapers["tarnwall"] = Scraper(args.scrape, args.scrape_hz)
    ports = {name: port for name, _, port in variants}
    for option in args.variant_scrape:
        name, _, path = option.partition(":")
        scrapers[name] = Scraper(f"127.0.0.1:{ports[name]}/{path.lstrip('/')}", args.scrape_hz)
    if args.only:
        keep = args.only.split(",") + [name for name, _, _ in variants] + \
            (["tarnwall-baseline"] if args.baseline else [])
        targets = {k: v for k, v in targets.items() if k in keep}
    workloads = WORKLOADS
    if args.workloads:
        tags = args.workloads.split(",")
        workloads = [w for w in WORKLOADS if w[0].split()[0] in tags]
    results = {}  # (workload, target) -> list of run dicts
    tarnwalls = ["tarnwall"] + [name for name, _, _ in variants]
    try:
        origin.start()
        for t in targets.values():
            t.start()
        extra = {}
        for name, t in targets.items():
            if not args.no_idle:
                extra[name] = idle_memory(t, t.port)
        idle_runs = []
        fresh = {name: rss_kib(t.pids()) for name, t in targets.items()}
        for count in [int(x) for x in args.idle.split(",") if x]:
            for name, t in targets.items():
                r = idle_clients(t, t.port, origin.port, count, args.idle_wait, fresh[name])
                r["target"] = name
                idle_runs.append(r)
                print(f"idle {count:6} {name:13} opened {r['opened']:6} kept {r['kept']:6} RSS {r['rss0']} -> {r['rss1']} KiB "
                      f"{r['per']:.2f} KiB/client, {r['servers']} server connections; opened in "
                      f"{r['open_s']:.1f} s, measured by {r['measured_s']:.1f} s", flush=True)
                time.sleep(args.idle_wait + 5)  # the closes settle before the next target
        others = list(targets.items())
        for r in range(args.rounds):
            # Each round starts with another target, so that a target's place in the round
            # (the machine's state after the one before it) does not bias its figures.
            k = r % len(others) if others else 0
            order = [("origin", origin)] + others[k:] + others[:k]
            for w in workloads:
                for name, t in order:
                    before = cpu_times()
                    c0 = cpu_seconds(t.pids())
                    counter = None
                    if args.instructions and (name in tarnwalls or name in ("tarnwall-baseline", "relay")):
                        counter = InstructionCount(t.pids(), work)
                        counter.__enter__()
                    if name in scrapers:
                        with scrapers[name]:
                            res = run_wrk(cpus["wrk"], t.port, w, args.duration, work)
                    else:
                        res = run_wrk(cpus["wrk"], t.port, w, args.duration, work)
                    if counter:
                        counter.__exit__(None, None, None)
                        res["instr_per_req"] = (counter.count or 0) / max(res["requests"], 1)
                    res["cpu"] = cpu_seconds(t.pids()) - c0
                    after = cpu_times()
                    group = [int(c) for c in str(t.cpu).split(",")]
                    loads = [cpu_busy_steal(before, after, c) for c in group]
                    res["busy"] = statistics.mean(b for b, _ in loads)
                    res["steal"] = statistics.mean(st for _, st in loads)
                    res["us_per_req"] = 1e6 * res["cpu"] / max(res["requests"], 1)
                    results.setdefault((w[0], name), []).append(res)
                    print(f"round {r + 1} {w[0]:28} {name:13} {res['rps']:10.0f} req/s "
                          f"{res['us_per_req']:7.1f} us/req p99 {res['p99']:.2f} ms "
                          f"busy {res['busy']:.0f}% steal {res['steal']:.1f}% "
                          f"non2xx {res['non2xx']} {res['sockerr']}"
                          + (f" instr/req {res['instr_per_req']:.0f}" if "instr_per_req" in res else ""),
                          flush=True)
    finally:
        for t in targets.values():
            t.stop()
        origin.stop()

    med = lambda xs: statistics.median(xs)
    lines = []
    workers_note = (f"; {args.workers} workers (HAProxy: threads), every proxy on CPUs "
                    f"{cpus['proxy'][0]}, one under load at a time" if args.workers > 1 else "")
    layout = ("CPUs shared (fewer than 8): figures are noisy" if args.workers == 1 and shared
              else "each proxy on a CPU of its own" if args.workers == 1
              else "CPUs shared with the origin or wrk: figures are noisy" if shared
              else "the proxies apart from the origin and wrk")
    lines.append(f"Machine: {n} CPUs ({platform.processor() or platform.machine()}), "
                 f"kernel {platform.release()}; {args.rounds} rounds of {args.duration} s; "
                 f"{layout}"
                 f"{workers_note}.")
    lines.append("")
    has_relay = "relay" in targets
    lines.append("| workload | target | req/s | vs nginx | vs origin | proxy CPU us/req | "
                 "CPU vs best peer | " + ("CPU vs relay | " if has_relay else "") +
                 "p50 ms | p99 ms | CPU busy % | steal % | non-2xx |")
    lines.append("|---|---|---:|---:|---:|---:|---:|" + ("---:|" if has_relay else "") +
                 "---:|---:|---:|---:|---:|")
    for w in workloads:
        base_o = med([x["rps"] for x in results.get((w[0], "origin"), [{"rps": 0}])])
        base_n = results.get((w[0], "nginx"))
        # per-round ratios to nginx, then their median
        for name in ["origin"] + list(targets):
            runs = results.get((w[0], name))
            if not runs:
                continue
            rps = med([x["rps"] for x in runs])
            vs_n = (med([a["rps"] / b["rps"] for a, b in zip(runs, base_n) if b["rps"]])
                    if base_n else float("nan"))
            vs_o = rps / base_o if base_o else float("nan")
            cpu = "" if name == "origin" else f"{med([x['us_per_req'] for x in runs]):.1f}"
            # per round: CPU per request over the lower of nginx's and HAProxy's, then the median
            peers = [results.get((w[0], p)) for p in ("nginx", "haproxy") if results.get((w[0], p))]
            vs_best = ""
            if name != "origin" and peers:
                ratios = [r["us_per_req"] / min(pr[i]["us_per_req"] for pr in peers)
                          for i, r in enumerate(runs) if min(pr[i]["us_per_req"] for pr in peers) > 0]
                vs_best = f"{med(ratios):.2f}" if ratios else ""
            vs_relay = ""
            relay = results.get((w[0], "relay"))
            if has_relay and relay and name not in ("origin", "relay"):
                ratios = [a["us_per_req"] / b["us_per_req"] for a, b in zip(runs, relay)
                          if b["us_per_req"] > 0]
                vs_relay = f"{med(ratios):.2f}" if ratios else ""
            relay_cell = f"{vs_relay} | " if has_relay else ""
            lines.append(f"| {w[0]} | {name} | {rps:.0f} | {vs_n:.2f} | {vs_o:.2f} | {cpu} | {vs_best} | "
                         f"{relay_cell}"
                         f"{med([x['p50'] for x in runs]):.2f} | {med([x['p99'] for x in runs]):.2f} | "
                         f"{med([x['busy'] for x in runs]):.0f} | {med([x['steal'] for x in runs]):.1f} | "
                         f"{sum(x['non2xx'] for x in runs)} |")
    if variants:
        lines.append("")
        lines.append("Variants: CPU per request over the plain tarnwall's in the same round; "
                     "the median and the lowest and highest of the rounds.")
        lines.append("")
        counted = args.instructions
        lines.append("| workload | variant | lines | CPU us/req | vs tarnwall | lowest | highest |" +
                     (" instructions/req | vs tarnwall | lowest | highest |" if counted else ""))
        lines.append("|---|---|---|---:|---:|---:|---:|" + ("---:|---:|---:|---:|" if counted else ""))
        for w in workloads:
            base = results.get((w[0], "tarnwall"))
            if not base:
                continue
            for name, vlines, _ in variants:
                runs = results.get((w[0], name))
                if not runs:
                    continue
                ratios = [a["us_per_req"] / b["us_per_req"] for a, b in zip(runs, base)
                          if b["us_per_req"] > 0]
                shown = "; ".join(f"`{x.replace(work, '...')}`" for x in vlines)
                cells = ""
                if counted:
                    iratios = [a["instr_per_req"] / b["instr_per_req"] for a, b in zip(runs, base)
                               if b.get("instr_per_req")]
                    cells = (f" {med([x['instr_per_req'] for x in runs]):.0f} | {med(iratios):.3f} | "
                             f"{min(iratios):.3f} | {max(iratios):.3f} |") if iratios else " | | | |"
                lines.append(f"| {w[0]} | {name} | {shown} | "
                             f"{med([x['us_per_req'] for x in runs]):.1f} | {med(ratios):.3f} | "
                             f"{min(ratios):.3f} | {max(ratios):.3f} |" + cells)
        if counted:
            lines.append("")
            lines.append("| workload | tarnwall instructions/req |")
            lines.append("|---|---:|")
            for w in workloads:
                base = results.get((w[0], "tarnwall"))
                if base and all("instr_per_req" in x for x in base):
                    lines.append(f"| {w[0]} | {med([x['instr_per_req'] for x in base]):.0f} |")
    lines.append("")
    lines.append("| target | idle CPU s per 10 s | RSS idle KiB | RSS with 1000 idle keep-alive KiB | KiB per connection |")
    lines.append("|---|---:|---:|---:|---:|")
    for name, (ic, ri, rb, per) in extra.items():
        lines.append(f"| {name} | {ic:.3f} | {ri} | {rb} | {per:.1f} |")
    if idle_runs:
        lines.append("")
        lines.append(f"Idle kept-alive clients, one request each, measured after {args.idle_wait:g} s idle "
                     f"(descriptor limit {hard} per process): RSS growth from the fresh proxy over the clients it kept "
                     "open, and its connections to the origin.")
        lines.append("")
        lines.append("| target | clients | opened | kept open | RSS fresh KiB | RSS with them KiB | "
                     "KiB per client | server connections |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|---:|")
        for r in idle_runs:
            lines.append(f"| {r['target']} | {r['clients']} | {r['opened']} | {r['kept']} | {r['rss0']} | "
                         f"{r['rss1']} | {r['per']:.2f} | {r['servers']} |")
    if args.tarnwall_line:
        lines.append("")
        lines.append("tarnwall configuration lines added: " +
                     "; ".join(f"`{x}`" for x in args.tarnwall_line))
    for name, sc in scrapers.items():
        lines.append("")
        lines.append(f"During every {name} run 127.0.0.1:{sc.port}{sc.path} was fetched "
                     f"{args.scrape_hz:g} times a second: {sc.count} fetches, {sc.failures} failed.")
    table = "\n".join(lines)
    print()
    print(table)
    if args.out:
        os.makedirs(os.path.dirname(args.out), exist_ok=True)
        with open(args.out, "w") as f:
            f.write("# Benchmarks\n\nProduced by `bench/compare.py` (loopback only). "
                    "The primary figure is the proxy's CPU time per request.\n\n")
            f.write(table + "\n")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
