#!/usr/bin/env python3
"""diffhttp.py: tarnwall running the CRS against nginx + ModSecurity v3 running the same CRS,
over HTTP, on the request sets in tests/diff/sets/.

Both peers proxy to one loopback backend that answers 200 to everything. Every request goes as
raw bytes on a fresh connection to each peer, from a loopback source address of its own; the
verdict is whether the backend got the request (blocked or passed), the reply class comes from
the reply's status, the rules that fired from each peer's log, tied to the request by
that address (nginx: modsecurity_transaction_id "$remote_addr" puts it in [unique_id];
tarnwall: the "client" field of the JSON attack record). Test tooling: standard library only;
every process it starts it stops by its pid; only 127.0.0.0/8; every wait has a deadline.

Exit status: 0 agreement reached, 1 differences beyond the aim and the allow-list, 2 harness
failure, 77 skipped (a peer or the CRS is missing, or tarnwall lacks rules_include).
"""
import argparse
import base64
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
NGINX = "/usr/sbin/nginx"
MODSEC_MODULE = "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so"
MODSEC_CONF = "/etc/nginx/modsecurity.conf"
UNICODE_MAP = "/etc/nginx/unicode.mapping"
CRS_SETUP = "/etc/modsecurity/crs/crs-setup.conf"
CRS_RULES = "/usr/share/modsecurity-crs/rules"
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

REQUEST_TIMEOUT = 10.0  # seconds for one exchange, connect to the end of the reply
START_TIMEOUT = 90.0  # seconds for a peer to accept: the CRS loads in a few, far more in a
# sanitized build beside a full parallel test run

