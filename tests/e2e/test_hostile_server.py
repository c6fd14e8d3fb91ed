"""obxtool against a server that answers wrongly on purpose (tests/e2e/hostile.py): range
answers that are not the range asked, bodies without end, listings that never end, and
names the local file system cannot hold. Whatever the server does, nothing wrong is
installed, memory stays small and the run ends with a clear line."""
import itertools
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import OBXTOOL_BIN  # noqa: E402
from hostile import END_ITER, FakeBucket, HostileServer, Reply, endless, head_reply, listing_reply  # noqa: E402
from kova import MIB  # noqa: E402

GIB = 1024 * MIB
TEMP = ".tem.kovadat"
# What obxtool may hold at its peak whatever the server sends.
RSS_LIMIT_KIB = 64 * 1024

# Runs obxtool with a time limit and reports the peak resident size of obxtool alone: the
# children of this small wrapper are obxtool and nothing else.
_MEASURE = """
import resource, subprocess, sys
try:
    rc = subprocess.run(sys.argv[2:], stdin=subprocess.DEVNULL, timeout=float(sys.argv[1])).returncode
except subprocess.TimeoutExpired:
    rc = 124
sys.stderr.write("maxrss_kib=%d" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(rc)
"""


def run_against(server, *args, limit_s=60, env=None):
    """(exit status, standard output, peak RSS in KiB) of obxtool run against server, with
    env added to the environment (None removes a variable); status 124 when it was still
    running after limit_s."""
    env = {k: v for k, v in dict(os.environ, OBXTOOL_SERVICE_HOST=server.host, **(env or {})).items()
           if v is not None}
    proc = subprocess.run(["/usr/bin/python3", "-c", _MEASURE, str(limit_s), OBXTOOL_BIN,
                           "-b", "bk", "-p", "pw", "-q", *args],
                          env=env, capture_output=True, timeout=limit_s + 30)
    tail = proc.stderr.rsplit(b"maxrss_kib=", 1)
    assert len(tail) == 2 and tail[0] == b"", proc.stderr
    return proc.returncode, proc.stdout, int(tail[1])


def data(size, seed=1):
    return bytes((i * 7 + seed) % 251 for i in range(size))


# --- range answers that are not the range asked -------------------------------------


def first_bytes_for_every_range(file_data):
    """A proxy that answers every range with the file's first bytes, saying so."""
    def hook(req):
        if req.method == "GET" and req.header("range"):
            start, end = map(int, req.header("range")[len("bytes="):].split("-"))
            n = end - start + 1
            return Reply(206, [("Content-Range", f"bytes 0-{n - 1}/{len(file_data)}")],
                         file_data[:n])
        return None
    return hook


def range_answer(content_range, cut=None):
    """Answers each range with the bytes asked but the given Content-Range text
    (format fields start, end, total), optionally only the first cut bytes."""
    def make(file_data):
        def hook(req):
            if req.method == "GET" and req.header("range"):
                start, end = map(int, req.header("range")[len("bytes="):].split("-"))
                body = file_data[start:end + 1][:cut]
                headers = []
                if content_range is not None:
                    short_end = start + len(body) - 1
                    headers.append(("Content-Range", content_range.format(
                        start=start, end=end, total=len(file_data), short_end=short_end,
                        long_end=short_end + 1, late_start=start + 1)))
                return Reply(206, headers, body)
            return None
        return hook
    return make


