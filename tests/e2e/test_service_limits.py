"""kovad on a shared machine or a LAN: deadlines and a cap on connections, two multipart
uploads of one path at once, names that must round-trip, one Host header, the largest
object, and passwords kept out of the process list. Each test runs kovad on an ephemeral
port; the deadline tests use 1 s settings and only check that a connection is closed
within a bound, never how fast."""
import os
import resource
import select
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import KOVAD_BIN
from kova import BLOCK_BYTES, Service, wait_for

pytestmark = pytest.mark.limits

# Far above the 1 s settings, far below forever.
CLOSED_WITHIN_S = 15


def closed_by_service(sock):
    """True when the service closes the connection (end of stream or reset) within the
    bound; False when it still holds it open after that."""
    sock.settimeout(CLOSED_WITHIN_S)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def connect(svc):
    return socket.create_connection(("127.0.0.1", svc.port), timeout=CLOSED_WITHIN_S)


def get_request(svc, path="/", keep_alive=True):
    close = "" if keep_alive else "Connection: close\r\n"
    return (f"GET {path} HTTP/1.1\r\nHost: bk.{svc.service_host}\r\nAuthorization: {svc.auth('bk')}\r\n"
            f"{close}\r\n").encode()


def read_answer(sock):
    """One answer with a Content-Length body from a keep-alive connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += sock.recv(65536)
    return int(head.split()[1]), body


def test_slow_and_idle_connections_are_closed(service_factory):
    svc = service_factory(port=0, extra_args=["--header-timeout", "1", "--idle-timeout", "1"])
    silent = connect(svc)
    half_head = connect(svc)
    half_head.sendall(get_request(svc)[:30])
    kept = connect(svc)
    kept.sendall(get_request(svc))
    assert read_answer(kept)[0] == 200
    # A header sent one byte at a time, each well within the idle time, still has one deadline.
    dribble = connect(svc)
    request = get_request(svc)
    try:
        for byte in request[:40]:  # 2 s in all
            dribble.sendall(bytes([byte]))
            time.sleep(0.05)
    except (BrokenPipeError, ConnectionResetError):
        pass  # closed already
    for name, sock in [("silent", silent), ("half head", half_head), ("idle keep-alive", kept),
                       ("dribbled head", dribble)]:
        with sock:
            assert closed_by_service(sock), name
    # The service itself is as it was.
    assert svc.request("GET", "/").status == 200


def test_a_body_that_stops_coming_is_given_up(service_factory):
    svc = service_factory(port=0, extra_args=["--idle-timeout", "1"])
    with connect(svc) as sock:
        sock.sendall((f"PUT /bk/stalled HTTP/1.1\r\nHost: {svc.service_host}\r\n"
                      f"Authorization: {svc.auth('bk')}\r\nContent-Length: 1000\r\n\r\npart").encode())
        assert closed_by_service(sock)
    assert svc.head("/stalled") is None


def test_connection_cap_makes_room_or_refuses_at_once(service_factory):
    svc = service_factory(port=0, extra_args=["--max-connections", "3", "--header-timeout", "60"])
    # Three connections, each served once and now idle, in this order.
    idle = []
    for _ in range(3):
        sock = connect(svc)
        sock.sendall(get_request(svc))
        assert read_answer(sock)[0] == 200
        idle.append(sock)
    time.sleep(1)  # lets the service see them idle
    # An idle connection gives way to a new one.
    with connect(svc) as newcomer:
        newcomer.sendall(get_request(svc, keep_alive=False))
        assert read_answer(newcomer)[0] == 200
    readable, _, _ = select.select(idle, [], [], CLOSED_WITHIN_S)
    closed = [sock for sock in readable if sock.recv(1) == b""]
    assert len(closed) == 1
    kept = [sock for sock in idle if sock not in closed]
    # Connections in the middle of a request body do not; a new one is told at once.
    # (The pauses let the service see the newcomer's close and read the partial bodies.)
    time.sleep(1)
    for number, sock in enumerate(kept):
        sock.sendall(put_request(svc, f"/busy{number}", 10) + b"12345")
    time.sleep(1)
    busy = kept + [connect(svc)]
    busy[-1].sendall(put_request(svc, "/busy2", 10) + b"12345")
    time.sleep(1)
    with connect(svc) as extra:
        extra.settimeout(CLOSED_WITHIN_S)
        answer = extra.recv(65536)
    assert answer.startswith(b"HTTP/1.1 503 ") and answer.endswith(b"error: too many open connections"), answer
    for sock in busy:
        assert read_answer_after(sock, b"67890")[0] == 200
        sock.close()


def put_request(svc, path, length):
    """The head of a PUT of a length-byte file."""
    return (f"PUT /bk{path} HTTP/1.1\r\nHost: {svc.service_host}\r\nAuthorization: {svc.auth('bk')}\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def test_headers_dripped_at_the_cap_make_room_for_others(service_factory):
    """A peer that keeps every place filled with connections dripping their headers, one
    byte at a time and reopened when closed, does not keep others out: the connection that
    has been sending its header longest gives way."""
    cap = 8
    svc = service_factory(port=0, extra_args=["--max-connections", str(cap), "--header-timeout", "30"])
    stop = threading.Event()
    dripping = []

    def drip():
        while not stop.is_set():
            try:
                with connect(svc) as sock:
                    dripping.append(sock)
                    sock.sendall(b"GET / HTTP/1.1\r\n")
                    while not stop.wait(0.2):
                        sock.sendall(b"X")
            except OSError:
                pass  # closed by the service: open the next one
    drips = [threading.Thread(target=drip, daemon=True) for _ in range(2 * cap)]
    for thread in drips:
        thread.start()
    try:
        time.sleep(2)  # every place taken, the oldest heads dripping for a while
        assert len(dripping) >= cap, len(dripping)
        # An ordinary client is served every time while the drip goes on.
        for _ in range(5):
            with socket.create_connection(("127.0.0.1", svc.port), timeout=5) as sock:
                sock.sendall(get_request(svc, keep_alive=False))
                assert read_answer(sock)[0] == 200
            time.sleep(0.3)
    finally:
        stop.set()
        for thread in drips:
            thread.join(timeout=10)


def read_answer_after(sock, rest):
    sock.sendall(rest)
    return read_answer(sock)


def test_idle_sockets_cannot_exhaust_descriptors(service_factory, tmp_path):
    # With few descriptors, more idle sockets than kovad could ever hold open.
    wrapper = tmp_path / "kovad-few-fds"
    wrapper.write_text(f"#!/bin/sh\nulimit -n 64\nexec {KOVAD_BIN} \"$@\"\n")
    wrapper.chmod(0o755)
    svc = Service(wrapper, tmp_path / "data", port=0, control=False, extra_args=["--max-connections", "32"])
    svc.start()
    try:
        idle = [connect(svc) for _ in range(100)]
        answer = svc.request("GET", "/")
        assert answer.status == 200, answer
        for sock in idle:
            sock.close()
    finally:
        assert svc.stop() == 0


def test_a_low_soft_descriptor_limit_is_raised_to_keep_the_connection_cap(tmp_path):
    # At a soft limit of 256 the cap would be (256 - 32) / 4 = 56 connections; raised, the
    # default 512 stands, and a hundred idle clients stay connected.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < 512 * 4 + 64:
        pytest.skip(f"the hard descriptor limit ({hard}) is below what the default cap needs")
    wrapper = tmp_path / "kovad-low-soft"
    wrapper.write_text(f"#!/bin/sh\nulimit -Sn 256\nexec {KOVAD_BIN} \"$@\"\n")
    wrapper.chmod(0o755)
    svc = Service(wrapper, tmp_path / "data", port=0, control=False)
    svc.start()
    try:
        limits = Path(f"/proc/{svc.proc.pid}/limits").read_text()
        soft = next(line.split()[3] for line in limits.splitlines() if line.startswith("Max open files"))
        assert soft == "unlimited" or int(soft) >= 512 * 4 + 64, limits
        idle = [connect(svc) for _ in range(100)]
        assert svc.request("GET", "/").status == 200
        readable, _, _ = select.select(idle, [], [], 0.5)
        assert readable == [], "idle connections were closed to make room"
        for sock in idle:
            sock.close()
    finally:
        assert svc.stop() == 0


# --- two multipart uploads of one path ------------------------------------------------------

class Uploader:
    """One client with one keep-alive connection, as an uploading program has."""

    def __init__(self, svc, path, data):
        self.svc, self.path, self.data = svc, path, data
        self.conn = svc.connection(svc.service_host)

    def send(self, stage, body=b"", **headers):
        sent = {"Content-Type": "", "Authorization": self.svc.auth("bk"), "X-Kova-Multi-Disorder": "true",
                "X-Kova-Multi-Stage": stage, "Content-Length": str(len(body))}
        sent.update({k.replace("_", "-"): str(v) for k, v in headers.items()})
        self.conn.request("PUT", "/bk" + self.path, body=body, headers=sent)
        resp = self.conn.getresponse()
        return resp.status, resp.read()

    def initiate(self):
        return self.send("initiate", x_kova_automkdir="true", x_kova_overwrite="true",
                         x_kova_multi_length=len(self.data))

    def block(self, index):
        part = self.data[index * BLOCK_BYTES:(index + 1) * BLOCK_BYTES]
        return self.send("upload", part, x_kova_part_id=index, x_kova_multi_length=len(part))

    def complete(self):
        return self.send("complete")


BUSY = (b"error: another multipart upload of this path is in progress (a block of it is arriving); "
        b"try again once it has finished")


class PooledConnections(Uploader):
    """Clients behind a proxy that pools its upstream connections: each request goes out
    on whichever connection of the pool comes next, whoever sent it."""

    def __init__(self, svc, path, data, pool):
        self.svc, self.path, self.data, self.pool = svc, path, data, pool

    def send(self, stage, body=b"", **headers):
        self.conn = self.pool.pop(0)
        self.pool.append(self.conn)
        return Uploader.send(self, stage, body, **headers)


def upload_all(uploader):
    assert uploader.initiate()[0] == 200
    for index in range(len(uploader.data) // BLOCK_BYTES):
        assert uploader.block(index) == (200, b""), index
    assert uploader.complete() == (200, b"")


@pytest.mark.multipart
def test_uploads_one_after_the_other_through_pooled_connections(svc_plain):
    pool = [svc_plain.connection(svc_plain.service_host) for _ in range(3)]
    for round_number, blocks in enumerate([3, 3, 4]):
        uploader = PooledConnections(svc_plain, "/pooled.bin", os.urandom(blocks * BLOCK_BYTES), pool)
        upload_all(uploader)
        assert svc_plain.get_object("/pooled.bin") == uploader.data, round_number


class HalfSentBlock:
    """A block whose header and first bytes are sent, the rest held back: an uploader at work."""

    def __init__(self, uploader, index):
        self.part = uploader.data[index * BLOCK_BYTES:(index + 1) * BLOCK_BYTES]
        self.conn = uploader.svc.connection(uploader.svc.service_host)
        self.conn.putrequest("PUT", "/bk" + uploader.path)
        for name, value in [("Content-Type", ""), ("Authorization", uploader.svc.auth("bk")),
                            ("X-Kova-Multi-Disorder", "true"), ("X-Kova-Multi-Stage", "upload"),
                            ("X-Kova-Part-Id", index), ("X-Kova-Multi-Length", len(self.part)),
                            ("Content-Length", len(self.part))]:
            self.conn.putheader(name, str(value))
        self.conn.endheaders(self.part[:1000])

    def finish(self):
        self.conn.send(self.part[1000:])
        resp = self.conn.getresponse()
        return resp.status, resp.read()


class HeldBlock:
    """A block sent whole whose answer the service holds back (a delay rule): between its
    arrival and its answer it counts as arriving, as blocks in flight do. The hold is long
    enough for the test's next request to be answered first under a sanitizer on a busy
    machine."""

    def __init__(self, uploader, index, delay_ms=4000):
        svc = uploader.svc
        svc.add_fault(method="PUT", path=uploader.path, delay_ms=delay_ms, action="delay",
                      headers={"X-Kova-Multi-Stage": "upload", "X-Kova-Part-Id": str(index)})
        seen = len(svc.requests())
        self.answer = {}
        self.thread = threading.Thread(target=lambda: self.answer.update(got=uploader.block(index)))
        self.thread.start()
        wait_for(lambda: len(svc.requests()) > seen, "the block at the service")

    def finish(self):
        self.thread.join()
        return self.answer["got"]


def unread_bytes_towards(client_port):
    """How many bytes the service has not yet read from the connection whose client end is
    client_port (the receive queue of its end, from /proc/net/tcp), None when not found."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                if remote_port == client_port:
                    return int(fields[4].split(":")[1], 16)
    return None