# The headers a desktop browser sends; a request's own headers replace these by name.
BROWSER = [
    ("Host", "www.example.com"),
    ("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0"),
    ("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
    ("Accept-Language", "en-US,en;q=0.5"),
    ("Accept-Encoding", "gzip, deflate, br"),
    ("Connection", "keep-alive"),
]


class SetError(Exception):
    pass


# ---------------------------------------------------------------- request sets


class Request:
    def __init__(self, name, family, data, note=""):
        self.name = name  # family/name, unique over all sets
        self.family = family
        self.data = data  # the exact bytes sent
        self.note = note
        # The body a proxy must forward as it is: the bytes after the head of a request with
        # one Content-Length and no Transfer-Encoding; None for any other request.
        self.body = None
        head, sep, rest = data.partition(b"\r\n\r\n")
        fields = [line.partition(b":") for line in head.split(b"\r\n")[1:]]
        lengths = [v.strip() for k, _, v in fields if k.lower() == b"content-length"]
        chunked = any(k.lower() == b"transfer-encoding" for k, _, v in fields)
        if sep and len(lengths) == 1 and lengths[0].isdigit() and not chunked and \
                int(lengths[0]) == len(rest):
            self.body = rest

    def first_line(self):
        line = self.data.lstrip(b"\r\n").split(b"\n", 1)[0].rstrip(b"\r")[:160]
        return line.decode("latin-1")


def percent(text):
    out = []
    for b in text.encode("utf-8"):
        c = chr(b)
        if c.isascii() and (c.isalnum() or c in "-_."):
            out.append(c)
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def text_bytes(obj, key):
    """A string field as bytes: UTF-8, or latin-1 (one byte per character) with "latin1"."""
    if key + "_b64" in obj:
        return base64.b64decode(obj[key + "_b64"])
    if key not in obj:
        return None
    value = obj[key]
    if not isinstance(value, str):
        raise SetError("%s must be a string" % key)
    return value.encode("latin-1" if obj.get("latin1") else "utf-8")


def multipart_body(obj):
    boundary = obj.get("boundary", "----diffhttpBoundary7MA4YWxkTrZu0gW")
    out = b""
    for part in obj["parts"]:
        out += b"--" + boundary.encode() + b"\r\n"
        disp = 'form-data; name="%s"' % part["name"]
        if "filename" in part:
            disp += '; filename="%s"' % part["filename"]
        out += b"Content-Disposition: " + disp.encode("utf-8") + b"\r\n"
        if "content_type" in part:
            out += b"Content-Type: " + part["content_type"].encode() + b"\r\n"
        for name, value in part.get("headers", []):
            out += name.encode() + b": " + value.encode("utf-8") + b"\r\n"
        out += b"\r\n" + text_bytes(part, "data") + b"\r\n"
    out += b"--" + boundary.encode() + b"--\r\n"
    return out, "multipart/form-data; boundary=" + boundary


def build(obj):
    """The exact bytes of one request line of a set."""
    raw = text_bytes(obj, "raw")
    if raw is not None:
        return raw
    method = obj.get("method", "GET")
    target = obj.get("target", "/")
    version = obj.get("version", "HTTP/1.1")
    headers = list(BROWSER) if obj.get("browser", True) else []
    body = text_bytes(obj, "body")
    if "parts" in obj:
        body, ctype = multipart_body(obj)
        headers.append(("Content-Type", ctype))
    own = set()  # names this request gave: a second line of a name is kept, not replaced
    for name, value in obj.get("headers", []):
        key = name.lower()
        at = next((i for i, h in enumerate(headers) if h[0].lower() == key), None)
        if key not in own and at is not None:
            headers = [h for h in headers if h[0].lower() != key]
            if value is not None:
                headers.insert(at, (name, value))
        elif value is not None:
            headers.append((name, value))
        own.add(key)
    names = {h[0].lower() for h in headers}
    if body is not None and "content-length" not in names and "transfer-encoding" not in names:
        headers.append(("Content-Length", str(len(body))))
    enc = "latin-1" if obj.get("latin1") else "utf-8"
    out = ("%s %s %s\r\n" % (method, target, version)).encode(enc)
    for name, value in headers:
        out += ("%s: %s\r\n" % (name, value)).encode(enc)
    out += b"\r\n"
    if body is not None:
        out += body
    return out


def json_string(text):
    return json.dumps(text, ensure_ascii=False)


# Where a payload line puts its text: each spot is one request. A spot whose header cannot
# hold the text as it is (a line break, a ';' in a cookie) gets it percent-encoded.
def expand(obj):
    text = obj["payload"]
    spots = obj.get("at", ["query", "argname", "form", "json", "cookie", "referer", "agent",
                           "path", "multipart"])
    plain_header = not any(c in text for c in "\r\n") and text.isprintable()
    out = []
    for spot in spots:
        r = {"name": obj["name"] + "." + spot}
        if spot == "query":
            r["target"] = "/app/search?q=%s&page=1" % percent(text)
        elif spot == "argname":
            r["target"] = "/app/list?%s=1" % percent(text)
        elif spot == "form":
            r.update(method="POST", target="/app/comment",
                     headers=[["Content-Type", "application/x-www-form-urlencoded"]],
                     body="comment=%s&submit=Send" % percent(text))
        elif spot == "json":
            r.update(method="POST", target="/api/v2/items",
                     headers=[["Content-Type", "application/json"]],
                     body='{"item":{"note":%s,"qty":1}}' % json_string(text))
        elif spot == "cookie":
            value = text if plain_header and ";" not in text else percent(text)
            r["target"] = "/app/home"
            r["headers"] = [["Cookie", "sid=abc123; pref=" + value]]
        elif spot == "referer":
            r["target"] = "/app/r"
            r["headers"] = [["Referer", "https://www.example.com/?q=" + percent(text)]]
        elif spot == "agent":
            value = text if plain_header else percent(text)
            r["target"] = "/app/u"
            r["headers"] = [["User-Agent", "Mozilla/5.0 " + value]]
        elif spot == "path":
            r["target"] = "/app/%s/view" % percent(text)
        elif spot == "multipart":
            r.update(method="POST", target="/app/upload",
                     parts=[{"name": "title", "data": "holiday"},
                            {"name": "comment", "data": text}])
        else:
            raise SetError("unknown spot %r" % spot)
        out.append(r)
    return out


def load_sets(folder, families=None):
    requests, seen = [], set()
    for file in sorted(os.listdir(folder)):
        if not file.endswith(".jsonl"):
            continue
        family = file[:-len(".jsonl")]
        if families and family not in families:
            continue
        path = os.path.join(folder, file)
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                try:
                    obj = json.loads(line)
                    objs = expand(obj) if "payload" in obj else [obj]
                    for o in objs:
                        name = family + "/" + o["name"]
                        if name in seen:
                            raise SetError("request %s twice" % name)
                        seen.add(name)
                        requests.append(Request(name, family, build(o), obj.get("note", "")))
                except (ValueError, KeyError, SetError, StopIteration) as e:
                    raise SetError("%s:%d: %s" % (path, number, e))
    return requests


def sample(requests, count):
    """About count requests, spread over every family, the same ones on every run."""
    by_family = {}
    for r in requests:
        by_family.setdefault(r.family, []).append(r)
    share = max(1, count // max(1, len(by_family)))
    picked = []
    for family in sorted(by_family):
        items = by_family[family]
        step = max(1, len(items) // share)
        picked.extend(items[::step][:share])
    return picked


# ---------------------------------------------------------------- processes and sockets


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_accepting(port, proc, deadline):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_process(proc):
    """SIGTERM to the pid, waited for; SIGKILL after five seconds."""
    if proc is None or proc.poll() is not None:
        return
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=5)


class Backend:
    """Answers 200 "ok" to every request on 127.0.0.1, after reading its body; records the
    requests it got under the tag the driver sets before each exchange."""

    def __init__(self):
        self.lock = threading.Lock()
        self.tag = None
        self.got = {}  # tag -> list of request bytes
        backend = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                self.request.settimeout(REQUEST_TIMEOUT)
                data = b""
                try:
                    while b"\r\n\r\n" not in data:
                        chunk = self.request.recv(65536)
                        if not chunk:
                            return
                        data += chunk
                    head, rest = data.split(b"\r\n\r\n", 1)
                    length, chunked = 0, False
                    for line in head.split(b"\r\n")[1:]:
                        name, _, value = line.partition(b":")
                        if name.strip().lower() == b"content-length":
                            length = int(value.strip() or 0)
                        if name.strip().lower() == b"transfer-encoding" and b"chunked" in value.lower():
                            chunked = True
                    while (not chunked and len(rest) < length) or \
                            (chunked and not rest.endswith(b"0\r\n\r\n")):
                        chunk = self.request.recv(65536)
                        if not chunk:
                            break
                        rest += chunk
                    with backend.lock:
                        backend.got.setdefault(backend.tag, []).append(head + b"\r\n\r\n" + rest)
                    self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                         b"Content-Length: 2\r\nConnection: close\r\n\r\nok")
                except (OSError, ValueError):
                    return

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)


