"""The list command on the real binary against the local service: the listing byte for byte
across pages (NUL-padded size column, local dates, totals), the paths it refuses, and the
answers of the listing request it cannot go on from."""
import json
import os
from datetime import datetime, timedelta, timezone

import pytest

from conftest import OBXTOOL_SERVICE_HOST  # noqa: E402

DATA_HOST = f"http://bk.{OBXTOOL_SERVICE_HOST}"
END_ITER = "bmV4dCBpbmRleDpFT0Y="
# Nine hours east of UTC without daylight saving: dates must come out in this zone.
ZONE = "JST-9"
ZONE_OFFSET = timezone(timedelta(hours=9))

# Size texts of the size table.
SIZES = {
    0: b"0B",
    1023: b"1023B",
    1024: b"1.00KB",
    1152: b"1.12KB",
    1536: b"1.50KB",
    1048575: b"1024.00KB",
    1048576: b"1.00MB",
}


def obx(*args):
    return ("-b", "bk", "-p", "pw", *args)


@pytest.fixture
def bare_cwd(tmp_path, monkeypatch):
    """An empty working directory that the commands must leave empty, in the test zone."""
    monkeypatch.setenv("TZ", ZONE)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    yield cwd
    assert os.listdir(cwd) == []


def size_field(size):
    return SIZES[size].ljust(10, b"\0")


def date_text(ctime):
    return datetime.fromtimestamp(ctime, ZONE_OFFSET).strftime("%Y-%m-%d %H:%M:%S").encode()


def listing_gets(service, target):
    return [r for r in service.requests() if r["method"] == "GET" and r["target"] == target]


def iter_headers(request):
    return [value for name, value in request["headers"] if name.lower() == "x-list-iter"]


def served_iters(service, path):
    """The iterators the service hands out, page by page, for a folder as it stands."""
    iters, sent = [], None
    while sent != END_ITER:
        headers = [] if sent is None else [("X-List-Iter", sent)]
        sent = json.loads(service.request("GET", path, headers=headers).body)["iter"]
        iters.append(sent)
    return iters


def totals(files, dirs, size_text):
    return b"\n\nTotal       Files:%d       Directorys:%d       Bytes:%s\n" % (files, dirs, size_text)


def test_lists_every_entry_across_pages_byte_for_byte(run, service_factory, bare_cwd):
    service = service_factory(page_size=2)
    files = {"a b.txt": 1536, "big": 1048576, "k1023": 1023, "k1024": 1024, "k1152": 1152,
             "m": 1048575, "z0": 0, "\u00e9t\u00e9.txt": 0}
    for i, (name, size) in enumerate(files.items()):
        service.put_object(f"/d/{name}", b"x" * size, mtime=1600000000 + 3600 * i)
    service.put_object("/d/sub/inner", b"not listed")
    entries = service.listing("/d")
    iters = served_iters(service, "/d")
    service.clear_requests()

    result = run(*obx("-q", "list", "/d"), cwd=bare_cwd)

    assert result.rc == 0, result.out
    want = b""
    for entry in entries:
        name = entry["name"].encode()
        if entry["type"] == "folder":
            want += date_text(entry["ctime"]) + b"   <DIR>   " + size_field(entry["size"]) + b" " + name + b"\n"
        else:
            want += (date_text(entry["ctime"]) + b"           " + size_field(entry["size"]) + b" " + name
                     + b"      file\n")
    want += totals(len(files), 1, b"2.00MB")  # 2101886 bytes in all
    assert result.out == want
    assert [e["name"] for e in entries if e["type"] == "folder"] == ["sub"]
    # Every page asked for once, each with the iterator the page before it gave.
    gets = listing_gets(service, "/d")
    assert [iter_headers(g) for g in gets] == [[]] + [[it] for it in iters[:-1]]
    assert len(gets) == 5


def test_empty_folder_prints_only_the_totals(run, service_factory, bare_cwd):
    service = service_factory(page_size=2)
    service.mkdir("/empty")
    result = run(*obx("-q", "list", "/empty"), cwd=bare_cwd)
    assert (result.rc, result.out) == (0, totals(0, 0, b"0B"))