def wait_until_read_by_the_service(conn):
    """Until the service has read every byte sent on conn, and a moment more for it to act
    on what it read."""
    port = conn.sock.getsockname()[1]
    wait_for(lambda: unread_bytes_towards(port) == 0, "the service reading the block's start")
    time.sleep(0.2)


def initiate_when_seen(uploader, expected):
    """An initiate, again until its answer is expected: the service sees a connection
    closed a moment after it was."""
    answer = None
    for _ in range(100):
        answer = uploader.initiate()
        if answer[0] == expected:
            break
        time.sleep(0.05)
    return answer


@pytest.mark.multipart
@pytest.mark.parametrize("kind", ["own connections", "one connection per request", "pooled connections"])
def test_an_initiate_is_refused_while_a_block_arrives(svc_plain, kind):
    total = 3 * BLOCK_BYTES
    pool = [svc_plain.connection(svc_plain.service_host) for _ in range(2)]
    make = {"own connections": Uploader, "one connection per request": OneConnectionPerRequest,
            "pooled connections": lambda *a: PooledConnections(*a, pool)}[kind]
    first = make(svc_plain, "/same.bin", os.urandom(total))
    second = make(svc_plain, "/same.bin", os.urandom(total))
    # An initiate sent again (its answer lost) before any block came is taken.
    assert first.initiate()[0] == 200
    assert first.initiate()[0] == 200
    assert first.block(0)[0] == 200
    arriving = HeldBlock(first, 1)
    assert second.initiate() == (409, BUSY)
    assert arriving.finish() == (200, b"")
    assert first.block(2)[0] == 200
    assert first.complete() == (200, b"")
    assert svc_plain.get_object("/same.bin") == first.data
    # Once the first one is done the second may start over at once.
    upload_all(second)
    assert svc_plain.get_object("/same.bin") == second.data
    # An uploader that stopped half-way, even a moment ago, does not hold the path.
    crashed = make(svc_plain, "/same.bin", os.urandom(total))
    assert crashed.initiate()[0] == 200
    assert crashed.block(0)[0] == 200
    half = HalfSentBlock(crashed, 1)
    # Closed before the service read its header, the block would be taken up (and hold the
    # path) only after the initiate below; an initiate cannot ask, as one answered 200
    # replaces the session the block belongs to.
    wait_until_read_by_the_service(half.conn)
    half.conn.close()
    assert initiate_when_seen(second, 200)[0] == 200
    # Block 0 of the dropped upload is not in the new one.
    assert second.complete()[0] == 400
    upload_all(second)
    assert svc_plain.get_object("/same.bin") == second.data