def read_reply(sock, head_request, deadline):
    """The status of the reply, read to its end (Content-Length, chunked or close); 0 when
    none came in time, -1 when the connection closed without one."""
    data = b""
    while b"\r\n\r\n" not in data or re.match(rb"HTTP/\d\.\d 1\d\d ", data):
        if b"\r\n\r\n" in data:  # an interim reply (100 Continue): the final one follows
            data = data.split(b"\r\n\r\n", 1)[1]
            continue
        left = deadline - time.monotonic()
        if left <= 0:
            return 0
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return 0
        except OSError:
            return -1
        if not chunk:
            return -1
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    m = re.match(rb"HTTP/\d\.\d (\d{3})", head)
    if not m:
        return -1
    status = int(m.group(1))
    length, chunked = None, False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
        if name.strip().lower() == b"transfer-encoding" and b"chunked" in value.lower():
            chunked = True
    if head_request or status in (204, 304) or length == 0:
        return status
    while time.monotonic() < deadline:
        if length is not None and len(rest) >= length:
            break
        if chunked and rest.endswith(b"0\r\n\r\n"):
            break
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        rest += chunk
    return status


# ---------------------------------------------------------------- the peers


def write_base(folder, paranoia):
    """BASE: Debian's modsecurity.conf with the engine On, the audit log in the folder, the CRS
    setup copied with the paranoia level appended, and the CRS rules."""
    with open(MODSEC_CONF, encoding="utf-8") as f:
        conf = f.read()
    conf = re.sub(r"(?m)^SecRuleEngine .*$", "SecRuleEngine On", conf)
    conf = re.sub(r"(?m)^SecAuditLog .*$", "SecAuditLog %s/modsec_audit.log" % folder, conf)
    conf = re.sub(r"(?m)^SecUnicodeMapFile unicode.mapping",
                  "SecUnicodeMapFile " + UNICODE_MAP, conf)
    setup = os.path.join(folder, "crs-setup.conf")
    shutil.copyfile(CRS_SETUP, setup)
    with open(setup, "a", encoding="utf-8") as f:
        f.write('\n# diffhttp: the paranoia level of this run\n'
                'SecAction "id:900000,phase:1,nolog,pass,t:none,setvar:tx.paranoia_level=%d"\n'
                % paranoia)
    base = os.path.join(folder, "base.conf")
    with open(base, "w", encoding="utf-8") as f:
        f.write(conf)
        f.write("\nInclude %s\nInclude %s/*.conf\n" % (setup, CRS_RULES))
    return base


class NginxPeer:
    name = "nginx"

    def __init__(self, folder, base, backend_port):
        self.dir = os.path.join(folder, "nginx")
        os.makedirs(self.dir)
        self.port = free_port()
        self.error_log = os.path.join(self.dir, "error.log")
        conf = """load_module %(module)s;
daemon off;
master_process off;
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log info;
events { worker_connections 256; }
http {
  access_log %(dir)s/access.log;
  client_body_temp_path %(dir)s/tmp_body;
  proxy_temp_path %(dir)s/tmp_proxy;
  fastcgi_temp_path %(dir)s/tmp_fastcgi;
  uwsgi_temp_path %(dir)s/tmp_uwsgi;
  scgi_temp_path %(dir)s/tmp_scgi;
  client_max_body_size 64m;
  modsecurity on;
  modsecurity_rules_file %(base)s;
  modsecurity_transaction_id "$remote_addr";
  server {
    listen 127.0.0.1:%(port)d;
    location / { proxy_pass http://127.0.0.1:%(backend)d; }
  }
}
""" % {"module": MODSEC_MODULE, "dir": self.dir, "base": base, "port": self.port,
       "backend": backend_port}
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = None

    def start(self):
        self.stderr = open(os.path.join(self.dir, "stderr"), "wb")
        self.proc = subprocess.Popen(
            [NGINX, "-p", self.dir, "-c", self.conf, "-e", self.error_log],
            stdin=subprocess.DEVNULL, stdout=self.stderr, stderr=self.stderr)
        if not wait_accepting(self.port, self.proc, time.monotonic() + START_TIMEOUT):
            stop_process(self.proc)
            raise RuntimeError("nginx did not start: " + tail(os.path.join(self.dir, "stderr"))
                               + tail(self.error_log))

    def stop(self):
        stop_process(self.proc)
        self.stderr.close()

    @staticmethod
    def verdict(status, forwarded):
        return verdict_of(status, forwarded, (403,))

    def drain(self):
        time.sleep(0.3)  # phase 5 (the correlation rule) logs after the reply

    def fired(self):
        """client address -> (rule ids, status of ModSecurity's "Access denied" or None), from
        the connector's lines in the error log."""
        out = {}
        with open(self.error_log, encoding="utf-8", errors="replace") as f:
            for line in f:
                if "ModSecurity:" not in line:
                    continue
                m = re.search(r'\[unique_id "([0-9.]+)"\]', line)
                i = re.search(r'\[id "(\d+)"\]', line)
                if not m or not i:
                    continue
                ids, code = out.get(m.group(1), (set(), None))
                ids.add(int(i.group(1)))
                denied = re.search(r"Access denied with code (\d+)", line)
                out[m.group(1)] = (ids, int(denied.group(1)) if denied else code)
        return out


