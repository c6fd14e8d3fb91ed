"""The download command on the real binary against the local service: range reads through
the temp file, the download list with its index record, resume after failures and after
kill -9, and the faults the command guards against."""
import os
import random
import signal
import subprocess
import time

import pytest

LIST_NAME = "obxdb_kova_downloadlist_list.txt"
TEMP = ".tem.kovadat"
from conftest import OBXTOOL_SERVICE_HOST, kill_when  # noqa: E402
from kova import AUTH, MIB, after_settings, payload  # noqa: E402

DATA_HOST = f"http://bk.{OBXTOOL_SERVICE_HOST}"


def obx(*args):
    return (*AUTH, *args)


def three_block_file(service, tmp_path, name, seed, mtime):
    """A server file /d/<name> of 2.5 MiB (two whole range reads and a half one) and a local
    root that already holds the folder d; returns (data, root)."""
    data = payload(5 * MIB // 2, seed)
    service.put_object(f"/d/{name}", data, mtime=mtime)
    root = tmp_path / "root"
    (root / "d").mkdir(parents=True)
    return data, root


def record(index):
    return f"{index}".ljust(29, "x").encode() + b"\n"


def progress(server_path, size, steps):
    """The progress line redrawn in place: steps are (bytes held, percent) pairs."""
    texts = [f"download {server_path} bytes:{held}/{size} [{pct}%]".encode() for held, pct in steps]
    line = texts[0]
    for before, text in zip(texts, texts[1:]):
        line += b"\b" * len(before) + text
    return line + b"\n"


def small_progress(server_path, size):
    return progress(server_path, size, [(0, 0), (size, 100)])


def range_reads(service, target):
    """Range header values of the GET requests for target, in order."""
    found = []
    for req in service.requests():
        if req["method"] == "GET" and req["target"] == target:
            found += [value for name, value in req["headers"] if name.lower() == "range"]
    return found


def range_start(range_value):
    """The first byte a Range header value "bytes=A-B" asks for."""
    return int(range_value[len("bytes="):].split("-")[0])


def listing_gets(service):
    return [r for r in service.requests()
            if r["method"] == "GET" and not any(n.lower() == "range" for n, _ in r["headers"])]


def assert_local(path, data, mtime):
    assert path.read_bytes() == data, path
    st = os.stat(path)
    assert int(st.st_mtime) == mtime, path
    assert not os.path.exists(str(path) + TEMP), path


def in_wire_order(depth, seen, expected):
    """One request after the other (depth 1) keeps the order; requests kept in flight may
    reach the service in another order, but they are the same requests."""
    return seen == expected if depth == 1 else sorted(seen) == sorted(expected)


@pytest.mark.parametrize("depth", [1, None])
def test_single_file_in_three_range_reads(run, service, tmp_path, depth):
    data, root = three_block_file(service, tmp_path, "big.bin", seed=1, mtime=1600000000)
    service.clear_requests()
    before = time.time()
    result = run(*obx("download", str(root), "/d/big.bin"), depth=depth)
    assert result.rc == 0, result.out
    assert after_settings(result.out) == progress(
        "/d/big.bin", len(data), [(0, 0), (MIB, 40), (2 * MIB, 80), (len(data), 100)])
    assert in_wire_order(depth, range_reads(service, "/d/big.bin"), [
        "bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-2621439"])
    assert_local(root / "d" / "big.bin", data, 1600000000)
    assert os.stat(root / "d" / "big.bin").st_atime >= int(before)
    assert not (root / LIST_NAME).exists()


def test_tree_walks_folders_depth_first_and_leaves_out_top_level_reserved_files(
        run, service_factory, tmp_path):
    service = service_factory(page_size=2)
    files = {
        "/src/a/logs": (b"below the top", 1500000001),
        "/src/bigfile": (b"reserved at the top", 1500000002),
        "/src/m.txt": (payload(3000, 2), 1500000003),
        "/src/recycle/r.txt": (b"in a reserved folder", 1500000004),
        "/src/zero": (b"", 1500000005),
        "/src/deep/x/y/z.txt": (b"deep", 1500000006),
    }
    for path, (data, mtime) in files.items():
        service.put_object(path, data, mtime=mtime)
    service.mkdir("/src/empty")
    root = tmp_path / "root"
    root.mkdir()

    result = run(*obx("download", str(root), "/src"))

    assert result.rc == 0, result.out
    order = ["/src/a/logs", "/src/deep/x/y/z.txt", "/src/m.txt", "/src/recycle/r.txt"]
    want = b"".join(small_progress(p, len(files[p][0])) for p in order)
    want += progress("/src/zero", 0, [(0, 100)])
    assert after_settings(result.out) == want
    for path in order + ["/src/zero"]:
        data, mtime = files[path]
        assert_local(root / path[len("/src/"):], data, mtime)
    assert not (root / "bigfile").exists()
    assert (root / "empty").is_dir()
    assert sorted(os.listdir(root)) == ["a", "deep", "empty", "m.txt", "recycle", "zero"]


def test_resumes_from_the_temp_file_length(run, service, tmp_path):
    data = payload(5 * MIB // 2, 3)
    service.put_object("/d/f.bin", data, mtime=1600000100)
    size = len(data)
    cases = [
        ("partial", data[:MIB], ["bytes=1048576-2097151", "bytes=2097152-2621439"],
         progress("/d/f.bin", size, [(MIB, 40), (2 * MIB, 80), (size, 100)])),
        ("complete", data, [], progress("/d/f.bin", size, [(size, 100)])),
        ("longer than the server file", data + b"stale tail", None, None),
    ]
    for name, temp, reads, shown in cases:
        root = tmp_path / name.replace(" ", "_")
        (root / "d").mkdir(parents=True)
        temp_path = root / "d" / ("f.bin" + TEMP)
        temp_path.write_bytes(temp)
        service.clear_requests()
        result = run(*obx("download", str(root), "/d/f.bin"))
        assert result.rc == 0, (name, result.out)
        assert_local(root / "d" / "f.bin", data, 1600000100)
        if reads is not None:
            # Reads kept in flight may arrive in another order; they are the same reads.
            assert sorted(range_reads(service, "/d/f.bin")) == sorted(reads), name
            assert after_settings(result.out) == shown, name
        else:
            # Never installed as it stands: emptied and fetched from the first byte.
            assert min(range_reads(service, "/d/f.bin"), key=range_start) == "bytes=0-1048575", name
            warning = (f"Warnning: download tmpfile {temp_path} holds {len(temp)} bytes, more "
                       f"than the server's {size}, fetching anew\n").encode()
            assert after_settings(result.out).startswith(warning), name


def test_skips_folder_entries_and_vanished_objects_and_drops_their_temp_files(
        run, service, tmp_path):
    service.put_object("/src/keep.txt", b"kept", mtime=1500000010)
    service.mkdir("/src/folder")
    root = tmp_path / "root"
    root.mkdir()
    (root / LIST_NAME).write_bytes(record(0) + b"gone.txt\nfolder\nkeep.txt\n")
    for name in ("gone.txt", "folder"):
        (root / (name + TEMP)).write_bytes(b"partial")

    result = run(*obx("download", str(root), "/src"))

    assert result.rc == 0, result.out
    assert after_settings(result.out) == (
        b"Warnning: download /src/gone.txt skip, The server file does not exist\n"
        b"Warnning: download /src/folder skip, The server file does not exist\n"
        + small_progress("/src/keep.txt", 4))
    assert sorted(os.listdir(root)) == ["keep.txt"]
    assert_local(root / "keep.txt", b"kept", 1500000010)


def test_compare_mtime_skips_unchanged_files_quietly(run, service, tmp_path):
    service.put_object("/src/same.txt", b"server same", mtime=1500000020)
    service.put_object("/src/changed.txt", b"server changed", mtime=1500000021)
    service.put_object("/src/new.txt", b"server new", mtime=1500000022)
    root = tmp_path / "root"
    root.mkdir()
    (root / "same.txt").write_bytes(b"local")
    os.utime(root / "same.txt", (1500000020, 1500000020))
    (root / ("same.txt" + TEMP)).write_bytes(b"partial")
    (root / "changed.txt").write_bytes(b"local")
    os.utime(root / "changed.txt", (1400000000, 1400000000))

    result = run(*obx("-uq", "download", str(root), "/src"))

    assert result.rc == 0, result.out
    # -q hides progress lines, never skip notices.
    assert result.out == f"download file {root}/same.txt skip, server file unchanged.\n".encode()
    assert (root / "same.txt").read_bytes() == b"local"
    assert not (root / ("same.txt" + TEMP)).exists()
    assert_local(root / "changed.txt", b"server changed", 1500000021)
    assert_local(root / "new.txt", b"server new", 1500000022)


def test_skip_last_file_skips_exactly_the_stored_entry(run, service, tmp_path):
    names = [f"f{i}" for i in range(7)]
    for name in names:
        service.put_object(f"/src/{name}", name.encode() * 3, mtime=1500000030)
    root = tmp_path / "root"
    root.mkdir()
    (root / LIST_NAME).write_bytes(record(4) + b"".join(n.encode() + b"\n" for n in names))
    (root / ("f4" + TEMP)).write_bytes(b"partial")
    service.clear_requests()

    result = run(*obx("-qn", "download", str(root), "/src"))

    assert (result.rc, result.out) == (0, b"")
    fetched = sorted(r["target"] for r in service.requests() if r["method"] == "GET")
    assert fetched == ["/src/f5", "/src/f6"]
    assert sorted(os.listdir(root)) == ["f5", "f6"]

    # A single server file is the entry at the stored index: nothing is fetched.
    single = tmp_path / "single"
    single.mkdir()
    result = run(*obx("-qn", "download", str(single), "/src/f1"))
    assert (result.rc, result.out) == (0, b"")
    assert os.listdir(single) == []


def test_index_record_names_the_failed_entry_and_the_next_run_resumes_there(
        run, service_factory, tmp_path):
    service = service_factory(page_size=2)
    names = ["f1", "f2", "f3", "f4", "f5"]
    for name in names:
        service.put_object(f"/src/{name}", name.encode(), mtime=1500000040)
    root = tmp_path / "root"
    root.mkdir()
    service.add_fault(method="HEAD", path="/src/f4", action="status", status=403)

    result = run(*obx("-q", "download", str(root), "/src"))

    assert result.rc == 1
    assert result.out == f"http head {DATA_HOST}/src/f4 StatusCode:403 body:\n".encode()
    lines = b"".join(n.encode() + b"\n" for n in names)
    assert (root / LIST_NAME).read_bytes() == record(3) + lines

    service.clear_faults()
    service.clear_requests()
    result = run(*obx("-q", "download", str(root), "/src"))
    assert (result.rc, result.out) == (0, b"")
    assert listing_gets(service) == []
    assert sorted(r["target"] for r in service.requests() if r["method"] == "GET") == [
        "/src/f4", "/src/f5"]
    for name in names:
        assert_local(root / name, name.encode(), 1500000040)
    assert not (root / LIST_NAME).exists()


def test_stored_list_files_this_program_did_not_finish(run, service, tmp_path):
    service.put_object("/src/a.txt", b"a", mtime=1500000050)
    service.put_object("/src/b.txt", b"b", mtime=1500000051)
    damaged = record(0).replace(b"0", b"abc", 1)[:29] + b"\n" + b"a.txt\n"

    root = tmp_path / "damaged"
    root.mkdir()
    (root / LIST_NAME).write_bytes(damaged)
    result = run(*obx("-q", "download", str(root), "/src"))
    assert result.rc == 1
    assert result.out.startswith(b"Error: download cache parse offset error:")
    assert result.out.endswith(b"\n") and result.out.count(b"\n") == 1
    assert (root / LIST_NAME).read_bytes() == damaged

    # A run killed while it wrote the entries leaves the index record unwritten (NUL
    # bytes) and a partial list: the server is listed again and nothing is missed.
    root = tmp_path / "unfinished"
    root.mkdir()
    (root / LIST_NAME).write_bytes(b"\0" * 30 + b"a.txt\n")
    result = run(*obx("-q", "download", str(root), "/src"))
    assert (result.rc, result.out) == (0, b"")
    assert_local(root / "a.txt", b"a", 1500000050)
    assert_local(root / "b.txt", b"b", 1500000051)
    assert not (root / LIST_NAME).exists()


def test_local_paths_that_cannot_take_the_download(run, service, tmp_path):
    service.put_object("/src/sub/x.txt", b"x")
    service.put_object("/a/b.txt", b"b")
    blocked = tmp_path / "blocked"
    blocked.mkdir()
    (blocked / "sub").write_bytes(b"a file where the folder belongs")
    bare = tmp_path / "bare"
    bare.mkdir()
    cases = [
        (blocked, "/src", f"mkdir local dir {blocked}/sub error:type is file\n"),
        (bare, "/a/b.txt",
         f"Error: open download tmpfile {bare}/a/b.txt{TEMP} error:No such file or directory\n"),
    ]
    for root, server_path, message in cases:
        result = run(*obx("-q", "download", str(root), server_path))
        assert (result.rc, result.out) == (1, message.encode()), server_path
        assert not (root / LIST_NAME).exists(), server_path


@pytest.mark.parametrize("depth", [1, None])
def test_range_read_answers_that_cannot_be_appended(run, service, tmp_path, depth):
    data, root = three_block_file(service, tmp_path, "f.bin", seed=4, mtime=1600000200)
    temp = root / "d" / ("f.bin" + TEMP)

    # The second range answered 200 with the whole file: an error, the first block stays.
    service.add_fault(method="GET", path="/d/f.bin", headers={"Range": "bytes=1048576-2097151"},
                      action="full200")
    result = run(*obx("-q", "download", str(root), "/d/f.bin"), depth=depth)
    assert result.rc == 1
    want = f"Error: getfile /d/f.bin error:http GET {DATA_HOST}/d/f.bin StatusCode:200 body:"
    assert result.out == want.encode() + data[:1024]
    assert temp.read_bytes() == data[:MIB]

    # An empty 206 would leave the offset in place for ever.
    service.clear_faults()
    service.add_fault(method="GET", path="/d/f.bin", headers={"Range": "bytes=1048576-2097151"},
                      action="short", bytes=0)
    result = run(*obx("-q", "download", str(root), "/d/f.bin"), depth=depth)
    assert (result.rc, result.out) == (
        1, b"Error: getfile /d/f.bin error:0 bytes answered for the range bytes=1048576-2097151\n")

    # A short 206 is appended as it came and the next range starts behind it.
    service.clear_faults()
    service.clear_requests()
    service.add_fault(method="GET", path="/d/f.bin", headers={"Range": "bytes=1048576-2097151"},
                      action="short", bytes=1000)
    result = run(*obx("-q", "download", str(root), "/d/f.bin"), depth=depth)
    assert (result.rc, result.out) == (0, b"")
    reads = range_reads(service, "/d/f.bin")
    asked = ["bytes=1048576-2097151", "bytes=1049576-2098151", "bytes=2098152-2621439"]
    if depth == 1:
        assert reads == asked
    else:
        # A read in flight behind the short one (if the window had opened) asked for the
        # wrong bytes: its answer is dropped and the rest asked for again behind the block.
        assert sorted(r for r in reads if r != "bytes=2097152-2621439") == sorted(asked)
    assert_local(root / "d" / "f.bin", data, 1600000200)


def test_listing_iterator_that_does_not_advance_ends_the_run(run, service, tmp_path):
    service.put_object("/src/a.txt", b"a")
    page = '{"files":[{"name":"a.txt","type":"file","size":1,"ctime":0}],"iter":""}'
    service.add_fault(method="GET", path="/src", action="status", status=200, body=page, count=5)
    root = tmp_path / "root"
    root.mkdir()
    result = run(*obx("-q", "download", str(root), "/src"))
    assert (result.rc, result.out) == (
        1, b'Error: list obx service /src error:the listing iterator "" does not advance\n')


def test_name_with_a_line_feed_is_skipped_with_a_warning(run, service, tmp_path):
    service.put_object("/src/bad\nname", b"unstorable")
    service.put_object("/src/good", b"good", mtime=1500000060)
    root = tmp_path / "root"
    root.mkdir()
    result = run(*obx("-q", "download", str(root), "/src"))
    assert (result.rc, result.out) == (
        0, b"Warnning: download bad\\nname skip, the name cannot be stored in the download list\n")
    assert os.listdir(root) == ["good"]
    assert_local(root / "good", b"good", 1500000060)


def test_kill_during_listing_and_mid_file_then_resume(run, obxtool, service, tmp_path):
    files = {
        "/src/a/one.bin": (payload(MIB + 5, 5), 1500000070),
        "/src/b.bin": (payload(4 * MIB + 3, 6), 1500000071),
        "/src/c/d/two.bin": (payload(700, 7), 1500000072),
        "/src/z.txt": (b"last", 1500000073),
    }
    for path, (data, mtime) in files.items():
        service.put_object(path, data, mtime=mtime)
    root = tmp_path / "root"
    root.mkdir()
    args = obx("-q", "download", str(root), "/src")

    # Killed while the server is listed: the local folder "a" exists, no entry is stored.
    service.add_fault(method="GET", path="/src/c", action="delay", delay_ms=3000)
    kill_when(obxtool, args, lambda: (root / "c").is_dir(), "listing of /src/c")
    assert not (root / LIST_NAME).exists() or (root / LIST_NAME).read_bytes() == b""

    # Killed in the middle of b.bin, its first block stored and the index at entry 1.
    service.clear_faults()
    # Held back by its range, not by its place in the arrival order: reads kept in flight
    # may reach the service in any order, and are still written in order.
    service.add_fault(method="GET", path="/src/b.bin", headers={"Range": "bytes=1048576-2097151"},
                      action="delay", delay_ms=3000)
    temp = root / ("b.bin" + TEMP)
    kill_when(obxtool, args, lambda: temp.exists() and temp.stat().st_size == MIB,
              "first block of b.bin")
    assert (root / LIST_NAME).read_bytes().startswith(record(1))
    assert not (root / "b.bin").exists()

    service.clear_faults()
    service.clear_requests()
    result = run(*args)
    assert (result.rc, result.out) == (0, b"")
    assert listing_gets(service) == []
    assert range_reads(service, "/src/a/one.bin") == []
    resumed_from = min(range_reads(service, "/src/b.bin"), key=range_start)
    assert resumed_from == "bytes=1048576-2097151"
    for path, (data, mtime) in files.items():
        assert_local(root / path[len("/src/"):], data, mtime)
    assert not (root / LIST_NAME).exists()


def test_repeated_kills_at_varied_moments_end_in_an_identical_tree(run, obxtool, service,
                                                                    tmp_path):
    files = {f"/src/d{i % 3}/f{i}.bin": (payload(i * 300000 + 1, 10 + i), 1500000100 + i)
             for i in range(8)}
    for path, (data, mtime) in files.items():
        service.put_object(path, data, mtime=mtime)
    # Every read is slowed a little so a kill lands inside the work, not after it.
    service.add_fault(method="GET", path_prefix="/src", action="delay", delay_ms=40, count=10000)
    root = tmp_path / "root"
    root.mkdir()
    args = [obxtool, *obx("-q", "download", str(root), "/src")]
    rng = random.Random(99)
    for _ in range(12):
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            proc.wait(timeout=rng.uniform(0.02, 0.4))
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        if proc.returncode == 0:
            break
    service.clear_faults()
    result = run(*args[1:])
    assert (result.rc, result.out) == (0, b"")
    for path, (data, mtime) in files.items():
        assert_local(root / path[len("/src/"):], data, mtime)
    assert not (root / LIST_NAME).exists()
