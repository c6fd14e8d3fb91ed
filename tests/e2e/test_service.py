"""kovad against its own protocol: both URL shapes, paging, multipart uploads, credentials,
unsafe paths, persistence, fault rules, the request log and TLS. These tests need only
kovad; each runs it on an ephemeral port."""
import base64
import calendar
import hashlib
import json
import os
import queue
import re
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import KOVAD_BIN
from kova import BLOCK_BYTES, END_ITER, Service, wait_for

EXISTS = b"error: file or folder already exists"
FORBIDDEN = b"Forbidden: bad bucket credentials"
PUT_HEADERS = [("Content-Type", ""), ("X-Kova-Automkdir", "true"), ("X-Kova-Overwrite", "true")]


@pytest.fixture
def svc(service_factory):
    return service_factory(port=0)


def put(svc, path, body, automkdir=True, overwrite=True, extra=()):
    headers = [("Content-Type", "")]
    headers += [("X-Kova-Automkdir", "true")] if automkdir else []
    headers += [("X-Kova-Overwrite", "true")] if overwrite else []
    return svc.request("PUT", path, manage=True, headers=headers + list(extra), body=body)


def stage(svc, path, name, body=None, **headers):
    """One multipart request; headers given as x_kova_part_id=3 and so on."""
    sent = [("Content-Type", ""), ("X-Kova-Multi-Disorder", "true"), ("X-Kova-Multi-Stage", name)]
    sent += [(key.replace("_", "-"), str(value)) for key, value in headers.items()]
    return svc.request("PUT", path, manage=True, headers=sent, body=body)


def initiate(svc, path, total, mtime=None):
    extra = {} if mtime is None else {"x_kova_meta_local_mtime": mtime}
    return stage(svc, path, "initiate", x_kova_automkdir="true", x_kova_overwrite="true",
                 x_kova_multi_length=total, **extra)


def block(svc, path, index, data, length=None):
    return stage(svc, path, "upload", data, x_kova_part_id=index,
                 x_kova_multi_length=len(data) if length is None else length)


def page(svc, path, iterator=None):
    answer = svc.request("GET", path, headers=[] if iterator is None else [("X-List-Iter", iterator)])
    assert answer.status == 200, answer
    return json.loads(answer.body)


def raw_exchange(svc, request: bytes) -> bytes:
    """Sends bytes on a fresh connection and reads until the service closes it."""
    with socket.create_connection(("127.0.0.1", svc.port), timeout=20) as sock:
        sock.sendall(request)
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
        return received


def raw_get(svc, path, extra=""):
    auth = svc.auth("bk")
    return (f"GET {path} HTTP/1.1\r\nHost: bk.{svc.service_host}\r\nAuthorization: {auth}\r\n"
            f"{extra}Connection: close\r\n\r\n").encode()


def split_answer(raw: bytes):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return int(lines[0].split()[1]), headers, body


def test_each_request_kind_on_its_url_shape(svc):
    assert put(svc, "/d/a.txt", b"hello").status == 200
    assert svc.request("POST", "/e", manage=True, headers=[("Folder", "true")]).status == 200
    assert svc.request("HEAD", "/d/a.txt").headers["x-kova-file-size"] == "5"
    assert svc.request("GET", "/d/a.txt").body == b"hello"
    assert [e["name"] for e in page(svc, "/")["files"]] == ["d", "e"]
    for method, manage in [("PUT", False), ("POST", False), ("DELETE", False),
                           ("HEAD", True), ("GET", True), ("PATCH", True), ("PATCH", False)]:
        answer = svc.request(method, "/d/a.txt", manage=manage, headers=PUT_HEADERS + [("Folder", "true")],
                             body=b"other")
        assert answer.status == 405, (method, manage)
    assert svc.get_object("/d/a.txt") == b"hello"
    # The host decides the shape: its port is ignored, the service name matched in any case.
    hosts = [(f"bk.{svc.service_host.upper()}:1", 200), (f"bk.{svc.service_host}", 200),
             ("bk.example.org", 400), (f"bk{svc.service_host}", 400), (f"ghost.{svc.service_host}", 403)]
    for host, status in hosts:
        assert svc.request("GET", "/d/a.txt", host=host).status == status, host
    assert svc.request("DELETE", "/d/a.txt", manage=True).status == 200
    assert svc.head("/d/a.txt") is None