class TarnwallPeer:
    name = "tarnwall"

    def __init__(self, folder, base, backend_port, binary, with_rules=True, rules_cache=None):
        self.dir = os.path.join(folder, "tarnwall")
        os.makedirs(self.dir)
        self.port = free_port()
        self.binary = binary
        self.attack_log = os.path.join(self.dir, "attack.log")
        lines = ["listen 127.0.0.1 %d" % self.port,
                 "webserver 127.0.0.1 %d" % backend_port,
                 "attacklog " + self.attack_log,
                 "attacklog_format json",
                 "block_status 403"]
        if with_rules:
            # Only the rules decide: the built-in checks would refuse what the CRS lets by.
            # The compiled pattern groups: a shared cache saves seconds at each start.
            lines += ["rules_cache " + (rules_cache or os.path.join(folder, "rules-cache"))]
            lines += ["rules_include " + base] + [
                "enable_sec_%s no" % c for c in
                ("method", "getsql", "postsql", "cookiesql", "xss", "overflow", "upload",
                 "error")]
        self.conf = os.path.join(self.dir, "tarnwall.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None

    def start(self):
        self.stderr = open(os.path.join(self.dir, "stderr"), "wb")
        self.proc = subprocess.Popen([self.binary, "-f", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=self.stderr, stderr=self.stderr,
                                     env=dict(os.environ,
                                              TARNWALL_PIDFILE=self.dir + "/tarnwall.pid"))
        if not wait_accepting(self.port, self.proc, time.monotonic() + START_TIMEOUT):
            stop_process(self.proc)
            raise RuntimeError("tarnwall did not start: " + tail(os.path.join(self.dir,
                                                                              "stderr")))

    def stop(self):
        stop_process(self.proc)
        self.stderr.close()

    @staticmethod
    def verdict(status, forwarded):
        return verdict_of(status, forwarded, (403, 302))  # block_status 403, or the default

    def drain(self):
        """The writer thread writes records a little after the reply: waits (bounded) until
        the log has stopped growing."""
        deadline, size, still = time.monotonic() + 5, -1, 0
        while time.monotonic() < deadline and still < 3:
            now = os.path.getsize(self.attack_log) if os.path.exists(self.attack_log) else 0
            still = still + 1 if now == size else 0
            size = now
            time.sleep(0.1)

    def fired(self):
        """client address -> set of rule ids, from the JSON attack records (rules: check_id and
        matched_rules; a built-in check shows as its name)."""
        out = {}
        if not os.path.exists(self.attack_log):
            return {}
        with open(self.attack_log, encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    r = json.loads(line)
                except ValueError:
                    continue
                ids = out.setdefault(str(r.get("client", "")), set())
                if r.get("check") == "rules":
                    ids.update(int(i) for i in r.get("matched_rules", []))
                    if r.get("check_id"):
                        ids.add(int(r["check_id"]))
                else:
                    ids.add("%s:%s" % (r.get("check"), r.get("action")))
        return {address: (ids, None) for address, ids in out.items()}

    def unsupported(self):
        """rule id -> why, for the rules tarnwall reports it does not run (tarnwall -t)."""
        r = subprocess.run([self.binary, "-t", self.conf], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        text = (r.stdout + r.stderr).decode("utf-8", "replace")
        return {int(m.group(1)): m.group(2).strip()
                for m in re.finditer(r"id (\d+): unsupported: (.*)", text)}


def verdict_of(status, forwarded, refusals):
    """passed: the backend's 200 (the backend got the request); malformed: a 400 of the peer
    itself, whether its parser or a rule chose it; refused: the peer's block reply."""
    if status == 200:
        return "passed" if forwarded else "200 without the backend"
    if status in refusals and not forwarded:
        return "refused"
    if status == 400:
        return "malformed"
    return {0: "no reply (time-out)", -1: "closed without reply"}.get(status, "status %d" % status)


def blocked_of(forwarded):
    """The verdict the aim names: did the request reach the backend, whatever the reply."""
    return "passed" if forwarded else "blocked"


def tail(path, n=1500):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()[-n:]
    except OSError:
        return ""


def tarnwall_knows_rules(binary, folder):
    """False when the binary refuses the rules_include line as an unknown directive."""
    conf = os.path.join(folder, "probe.conf")
    with open(conf, "w") as f:
        f.write("listen 127.0.0.1 %d\nrules_include %s/none-*.conf\n" % (free_port(), folder))
    r = subprocess.run([binary, "-t", conf], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=30)
    text = (r.stdout + r.stderr).decode("utf-8", "replace")
    return "invalid directive rules_include" not in text


class SourceAddresses:
    """A loopback source address of its own for every exchange: the address ties each peer's
    log lines to the request, and it is never 127.0.0.1, which the CRS exempts from some
    rules (REQUEST-905)."""

    def __init__(self):
        self.next = 0

    def take(self):
        n = self.next
        self.next += 1
        return "127.%d.%d.%d" % (10 + n // 62500, n // 250 % 250 + 1, n % 250 + 1)


def run_peer(peer, requests, backend, sources, paranoia):
    """Sends every request on its own connection; returns name -> (status, ids, forwarded,
    status of the rule's denial or None)."""
    out = {}
    altered = peer.altered = []  # requests whose body reached the backend changed
    peer.start()
    try:
        for r in requests:
            deadline = time.monotonic() + REQUEST_TIMEOUT
            tag = (paranoia, peer.name, r.name)
            with backend.lock:
                backend.tag = tag
            address = sources.take()
            try:
                with socket.socket() as sock:
                    sock.settimeout(REQUEST_TIMEOUT)
                    sock.bind((address, 0))
                    sock.connect(("127.0.0.1", peer.port))
                    sock.sendall(r.data)
                    status = read_reply(sock, r.data.startswith(b"HEAD "), deadline)
            except OSError:
                status = -1
            with backend.lock:
                got = backend.got.get(tag, [])
            forwarded = len(got)
            if r.body and got and got[-1].partition(b"\r\n\r\n")[2] != r.body:
                altered.append(r.name)
            out[r.name] = (status, address, forwarded)
        peer.drain()
        if peer.proc.poll() is not None:
            raise RuntimeError("%s ended during the run (status %d): %s" % (
                peer.name, peer.proc.returncode, tail(peer.stderr.name)))
        fired = peer.fired()
    finally:
        peer.stop()
    # A sanitized build reports on its standard error and may go on serving.
    said = tail(peer.stderr.name, 100000)
    if "ERROR: AddressSanitizer" in said or "runtime error:" in said or "LeakSanitizer" in said:
        raise RuntimeError("%s: the sanitizer reported: %s" % (peer.name, said[-3000:]))
    return {name: (status,) + (fired.get(address, (set(), None))[0], forwarded) +
            (fired.get(address, (set(), None))[1],)
            for name, (status, address, forwarded) in out.items()}


# ---------------------------------------------------------------- comparison and report


class Allowance:
    """One line of allow.txt: NAME PL unsupported ID[,ID...] [TEXT], which holds while tarnwall
    reports each ID unsupported and the difference involves one of them; or NAME PL documented
    FILE: PHRASE, which holds while FILE (from the repository) says PHRASE."""

    def __init__(self, where, name, pl, kind, rest):
        self.where, self.name, self.pl, self.kind, self.used = where, name, pl, kind, False
        self.text = "%s %s" % (kind, rest)
        if kind == "unsupported":
            words = rest.split(None, 1)
            try:
                self.ids = {int(i) for i in words[0].split(",")} if words else set()
            except ValueError:
                self.ids = set()
            if not self.ids:
                raise SetError("%s: unsupported wants rule ids" % where)
        elif kind == "documented":
            file, sep, phrase = rest.partition(":")
            if not sep or not phrase.strip():
                raise SetError("%s: documented wants FILE: PHRASE" % where)
            self.file, self.phrase = file.strip(), " ".join(phrase.split())
        else:
            raise SetError("%s: the reason starts with unsupported or documented" % where)

    def holds(self, diff, unsupported, repo):
        """"" when the entry explains the difference, else why not."""
        if self.kind == "unsupported":
            gone = sorted(i for i in self.ids if i not in unsupported)
            if gone:
                return "tarnwall no longer reports %s unsupported" % ids_text(gone)
            if not self.ids & (diff["only_nginx_ids"] | diff["only_tarnwall_ids"]):
                return "%s is not among the ids only one peer logged" % ids_text(self.ids)
            return ""
        try:
            with open(os.path.join(repo, self.file), encoding="utf-8") as f:
                said = " ".join(f.read().split())
        except OSError:
            return "%s is missing" % self.file
        return "" if self.phrase in said else "%s no longer says so" % self.file


def load_allow(path):
    """(name, pl) -> Allowance, pl being "1", "2" or "*"."""
    allow = {}
    if not path or not os.path.exists(path):
        return allow
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 3)
            where = "%s:%d" % (path, number)
            if len(parts) < 4 or parts[1] not in ("1", "2", "*"):
                raise SetError("%s: want NAME PL unsupported|documented ..." % where)
            allow[(parts[0], parts[1])] = Allowance(where, parts[0], parts[1], parts[2],
                                                    parts[3])
    return allow


def ids_text(ids):
    return " ".join(str(i) for i in sorted(ids, key=str)) or "-"


def cause_of(r, nv, tv, n, t, unsupported):
    """The likely cause of a difference, for the report (the allow-list decides the gate)."""
    n_status, n_ids, _, n_code = n
    t_ids = t[1]
    missing = n_ids - t_ids
    off = sorted(i for i in missing if i in unsupported)
    if off:
        return "rules reported unsupported: " + "; ".join(sorted({unsupported[i] for i in off}))
    if nv == "malformed" and n_code is None and tv != "malformed":
        return "nginx's own parser refuses the request"
    if n_code is None and nv.startswith("status "):
        return "nginx answers %s itself, before the rules run" % nv[len("status "):]
    if tv == "malformed" and nv != "malformed":
        return "tarnwall's parser refuses the request"
    if nv == tv == "passed" and not t_ids:
        return "warnings of a passed request: tarnwall writes records for disruptions only"
    return "unexplained"


def compare(requests, results, paranoia, allow, unsupported, repo):
    """Per family tallies and the list of differences of one paranoia level. The rule ids are
    compared where tarnwall can show them: when either peer refused or tarnwall wrote a record
    (a request the rules pass leaves no record, whatever logged)."""
    ref, ours = results["nginx"], results["tarnwall"]
    tally, diffs = {}, []
    for r in requests:
        n, t = ref[r.name], ours[r.name]
        nv, tv = NginxPeer.verdict(n[0], n[2]), TarnwallPeer.verdict(t[0], t[2])
        nb, tb = blocked_of(n[2]), blocked_of(t[2])
        n_ids, t_ids = n[1], t[1]
        comparable = "refused" in (nv, tv) or bool(t_ids) or n[3] is not None
        c = tally.setdefault(r.family, [0, 0, 0, 0, 0])
        if not n_ids & set(unsupported):
            touched = tally.setdefault(None, [0, 0])  # requests no unfinished piece touches
            touched[0] += 1
            touched[1] += nb == tb
        c[0] += 1
        c[1] += nb == tb
        c[2] += comparable
        c[3] += comparable and n_ids == t_ids
        c[4] += nv == tv
        if nb == tb and nv == tv and (n_ids == t_ids or not comparable and not n_ids):
            continue
        d = {"pl": paranoia, "name": r.name, "request": r.first_line(),
             "nginx": "%s, %s (%d)" % (nb, nv, n[0]), "tarnwall": "%s, %s (%d)" % (tb, tv, t[0]),
             "verdict_differs": nb != tb, "class_differs": nv != tv,
             "only_nginx_ids": n_ids - t_ids,
             "only_tarnwall_ids": t_ids - n_ids,
             "cause": cause_of(r, nv, tv, n, t, unsupported), "allowed": None,
             "not_allowed": None}
        entry = allow.get((r.name, str(paranoia))) or allow.get((r.name, "*"))
        if entry is not None:
            entry.used = True
            why_not = entry.holds(d, unsupported, repo)
            if why_not:
                d["not_allowed"] = "%s (%s): %s" % (entry.where, entry.text, why_not)
            else:
                d["allowed"] = "%s (%s)" % (entry.text, entry.where)
        diffs.append(d)
    return tally, diffs


def print_tally(paranoia, tally, out):
    total = [0, 0, 0, 0, 0]
    out.write("PL%d agreement by family (nginx + ModSecurity vs tarnwall): the verdict (did the "
              "backend get the request), the same reply class, and rule ids where tarnwall "
              "shows them\n" % paranoia)
    out.write("  %-20s %5s %16s %16s %22s\n" % ("family", "reqs", "verdicts", "reply class",
                                                "rule ids"))
    row = "  %-20s %5d %8d %6.1f%% %8d %6.1f%% %7d/%-5d %s\n"
    for family in sorted(f for f in tally if f is not None):
        c = tally[family]
        total = [a + b for a, b in zip(total, c)]
        out.write(row % (family, c[0], c[1], 100.0 * c[1] / c[0], c[4], 100.0 * c[4] / c[0],
                         c[3], c[2], "%6.1f%%" % (100.0 * c[3] / c[2]) if c[2] else "    n/a"))
    out.write(row % ("all", total[0], total[1], 100.0 * total[1] / max(1, total[0]), total[4],
                     100.0 * total[4] / max(1, total[0]), total[3], total[2],
                     "%6.1f%%" % (100.0 * total[3] / max(1, total[2]))))
    n, same = tally.get(None, [0, 0])
    out.write("  verdicts where no rule tarnwall reports unsupported "
              "plays a part: %d/%d (%.1f%%)\n" % (same, n, 100.0 * same / max(1, n)))
    return total


def print_diffs(diffs, out):
    for d in diffs:
        kind = ("verdict" if d["verdict_differs"] else
                "reply class" if d["class_differs"] else "rule ids")
        out.write("PL%d %s  [%s]  (%s)\n  nginx: %s  tarnwall: %s\n  ids only nginx: %s  "
                  "only tarnwall: %s\n  cause: %s\n"
                  % (d["pl"], d["name"], d["request"], kind, d["nginx"], d["tarnwall"],
                     ids_text(d["only_nginx_ids"]), ids_text(d["only_tarnwall_ids"]),
                     d["cause"]))
        if d["allowed"]:
            out.write("  allowed: %s\n" % d["allowed"])
        if d["not_allowed"]:
            out.write("  allow-list entry does not hold: %s\n" % d["not_allowed"])


def print_causes(diffs, out):
    counts = {}
    for d in diffs:
        kind = ("verdict" if d["verdict_differs"] else
                "class" if d["class_differs"] else "rule ids")
        key = (d["pl"], kind, d["cause"])
        counts[key] = counts.get(key, 0) + 1
    out.write("differences by cause\n")
    for (pl, kind, cause), n in sorted(counts.items()):
        out.write("  PL%d %-8s %4d  %s\n" % (pl, kind, n, cause))


def nginx_counts(requests, results_by_pl, out):
    out.write("nginx + ModSecurity: refused / malformed / other / passed per family\n")
    pls = sorted(results_by_pl)
    out.write("  %-20s %5s" % ("family", "reqs") +
              "".join("   %-24s" % ("PL%d" % pl) for pl in pls) + "\n")
    for family in sorted({r.family for r in requests}):
        names = [r.name for r in requests if r.family == family]
        cells = []
        for pl in pls:
            verdicts = [NginxPeer.verdict(results_by_pl[pl][n][0], results_by_pl[pl][n][2])
                        for n in names]
            refused, malformed = verdicts.count("refused"), verdicts.count("malformed")
            passed = verdicts.count("passed")
            cells.append("%4d / %3d / %3d / %4d" % (
                refused, malformed, len(verdicts) - refused - malformed - passed, passed))
        out.write("  %-20s %5d" % (family, len(names)) +
                  "".join("   %-24s" % c for c in cells) + "\n")


def dump(path, requests, results_by_pl):
    """One JSON line per request and paranoia level: each peer's status, verdict and ids."""
    with open(path, "w", encoding="utf-8") as f:
        for pl in sorted(results_by_pl):
            for r in requests:
                line = {"pl": pl, "name": r.name, "request": r.first_line()}
                for peer, results in results_by_pl[pl].items():
                    status, ids, forwarded, _ = results[r.name]
                    verdict = (NginxPeer if peer == "nginx" else TarnwallPeer).verdict(
                        status, forwarded)
                    line[peer] = {"status": status, "verdict": blocked_of(forwarded),
                                  "reply_class": verdict, "forwarded": forwarded,
                                  "ids": sorted(ids, key=str)}
                f.write(json.dumps(line) + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tarnwall", help="the tarnwall binary (default: build/release/tarnwall)")
    p.add_argument("--sets", default=os.path.join(HERE, "sets"))
    p.add_argument("--allow", default=os.path.join(HERE, "allow.txt"))
    p.add_argument("--sample", type=int, default=0, help="about this many requests, spread "
                   "over the families (0: all)")
    p.add_argument("--paranoia", default="1,2", help="comma-separated levels (default 1,2)")
    p.add_argument("--family", action="append", help="only this set (repeatable)")
    p.add_argument("--nginx-only", action="store_true",
                   help="the reference side alone: what it refuses per family")
    p.add_argument("--without-rules", action="store_true",
                   help="run tarnwall with its built-in checks, not the CRS (the plumbing "
                        "alone, while rules_include is missing)")
    p.add_argument("--rules-cache", help="tarnwall's rules_cache directory (default: one in "
                   "the temporary folder, compiled afresh)")
    p.add_argument("--report", help="also write the differences as JSON to this file")
    p.add_argument("--dump", help="write every request's outcome on both peers as JSON lines")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder")
    p.add_argument("--list", action="store_true", help="print the requests and stop")
    a = p.parse_args()

    try:
        requests = load_sets(a.sets, a.family)
        allow = load_allow(a.allow)
    except (SetError, OSError) as e:
        print("diffhttp: %s" % e, file=sys.stderr)
        return 2
    if a.without_rules:
        allow = {}  # the entries explain the rule engine's differences, not the checks'
    if a.sample:
        requests = sample(requests, a.sample)
    if a.list:
        for r in requests:
            sys.stdout.buffer.write(b"=== " + r.name.encode() + b"\n" + r.data + b"\n")
        return 0
    missing = [path for path in (NGINX, MODSEC_MODULE, MODSEC_CONF, CRS_SETUP, CRS_RULES)
               if not os.path.exists(path)]
    if missing:
        print("diffhttp: skipped, missing: " + " ".join(missing))
        return SKIP
    levels = [int(x) for x in a.paranoia.split(",")]
    binary = a.tarnwall or os.path.join(REPO, "build", "release", "tarnwall")
    folder = tempfile.mkdtemp(prefix="diffhttp.")
    try:
        compare_tarnwall = not a.nginx_only
        if compare_tarnwall:
            if not os.access(binary, os.X_OK):
                print("diffhttp: no tarnwall binary at %s" % binary, file=sys.stderr)
                return 2
            if not a.without_rules and not tarnwall_knows_rules(binary, folder):
                print("diffhttp: skipped, %s does not know rules_include yet" % binary)
                return SKIP
        print("diffhttp: %d requests from %s, paranoia %s%s" % (
            len(requests), a.sets, a.paranoia,
            "" if compare_tarnwall else ", nginx only"))
        backend = Backend()
        sources = SourceAddresses()
        results_by_pl, tallies, all_diffs, failed = {}, {}, [], False
        try:
            for pl in levels:
                run_dir = os.path.join(folder, "pl%d" % pl)
                os.makedirs(run_dir)
                base = write_base(run_dir, pl)
                peers = [NginxPeer(run_dir, base, backend.port)]
                if compare_tarnwall:
                    peers.append(TarnwallPeer(run_dir, base, backend.port, binary,
                                              not a.without_rules,
                                              a.rules_cache or os.path.join(folder, "rules-cache")))
                results = {}
                for peer in peers:
                    started = time.monotonic()
                    results[peer.name] = run_peer(peer, requests, backend, sources, pl)
                    print("PL%d %s: %d requests in %.1f s" % (
                        pl, peer.name, len(requests), time.monotonic() - started))
                results_by_pl[pl] = results
                for peer in peers:
                    for name in peer.altered:
                        print("PL%d %s: the body the backend got differs from the one sent: %s"
                              % (pl, peer.name, name))
                    failed = failed or bool(peer.altered and peer.name == "tarnwall")
                seen = {NginxPeer.verdict(o[0], o[2]) for o in results["nginx"].values()}
                if len(requests) >= 10 and not {"refused", "passed"} <= seen:
                    raise RuntimeError("PL%d: the reference refused or passed nothing (%s): "
                                       "its set-up is broken" % (pl, ", ".join(sorted(seen))))
                if not compare_tarnwall:
                    continue
                unsupported = peers[1].unsupported()
                tallies[pl], diffs = compare(requests, results, pl, allow, unsupported, REPO)
                all_diffs += diffs
                n = len(requests)
                agree = n - sum(d["verdict_differs"] for d in diffs)
                unexplained = [d for d in diffs if d["verdict_differs"] and not d["allowed"]]
                if agree * 1000 < n * 995 and unexplained:
                    failed = True
        finally:
            backend.stop()
        if a.dump:
            dump(a.dump, requests, results_by_pl)
        if not compare_tarnwall:
            nginx_counts(requests, {pl: r["nginx"] for pl, r in results_by_pl.items()},
                         sys.stdout)
            return 0
        totals = {pl: print_tally(pl, tallies[pl], sys.stdout) for pl in levels}
        for pl in levels:
            reqs, same, comparable, same_ids, same_class = totals[pl]
            print("PL%d: verdict %d/%d (%.2f %%; the aim, 99.5 %%, allows %d differences), same "
                  "reply class %d/%d (%.2f %%), rule ids %d/%d (%.2f %%)" % (
                      pl, same, reqs, 100.0 * same / max(1, reqs), reqs * 5 // 1000, same_class,
                      reqs, 100.0 * same_class / max(1, reqs), same_ids, comparable,
                      100.0 * same_ids / max(1, comparable)))
        print("differences: %d (verdict %d, reply class only %d, rule ids only %d; %d "
              "explained by allow.txt)" % (
                  len(all_diffs), sum(d["verdict_differs"] for d in all_diffs),
                  sum(not d["verdict_differs"] and d["class_differs"] for d in all_diffs),
                  sum(not d["verdict_differs"] and not d["class_differs"] for d in all_diffs),
                  sum(bool(d["allowed"]) for d in all_diffs)))
        print_causes(all_diffs, sys.stdout)
        print_diffs(all_diffs, sys.stdout)
        for entry in allow.values():
            if not entry.used and (entry.name in {r.name for r in requests}):
                print("allow-list entry with no difference left: %s %s" % (entry.where,
                                                                           entry.name))
        if a.report:
            with open(a.report, "w", encoding="utf-8") as f:
                json.dump(all_diffs, f, indent=1, default=sorted)
        if failed:
            print("diffhttp: verdict agreement under 99.5 % with differences the allow-list "
                  "does not explain")
            return 1
        print("diffhttp: verdicts agree on at least 99.5 % or every difference is explained")
        return 0
    except (RuntimeError, OSError) as e:
        print("diffhttp: %s" % e, file=sys.stderr)
        return 2
    finally:
        if a.keep:
            print("diffhttp: kept %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