@pytest.mark.parametrize("case, make_hook, detail", [
    ("first bytes for every range", first_bytes_for_every_range,
     b"Content-Range:bytes 0-1048575/3145733 does not match the range bytes=1048576-2097151 of 3145733 bytes"),
    ("total unlike the HEAD", range_answer("bytes {start}-{end}/99999999"),
     b"Content-Range:bytes 0-1048575/99999999 does not match the range bytes=0-1048575 of 3145733 bytes"),
    ("fewer bytes than asked, the range says more", range_answer("bytes {start}-{long_end}/{total}", cut=100),
     b"Content-Range:bytes 0-100/3145733 names 101 bytes, the answer holds 100"),
    ("fewer bytes than asked, the range starts late", range_answer("bytes {late_start}-{short_end}/{total}", cut=100),
     b"Content-Range:bytes 1-99/3145733 does not match the range bytes=0-1048575 of 3145733 bytes"),
    ("unsatisfied range form", range_answer("bytes */{total}"),
     b"Content-Range:bytes */3145733 does not match the range bytes=0-1048575 of 3145733 bytes"),
])
def test_range_answer_unlike_the_range_asked_installs_nothing(tmp_path, case, make_hook, detail):
    file_data = data(3 * MIB + 5)
    bucket = FakeBucket({"/d/f.bin": (file_data, 1600000000)})
    bucket.hook = make_hook(file_data)
    root = tmp_path / "root"
    (root / "d").mkdir(parents=True)
    with HostileServer(bucket) as server:
        rc, out, _ = run_against(server, "download", str(root), "/d/f.bin")
    assert rc == 1, (case, out)
    # The line of a failed range read has no line feed of its own.
    assert out.startswith(b"Error: getfile /d/f.bin error:http GET "), (case, out)
    assert out.endswith(b" StatusCode:206 " + detail), (case, out)
    assert not (root / "d" / "f.bin").exists(), case
    # Whatever the temp file holds is a true start of the file.
    temp = root / "d" / ("f.bin" + TEMP)
    held = temp.read_bytes() if temp.exists() else b""
    assert file_data.startswith(held), case


def short_first_read(file_data, cut=1000):
    """The first range read gets its first cut bytes only, with the Content-Range of just
    those; every other read gets the range asked."""
    def hook(req):
        if req.method == "GET" and req.header("range"):
            start, end = map(int, req.header("range")[len("bytes="):].split("-"))
            if start == 0:
                end = cut - 1
            return Reply(206, [("Content-Range", f"bytes {start}-{end}/{len(file_data)}")],
                         file_data[start:end + 1])
        return None
    return hook