def test_head_reports_type_size_and_times(svc):
    svc.put_object("/old.txt", b"abc", mtime=-86400)
    svc.put_object("/plain.bin", b"12345")
    svc.mkdir("/dir")
    cases = [("/old.txt", "file", "3", "-86400"), ("/plain.bin", "file", "5", None),
             ("/dir", "folder", "0", None), ("/", "folder", "0", None)]
    for path, kind, size, mtime in cases:
        head = svc.head(path)
        got = (head["x-kova-file-type"], head["x-kova-file-size"], head.get("x-kova-meta-local-mtime"))
        assert got == (kind, size, mtime), path
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", head["x-kova-file-date"]), path
    written = int(os.stat(Path(svc.data_dir) / "bk" / "data" / "plain.bin").st_mtime)
    assert svc.head("/plain.bin")["x-kova-file-date"] == time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(written))
    for path in ["/nope", "/old.txt/below-a-file"]:
        missing = svc.request("HEAD", path)
        assert (missing.status, missing.body) == (404, b""), path


def test_whole_upload_conflicts(svc):
    svc.put_object("/f", b"one", mtime=10)
    svc.mkdir("/folder")
    cases = [
        ("existing file kept", "/f", True, False, 409, EXISTS),
        ("folder never replaced", "/folder", True, True, 409, EXISTS),
        ("bucket root", "/", True, True, 409, EXISTS),
        ("file as parent", "/f/x", True, True, 409, b"error: wrong object type: parent is a file"),
        ("missing parent", "/no/x", False, True, 404, b"error: parent folder not found"),
        ("parents made", "/p/q/r", True, False, 200, b""),
        ("replaced", "/f", False, True, 200, b""),
    ]
    for name, path, automkdir, overwrite, status, body in cases:
        answer = put(svc, path, b"two", automkdir, overwrite)
        assert (answer.status, answer.body) == (status, body), name
    assert svc.get_object("/f") == b"two"
    assert "x-kova-meta-local-mtime" not in svc.head("/f")  # the old time went with the old bytes
    assert svc.get_object("/p/q/r") == b"two"
    assert svc.head("/no") is None
    assert svc.head("/folder")["x-kova-file-type"] == "folder"


def test_listing_pages_in_byte_order(service_factory):
    svc = service_factory(port=0, page_size=2)
    for name, mtime in [("b", 5), ("A", 100), ("a", None), ("\u00e9", -3), ("c d", 7)]:
        svc.put_object(f"/x/{name}", name.encode() * 2, mtime=mtime)
    svc.mkdir("/x/Z-dir")
    svc.mkdir("/x/empty")
    pages, iterator = [], None
    while iterator != END_ITER:
        got = page(svc, "/x", iterator)
        pages.append([e["name"] for e in got["files"]])
        iterator = got["iter"]
        assert iterator, pages
    assert pages == [["A", "Z-dir"], ["a", "b"], ["c d", "empty"], ["\u00e9"]]
    entries = {e["name"]: e for e in svc.listing("/x")}
    a_date = calendar.timegm(time.strptime(svc.head("/x/a")["x-kova-file-date"], "%Y-%m-%dT%H:%M:%SZ"))
    assert entries["A"] == {"name": "A", "ctime": 100, "size": 2, "type": "file"}
    assert entries["\u00e9"] == {"name": "\u00e9", "ctime": -3, "size": 4, "type": "file"}
    assert entries["a"]["ctime"] == a_date
    assert (entries["Z-dir"]["type"], entries["Z-dir"]["size"]) == ("folder", 0)
    # A folder that fits one page exactly: that page is the last.
    svc.put_object("/two/1", b"")
    svc.put_object("/two/2", b"")
    assert page(svc, "/two")["iter"] == END_ITER
    assert svc.request("GET", "/x/empty").body == b'{"files":[],"iter":"bmV4dCBpbmRleDpFT0Y="}'
    assert svc.request("GET", "/missing").status == 404
    bad_iters = ["not base64!", base64.b64encode(b"before:a").decode(), "YWZ0ZXI"]
    for bad in bad_iters:
        assert svc.request("GET", "/x", headers=[("X-List-Iter", bad)]).status == 400, bad


