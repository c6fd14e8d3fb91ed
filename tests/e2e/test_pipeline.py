"""Requests kept in flight. The same runs at depth 1 (one request after the other) and at
the build's default depth print the same bytes, end with the same status and leave the
same list files, temp files and local trees; only the timing differs. Every request is
slowed by a few milliseconds so that, at the default depth, requests really overlap."""
import json
import os
import resource
import shutil
import subprocess

import pytest

from conftest import OBXTOOL_BIN, OBXTOOL_SERVICE_HOST, depth_env, kill_when
from kova import AUTH, MIB, after_settings, payload

pytestmark = pytest.mark.pipeline

DOWN_LIST = "obxdb_kova_downloadlist_list.txt"
UP_LIST = "obxdb_kova_upload_list.txt"
DEPTHS = (1, None)  # None: the build's default


def slow_every_request(service, delay_ms=3):
    """Added after the test's own faults, which are tried first."""
    service.add_fault(path_prefix="/", action="delay", delay_ms=delay_ms, count=1000000)


def snapshot(root):
    """Every local file below root: relative path -> (bytes, whole-second mtime); the
    program's own bookkeeping files carry the time they were written, so None."""
    found = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                own = name.endswith(".kovadat") or name in (DOWN_LIST, UP_LIST)
                found[os.path.relpath(path, root)] = (
                    f.read(), None if own else int(os.stat(path).st_mtime))
    return found


def shown(out):
    """What a terminal shows of out: every line after its redraws, a backspace moving back
    one column and a carriage return to the first, later bytes overwriting earlier ones.
    A multipart upload redraws its progress line every half second, so how often it is
    redrawn depends on the machine's speed; what stays on the screen does not."""
    lines = []
    for line in out.split(b"\n"):
        screen, column = bytearray(), 0
        for byte in line:
            if byte == 8:
                column = max(column - 1, 0)
            elif byte == 13:
                column = 0
            else:
                screen[column:column + 1] = bytes((byte,))
                column += 1
        lines.append(bytes(screen))
    return b"\n".join(lines)


def test_shown_applies_redraws_as_a_terminal_does():
    assert shown(b"up [1%]\b\b\b\b\b\b\bup [50%]\b\b\b\b\b\b\b\bup [100%]\nnext\n") == \
        b"up [100%]\nnext\n"
    assert shown(b"long text\b\b\b\b\b\b\b\b\bshort") == b"shorttext"  # what stays
    assert shown(b"abc\rX\n\b\bY") == b"Xbc\nY"


def twin(service_factory, tmp_path, prepare, act):
    """Runs act at each depth against a fresh service and the same local root (prepare
    makes both) and asserts that both runs came out the same; returns that outcome. An act
    whose run uploads a file over 10 MiB compares shown(out): the progress line of a
    multipart upload is redrawn by the clock; every other progress line is redrawn per
    block or per file, the same at every depth, so those compare the raw bytes."""
    outcomes = []
    for depth in DEPTHS:
        root = tmp_path / "root"
        if root.exists():
            shutil.rmtree(root)
        root.mkdir()
        service = service_factory()
        try:
            prepare(service, root)
            outcomes.append(act(service, root, depth))
        finally:
            service.stop()
    assert outcomes[0] == outcomes[1]
    return outcomes[0]


def download_files(service, files):
    for path, (data, mtime) in files.items():
        service.put_object(path, data, mtime=mtime)