def test_bucket_root_lists_like_any_folder(run, service_factory, bare_cwd):
    service = service_factory(page_size=2)
    service.put_object("/r.txt", b"r" * 1024, mtime=1600000000)
    result = run(*obx("-q", "list", "/"), cwd=bare_cwd)
    assert result.rc == 0, result.out
    assert result.out == (date_text(1600000000) + b"           " + size_field(1024) + b" r.txt      file\n"
                          + totals(1, 0, b"1.00KB"))


def test_totals_count_folder_sizes_too(run, service, bare_cwd):
    service.mkdir("/d")
    body = {"files": [{"name": "f", "ctime": 1600000000, "size": 1024, "type": "file"},
                      {"name": "s", "ctime": 1600000000, "size": 2048, "type": "folder"}],
            "iter": END_ITER}
    service.add_fault(method="GET", path="/d", status=200, body=json.dumps(body))
    result = run(*obx("-q", "list", "/d"), cwd=bare_cwd)
    assert result.rc == 0, result.out
    assert result.out == (date_text(1600000000) + b"           " + size_field(1024) + b" f      file\n"
                          + date_text(1600000000) + b"   <DIR>   " + b"2.00KB".ljust(10, b"\0") + b" s\n"
                          + totals(1, 1, b"3.00KB"))


@pytest.mark.parametrize("path, message", [
    ("/f.txt", b"Error: /f.txt not a folder\n"),
    ("/missing", b"Error: not found /missing\n"),
])
def test_paths_that_are_not_folders_are_refused_without_listing(run, service, bare_cwd, path, message):
    service.put_object("/f.txt", b"data")
    service.clear_requests()
    result = run(*obx("-q", "list", path), cwd=bare_cwd)
    assert (result.rc, result.out) == (1, message)
    assert listing_gets(service, path) == []


@pytest.mark.parametrize("status, body, rc, out", [
    (403, "denied", 1, b"http GET " + DATA_HOST.encode() + b"/d StatusCode:403 body:denied\n"),
    (404, "", 0, b"Waring: list obx service  not exsit.\n"),
    (200, "[]", 1, b"http list obxdir " + DATA_HOST.encode() + b"/d Unmarshal error:"),
    (200, '{"files":[{"size":"12"}],"iter":"' + END_ITER + '"}', 1,
     b"http list obxdir " + DATA_HOST.encode() + b"/d Unmarshal error:"),
    (200, "null", 1, b"http list obxdir " + DATA_HOST.encode() + b"/d Unmarshal error:"),
])
def test_listing_answers_that_end_the_command(run, service, bare_cwd, status, body, rc, out):
    service.mkdir("/d")
    service.add_fault(method="GET", path="/d", status=status, body=body)
    result = run(*obx("-q", "list", "/d"), cwd=bare_cwd)
    assert result.rc == rc, result.out
    assert result.out.startswith(out), result.out
    assert result.out.count(b"\n") == 1, result.out
    assert b"Total" not in result.out


def test_iterator_that_does_not_advance_ends_the_listing(run, service_factory, bare_cwd):
    service = service_factory(page_size=1)
    service.put_object("/d/a", b"1", mtime=1600000000)
    service.put_object("/d/b", b"2", mtime=1600000000)
    first_iter = served_iters(service, "/d")[0]
    line_b = date_text(1600000000) + b"           " + b"1B".ljust(10, b"\0") + b" b      file\n"
    cases = [
        # Empty iterator on the first page: fetching it again would restart the listing.
        ({}, '{"files":[{"name":"b","ctime":1600000000,"size":1,"type":"file"}]}', b'""'),
        # The second page hands back the iterator it was asked with.
        ({"headers": {"X-List-Iter": first_iter}},
         '{"files":[{"name":"b","ctime":1600000000,"size":1,"type":"file"}],"iter":"%s"}' % first_iter,
         b'"' + first_iter.encode() + b'"'),
    ]
    for extra, body, shown in cases:
        service.clear_faults()
        service.clear_requests()
        service.add_fault(method="GET", path="/d", status=200, body=body, count=5, **extra)
        result = run(*obx("-q", "list", "/d"), cwd=bare_cwd, timeout=30)
        assert result.rc == 1, result.out
        assert result.out.endswith(
            line_b + b"Error: list obx service /d error:the listing iterator " + shown + b" does not advance\n")
        assert b"Total" not in result.out
        assert len(listing_gets(service, "/d")) <= 2
