"""Requests kept in flight. The same runs at depth 1 (one request after the other) and at
the build's default depth print the same bytes, end with the same status and leave the
same list files, temp files and local trees; only the timing differs. Every request is
slowed by a few milliseconds so that, at the default depth, requests really overlap."""
import os
import random
import shutil
import signal
import subprocess
import time

import pytest

from conftest import OBXTOOL_SERVICE_HOST, depth_env

pytestmark = pytest.mark.pipeline

MIB = 1048576
AUTH = ("-b", "bk", "-p", "pw")
DOWN_LIST = "obxdb_kova_downloadlist_list.txt"
UP_LIST = "obxdb_kova_upload_list.txt"
DEPTHS = (1, None)  # None: the build's default


def payload(size, seed):
    return random.Random(seed).randbytes(size)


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


def test_failing_range_read_in_the_middle_of_a_file(run, service_factory, tmp_path):
    data = payload(5 * MIB + 7, 4)

    def prepare(service, root):
        service.put_object("/f.bin", data, mtime=1500000010)
        service.add_fault(method="GET", path="/f.bin", headers={"Range": "bytes=2097152-3145727"},
                          status=403, body="no such luck")
        slow_every_request(service)

    def act(service, root, depth):
        failed = run(*AUTH, "download", str(root), "/f.bin", depth=depth)
        temp = (root / "f.bin.tem.kovadat").read_bytes()
        resumed = run(*AUTH, "download", str(root), "/f.bin", depth=depth)
        return failed.rc, failed.out, temp, resumed.rc, resumed.out, snapshot(root)

    rc, out, temp, resumed_rc, _, tree = twin(service_factory, tmp_path, prepare, act)
    assert rc == 1
    url = f"http://bk.{OBXTOOL_SERVICE_HOST}/f.bin"
    assert out.endswith(f"Error: getfile /f.bin error:http GET {url} StatusCode:403 "
                        "body:no such luck".encode())
    # Blocks before the failed read are written; none after it.
    assert temp == data[:2 * MIB]
    assert resumed_rc == 0
    assert tree == {"f.bin": (data, 1500000010)}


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


def test_later_heads_go_out_before_an_earlier_entry_is_read(run, service, tmp_path):
    """At the default depth, over a link slower than loopback, the requests of later entries
    do not wait for earlier ones: with the first entry's HEAD held back, later HEADs reach the
    service before its range read. At depth 1 nothing overtakes."""
    for i in range(4):
        service.put_object(f"/src/f{i}", b"data", mtime=1500000300)
    orders = []
    for depth in DEPTHS:
        root = tmp_path / f"root-{depth}"
        root.mkdir()
        service.clear_requests()
        service.clear_faults()
        service.add_fault(method="HEAD", path="/src/f0", action="delay", delay_ms=300)
        slow_every_request(service)
        assert run(*AUTH, "-q", "download", str(root), "/src", depth=depth).rc == 0
        orders.append([(r["method"], r["target"]) for r in service.requests()
                       if r["target"].startswith("/src/")])
    sequential, ahead = orders
    assert sequential.index(("HEAD", "/src/f1")) > sequential.index(("GET", "/src/f0"))
    assert ahead.index(("HEAD", "/src/f1")) < ahead.index(("GET", "/src/f0"))


def wait_for(predicate, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


def kill_when(obxtool, args, predicate, what):
    proc = subprocess.Popen([obxtool, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=depth_env(None))
    try:
        wait_for(lambda: predicate() or proc.poll() is not None, what)
        assert proc.poll() is None, f"finished before {what}"
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()


def test_kill_during_pipelined_runs_then_resume(run, obxtool, service, tmp_path):
    src = tmp_path / "src"
    make_tree(src, 24, size=200000)
    (src / "big.bin").write_bytes(payload(4 * MIB + 5, 99))
    # The first file of d1, 14th in walk order, is held back for 4 s (once), so that the
    # list stops growing there and the kill comes before the upload ends.
    service.add_fault(method="PUT", path="/dst/d1/f1", action="delay", delay_ms=4000)
    slow_every_request(service, delay_ms=20)

    # Upload killed once a few files are listed, then resumed.
    up_args = (*AUTH, "-q", "upload", str(src), "/dst")
    listed = src / UP_LIST
    kill_when(obxtool, up_args, lambda: listed.exists() and listed.read_bytes().count(b"\n") >= 6,
              "six files listed")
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
              "a block of big.bin")
    assert run(*down_args).rc == 0
    assert {rel: data for rel, (data, _) in snapshot(root).items()} == \
        {rel: data for rel, (data, _) in local.items()}
    assert not (root / DOWN_LIST).exists()