def test_tree_download_prints_and_stores_the_same(run, service_factory, tmp_path):
    files = {
        "/src/a.txt": (b"alpha", 1500000001),
        "/src/big.bin": (payload(3 * MIB + MIB // 2, 1), 1500000002),
        "/src/d/e.bin": (payload(MIB, 2), 1500000003),
        "/src/d/empty": (b"", 1500000004),
        "/src/d/g.bin": (payload(MIB + 1, 3), 1500000005),
        "/src/z.txt": (b"zulu", 1500000006),
    }

    def prepare(service, root):
        download_files(service, files)
        slow_every_request(service)

    def act(service, root, depth):
        result = run(*AUTH, "download", str(root), "/src", depth=depth)
        return result.rc, result.out, snapshot(root)

    rc, out, tree = twin(service_factory, tmp_path, prepare, act)
    assert rc == 0
    assert tree == {p[len("/src/"):]: f for p, f in files.items()}
    assert b"download /src/big.bin bytes:3670016/3670016 [100%]\n" in out


def fail_then_resume(run):
    """An act for twin: /f.bin downloaded until it fails, then again; what both runs print
    and end with, the temp file the first left, and the tree the second left."""
    def act(service, root, depth):
        failed = run(*AUTH, "download", str(root), "/f.bin", depth=depth)
        temp = (root / "f.bin.tem.kovadat").read_bytes()
        resumed = run(*AUTH, "download", str(root), "/f.bin", depth=depth)
        return failed.rc, failed.out, temp, resumed.rc, resumed.out, snapshot(root)
    return act


def test_failing_range_read_in_the_middle_of_a_file(run, service_factory, tmp_path):
    data = payload(5 * MIB + 7, 4)

    def prepare(service, root):
        service.put_object("/f.bin", data, mtime=1500000010)
        service.add_fault(method="GET", path="/f.bin", headers={"Range": "bytes=2097152-3145727"},
                          status=403, body="no such luck")
        slow_every_request(service)

    act = fail_then_resume(run)
    rc, out, temp, resumed_rc, _, tree = twin(service_factory, tmp_path, prepare, act)
    assert rc == 1
    url = f"http://bk.{OBXTOOL_SERVICE_HOST}/f.bin"
    assert out.endswith(f"Error: getfile /f.bin error:http GET {url} StatusCode:403 "
                        "body:no such luck".encode())
    # Blocks before the failed read are written; none after it.
    assert temp == data[:2 * MIB]
    assert resumed_rc == 0
    assert tree == {"f.bin": (data, 1500000010)}


def test_window_that_changes_within_a_file_writes_in_order(run, service_factory, tmp_path):
    """One read held back while those after it come in (the window grows meanwhile), then
    a failing read further on: the same blocks are written at every depth."""
    data = payload(12 * MIB + 5, 5)
    block = lambda i: {"Range": f"bytes={i * MIB}-{(i + 1) * MIB - 1}"}

    def prepare(service, root):
        service.put_object("/f.bin", data, mtime=1500000011)
        service.add_fault(method="GET", path="/f.bin", headers=block(1), action="delay",
                          delay_ms=80)
        service.add_fault(method="GET", path="/f.bin", headers=block(9), status=403,
                          body="refused")
        slow_every_request(service)

    act = fail_then_resume(run)
    rc, out, temp, resumed_rc, resumed_out, tree = twin(service_factory, tmp_path, prepare, act)
    assert rc == 1 and out.endswith(b"StatusCode:403 body:refused")
    assert temp == data[:9 * MIB]
    assert resumed_rc == 0 and b"bytes:12582917/12582917 [100%]\n" in resumed_out
    assert tree == {"f.bin": (data, 1500000011)}


def test_failing_entries_in_the_middle_of_a_tree_download_then_skip(run, service_factory,
                                                                      tmp_path):
    files = {f"/src/f{i}": (payload(1000 + i, 10 + i), 1500000100 + i) for i in range(8)}
    files["/src/f6"] = (payload(MIB + 10, 30), 1500000106)

    def prepare(service, root):
        download_files(service, files)

    # The HEAD of f3 fails on the first run, the one range read of f4 (fetched ahead at the
    # default depth) on the second; the third run skips f4 with -n. Each run gets its fault
    # anew: a request sent ahead by the run before may have used it up.
    faults = [dict(method="HEAD", path="/src/f3", status=403, body=""),
              dict(method="GET", path="/src/f4", status=403, body="refused"), None]

    def act(service, root, depth):
        outcome = []
        for args, fault in zip(((), (), ("-n",)), faults):
            service.clear_faults()
            if fault:
                service.add_fault(**fault)
            slow_every_request(service)
            result = run(*AUTH, *args, "download", str(root), "/src", depth=depth)
            listed = root / DOWN_LIST
            outcome.append((result.rc, result.out,
                            listed.read_bytes() if listed.exists() else None, snapshot(root)))
        return outcome

    outcome = twin(service_factory, tmp_path, prepare, act)
    assert [rc for rc, *_ in outcome] == [1, 1, 0]
    assert outcome[0][1].endswith(b"StatusCode:403 body:\n")
    assert outcome[0][2].startswith(b"3".ljust(29, b"x") + b"\n")
    assert outcome[1][1].endswith(b"StatusCode:403 body:refused")
    assert outcome[1][2].startswith(b"4".ljust(29, b"x") + b"\n")
    assert "f5" not in outcome[1][3] and "f5.tem.kovadat" not in outcome[1][3]
    assert set(outcome[2][3]) == {f"f{i}" for i in range(8) if i != 4}


def make_tree(root, count, size=3000, big=()):
    for i in range(count):
        path = root / f"d{i % 2}" / f"f{i}"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(payload(11 * MIB if i in big else size + i, 50 + i))
        os.utime(path, (1500000200 + i, 1500000200 + i))


def test_failing_entry_in_the_middle_of_a_tree_upload_then_skip(run, service_factory, tmp_path):
    def prepare(service, root):
        make_tree(root, 10, big=(7,))
        service.add_fault(method="PUT", path="/dst/d0/f4", status=403, body="refused")
        slow_every_request(service)

    def act(service, root, depth):
        outcome = []
        for args in ((), ("-n",)):
            result = run(*AUTH, *args, "upload", str(root), "/dst", depth=depth)
            listed = root / UP_LIST
            outcome.append((result.rc, shown(result.out),
                            listed.read_bytes() if listed.exists() else None))
        # After the skip every file but f4 is stored whole.
        stored = {p: service.get_object(f"/dst/{p}") for p in snapshot(root)}
        outcome.append(stored)
        return outcome

    first, skipped, stored = twin(service_factory, tmp_path, prepare, act)
    url = f"http://{OBXTOOL_SERVICE_HOST}/bk/dst/d0/f4"
    assert first[0] == 1
    assert first[1].endswith(f"upload file {tmp_path}/root/d0/f4 ...http put {url} "
                             "StatusCode:403 body:refused".encode())
    assert first[2] == b"d0/f0\nd0/f2\nd0/f4\n"
    assert skipped[0] == 0 and skipped[2] is None
    for rel, data in stored.items():
        assert data == (None if rel == "d0/f4" else (tmp_path / "root" / rel).read_bytes()), rel


def test_seventh_of_twenty_files_fails_then_rerun_and_skip(run, service_factory, tmp_path):
    """The worked example of docs/design.md: the 7th of 20 files fails while later ones are
    already in flight. The run ends at the 7th file's turn; a rerun sends it first and then
    every file after it again; a -n rerun instead gives it up for good."""
    names = [f"f{i:02}" for i in range(1, 21)]

    def prepare(service, root):
        for i, name in enumerate(names):
            (root / name).write_bytes(payload(2000 + i, 70 + i))
            os.utime(root / name, (1500000300 + i, 1500000300 + i))
        slow_every_request(service)

    def puts(service):
        return [r["target"].rsplit("/", 1)[1] for r in service.requests() if r["method"] == "PUT"]

    def act(service, root, depth):
        outcome = []
        for args, fault_count in (((), 1), ((), 0), (("-n",), 1000)):
            service.clear_faults()
            if fault_count:
                service.add_fault(method="PUT", path="/dst/f07", status=403, body="refused",
                                  count=fault_count)
            slow_every_request(service)
            service.clear_requests()
            result = run(*AUTH, *args, "upload", str(root), "/dst", depth=depth)
            listed = root / UP_LIST
            sent = puts(service)
            if fault_count == 1:
                # At the default depth the files after the 7th may have gone out too, and
                # requests in flight reach the service in any order.
                sent = set(names[:7]) <= set(sent)
            elif not args:
                # The file taken up goes out alone, before the walk starts.
                sent = (sent[:1], sorted(sent[1:]))
            else:
                sent = sorted(sent)
            outcome.append((result.rc, after_settings(result.out),
                            listed.read_bytes() if listed.exists() else None, sent))
            # The -n rerun follows the failed run, not the rerun that repaired it.
            if not args and fault_count == 0:
                service.delete("/dst/f07")
                listed.write_bytes("".join(f"{n}\n" for n in names[:7]).encode())
        outcome.append({n: service.get_object(f"/dst/{n}") is not None for n in names})
        return outcome

    failed, rerun, skipped, stored = twin(service_factory, tmp_path, prepare, act)
    root = tmp_path / "root"
    url = f"http://{OBXTOOL_SERVICE_HOST}/bk/dst/f07"
    # Six files done in order, then the 7th file's line and its failure; nothing of the
    # files after it is printed, whatever of them was already sent.
    assert failed == (1, b"".join(b"upload file %s/%s ...\b\b\bsuccess\n" % (bytes(root), n.encode())
                                  for n in names[:6]) +
                      b"upload file %s/f07 ...http put %s StatusCode:403 body:refused"
                      % (bytes(root), url.encode()),
                      "".join(f"{n}\n" for n in names[:7]).encode(), True)
    # The rerun takes up the last listed file first, then sends every file after it.
    assert rerun[0] == 0 and rerun[2] is None
    assert rerun[3] == (["f07"], names[7:])
    # The -n rerun never sends the 7th file, sends the rest and removes the list.
    assert skipped[0] == 0 and skipped[2] is None
    assert skipped[3] == names[7:]
    assert stored == {n: n != "f07" for n in names}


def test_compare_mtime_in_both_directions(run, service_factory, tmp_path):
    def prepare(service, root):
        make_tree(root, 8)
        for i in range(0, 8, 3):  # f0, f3, f6 already stored with their times
            rel = f"d{i % 2}/f{i}"
            service.put_object(f"/dst/{rel}", b"old", mtime=1500000200 + i)
        service.put_object("/dst/d1/f5", b"old", mtime=1)
        slow_every_request(service)

    def act(service, root, depth):
        up = run(*AUTH, "-u", "upload", str(root), "/dst", depth=depth)
        (root / "d0" / "f2").write_bytes(b"changed locally")
        down = run(*AUTH, "-u", "download", str(root), "/dst", depth=depth)
        return up.rc, up.out, down.rc, down.out, snapshot(root)

    up_rc, up_out, down_rc, down_out, tree = twin(service_factory, tmp_path, prepare, act)
    assert (up_rc, down_rc) == (0, 0)
    assert up_out.count(b"skip, local file unchanged.\n") == 3
    assert down_out.count(b"skip, server file unchanged.\n") == 7
    assert tree["d0/f2"][0] != b"changed locally"


def test_sync_and_recursive_delete_print_the_same(run, service_factory, tmp_path):
    def prepare(service, root):
        make_tree(root, 9)
        for i in range(9):
            rel = f"d{i % 2}/f{i}"
            if i != 4:
                service.put_object(f"/dst/{rel}", b"x", mtime=1400000000 + i * (i % 3 != 0))
        service.put_object("/dst/d1/sub/s", b"s")
        slow_every_request(service)

    def act(service, root, depth):
        sync = run(*AUTH, "sync_mtime", str(root), "/dst", depth=depth)
        delete = run(*AUTH, "-r", "delete", "/dst", depth=depth)
        return sync.rc, sync.out, snapshot(root), delete.rc, delete.out, service.head("/dst")

    sync_rc, sync_out, _, delete_rc, delete_out, left = twin(service_factory, tmp_path, prepare, act)
    assert sync_rc == 1 and b"change files mtime progress: 8/9\n" in sync_out
    assert delete_rc == 0 and left is None
    assert delete_out.count(b"success\n") == 13


def test_recursive_delete_reports_in_listing_order_and_stops_at_a_failure(run, service_factory,
                                                                           tmp_path):
    """Listing pages of three entries: [a0 a1 a2] [a3 a4 a5] [m z0 z1]. Each page's deletes
    go out together at the default depth; the lines come in listing order, a sub-folder's
    between the files around it, and the delete that fails (a5, the last of its page) ends
    the run at its turn. The second run deletes the rest."""
    names = ["a0", "a1", "a2", "a3", "a4", "a5", "m/b0", "m/b1", "m/b2", "m/b3", "z0", "z1"]

    def prepare(service, root):
        for name in names:
            service.put_object(f"/dst/{name}", name.encode())
        service.add_fault(method="DELETE", path="/dst/a5", status=403, body="refused")
        slow_every_request(service)

    def act(service, root, depth):
        first = run(*AUTH, "-r", "delete", "/dst", depth=depth)
        left = sorted(n for n in names if service.get_object(f"/dst/{n}") is not None)
        second = run(*AUTH, "-r", "delete", "/dst", depth=depth)
        return first.rc, first.out, left, second.rc, second.out, service.head("/dst")

    first_rc, first_out, left, second_rc, second_out, gone = twin(
        lambda: service_factory(page_size=3), tmp_path, prepare, act)
    def after_settings(out):
        return out[out.index(b"Delete /dst/"):]

    assert first_rc == 1
    assert after_settings(first_out) == \
        b"".join(b"Delete /dst/a%d success\n" % i for i in range(5)) + \
        b"Error: Delete /dst/a5 error:" + first_out.split(b"error:", 1)[1]
    assert first_out.endswith(b"StatusCode:403 body:refused\n")
    assert left == names[5:]
    assert second_rc == 0 and gone is None
    assert after_settings(second_out) == b"".join(
        b"Delete /dst%s success\n" % n.encode()
        for n in ["/a5", "/m/b0", "/m/b1", "/m/b2", "/m/b3", "/m", "/z0", "/z1", ""])


def test_later_heads_go_out_before_an_earlier_entry_is_read(run, service, tmp_path):
    """At the default depth, over a link slower than loopback, the requests of later entries
    do not wait for earlier ones: with the first entry's HEAD held back, later HEADs reach the
    service before its range read. At depth 1 nothing overtakes. (With -u and the local files
    there, each read waits for its HEAD, which may find the file unchanged.)"""
    for i in range(4):
        service.put_object(f"/src/f{i}", b"data", mtime=1500000300)
    orders = []
    for depth in DEPTHS:
        root = tmp_path / f"root-{depth}"
        root.mkdir()
        for i in range(4):
            (root / f"f{i}").write_bytes(b"old")
        service.clear_requests()
        service.clear_faults()
        service.add_fault(method="HEAD", path="/src/f0", action="delay", delay_ms=300)
        slow_every_request(service)
        assert run(*AUTH, "-q", "-u", "download", str(root), "/src", depth=depth).rc == 0
        orders.append([(r["method"], r["target"]) for r in service.requests()
                       if r["target"].startswith("/src/")])
    sequential, ahead = orders
    assert sequential.index(("HEAD", "/src/f1")) > sequential.index(("GET", "/src/f0"))
    assert ahead.index(("HEAD", "/src/f1")) < ahead.index(("GET", "/src/f0"))


@pytest.mark.multipart
@pytest.mark.parametrize("refused, ending, initiates", [
    ({"X-Kova-Part-Id": "3"}, "upload file {b} bytes:0/{size} [0%]\n"
     "http PutBigFileBlock {url} index:3 size:{block} StatusCode:403 body:refused\n", 1),
    ({"X-Kova-Multi-Stage": "initiate"}, "http CreateBigFile {url} StatusCode:403 body:refused", 2),
])
def test_a_large_file_refused_while_an_earlier_one_is_sent(run, service_factory, tmp_path,
                                                           refused, ending, initiates):
    """With requests in flight the second large file is initiated, and its blocks go out,
    while the first one's are held. A block or the initiate refused shows at its file's
    turn, after the first file's lines, as one request at a time shows it; the rerun takes
    the file up from its block cache (empty after a refused initiate: initiated anew)."""
    def prepare(service, root):
        (root / "a.bin").write_bytes(payload(11 * MIB, 1))
        (root / "b.bin").write_bytes(payload(12 * MIB + 5, 2))
        (root / "c.txt").write_bytes(b"c")
        # Held longer than the second a failing worker waits before it prints: a message
        # printed before its turn would land inside the first file's progress line.
        service.add_fault(method="PUT", path="/dst/a.bin", headers={"X-Kova-Part-Id": "0"},
                          action="delay", delay_ms=1500)
        service.add_fault(method="PUT", path="/dst/b.bin", headers=refused, status=403,
                          body="refused")

    def act(service, root, depth):
        result = run(*AUTH, "upload", str(root), "/dst", depth=depth)
        recorded = (root / "b.bin.kovadat").read_text().split()
        outcome = [result.rc, shown(result.out), (root / UP_LIST).read_bytes(),
                   "3" in recorded, (root / "a.bin.kovadat").exists()]
        service.clear_faults()
        again = run(*AUTH, "upload", str(root), "/dst", depth=depth)
        to_b = [r for r in service.requests() if r["method"] == "PUT"
                and r["target"] == "/bk/dst/b.bin"]
        outcome += [again.rc, (root / UP_LIST).exists(), list(root.glob("*.kovadat")),
                    {name: service.get_object("/dst/" + name) == (root / name).read_bytes()
                     for name in ("a.bin", "b.bin", "c.txt")}]
        outcome.append(sum(1 for r in to_b
                           if ("X-Kova-Multi-Stage", "initiate") in
                           [(n.title(), v) for n, v in r["headers"]]))
        return outcome

    outcome = twin(service_factory, tmp_path, prepare, act)
    a, b = tmp_path / "root" / "a.bin", tmp_path / "root" / "b.bin"
    shown_b = ending.format(b=b, size=12 * MIB + 5, block=MIB,
                            url=f"http://{OBXTOOL_SERVICE_HOST}/bk/dst/b.bin")
    assert outcome[0] == 1
    assert after_settings(outcome[1]) == (f"upload file {a} bytes:{11 * MIB}/{11 * MIB} [100%]\n"
                                          + shown_b).encode(), outcome[1]
    assert outcome[2] == b"a.bin\nb.bin\n"
    assert outcome[3:5] == [False, False]
    assert outcome[5:] == [0, False, [], {"a.bin": True, "b.bin": True, "c.txt": True},
                           initiates]


def test_more_block_workers_store_and_print_the_same(obxtool, service_factory, tmp_path):
    """OBXTOOL_MULTIPART_WORKERS=16 against one worker: the same lines (the progress line
    aside, which shows whatever the half-second redraws caught), the same stored file."""
    data = payload(23 * MIB + 3, 7)
    src = tmp_path / "big.bin"
    src.write_bytes(data)
    os.utime(src, (1500000400, 1500000400))
    outcomes = []
    for workers in ("1", "16"):
        service = service_factory()
        try:
            env = depth_env(None)
            env["OBXTOOL_MULTIPART_WORKERS"] = workers
            proc = subprocess.run([obxtool, *AUTH, "-q", "upload", str(src), "/big.bin"],
                                  stdin=subprocess.DEVNULL, capture_output=True, env=env,
                                  timeout=120)
            blocks = sum(1 for r in service.requests() if r["method"] == "PUT")
            outcomes.append((proc.returncode, proc.stdout, service.get_object("/big.bin"), blocks))
        finally:
            service.stop()
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][:3] == (0, b"", data)
    assert not (tmp_path / "big.bin.kovadat").exists()


def asked(service):
    """Every request for an object below /src: method, target and Range, in sorted order."""
    return sorted((r["method"], r["target"],
                   next((v for n, v in r["headers"] if n.lower() == "range"), ""))
                  for r in service.requests() if r["target"].startswith("/src/"))


def test_small_files_read_with_their_head_print_store_and_ask_the_same(run, service_factory,
                                                                     tmp_path):
    """The one read of a small file goes out with its HEAD at the default depth, on the size
    the listing gave: the same lines, files and list, and the same requests as at depth 1."""
    files = {
        "/src/a": (b"alpha", 1500000501),
        "/src/b": (payload(3000, 40), 1500000502),
        "/src/c": (payload(MIB, 41), 1500000503),
        "/src/d": (payload(MIB + 10, 42), 1500000504),
        "/src/e": (b"", 1500000505),
        "/src/s/f": (payload(70000, 43), 1500000506),
    }

    def prepare(service, root):
        download_files(service, files)
        # A temp file left by an earlier run: its read starts at its length.
        (root / "b.tem.kovadat").write_bytes(files["/src/b"][0][:1000])
        slow_every_request(service)

    def act(service, root, depth):
        result = run(*AUTH, "download", str(root), "/src", depth=depth)
        return result.rc, result.out, snapshot(root), asked(service)

    rc, out, tree, requests = twin(service_factory, tmp_path, prepare, act)
    assert rc == 0
    assert tree == {p[len("/src/"):]: f for p, f in files.items()}
    assert ("GET", "/src/b", "bytes=1000-2999") in requests


def test_tree_download_heads_its_server_path_once_at_the_default_depth(run, service_factory,
                                                                     tmp_path):
    """Loading the list and building it each HEAD the server path at depth 1; at the default
    depth the build takes the load's answer. A list left unfinished is built the same way."""
    files = {"/src/a": (b"alpha", 1500000601), "/src/s/b": (payload(5000, 44), 1500000602)}
    heads = {}

    def prepare(service, root):
        download_files(service, files)
        (root / DOWN_LIST).write_bytes(b"unfinished")
        slow_every_request(service)

    def act(service, root, depth):
        first = run(*AUTH, "download", str(root), "/src", depth=depth)
        heads[depth] = [r["method"] for r in service.requests() if r["target"] == "/src"
                        and r["method"] == "HEAD"]
        return first.rc, first.out, snapshot(root)

    rc, out, tree = twin(service_factory, tmp_path, prepare, act)
    assert rc == 0, out
    assert tree == {p[len("/src/"):]: f for p, f in files.items()}
    assert heads == {1: ["HEAD", "HEAD"], None: ["HEAD"]}, heads


def test_one_small_file_read_with_its_head_prints_stores_and_asks_the_same(run, service_factory,
                                                                          tmp_path):
    """A single file's size comes from the HEAD that checks the server path; its one read
    then goes out at once, asking for the same bytes as at depth 1. At depth 1 the entry's
    turn sends its HEAD again, as it always did; at the default depth that HEAD's answer
    is the one already in hand."""
    data = payload(70000, 44)
    heads = {}

    def prepare(service, root):
        service.put_object("/one.bin", data, mtime=1500000550)
        (root / "one.bin.tem.kovadat").write_bytes(data[:20000])
        slow_every_request(service)

    def act(service, root, depth):
        result = run(*AUTH, "download", str(root), "/one.bin", depth=depth)
        requests = [(r["method"], r["target"],
                     next((v for n, v in r["headers"] if n.lower() == "range"), ""))
                    for r in service.requests()]
        heads[depth] = [r for r in requests if r[0] == "HEAD" and r[1] == "/one.bin"]
        return result.rc, result.out, snapshot(root), [r for r in requests if r[0] == "GET"]

    rc, out, tree, requests = twin(service_factory, tmp_path, prepare, act)
    assert rc == 0 and tree == {"one.bin": (data, 1500000550)}
    assert requests == [("GET", "/one.bin", "bytes=20000-69999")]
    assert heads == {1: [("HEAD", "/one.bin", "")] * 2, None: [("HEAD", "/one.bin", "")]}


def test_a_file_changed_since_its_listing_is_read_as_its_head_says(run, service_factory,
                                                                   tmp_path):
    """The listing says 1 byte for z, which holds 5 by the time of its HEAD: the read sent
    with the HEAD at the default depth is dropped unseen, and z is read as at depth 1. (The
    listing is the service's fault answer, which comes at once: the ten files before z
    show the link's round trip again before z's turn.)"""
    names = [f"a{i}" for i in range(10)]
    listing = json.dumps({"files": [
        {"ctime": 1500000600, "name": name, "size": 4, "type": "file"} for name in names] +
        [{"ctime": 1500000600, "name": "z", "size": 1, "type": "file"}],
        "iter": "bmV4dCBpbmRleDpFT0Y="})

    outcomes = []
    for depth in DEPTHS:
        root = tmp_path / f"root-{depth}"
        root.mkdir()
        service = service_factory()
        try:
            for name in names:
                service.put_object(f"/src/{name}", b"data", mtime=1500000601)
            service.put_object("/src/z", b"zulu!", mtime=1500000602)
            service.add_fault(method="GET", path="/src", status=200, body=listing)
            slow_every_request(service)
            result = run(*AUTH, "download", str(root), "/src", depth=depth)
            outcomes.append((result.rc, result.out.replace(str(root).encode(), b"ROOT"),
                             snapshot(root), asked(service)))
        finally:
            service.stop()
    (rc1, out1, tree1, asked1), (rc, out, tree, asked_ahead) = outcomes
    assert (rc1, out1, tree1) == (rc, out, tree) and rc == 0
    assert tree["z"] == (b"zulu!", 1500000602) and len(tree) == 11
    assert ("GET", "/src/z", "bytes=0-4") in asked1
    assert asked_ahead == sorted(asked1 + [("GET", "/src/z", "bytes=0-0")])


def test_kill_during_pipelined_runs_then_resume(run, obxtool, service, tmp_path):
    src = tmp_path / "src"
    make_tree(src, 24, size=200000)
    (src / "big.bin").write_bytes(payload(4 * MIB + 5, 99))
    # One file of the walk (the first of d1, 14th in walk order, and d0/f20) held back long
    # enough that the kill finds the upload in the middle, however many requests are in flight.
    service.add_fault(method="PUT", path="/dst/d0/f20", action="delay", delay_ms=3000)
    service.add_fault(method="PUT", path="/dst/d1/f1", action="delay", delay_ms=4000)
    slow_every_request(service, delay_ms=20)

    # Upload killed once a few files are listed, then resumed.
    up_args = (*AUTH, "-q", "upload", str(src), "/dst")
    listed = src / UP_LIST
    kill_when(obxtool, up_args, lambda: listed.exists() and listed.read_bytes().count(b"\n") >= 6,
              "six files listed", env=depth_env(None))
    assert run(*up_args).rc == 0
    local = snapshot(src)
    for rel, (data, _) in local.items():
        assert service.get_object(f"/dst/{rel}") == data, rel

    # Download killed in the middle of the large file, then resumed. Its second block is
    # held back for 4 s (once), so that the kill finds the first one written and the file
    # unfinished however slowly this test is scheduled beside others.
    service.clear_faults()
    service.add_fault(method="GET", path="/dst/big.bin", headers={"Range": "bytes=1048576-2097151"},
                      action="delay", delay_ms=4000)
    slow_every_request(service, delay_ms=20)
    root = tmp_path / "root"
    root.mkdir()
    down_args = (*AUTH, "-q", "download", str(root), "/dst")
    temp = root / "big.bin.tem.kovadat"
    kill_when(obxtool, down_args, lambda: temp.exists() and temp.stat().st_size >= MIB,
              "a block of big.bin", env=depth_env(None))
    assert run(*down_args).rc == 0
    assert {rel: data for rel, (data, _) in snapshot(root).items()} == \
        {rel: data for rel, (data, _) in local.items()}
    assert not (root / DOWN_LIST).exists()


@pytest.mark.parametrize("soft,hard", [(64, None), (96, 96)], ids=["soft-raised", "hard-low"])
def test_a_low_descriptor_limit_never_fails_a_connection(service_factory, tmp_path, soft, hard):
    # Slow answers make the command keep many requests in flight, each worker with its own
    # connection and libcurl's descriptors (three each): about a hundred. A low soft limit
    # is raised; under a low hard limit fewer workers run.
    service = service_factory()
    names = [f"f{i:03}" for i in range(200)]
    for name in names:
        service.put_object(f"/src/{name}", name.encode(), mtime=1500000000)
    service.clear_requests()
    slow_every_request(service, delay_ms=20)
    root = tmp_path / "root"
    root.mkdir()
    limits = (soft, hard or resource.getrlimit(resource.RLIMIT_NOFILE)[1])
    proc = subprocess.run(
        [OBXTOOL_BIN, *AUTH, "-q", "download", str(root), "/src"], stdin=subprocess.DEVNULL,
        capture_output=True, timeout=120, env=depth_env(None),
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limits))
    assert (proc.returncode, proc.stdout) == (0, b"")
    assert sorted(os.listdir(root)) == names
    assert all((root / name).read_bytes() == name.encode() for name in names)
    connections = len({r["connection"] for r in service.requests()})
    assert connections > (24 if hard is None else 1), connections
