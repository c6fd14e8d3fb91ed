"""Drives kovad, the local storage service, for the end-to-end tests: start and stop it,
set fault rules, read its request log, and seed or inspect buckets through the real
protocol (plain http.client, Basic authentication, the Host header of each URL shape)."""
import base64
import http.client
import json
import os
import random
import select
import signal
import socket
import ssl
import subprocess
import tempfile
import time
from urllib.parse import quote

END_ITER = "bmV4dCBpbmRleDpFT0Y="
MIB = 1048576
BLOCK_BYTES = MIB  # a multipart block and the longest range read
# The bucket every Service starts with, as obxtool's switches.
AUTH = ("-b", "bk", "-p", "pw")


def payload(size, seed):
    """size bytes that are the same for the same seed, so a failure can be reproduced."""
    return random.Random(seed).randbytes(size)


def after_settings(out):
    """What a run printed after its settings block, which ends in the first empty line."""
    _, sep, rest = out.partition(b"\n\n")
    assert sep, out
    return rest


def wait_for(predicate, what, proc=None, timeout=60):
    """Polls predicate until it holds; fails after timeout seconds with "no <what>", or as
    soon as proc (a Popen, when given) has ended first."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if proc is not None:
            assert proc.poll() is None, f"finished before {what}: {proc.communicate()}"
        assert time.monotonic() < deadline, f"no {what}"
        time.sleep(0.02)


class _Loopback:
    """Connects to 127.0.0.1 whatever host name the request carries, so the Host
    header (and the TLS server name) can be the service's own name."""

    def connect(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if hasattr(self, "_context"):
            self.sock = self._context.wrap_socket(self.sock, server_hostname=self.host)


class LoopbackHTTPConnection(_Loopback, http.client.HTTPConnection):
    pass


class LoopbackHTTPSConnection(_Loopback, http.client.HTTPSConnection):
    pass


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-cased names; the last value of a repeated header
        self.body = body

    def __repr__(self):
        return f"Answer({self.status}, {self.headers!r}, {self.body[:200]!r})"


class Service:
    def __init__(self, exe, data_dir, port=8480, buckets=None, page_size=1000, tls=None,
                 service_host="kova.localhost", control=True, extra_args=()):
        self.exe = str(exe)
        self.data_dir = str(data_dir)
        self.port = port
        self.buckets = dict(buckets) if buckets else {"bk": "pw"}
        self.page_size = page_size
        self.tls = tls  # (cert, key) or (cert, key, ca); ca.pem beside cert when absent
        self.service_host = service_host
        self.control = control
        self.extra_args = list(extra_args)
        self.control_port = 0
        self.proc = None
        self.returncode = None

    # --- process ------------------------------------------------------------------

    def command(self):
        args = [self.exe, "--data", self.data_dir, "--port", str(self.port), "--bind", "127.0.0.1",
                "--service-host", self.service_host, "--page-size", str(self.page_size)]
        for name, password in self.buckets.items():
            args += ["--bucket", f"{name}:{password}"]
        if self.control:
            args += ["--control-port", "0"]
        if self.tls:
            args += ["--tls-cert", str(self.tls[0]), "--tls-key", str(self.tls[1])]
        return args + self.extra_args

    def start(self, timeout=10):
        """Starts kovad and waits for its ready line; raises with its stderr if it fails."""
        deadline = time.monotonic() + timeout
        while True:
            err = tempfile.TemporaryFile()
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=err)
            line = self._ready_line(deadline)
            if line:
                break
            self.proc.kill()
            self.proc.wait()
            err.seek(0)
            message = err.read().decode(errors="replace")
            # A port just freed by another run of the suite can take a moment.
            if "in use" not in message or time.monotonic() > deadline:
                raise RuntimeError(f"kovad did not start: {message or line!r}")
            time.sleep(0.2)
        fields = dict(part.split("=") for part in line.split()[2:])
        self.port = int(fields["port"])
        self.control_port = int(fields["control_port"])
        return self

    def _ready_line(self, deadline):
        out = self.proc.stdout
        text = b""
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([out], [], [], left)[0]:
                return ""
            byte = os.read(out.fileno(), 1)
            if not byte:
                return ""
            text += byte
        line = text.decode()
        return line if line.startswith("kovad listening ") else ""

    def stop(self, timeout=20):
        """SIGTERM and wait; returns the exit status."""
        if self.proc is None:
            return self.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.returncode = self.proc.returncode
        self.proc = None
        return self.returncode

    def restart(self):
        """Stops and starts again on the same port and data directory."""
        self.stop()
        return self.start()

    # --- test control ------------------------------------------------------------------

    def _control(self, method, path, payload=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=30)
        try:
            body = None if payload is None else json.dumps(payload)
            conn.request(method, path, body=body)
            resp = conn.getresponse()
            data = resp.read()
            if resp.status != 200:
                raise AssertionError(f"control {method} {path}: {resp.status} {data!r}")
            return json.loads(data)
        finally:
            conn.close()

    def add_fault(self, method=None, path=None, path_prefix=None, headers=None, count=1, skip=0,
                  action="status", status=500, body="", resp_headers=None, delay_ms=0, bytes=0):
        rule = {"method": method, "path": path, "path_prefix": path_prefix, "headers": headers,
                "count": count, "skip": skip, "action": action, "status": status, "body": body,
                "resp_headers": resp_headers, "delay_ms": delay_ms, "bytes": bytes}
        return self._control("POST", "/faults", rule)["id"]

    def faults(self):
        return self._control("GET", "/faults")

    def clear_faults(self):
        self._control("DELETE", "/faults")

    def requests(self):
        return self._control("GET", "/log")

    def quiet(self):
        """Whether every request that reached the service port is in the log."""
        return self._control("GET", "/quiet")["quiet"]

    def clear_requests(self, settle=3.0):
        """Clears the log once the requests a client that has ended left in flight are in
        it, so that they are not taken for the next run's. A test that clears while it
        holds a request open itself waits up to settle seconds, then clears anyway."""
        deadline = time.monotonic() + settle
        while time.monotonic() < deadline and not (self.quiet() and time.sleep(0.01) is None
                                                   and self.quiet()):
            time.sleep(0.01)
        self._control("DELETE", "/log")

    # --- the bucket protocol -----------------------------------------------------------

    def ssl_context(self):
        if not self.tls:
            return None
        ca = self.tls[2] if len(self.tls) > 2 else os.path.join(os.path.dirname(self.tls[0]), "ca.pem")
        return ssl.create_default_context(cafile=str(ca))

    def connection(self, host, timeout=60):
        """A connection to the service port that sends Host: host (with the port)."""
        if self.tls:
            return LoopbackHTTPSConnection(host, self.port, timeout=timeout, context=self.ssl_context())
        return LoopbackHTTPConnection(host, self.port, timeout=timeout)

    def auth(self, bucket, password=None):
        password = self.buckets.get(bucket, "") if password is None else password
        return "Basic " + base64.b64encode(f"{bucket}:{password}".encode()).decode()

    def request(self, method, path, bucket="bk", manage=False, headers=(), body=None, password=None,
                target=None, authorization=None, host=None):
        """One request on the management URL (manage) or the data URL. path is a server
        path (str or bytes), percent-encoded here; target replaces the encoded path as is.
        authorization replaces the Basic header ("" sends none); host replaces Host."""
        host_name = self.service_host if manage else f"{bucket}.{self.service_host}"
        if target is None:
            target = (f"/{bucket}" if manage else "") + quote(path, safe="/")
        conn = self.connection(host_name)
        try:
            conn.putrequest(method, target, skip_host=host is not None, skip_accept_encoding=True)
            if host is not None:
                conn.putheader("Host", host)
            if authorization is None:
                authorization = self.auth(bucket, password)
            if authorization:
                conn.putheader("Authorization", authorization)
            for name, value in (headers.items() if isinstance(headers, dict) else headers):
                conn.putheader(name, value)
            data = b"" if body is None else body
            if method in ("PUT", "POST") or data:
                conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data or None)
            resp = conn.getresponse()
            answer = Answer(resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read())
            return answer
        finally:
            conn.close()

    def put_object(self, path, data: bytes, mtime=None, bucket="bk"):
        headers = [("Content-Type", ""), ("X-Kova-Automkdir", "true"), ("X-Kova-Overwrite", "true")]
        if mtime is not None:
            headers.append(("X-Kova-Meta-Local-Mtime", str(mtime)))
        answer = self.request("PUT", path, bucket, manage=True, headers=headers, body=data)
        if answer.status != 200:
            raise AssertionError(f"PUT {path}: {answer}")

    def get_object(self, path, bucket="bk"):
        answer = self.request("GET", path, bucket)
        if answer.status == 404:
            return None
        if answer.status != 200:
            raise AssertionError(f"GET {path}: {answer}")
        return answer.body

    def head(self, path, bucket="bk"):
        answer = self.request("HEAD", path, bucket)
        if answer.status == 404:
            return None
        if answer.status != 200:
            raise AssertionError(f"HEAD {path}: {answer}")
        return answer.headers

    def mkdir(self, path, bucket="bk"):
        answer = self.request("POST", path, bucket, manage=True, headers=[("Folder", "true")])
        if answer.status != 200:
            raise AssertionError(f"POST {path}: {answer}")

    def listing(self, path, bucket="bk"):
        """Every entry of every page of a folder, in the order served."""
        entries, iterator = [], None
        while iterator != END_ITER:
            headers = [] if iterator is None else [("X-List-Iter", iterator)]
            answer = self.request("GET", path, bucket, headers=headers)
            if answer.status != 200:
                raise AssertionError(f"GET {path}: {answer}")
            page = json.loads(answer.body)
            entries += page["files"]
            iterator = page["iter"]
        return entries

    def delete(self, path, bucket="bk"):
        return self.request("DELETE", path, bucket, manage=True).status
