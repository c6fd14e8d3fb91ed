"""A tiny storage service that misbehaves on purpose, for the end-to-end tests of what
obxtool does against a broken or hostile server. It speaks just enough of the bucket
protocol over plain HTTP/1.1 on 127.0.0.1 (HEAD, listing pages, range reads, DELETE) for
obxtool to run against it, and a test replaces any answer: wrong ranges, endless bodies,
listings that never end. Large bodies are generated while they are sent, never held."""
import json
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote_to_bytes

END_ITER = "bmV4dCBpbmRleDpFT0Y="
SERVICE_NAME = "kova.localhost"


class Reply:
    """One answer. body is bytes, or an iterable of byte chunks sent as they come: with a
    Content-Length of length when given, else chunked."""

    def __init__(self, status, headers=(), body=b"", length=None):
        self.status = status
        self.headers = list(headers)
        self.body = body
        self.length = length


def endless(chunk=b"x" * 65536, total=None):
    """Chunks of chunk, total bytes in all (without end when None)."""
    sent = 0
    while total is None or sent < total:
        piece = chunk if total is None else chunk[:total - sent]
        sent += len(piece)
        yield piece


class Request:
    def __init__(self, method, target, host, headers):
        self.method = method
        self.target = target
        self.host = host
        self.headers = headers  # lower-cased names

    @property
    def is_data(self):
        """Data URL (bucket in the host) rather than management URL."""
        return self.host.startswith("bk.")

    @property
    def path(self):
        """The server path as bytes, decoded."""
        raw = self.target.split("?", 1)[0]
        if not self.is_data:
            raw = raw[len("/bk"):] or "/"
        return unquote_to_bytes(raw)

    def header(self, name):
        return self.headers.get(name.lower())


class FakeBucket:
    """A bucket of files {server path (str): (bytes, mtime)}; folders are the paths above
    them. answer(request) serves it as the protocol does; tests override answer, or set
    hook(request) that returns a Reply, or None to let the bucket answer."""

    def __init__(self, files=None, hook=None):
        self.files = {k.encode() if isinstance(k, str) else k: v for k, v in (files or {}).items()}
        self.hook = hook

    def is_folder(self, path):
        if path == b"/":
            return True
        prefix = path.rstrip(b"/") + b"/"
        return any(p.startswith(prefix) for p in self.files)

    def children(self, path):
        prefix = b"/" if path == b"/" else path.rstrip(b"/") + b"/"
        names = {}
        for p, (data, _) in self.files.items():
            if p.startswith(prefix):
                rest = p[len(prefix):]
                name, sep, _ = rest.partition(b"/")
                names[name] = ("folder", 0) if sep else ("file", len(data))
        return [{"name": n.decode(), "type": t, "size": s, "ctime": 1600000000}
                for n, (t, s) in sorted(names.items())]

    def answer(self, req):
        if self.hook is not None:
            reply = self.hook(req)
            if reply is not None:
                return reply
        path = req.path
        if req.method == "HEAD":
            if path in self.files:
                data, mtime = self.files[path]
                return head_reply("file", len(data), mtime)
            if self.is_folder(path):
                return head_reply("folder", 0)
            return Reply(404)
        if req.method == "DELETE":
            return Reply(200)
        if req.method == "GET" and path in self.files and req.header("range"):
            data, _ = self.files[path]
            start, end = parse_range(req.header("range"))
            end = min(end, len(data) - 1)
            return Reply(206, [("Content-Range", f"bytes {start}-{end}/{len(data)}")],
                         data[start:end + 1])
        if req.method == "GET" and self.is_folder(path):
            return listing_reply(self.children(path), END_ITER)
        return Reply(404)


def head_reply(kind, size, mtime=None):
    headers = [("X-Kova-File-Type", kind), ("X-Kova-File-Size", str(size))]
    if mtime is not None:
        headers.append(("X-Kova-Meta-Local-Mtime", str(mtime)))
    return Reply(200, headers)


def listing_reply(files, iterator):
    return Reply(200, [("Content-Type", "application/json")],
                 json.dumps({"files": files, "iter": iterator}).encode())


def parse_range(value):
    match = re.fullmatch(r"bytes=(\d+)-(\d+)", value)
    assert match, value
    return int(match.group(1)), int(match.group(2))


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        req = Request(self.command, self.path, self.headers.get("Host", ""),
                      {k.lower(): v for k, v in self.headers.items()})
        self.server.owner.requests.append(req)
        reply = self.server.owner.bucket.answer(req)
        self.send_response_only(reply.status)
        for name, value in reply.headers:
            self.send_header(name, value)
        streamed = not isinstance(reply.body, (bytes, bytearray))
        if not streamed:
            self.send_header("Content-Length", str(len(reply.body)))
        elif reply.length is not None:
            self.send_header("Content-Length", str(reply.length))
        else:
            self.send_header("Transfer-Encoding", "chunked")
        if streamed:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return
        try:
            if not streamed:
                self.wfile.write(reply.body)
            elif reply.length is not None:
                for chunk in reply.body:
                    self.wfile.write(chunk)
            else:
                for chunk in reply.body:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            # The client stopped reading, which is what these tests want of it.
            self.close_connection = True

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = _serve


class HostileServer:
    """with HostileServer(bucket) as server: obxtool runs with server.env()."""

    def __init__(self, bucket):
        self.bucket = bucket
        self.requests = []
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.owner = self
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def host(self):
        return f"{SERVICE_NAME}:{self.port}"

    def data_url(self, server_path):
        return f"http://bk.{self.host}{server_path}"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()