def test_iterator_stays_valid_while_listed_entries_are_deleted(service_factory):
    svc = service_factory(port=0, page_size=2)
    names = [f"f{i}" for i in range(7)]
    for name in names:
        svc.put_object(f"/d/{name}", b"x")
    seen, iterator = [], None
    while iterator != END_ITER:
        got = page(svc, "/d", iterator)
        for entry in got["files"]:
            assert svc.delete(f"/d/{entry['name']}") == 200
        seen += [e["name"] for e in got["files"]]
        iterator = got["iter"]
    assert seen == names
    assert svc.listing("/d") == []


def test_next_page_sees_changes_made_after_the_first(service_factory):
    svc = service_factory(port=0, page_size=2)
    for name in ["b", "d", "f", "h"]:
        svc.put_object(f"/c/{name}", b"x")
        svc.put_object(f"/other/{name}0", b"x")
    by_hand = Path(svc.data_dir) / "bk" / "data" / "c" / "g"

    def names(path, iterator=None):
        got = page(svc, path, iterator)
        return [e["name"] for e in got["files"]], got["iter"]

    # The service keeps a folder's names only once its change time is well past.
    time.sleep(0.3)
    assert names("/other")[0] == ["b0", "d0"]
    first, after_first = names("/c")
    assert first == ["b", "d"]
    svc.put_object("/c/e", b"x")
    assert svc.delete("/c/f") == 200
    assert names("/c", after_first) == (["e", "h"], END_ITER)

    time.sleep(0.3)
    assert names("/c") == (["b", "d"], after_first)
    by_hand.write_bytes(b"copied in by hand")
    second, after_second = names("/c", after_first)
    assert second == ["e", "g"]
    assert names("/c", after_second) == (["h"], END_ITER)
    assert [e["name"] for e in svc.listing("/other")] == ["b0", "d0", "f0", "h0"]


def test_range_reads(svc):
    data = os.urandom(3 * BLOCK_BYTES + 5)
    size = len(data)
    svc.put_object("/big", data)
    svc.put_object("/empty", b"")
    cases = [
        ("/big", "bytes=0-1048575", 206, data[:BLOCK_BYTES], f"bytes 0-1048575/{size}"),
        ("/big", "bytes=1048576-1048580", 206, data[BLOCK_BYTES:BLOCK_BYTES + 5], f"bytes 1048576-1048580/{size}"),
        ("/big", f"bytes=3145728-{size + 100}", 206, data[3145728:], f"bytes 3145728-{size - 1}/{size}"),
        ("/big", "bytes=-4", 206, data[-4:], f"bytes {size - 4}-{size - 1}/{size}"),
        ("/big", f"bytes={size}-{size + 10}", 416, None, f"bytes */{size}"),
        ("/big", None, 200, data, None),
        ("/big", "bytes=9-3", 200, data, None),
        ("/empty", "bytes=0-10", 200, b"", None),
    ]
    for path, wanted, status, body, content_range in cases:
        answer = svc.request("GET", path, headers=[] if wanted is None else [("Range", wanted)])
        assert answer.status == status, wanted
        assert answer.headers.get("content-range") == content_range, wanted
        if body is not None:
            assert answer.body == body, wanted