@pytest.mark.multipart
def test_two_obxtool_uploads_of_one_path_never_store_a_mixture(service, obxtool, tmp_path):
    # Blocks slowed down so that the two runs overlap.
    service.add_fault(method="PUT", headers={"X-Kova-Multi-Stage": "upload"}, action="delay", delay_ms=30,
                      count=10000)
    before = None
    for round_number in range(3):
        files = []
        for side in "ab":
            data = os.urandom(12 * BLOCK_BYTES)
            local = tmp_path / f"{round_number}{side}" / "big.bin"
            local.parent.mkdir()
            local.write_bytes(data)
            files.append((local, data))
        runs = [subprocess.Popen([obxtool, "-q", "-b", "bk", "-p", "pw", "upload", str(local), "/same.bin"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                for local, _ in files]
        outputs = [run.communicate(timeout=120)[0] for run in runs]
        stored = service.get_object("/same.bin") if round_number or any(run.returncode == 0 for run in runs) \
            else None
        assert stored in (files[0][1], files[1][1], before), f"round {round_number}: a mixture; {outputs}"
        for run, (local, data), output in zip(runs, files, outputs):
            # One that succeeded stored its file; one that did not said so.
            assert (run.returncode == 0) == (stored == data), (round_number, run.returncode, output)
            assert run.returncode == 0 or b"StatusCode:409" in output, output
        before = stored


class OneConnectionPerRequest(Uploader):
    """A client behind a proxy that keeps no upstream connection: every request comes on a
    new one, so the connection tells nothing about who sends it."""

    def __init__(self, svc, path, data):
        self.svc, self.path, self.data = svc, path, data

    def send(self, stage, body=b"", **headers):
        sent = [("Content-Type", ""), ("X-Kova-Multi-Disorder", "true"), ("X-Kova-Multi-Stage", stage)]
        sent += [(k.replace("_", "-"), str(v)) for k, v in headers.items()]
        answer = self.svc.request("PUT", self.path, manage=True, headers=sent, body=body)
        return answer.status, answer.body


MIXED = (b"error: a block of this multipart upload arrived twice with different bytes, so two uploads "
         b"of this path were sending to it; it cannot complete and the file stays as it was; "
         b"initiate it again")


@pytest.mark.multipart
@pytest.mark.parametrize("order", ["interleaved", "one after the other"])
def test_two_uploads_on_new_connections_never_store_a_mixture(svc_plain, order):
    blocks = 12
    old = b"the file as it was"
    answer = svc_plain.request("PUT", "/mix.bin", manage=True, body=old,
                               headers=[("Content-Type", ""), ("X-Kova-Overwrite", "true")])
    assert answer.status == 200, answer
    first = OneConnectionPerRequest(svc_plain, "/mix.bin", os.urandom(blocks * BLOCK_BYTES))
    second = OneConnectionPerRequest(svc_plain, "/mix.bin", os.urandom(blocks * BLOCK_BYTES))
    assert first.initiate()[0] == 200
    # Nothing tells the second initiate from one of an uploader that gave up.
    assert second.initiate()[0] == 200
    if order == "interleaved":
        sends = [(side, index) for index in range(blocks) for side in (first, second)]
        clash = 1  # the second one's block 0
    else:
        sends = [(side, index) for side in (first, second) for index in range(blocks)]
        clash = blocks
    answers = [side.block(index) for side, index in sends]
    # The first copy of a block index with other bytes voids the upload; nothing after it
    # is taken.
    assert [status for status, _ in answers[:clash]] == [200] * clash, answers
    assert answers[clash:] == [(409, MIXED)] * (len(sends) - clash), answers[clash:clash + 2]
    assert first.complete() == (409, MIXED)
    assert second.complete() == (409, MIXED)
    assert svc_plain.get_object("/mix.bin") == old
    # An initiate starts it anew, and a block sent again with its own bytes (a retry) is
    # harmless.
    assert second.initiate()[0] == 200
    for index in [0, 1, 1] + list(range(2, blocks)) + [0]:
        assert second.block(index) == (200, b""), index
    assert second.complete() == (200, b"")
    assert svc_plain.get_object("/mix.bin") == second.data


@pytest.mark.multipart
@pytest.mark.parametrize("same", [True, False])
def test_a_copy_of_a_block_still_arriving_is_compared_once_that_one_ended(svc_plain, same):
    total = 2 * BLOCK_BYTES
    first = Uploader(svc_plain, "/race.bin", os.urandom(total))
    second = Uploader(svc_plain, "/race.bin", first.data if same else os.urandom(total))
    assert first.initiate()[0] == 200
    # The first copy has arrived whole but is not recorded yet when the second comes.
    arriving = HeldBlock(first, 0)
    copy = second.block(0)
    assert arriving.finish() == (200, b"")
    # Either both hold the same bytes (a retry), or the second is told, never both stored.
    assert copy == ((200, b"") if same else (409, MIXED))
    assert first.block(1)[0] == (200 if same else 409)
    assert first.complete()[0] == (200 if same else 409)
    assert svc_plain.get_object("/race.bin") == (first.data if same else None)


def stage_status(svc, path, name):
    headers = [("Content-Type", ""), ("X-Kova-Multi-Disorder", "true"), ("X-Kova-Multi-Stage", name)]
    return svc.request("PUT", path, manage=True, headers=headers, body=b"").status


@pytest.fixture
def svc_plain(service_factory):
    return service_factory(port=0)


# --- names, headers, sizes -------------------------------------------------------------

def test_names_that_are_not_utf8_are_refused(svc_plain):
    svc = svc_plain
    multipart = [("Content-Type", ""), ("X-Kova-Multi-Disorder", "true"), ("X-Kova-Multi-Stage", "initiate"),
                 ("X-Kova-Multi-Length", "5"), ("X-Kova-Automkdir", "true")]
    bad_names = [b"/bad\xff.txt", b"/dir\xc3/x", b"/overlong\xc0\xaf", b"/surrogate\xed\xa0\x80",
                 b"/beyond\xf4\x90\x80\x80"]
    for name in bad_names:
        for method, headers in [("PUT", [("X-Kova-Automkdir", "true")]), ("POST", [("Folder", "true")]),
                                ("PUT", multipart)]:
            answer = svc.request(method, name, manage=True, headers=headers, body=b"hello")
            assert (answer.status, answer.body) == (
                400, b"error: path is not valid UTF-8; names are stored only as UTF-8"), (name, method, headers)
    assert svc.request("GET", "/").body.count(b'"name"') == 0
    good = "/caf\u00e9/\u65e5\u672c-\U0001f600.txt"
    svc.put_object(good, b"ok")
    names = [entry["name"] for entry in svc.listing(os.path.dirname(good))]
    assert names == [os.path.basename(good)]
    assert svc.get_object(good) == b"ok"


def test_two_host_headers_are_refused(svc_plain):
    svc = svc_plain
    svc.put_object("/a", b"1")
    for hosts in [(f"bk.{svc.service_host}", "example.org"), ("example.org", f"bk.{svc.service_host}"),
                  (f"bk.{svc.service_host}", f"bk.{svc.service_host}")]:
        request = (f"GET /a HTTP/1.1\r\nHost: {hosts[0]}\r\nHost: {hosts[1]}\r\n"
                   f"Authorization: {svc.auth('bk')}\r\nConnection: close\r\n\r\n").encode()
        with connect(svc) as sock:
            sock.sendall(request)
            status, body = read_answer(sock)
        assert (status, body) == (400, b"error: malformed request: more than one Host header"), hosts


@pytest.mark.parametrize("extra, length, status", [
    ([], 2 ** 50, 413),
    (["--max-object", "3000000"], 3000001, 413),
    (["--max-object", "3000000"], 3000000, 200),
])
def test_largest_object(service_factory, extra, length, status):
    svc = service_factory(port=0, extra_args=extra)
    headers = [("Content-Type", ""), ("X-Kova-Multi-Disorder", "true"), ("X-Kova-Multi-Stage", "initiate"),
               ("X-Kova-Multi-Length", str(length))]
    answer = svc.request("PUT", "/huge", manage=True, headers=headers, body=b"")
    assert answer.status == status, answer
    if status == 413:
        assert b"largest object" in answer.body


# --- passwords ---------------------------------------------------------------------------

class NoPasswordService(Service):
    """Names its buckets on the command line without their passwords."""

    def command(self):
        with_password = {f"{name}:{password}": name for name, password in self.buckets.items()}
        return [with_password.get(arg, arg) for arg in super().command()]


def test_password_from_the_environment_stays_out_of_the_process_list(tmp_path, monkeypatch):
    monkeypatch.setenv("KOVAD_PASSWORD_MY_BUCKET_1", "hidden-secret")
    svc = NoPasswordService(KOVAD_BIN, tmp_path / "d", port=0, buckets={"my.bucket-1": "hidden-secret"},
                            control=False)
    svc.start()
    try:
        cmdline = Path(f"/proc/{svc.proc.pid}/cmdline").read_bytes()
        assert b"my.bucket-1" in cmdline and b"hidden-secret" not in cmdline
        svc.put_object("/x", b"1", bucket="my.bucket-1")
        assert svc.get_object("/x", bucket="my.bucket-1") == b"1"
    finally:
        assert svc.stop() == 0
    monkeypatch.delenv("KOVAD_PASSWORD_MY_BUCKET_1")
    result = subprocess.run([KOVAD_BIN, "--data", str(tmp_path / "d"), "--port", "0", "--bucket", "my.bucket-1"],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    assert result.returncode == 1
    assert b"set KOVAD_PASSWORD_MY_BUCKET_1" in result.stderr, result.stderr


@pytest.mark.parametrize("mode, warned", [(0o600, False), (0o640, True), (0o644, True)])
def test_bucket_file_readable_by_others_is_warned_about(tmp_path, mode, warned):
    config = tmp_path / "buckets.conf"
    config.write_text("bk pw\n")
    config.chmod(mode)
    command = [KOVAD_BIN, "--data", str(tmp_path / "d"), "--port", "0", "--config", str(config)]
    err_path = tmp_path / "err"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        try:
            assert proc.stdout.readline().startswith(b"kovad listening ")
        finally:
            proc.terminate()
            proc.wait(20)
            proc.stdout.close()
    text = err_path.read_bytes()
    assert (b"other users may read it" in text) == warned, text


# --- answers while other connections change the tree ----------------------------------

def test_answers_for_a_folder_being_made_or_filled_never_fail(svc_plain):
    """Each writer makes folders one after the other (by an upload that creates its parent,
    by a new folder, and fills them); its reader asks at the same moment about names in the
    folder being made. Every answer must be 200, 404 or a 409 for a folder not empty,
    never a 500 of a check that raced with the change."""
    svc = svc_plain
    writers, folders = 4, 1500
    current = [0] * writers
    odd = []

    def ask(conn, method, target, manage=False, body=None, headers=()):
        sent = {"Authorization": svc.auth("bk"), **dict(headers)}
        if body is not None or method in ("PUT", "POST"):
            sent["Content-Length"] = str(len(body or b""))
        conn.request(method, ("/bk" if manage else "") + target, body=body, headers=sent)
        resp = conn.getresponse()
        resp.read()
        return resp.status

    def writer(number):
        conn = svc.connection(svc.service_host)
        for i in range(folders):
            folder = f"/w{number}/d{i}"
            if i % 2:
                odd.extend(s for s in [ask(conn, "POST", folder, True, headers={"Folder": "true"})] if s != 200)
            for name in ("f", "g"):
                status = ask(conn, "PUT", f"{folder}/{name}", True, b"x",
                             {"Content-Type": "", "X-Kova-Automkdir": "true", "X-Kova-Overwrite": "true"})
                if status != 200:
                    odd.append(("PUT", status))
            current[number] = i + 1
        current[number] = -1

    def reader(number):
        conn = svc.connection(f"bk.{svc.service_host}")
        manage = svc.connection(svc.service_host)
        while current[number] >= 0:
            folder = f"/w{number}/d{current[number]}"
            for method, target, allowed, on in [("HEAD", f"{folder}/missing", (404,), conn),
                                                ("HEAD", f"{folder}/f", (200, 404), conn),
                                                ("GET", f"{folder}/f", (200, 404), conn),
                                                ("GET", f"{folder}/", (200, 404), conn),
                                                ("DELETE", f"{folder}/missing", (404,), manage),
                                                ("DELETE", folder, (200, 404, 409), manage)]:
                status = ask(on, method, target, manage=on is manage)
                if status not in allowed:
                    odd.append((method, target, status))

    threads = [threading.Thread(target=job, args=(n,)) for n in range(writers) for job in (writer, reader, reader)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert odd == []