# Depth 1, and the default depth (the variable unset).
@pytest.mark.parametrize("depth", ["1", None])
@pytest.mark.parametrize("case, make_hook", [
    ("no Content-Range", range_answer(None)),
    ("the range asked", range_answer("bytes {start}-{end}/{total}")),
    # A body shorter than its range is still the range's first bytes; the next read asks
    # for the rest.
    ("half the range, the range says all", range_answer("bytes {start}-{end}/{total}", cut=MIB // 2)),
    # An honest short answer names just the bytes it holds.
    ("every read short, the range says so", range_answer("bytes {start}-{short_end}/{total}", cut=MIB // 3)),
    ("every read short, total unknown", range_answer("bytes {start}-{short_end}/*", cut=MIB // 3)),
    ("first read short, the range says so", short_first_read),
])
def test_range_answer_with_or_without_content_range_downloads(tmp_path, depth, case, make_hook):
    file_data = data(2 * MIB + 10, seed=3)
    bucket = FakeBucket({"/d/f.bin": (file_data, 1600000000)})
    bucket.hook = make_hook(file_data)
    root = tmp_path / "root"
    (root / "d").mkdir(parents=True)
    with HostileServer(bucket) as server:
        rc, out, _ = run_against(server, "download", str(root), "/d/f.bin",
                                 env={"OBXTOOL_PIPELINE_DEPTH": depth})
        reads = [r.header("range") for r in server.requests if r.header("range")]
    assert (rc, out) == (0, b""), case
    assert (root / "d" / "f.bin").read_bytes() == file_data, case
    if make_hook is short_first_read:
        # The read after the short answer starts right behind its bytes, once that answer
        # is in (reads sent together may reach the server in any order).
        assert "bytes=0-1048575" in reads and "bytes=1000-1049575" in reads, (case, reads)
        assert reads.index("bytes=0-1048575") < reads.index("bytes=1000-1049575"), (case, reads)


# A server that answers every range honestly but with a few bytes only: the download ends
# after 64 such answers in a row instead of one request a byte, while answers cut short at
# a buffer's size (64 KiB here, 80 in a row over 5 MiB) still bring the whole file.
@pytest.mark.parametrize("depth", ["1", None])
@pytest.mark.parametrize("cut, size, ends", [
    (1, 6600, b"1 bytes answered for the range bytes=63-6599, the 64th answer in a row under 64 KiB\n"),
    (4096, 2 * MIB, b"4096 bytes answered for the range bytes=258048-1306623, the 64th answer in a row "
                    b"under 64 KiB\n"),
    (64 * 1024, 5 * MIB, None),
])
def test_a_range_read_that_barely_moves_ends_the_download(tmp_path, depth, cut, size, ends):
    file_data = data(size, seed=5)
    bucket = FakeBucket({"/d/f.bin": (file_data, 1600000000)})
    bucket.hook = range_answer("bytes {start}-{short_end}/{total}", cut=cut)(file_data)
    root = tmp_path / "root"
    (root / "d").mkdir(parents=True)
    with HostileServer(bucket) as server:
        rc, out, _ = run_against(server, "download", str(root), "/d/f.bin",
                                 env={"OBXTOOL_PIPELINE_DEPTH": depth})
        reads = [r.header("range") for r in server.requests if r.header("range")]
    if ends is None:
        assert (rc, out) == (0, b"")
        assert (root / "d" / "f.bin").read_bytes() == file_data
        return
    assert (rc, out) == (1, b"Error: getfile /d/f.bin error:" + ends)
    # Reads sent ahead of a short answer are dropped unread, at most a window's worth each.
    assert len(reads) == 64 if depth == "1" else 64 <= len(reads) <= 64 * 32, reads[:5]
    assert not (root / "d" / "f.bin").exists()


# --- answers without end ------------------------------------------------------------------


def huge_listing_string(total):
    head = b'{"files":[{"name":"'
    return itertools.chain([head], endless(b"a" * 65536, None if total is None else total - len(head)))


def on_range(reply_maker):
    def hook(req):
        if req.method == "GET" and req.header("range"):
            return reply_maker()
        return None
    return hook


def on_listing(reply_maker):
    def hook(req):
        if req.method == "GET" and not req.header("range") and req.is_data:
            return reply_maker()
        return None
    return hook


@pytest.mark.parametrize("case, command, hook, expect", [
    ("listing page, chunked, without end", "list",
     on_listing(lambda: Reply(200, [], huge_listing_string(None))),
     b"http list obxdir {url} read body error:"),
    ("listing page of 512 MiB", "list",
     on_listing(lambda: Reply(200, [], huge_listing_string(512 * MIB), length=512 * MIB)),
     b"http list obxdir {url} read body error:"),
    ("listing page of 512 MiB during a download", "download",
     on_listing(lambda: Reply(200, [], huge_listing_string(512 * MIB), length=512 * MIB)),
     b"http list obxdir {url} read body error:"),
    ("200 of 1 GiB to a range read", "download",
     on_range(lambda: Reply(200, [], endless(total=GIB), length=GIB)),
     b"Error: getfile /d/f.bin error:http GET {url}/f.bin StatusCode:200 body:" + b"x" * 1024),
    ("chunked 206 without end", "download",
     on_range(lambda: Reply(206, [], endless())),
     b"Error: getfile /d/f.bin error:http GET {url}/f.bin StatusCode:206 answer longer than the 1048576 bytes asked"),
    ("206 announcing 1 GiB", "download",
     on_range(lambda: Reply(206, [], endless(total=GIB), length=GIB)),
     b"Error: getfile /d/f.bin error:http GET {url}/f.bin StatusCode:206 answer longer than the 1048576 bytes asked"),
])
def test_endless_answers_end_the_run_in_little_memory(tmp_path, case, command, hook, expect):
    bucket = FakeBucket({"/d/f.bin": (data(3 * MIB), 1600000000)}, hook=hook)
    root = tmp_path / "root"
    root.mkdir()
    args = ["list", "/d"] if command == "list" else ["download", str(root), "/d"]
    with HostileServer(bucket) as server:
        rc, out, rss = run_against(server, *args)
        expect = expect.replace(b"{url}", server.data_url("/d").encode())
    assert rc == 1, (case, out[:300])
    if expect.startswith(b"Error: getfile"):
        assert out == expect, (case, out[:300])
    else:
        assert out.startswith(expect) and out.endswith(b"\n") and out.count(b"\n") == 1, (case, out[:300])
    assert rss < RSS_LIMIT_KIB, (case, rss)
    assert not (root / "d" / "f.bin").exists(), case


@pytest.mark.parametrize("command", ["list", "delete"])
def test_error_body_is_cut_before_it_is_printed(tmp_path, command):
    def hook(req):
        if (command == "list" and req.method == "GET") or req.method == "DELETE":
            return Reply(403, [], endless(b"no" * 32768, GIB), length=GIB)
        return None
    bucket = FakeBucket({"/d/f.bin": (b"f", 1600000000)}, hook=hook)
    with HostileServer(bucket) as server:
        rc, out, rss = run_against(server, command, "/d" if command == "list" else "/d/f.bin")
        url = server.data_url("/d") if command == "list" else f"http://{server.host}/bk/d/f.bin"
    cut = b"no" * 32768
    want = {
        "list": b"http GET %s StatusCode:403 body:%s\n" % (url.encode(), cut),
        "delete": b"Error: Delete /d/f.bin error:http DELETE StatusCode:403 body:%s\n" % cut,
    }[command]
    assert (rc, out) == (1, want), out[:300]
    assert rss < RSS_LIMIT_KIB, rss


# --- listings that never end ---------------------------------------------------------------


def fresh_iterator_same_entries():
    """Every page the same entries, with an iterator never seen before."""
    counter = itertools.count(1)

    def page(req):
        return listing_reply([{"name": "a.txt", "type": "file", "size": 1, "ctime": 0},
                              {"name": "b.txt", "type": "file", "size": 1, "ctime": 0}],
                             f"it-{next(counter)}")
    return page


def two_iterators_in_turn():
    """New entries on every page, but the iterators go it-A, it-B, it-A, ..."""
    counter = itertools.count(1)

    def page(req):
        n = next(counter)
        return listing_reply([{"name": f"f{n}.txt", "type": "file", "size": 1, "ctime": 0}],
                             "it-B" if req.header("x-list-iter") == "it-A" else "it-A")
    return page


def fresh_names_one_repeated():
    """New names and a new iterator on every page, and one name on every page."""
    counter = itertools.count(1)

    def page(req):
        n = next(counter)
        return listing_reply([{"name": f"f{n}.txt", "type": "file", "size": 1, "ctime": 0},
                              {"name": "same.txt", "type": "file", "size": 1, "ctime": 0}],
                             f"it-{n}")
    return page


LOOPS = {
    "fresh iterator, same entries": (fresh_iterator_same_entries,
                                     b"error:the listing page at iterator \"it-1\" repeats an earlier page\n"),
    "two iterators in turn": (two_iterators_in_turn,
                              b"error:the listing iterator \"it-A\" comes back\n"),
    "a name on every page": (fresh_names_one_repeated,
                             b"error:the listing repeats the entry \"same.txt\"\n"),
}


@pytest.mark.parametrize("command, loop", [
    ("list", "fresh iterator, same entries"),
    ("list", "two iterators in turn"),
    ("download", "fresh iterator, same entries"),
    ("download", "two iterators in turn"),
    ("download", "a name on every page"),
    ("upload -d", "fresh iterator, same entries"),
    ("upload -d", "two iterators in turn"),
    ("delete -r", "fresh iterator, same entries"),
    ("delete -r", "two iterators in turn"),
])
def test_listing_that_never_ends_ends_the_walk(tmp_path, command, loop):
    make_pages, message = LOOPS[loop]
    pages = make_pages()

    def hook(req):
        if req.method == "GET" and req.is_data:
            return pages(req)
        if req.method == "HEAD" and req.path == b"/d":
            return head_reply("folder", 0)
        if req.method == "HEAD":
            return Reply(404)
        return None
    root = tmp_path / "root"
    root.mkdir()
    for name in ("a.txt", "b.txt"):
        (root / name).write_bytes(b"local")
    args = {
        "list": ["list", "/d"],
        "download": ["download", str(root), "/d"],
        "upload -d": ["-d", "upload", str(root), "/d"],
        "delete -r": ["-r", "delete", "/d"],
    }[command]
    with HostileServer(FakeBucket(hook=hook)) as server:
        rc, out, rss = run_against(server, *args, limit_s=30)
        listed = [r for r in server.requests if r.method == "GET"]
    assert rc == 1, (command, loop, rc, out[-300:], len(listed))
    last = out.rstrip(b"\n").rsplit(b"\n", 1)[-1] + b"\n"
    assert last == b"Error: list obx service /d " + message, (command, loop, out[-300:])
    assert len(listed) <= 3, (command, loop, len(listed))
    assert rss < RSS_LIMIT_KIB, rss


def fresh_names_every_page(per_page):
    """A listing that never ends: new names and a new iterator on every page."""
    counter = itertools.count(1)

    def page(req):
        n = next(counter)
        return listing_reply([{"name": f"f{n}-{i}.txt", "type": "file", "size": 1, "ctime": 0}
                              for i in range(per_page)], f"it-{n}")
    return page


# The limits are lowered through the environment; the built-in ones (100,000 pages after a
# folder's first, 100,000,000 entries) end such a listing the same way, only later.
@pytest.mark.parametrize("command", ["list", "download"])
@pytest.mark.parametrize("per_page, limit, message, pages_read", [
    # The first page is the folder's own; 300 more may follow.
    (1, {"OBXTOOL_LISTING_MAX_PAGES": "300"}, b"error:the listing goes on past 300 pages\n", 302),
    (0, {"OBXTOOL_LISTING_MAX_PAGES": "300"}, b"error:the listing goes on past 300 pages\n", 302),
    (100, {"OBXTOOL_LISTING_MAX_ENTRIES": "2000"}, b"error:the listing goes on past 2000 entries\n", 21),
])
def test_listing_of_new_names_without_end_ends_the_walk(tmp_path, command, per_page, limit, message,
                                                          pages_read):
    pages = fresh_names_every_page(per_page)

    def hook(req):
        if req.method == "GET" and req.is_data:
            return pages(req)
        if req.method == "HEAD":
            return head_reply("folder", 0) if req.path == b"/d" else Reply(404)
        return None
    root = tmp_path / "root"
    root.mkdir()
    args = ["list", "/d"] if command == "list" else ["download", str(root), "/d"]
    with HostileServer(FakeBucket(hook=hook)) as server:
        rc, out, rss = run_against(server, *args, limit_s=60, env=limit)
        listed = [r for r in server.requests if r.method == "GET"]
    assert rc == 1, (command, rc, out[-300:], len(listed))
    last = out.rstrip(b"\n").rsplit(b"\n", 1)[-1] + b"\n"
    assert last == b"Error: list obx service /d " + message, (command, out[-300:])
    assert out.count(b"Error: ") == 1, out[-300:]
    assert len(listed) == pages_read
    assert rss < RSS_LIMIT_KIB, rss
    # Nothing was fetched: the list was never finished.
    assert not [r for r in server.requests if r.header("range")]


# --- names that are listed more than once ----------------------------------------------------


def entry(name, kind, size=0):
    return {"name": name, "type": kind, "size": size, "ctime": 1600000000}


def download_src(tmp_path, bucket, page, depth):
    """Downloads /src from bucket, whose listing of /src is page(iterator sent) ->
    (entries, next iterator); the root it went to, and the status and output."""
    def hook(req):
        if req.method == "GET" and req.is_data and not req.header("range") and req.path == b"/src":
            return listing_reply(*page(req.header("x-list-iter")))
        return None
    bucket.hook = hook
    root = tmp_path / "root"
    root.mkdir()
    with HostileServer(bucket) as server:
        rc, out, _ = run_against(server, "download", str(root), "/src", env={"OBXTOOL_PIPELINE_DEPTH": depth})
    return root, rc, out


# Depth 1, and the default depth (the variable unset).
@pytest.mark.parametrize("depth", ["1", None])
def test_unusable_names_listed_more_than_once_are_left_out(tmp_path, depth):
    bucket = FakeBucket({"/src/a.txt": (b"a", 1600000000), "/src/sub/b.txt": (b"bb", 1600000001)})
    real = bucket.children(b"/src")
    # Two pages of nothing but unusable names, then the rest of them among the real entries.
    pages = {
        None: ([entry(".", "folder"), entry("..", "folder")], "p2"),
        "p2": ([entry(".", "folder"), entry("..", "folder")], "p3"),
        "p3": ([entry("..", "file"), entry("", "file")] + real + [entry("a/b", "file"), entry("x/..", "folder")],
               END_ITER),
    }

    root, rc, out = download_src(tmp_path, bucket, pages.__getitem__, depth)
    assert (rc, out) == (0, b"")
    assert sorted(os.listdir(root)) == ["a.txt", "sub"]
    assert (root / "a.txt").read_bytes() == b"a"
    assert os.listdir(root / "sub") == ["b.txt"]
    assert (root / "sub" / "b.txt").read_bytes() == b"bb"


# Depth 1, and the default depth (the variable unset).
@pytest.mark.parametrize("depth", ["1", None])
@pytest.mark.parametrize("folder_first", [True, False])
def test_a_name_listed_as_file_and_as_folder(tmp_path, depth, folder_first):
    """An object store may hold x and x/y side by side. Both go into the download list, as
    they always did: the folder's files come down, and the file x finds the local
    directory x in its place, so its rename fails and the run ends there, keeping the
    file's bytes in its temp file. Nothing local is lost, and the run does not end at the
    listing."""
    bucket = FakeBucket({"/src/x": (b"file x", 1600000000), "/src/x/y": (b"y", 1600000001),
                         "/src/z.txt": (b"z", 1600000002)})
    pair = [entry("x", "folder"), entry("x", "file", 6)]
    listing = (pair if folder_first else pair[::-1]) + [entry("z.txt", "file", 1)]

    root, rc, out = download_src(tmp_path, bucket, lambda _: (listing, END_ITER), depth)
    assert rc == 1, out
    assert out == b"Error: Renmae %s/x.tem.kovadat to %s/x error:Is a directory\n" % (
        str(root).encode(), str(root).encode())
    assert (root / "x.tem.kovadat").read_bytes() == b"file x"
    assert (root / "x").is_dir()
    # The list goes in listing order: the folder's file before the file x, or after it.
    assert os.listdir(root / "x") == (["y"] if folder_first else [])
    assert not (root / "z.txt").exists()
    # The list stays, so the next run (with -n past x) goes on from there.
    assert (root / "obxdb_kova_downloadlist_list.txt").read_bytes()[30:] == (
        b"x/y\nx\nz.txt\n" if folder_first else b"x\nx/y\nz.txt\n")


# --- names the local file system cannot hold -----------------------------------------------


def test_server_names_too_long_for_the_local_file_system_are_skipped(tmp_path):
    long_file = "n" * 4096
    long_folder = "d" * 300
    # Fits the file system itself, but not with the temp file's suffix behind it: fetched
    # through a temp file of a short name.
    no_room_for_temp = "t" * 250
    bucket = FakeBucket({
        f"/src/{long_file}": (b"long", 1600000000),
        f"/src/{long_folder}/inner.txt": (b"inner", 1600000000),
        f"/src/{no_room_for_temp}": (b"temp", 1600000000),
        "/src/ok.txt": (b"ok", 1600000001),
    })
    root = tmp_path / "root"
    root.mkdir()
    with HostileServer(bucket) as server:
        rc, out, _ = run_against(server, "download", str(root), "/src")
    assert rc == 0, out[:500]
    assert out == b"".join(
        b"Warnning: download %s skip, the name is too long for the local file system\n"
        % name.encode() for name in sorted([long_file, long_folder])), out[:500]
    assert sorted(os.listdir(root)) == ["ok.txt", no_room_for_temp]
    assert (root / no_room_for_temp).read_bytes() == b"temp"
    assert (root / "ok.txt").read_bytes() == b"ok"