def test_multipart_blocks_in_any_order_from_parallel_connections(svc):
    data = os.urandom(8 * BLOCK_BYTES + 1000)
    count = 9
    assert initiate(svc, "/deep/big.bin", len(data), mtime=1234).status == 200
    last = block(svc, "/deep/big.bin", count - 1, data[(count - 1) * BLOCK_BYTES:])
    assert last.status == 200
    early = stage(svc, "/deep/big.bin", "complete")
    assert (early.status, early.body) == (400, b"error: incomplete multipart upload, missing block 0")

    # Five workers, each on its own keep-alive connection, blocks out of order,
    # block 3 sent twice.
    todo = queue.Queue()
    for index in [5, 0, 3, 7, 1, 3, 6, 2, 4]:
        todo.put(index)
    statuses = []

    def worker():
        conn = svc.connection(svc.service_host)
        while True:
            try:
                index = todo.get_nowait()
            except queue.Empty:
                break
            body = data[index * BLOCK_BYTES:(index + 1) * BLOCK_BYTES]
            conn.request("PUT", "/bk/deep/big.bin", body=body, headers={
                "Authorization": svc.auth("bk"), "Content-Type": "", "X-Kova-Multi-Disorder": "true",
                "X-Kova-Multi-Stage": "upload", "X-Kova-Part-Id": str(index),
                "X-Kova-Multi-Length": str(len(body))})
            response = conn.getresponse()
            statuses.append((index, response.status, response.read()))
        conn.close()

    workers = [threading.Thread(target=worker) for _ in range(5)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert sorted(statuses) == sorted((i, 200, b"") for i in [5, 0, 3, 7, 1, 3, 6, 2, 4])
    assert stage(svc, "/deep/big.bin", "complete").status == 200
    assert svc.get_object("/deep/big.bin") == data
    head = svc.head("/deep/big.bin")
    assert (head["x-kova-file-size"], head["x-kova-meta-local-mtime"]) == (str(len(data)), "1234")
    again = stage(svc, "/deep/big.bin", "complete")
    assert again.status == 400 and again.body.find(b"wrong object type") > 0, again
    no_session = block(svc, "/deep/big.bin", 0, data[:BLOCK_BYTES])
    assert (no_session.status, no_session.body) == (404, b"error: no multipart upload in progress")
    never = stage(svc, "/never", "complete")
    assert (never.status, never.body) == (404, b"error: no multipart upload in progress")
    assert not list((Path(svc.data_dir) / "bk" / "staging").iterdir())


def test_multipart_block_checks(svc):
    total = 2 * BLOCK_BYTES + 10
    assert initiate(svc, "/m", total).status == 200
    full = b"x" * BLOCK_BYTES
    cases = [
        ("short middle block", 0, full[:-1], None),
        ("last block too long", 2, b"y" * 11, None),
        ("beyond the end", 3, b"y" * 10, None),
        ("length header differs from body", 1, full, BLOCK_BYTES - 1),
    ]
    for name, index, body, length in cases:
        assert block(svc, "/m", index, body, length).status == 400, name
    missing_header = stage(svc, "/m", "upload", full, x_kova_multi_length=BLOCK_BYTES)
    assert missing_header.status == 400
    svc.put_object("/file", b"f")
    refused = [("/file/x", 409), ("/", 409)]
    for path, status in refused:
        assert initiate(svc, path, 5).status == status, path
    # Initiating again starts over: blocks of the older session are gone.
    assert block(svc, "/m", 0, full).status == 200
    assert initiate(svc, "/m", 5).status == 200
    assert stage(svc, "/m", "complete").body == b"error: incomplete multipart upload, missing block 0"
    # Refused bodies and the replaced session left nothing behind.
    assert not list((Path(svc.data_dir) / "bk" / "tmp").iterdir())


def test_restart_keeps_objects_and_staged_blocks(svc):
    svc.put_object("/keep/a.txt", b"kept", mtime=42)
    data = os.urandom(BLOCK_BYTES + 10)
    assert initiate(svc, "/big", len(data), mtime=7).status == 200
    assert block(svc, "/big", 0, data[:BLOCK_BYTES]).status == 200
    port = svc.port
    svc.restart()
    assert svc.port == port
    assert svc.get_object("/keep/a.txt") == b"kept"
    assert svc.head("/keep/a.txt")["x-kova-meta-local-mtime"] == "42"
    assert block(svc, "/big", 1, data[BLOCK_BYTES:]).status == 200
    assert stage(svc, "/big", "complete").status == 200
    assert svc.get_object("/big") == data
    assert svc.head("/big")["x-kova-meta-local-mtime"] == "7"


def test_multipart_block_counts_only_once_it_arrived_whole(svc):
    total = 2 * BLOCK_BYTES
    first, second, newer = (os.urandom(BLOCK_BYTES) for _ in range(3))
    assert initiate(svc, "/kept", total).status == 200
    assert block(svc, "/kept", 1, second).status == 200
    # A body longer than its length header is refused and must not reach the next block.
    assert block(svc, "/kept", 0, first + b"spill", BLOCK_BYTES).status == 400
    assert block(svc, "/kept", 0, first).status == 200
    # A copy refused after it arrived leaves the recorded one as it was.
    refused = stage(svc, "/kept", "upload", os.urandom(BLOCK_BYTES), x_kova_part_id=0,
                    x_kova_multi_length=BLOCK_BYTES, content_md5=hashlib.md5(b"other").hexdigest())
    assert refused.status == 400
    assert stage(svc, "/kept", "complete").status == 200
    assert svc.get_object("/kept") == first + second
    # A copy sent again with its own bytes (a retry) is taken, across a restart.
    assert initiate(svc, "/replaced", total).status == 200
    assert block(svc, "/replaced", 0, first).status == 200
    assert block(svc, "/replaced", 1, second).status == 200
    svc.restart()
    assert block(svc, "/replaced", 1, second).status == 200
    assert stage(svc, "/replaced", "complete").status == 200
    assert svc.get_object("/replaced") == first + second
    # One sent again with other bytes is another upload's: the session is void, also after
    # a restart, and nothing is stored.
    assert initiate(svc, "/voided", total).status == 200
    assert block(svc, "/voided", 0, first).status == 200
    assert block(svc, "/voided", 1, second).status == 200
    assert block(svc, "/voided", 1, newer).status == 409
    svc.restart()
    assert block(svc, "/voided", 0, first).status == 409
    assert stage(svc, "/voided", "complete").status == 409
    assert svc.get_object("/voided") is None


def test_credentials_are_checked_on_every_request(service_factory):
    svc = service_factory(port=0, buckets={"bk": "pw", "other": "secret"})
    svc.put_object("/f", b"x")
    basic = lambda text: "Basic " + base64.b64encode(text.encode()).decode()  # noqa: E731
    credentials = [
        ("wrong password", {"password": "nope"}),
        ("another bucket's password", {"password": "secret"}),
        ("another bucket's user", {"authorization": basic("other:secret")}),
        ("unknown bucket", {"bucket": "ghost"}),
        ("no header", {"authorization": ""}),
        ("not basic", {"authorization": "Bearer pw"}),
        ("not base64", {"authorization": "Basic !!!"}),
    ]
    requests = [("HEAD", False, []), ("GET", False, []), ("PUT", True, PUT_HEADERS),
                ("DELETE", True, []), ("POST", True, [("Folder", "true")])]
    for name, how in credentials:
        for method, manage, headers in requests:
            answer = svc.request(method, "/f", manage=manage, headers=headers, body=b"y", **how)
            want = b"" if method == "HEAD" else FORBIDDEN
            assert (answer.status, answer.body) == (403, want), (name, method)
    assert svc.get_object("/f") == b"x"
    assert svc.get_object("/f", bucket="other") is None


def test_paths_cannot_leave_the_bucket(svc, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_bytes(b"s")
    svc.put_object("/in/file", b"x")
    data = Path(svc.data_dir) / "bk" / "data"
    os.symlink(outside, data / "link")
    os.symlink(outside / "secret", data / "in" / "flink")
    bad_targets = ["/a/../in/file", "/./in/file", "/in/%2e%2e/file", "/in%2Ffile", "/in%2ffile",
                   "/in/fi%00le", "/in/%zz", "/in/%4", "/in//file", "in/file",
                   "/link/secret", "/link", "/in/flink", "/link/new"]
    requests = [("GET", False, []), ("HEAD", False, []), ("PUT", True, PUT_HEADERS),
                ("DELETE", True, []), ("POST", True, [("Folder", "true")])]
    for target in bad_targets:
        for method, manage, headers in requests:
            full = ("/bk" if manage and target.startswith("/") else "") + target
            answer = svc.request(method, None, manage=manage, target=full, headers=headers, body=b"evil")
            assert answer.status == 400, (target, method)
    assert [e["name"] for e in svc.listing("/in")] == ["file"]
    assert sorted(p.name for p in outside.iterdir()) == ["secret"]
    assert (outside / "secret").read_bytes() == b"s"


def test_content_md5_is_checked(svc):
    body = b"checked body"
    good = hashlib.md5(body).hexdigest()
    cases = [
        ("matching digest", good, 200, b""),
        ("upper-case hex", good.upper(), 400, b"error: Content-MD5 malformed"),
        ("Base64 form", base64.b64encode(hashlib.md5(body).digest()).decode(), 400, b"error: Content-MD5 malformed"),
        ("digest of other bytes", hashlib.md5(b"other").hexdigest(), 400, b"error: Content-MD5 mismatch"),
    ]
    for name, digest, status, prefix in cases:
        svc.delete("/sum")
        answer = put(svc, "/sum", body, extra=[("Content-Md5", digest)])
        assert answer.status == status and answer.body.startswith(prefix), name
        assert (svc.get_object("/sum") is not None) == (status == 200), name
    assert initiate(svc, "/blocks", 3).status == 200
    wrong = stage(svc, "/blocks", "upload", b"abc", x_kova_part_id=0, x_kova_multi_length=3,
                  content_md5=hashlib.md5(b"abd").hexdigest())
    assert wrong.status == 400
    assert stage(svc, "/blocks", "complete").status == 400


def test_delete_and_mkdir(svc):
    svc.put_object("/full/f", b"x")
    svc.put_object("/file", b"x")
    svc.mkdir("/empty")
    deletes = [("/full", 409, b"error: folder not empty"), ("/full/f", 200, b""), ("/full", 200, b""),
               ("/empty", 200, b""), ("/file", 200, b""), ("/file", 404, b""), ("/", 403, None)]
    for path, status, body in deletes:
        answer = svc.request("DELETE", path, manage=True)
        assert answer.status == status, path
        assert body is None or answer.body == body, path
    mkdirs = [("/a/b/c", [("Folder", "true")], 200, b""), ("/a/b", [("Folder", "true")], 409, EXISTS),
              ("/", [("Folder", "true")], 409, EXISTS), ("/a/b/c/f", [], 400, None)]
    svc.put_object("/a/file", b"x")
    mkdirs += [("/a/file", [("Folder", "true")], 409, EXISTS),
               ("/a/file/sub", [("Folder", "true")], 409, b"error: wrong object type: parent is a file")]
    for path, headers, status, body in mkdirs:
        answer = svc.request("POST", path, manage=True, headers=headers)
        assert answer.status == status, path
        assert body is None or answer.body == body, path
    assert svc.head("/a/b/c")["x-kova-file-type"] == "folder"
    assert svc.head("/a/b/c/f") is None


def test_request_bodies_are_bounded(service_factory):
    svc = service_factory(port=0, extra_args=["--max-body", "1000"])
    assert put(svc, "/fits", b"x" * 1000).status == 200
    assert put(svc, "/too-big", b"x" * 1001).status == 413
    chunk = b"y" * 600
    chunked = (f"PUT /bk/chunked HTTP/1.1\r\nHost: {svc.service_host}\r\nAuthorization: {svc.auth('bk')}\r\n"
               f"Transfer-Encoding: chunked\r\n\r\n").encode()
    chunked += b"".join(b"%x\r\n%s\r\n" % (len(chunk), chunk) for _ in range(2)) + b"0\r\n\r\n"
    assert split_answer(raw_exchange(svc, chunked))[0] == 413
    assert svc.head("/too-big") is None and svc.head("/chunked") is None


def test_status_rule_skips_then_fires_count_times(svc):
    svc.put_object("/f", b"data")
    svc.add_fault(method="GET", path="/f", skip=1, count=2, status=503, body="busy",
                  resp_headers={"Retry-After": "7"})
    got = []
    for _ in range(4):
        answer = svc.request("GET", "/f")
        got.append((answer.status, answer.body, answer.headers.get("retry-after")))
    assert got == [(200, b"data", None), (503, b"busy", "7"), (503, b"busy", "7"), (200, b"data", None)]
    assert [(f["skip_left"], f["count_left"]) for f in svc.faults()] == [(0, 0)]
    svc.clear_faults()
    assert svc.faults() == []
    # Each rule fires on its matching request only, once.
    cases = [
        ({"method": "HEAD"}, ("HEAD", "/f", False, []), ("GET", "/f", False, [])),
        ({"path": "/a b"}, ("GET", "/a b", False, []), ("GET", "/a", False, [])),
        ({"path": "/gone"}, ("DELETE", "/gone", True, []), ("DELETE", "/g", True, [])),
        ({"path_prefix": "/dir/"}, ("GET", "/dir/x", False, []), ("GET", "/dirx", False, [])),
        ({"headers": {"x-list-iter": "abc"}}, ("GET", "/", False, [("X-List-Iter", "abc")]),
         ("GET", "/", False, [("X-List-Iter", "abd")])),
    ]
    for rule, hit, miss in cases:
        svc.clear_faults()
        svc.add_fault(status=418, body="teapot", **rule)
        statuses = [svc.request(method, path, manage=manage, headers=headers).status
                    for method, path, manage, headers in [miss, hit, hit]]
        assert statuses[0] != 418 and statuses[1] == 418 and statuses[2] != 418, (rule, statuses)
    # A faked answer stands in for the request: nothing is deleted.
    svc.clear_faults()
    svc.add_fault(method="DELETE", path="/f", status=200)
    assert svc.delete("/f") == 200
    assert svc.get_object("/f") == b"data"


def test_connection_faults(svc):
    data = bytes(range(256)) * 4
    svc.put_object("/f", data)
    svc.clear_requests()

    svc.add_fault(method="GET", path="/f", action="drop")
    assert raw_exchange(svc, raw_get(svc, "/f")) == b""
    assert svc.requests()[-1]["status"] == 0

    svc.add_fault(method="GET", path="/f", action="cut", bytes=10)
    status, headers, body = split_answer(raw_exchange(svc, raw_get(svc, "/f")))
    assert (status, headers["content-length"], body) == (200, "1024", data[:10])

    svc.add_fault(method="GET", path="/f", action="short", bytes=10)
    status, headers, body = split_answer(raw_exchange(svc, raw_get(svc, "/f", "Range: bytes=100-599\r\n")))
    assert (status, headers["content-length"], body) == (206, "10", data[100:110])

    svc.add_fault(method="GET", path="/f", action="full200")
    status, headers, body = split_answer(raw_exchange(svc, raw_get(svc, "/f", "Range: bytes=100-599\r\n")))
    assert (status, body) == (200, data)

    # A cut answer still did the work.
    svc.add_fault(method="PUT", path="/g", action="cut")
    request = (f"PUT /bk/g HTTP/1.1\r\nHost: {svc.service_host}\r\nAuthorization: {svc.auth('bk')}\r\n"
               f"Content-Length: 3\r\n\r\nabc").encode()
    assert split_answer(raw_exchange(svc, request))[0] == 200
    assert svc.get_object("/g") == b"abc"
    assert [r["status"] for r in svc.requests()] == [0, 200, 206, 200, 200, 200]


def test_delay_rule_answers_normally_afterwards(svc):
    svc.put_object("/f", b"late")
    svc.clear_requests()
    svc.add_fault(method="GET", path="/f", action="delay", delay_ms=3000)
    result = {}
    thread = threading.Thread(target=lambda: result.update(answer=svc.request("GET", "/f")))
    thread.start()
    deadline = time.monotonic() + 20
    while not svc.requests() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert [r["status"] for r in svc.requests()] == [0]  # received, not yet answered
    thread.join()
    assert (result["answer"].status, result["answer"].body) == (200, b"late")
    assert [r["status"] for r in svc.requests()] == [200]


def test_quiet_only_once_every_request_that_reached_the_port_is_logged(svc):
    svc.put_object("/f", b"data")
    svc.clear_requests()
    request = raw_get(svc, "/f")
    with socket.create_connection(("127.0.0.1", svc.port), timeout=20):
        wait_for(svc.quiet, "quiet with an idle connection open")
        with socket.create_connection(("127.0.0.1", svc.port), timeout=20) as sock:
            sock.sendall(request[:10])
            time.sleep(0.1)
            assert not svc.quiet(), "a header on its way is not in the log yet"
            svc.add_fault(method="GET", path="/f", action="delay", delay_ms=2000)
            sock.sendall(request[10:])
        # The client is gone before its answer; its request is logged, the answer to come.
        wait_for(svc.quiet, "quiet once the request is logged")
        assert [r["status"] for r in svc.requests()] == [0]


def test_request_log_keeps_headers_as_received(svc):
    svc.clear_requests()
    auth = svc.auth("bk")
    request = (f"PUT /bk/x%20y HTTP/1.1\r\nhost: {svc.service_host}:9\r\nX-Zeta: 1\r\n"
               f"Authorization: {auth}\r\ncontent-type:\r\nx-ALPHA: two words\r\nX-Zeta: 2\r\n"
               f"Content-Length: 5\r\nConnection: close\r\n\r\nhello").encode()
    assert split_answer(raw_exchange(svc, request))[0] == 200
    logged = svc.requests()
    # Each request names the connection it came on, numbered from 1 as accepted.
    assert [entry.pop("connection") >= 1 for entry in logged] == [True]
    assert logged == [{
        "method": "PUT", "target": "/bk/x%20y", "host": f"{svc.service_host}:9",
        "headers": [["host", f"{svc.service_host}:9"], ["X-Zeta", "1"], ["Authorization", auth],
                    ["content-type", ""], ["x-ALPHA", "two words"], ["X-Zeta", "2"],
                    ["Content-Length", "5"], ["Connection", "close"]],
        "body_len": 5, "body_md5": hashlib.md5(b"hello").hexdigest(), "status": 200}]
    assert svc.get_object("/x y") == b"hello"
    svc.clear_requests()
    assert svc.requests() == []


def test_https_only_on_a_tls_port(service_factory):
    svc = service_factory(port=0, tls=True)
    data = os.urandom(700 * 1024)
    svc.put_object("/t", data, mtime=3)
    assert svc.get_object("/t") == data
    assert svc.request("GET", "/t", headers=[("Range", "bytes=1-2")]).body == data[1:3]
    assert svc.requests()[0]["method"] == "PUT"  # the control port stays plain HTTP
    try:
        plain = raw_exchange(svc, raw_get(svc, "/t"))
    except ConnectionResetError:
        plain = b""
    assert not plain.startswith(b"HTTP/")


def test_start_up_failures_and_clean_stop(svc, tmp_path):
    def start(*args):
        return subprocess.run([KOVAD_BIN, "--data", str(tmp_path / "d"), *args], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=20)
    failures = [
        (["--port", str(svc.port), "--bucket", "a:b"], b"cannot listen"),
        (["--port", "0"], b"at least one bucket"),
        (["--port", "0", "--bucket", "..:pw"], b"bad bucket name"),
        (["--port", "0", "--bucket", "a/b:pw"], b"bad bucket name"),
        (["--port", "0", "--config", str(tmp_path / "missing")], b"cannot read"),
        (["--port", "0", "--bucket", "a:b", "--tls-cert", str(tmp_path / "no.pem"),
          "--tls-key", str(tmp_path / "no.key")], b"TLS"),
    ]
    for args, message in failures:
        result = start(*args)
        assert (result.returncode, result.stdout) == (1, b""), args
        assert message in result.stderr, (args, result.stderr)

    config = tmp_path / "buckets.conf"
    config.write_text("# name password\n\nalpha one\n  beta   two words  \n")
    other = Service(KOVAD_BIN, tmp_path / "cfg", port=0, control=False, extra_args=["--config", str(config)])
    other.start()
    try:
        assert other.control_port == 0
        other.buckets.update(alpha="one", beta="two words")
        other.put_object("/x", b"1", bucket="beta")
        assert other.get_object("/x", bucket="beta") == b"1"
        assert other.request("GET", "/x", bucket="alpha").status == 404
    finally:
        assert other.stop() == 0
    assert svc.stop() == 0
