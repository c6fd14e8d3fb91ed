"""A backup that can be restored: names of up to 255 bytes both ways (the resume files of
the longest names get short names of their own), resumed after a kill; the folder for an
upload's resume files (OBXTOOL_STATE_DIR), for a read-only source; one run per folder;
short outages of the service ridden out (OBXTOOL_RETRY_WAIT_MS, OBXTOOL_RETRIES)."""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import OBXTOOL_BIN, depth_env, kill_when
from kova import AUTH, MIB, payload, wait_for

UP_LIST = "obxdb_kova_upload_list.txt"
DOWN_LIST = "obxdb_kova_downloadlist_list.txt"
DEPTHS = (1, None)  # None: the build's default
TIME = 1600000000
# 243 bytes is the longest name whose temp file fits 255 bytes; the block cache fits up to
# 247. Every name here has room for neither.
LONG = "L" * 236 + "-photo.jpg"  # 246 bytes: its temp file's name would be too long
LONGER = "B" * 248 + ".raw"  # 252 bytes: its block cache's name too
LONGEST = "Z" * 255
LONGEST_FOLDER = "F" * 255


def short_name(name, suffix):
    return "obxdb_kova_" + hashlib.sha256(name.encode()).hexdigest() + suffix


def make_file(path, data, mtime=TIME):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (mtime, mtime))
    return path


def tree_of(root):
    """relative path -> bytes of every file below root."""
    found = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def obx(*args, depth=None, env=None, timeout=120):
    run_env = depth_env(depth)
    run_env.update(env or {})
    proc = subprocess.run([OBXTOOL_BIN, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          env=run_env, timeout=timeout)
    return proc.returncode, proc.stdout


def recorded_blocks(cache):
    text = cache.read_text()
    assert re.fullmatch(r"(\d+ )*", text), text
    return sorted(int(n) for n in text.split())


# --- long names ------------------------------------------------------------------------


@pytest.mark.multipart
@pytest.mark.parametrize("depth", DEPTHS)
def test_longest_names_go_both_ways_small_and_multipart(service, tmp_path, depth):
    files = {LONG: b"small photo", LONGER: payload(12 * MIB + 3, 1), LONGEST: b"",
             f"{LONGEST_FOLDER}/{LONGER}": payload(MIB + 5, 2), "ok.txt": b"ok"}
    src = tmp_path / "src"
    for rel, data in files.items():
        make_file(src / rel, data)
    code, out = obx(*AUTH, "-q", "upload", str(src), "/dst", depth=depth)
    assert (code, out) == (0, b"")
    for rel, data in files.items():
        assert service.get_object("/dst/" + rel) == data, rel[:20]
    assert tree_of(src) == files
    # A mirror from the source keeps every server file, each found unchanged.
    code, out = obx(*AUTH, "-q", "-u", "-d", "upload", str(src), "/dst", depth=depth)
    assert (code, out) == (0, b"")
    for rel, data in files.items():
        assert service.get_object("/dst/" + rel) == data, rel[:20]

    dst = tmp_path / "dst"
    dst.mkdir()
    code, out = obx(*AUTH, "-q", "download", str(dst), "/dst", depth=depth)
    assert (code, out) == (0, b"")
    assert tree_of(dst) == files
    assert all(os.stat(dst / rel).st_mtime == TIME for rel in files)
    # -u finds every file unchanged, and the mirror cleanup keeps every one.
    code, out = obx(*AUTH, "-u", "-d", "download", str(dst), "/dst", depth=depth)
    assert code == 0 and b"Warnning" not in out and b"delete local" not in out, out[-500:]
    assert out.count(b"server file unchanged") == len(files)
    assert tree_of(dst) == files


@pytest.mark.pipeline
@pytest.mark.parametrize("depth", DEPTHS)
def test_download_of_a_long_name_resumes_from_its_short_temp_file(service, tmp_path, depth):
    data = payload(5 * MIB + 7, 3)
    service.put_object("/src/" + LONG, data, mtime=TIME)
    service.put_object("/src/a.txt", b"a", mtime=TIME)
    service.add_fault(method="GET", path="/src/" + LONG,
                      headers={"Range": "bytes=2097152-3145727"}, status=403, body="no")
    dst = tmp_path / "dst"
    dst.mkdir()
    code, out = obx(*AUTH, "download", str(dst), "/src", depth=depth)
    assert code == 1 and out.endswith(b"StatusCode:403 body:no"), out[-300:]
    temp = dst / short_name(LONG, ".tem.kovadat")
    assert temp.read_bytes() == data[:2 * MIB]
    service.clear_faults()
    service.clear_requests()
    code, out = obx(*AUTH, "-q", "download", str(dst), "/src", depth=depth)
    assert (code, out) == (0, b"")
    assert tree_of(dst) == {LONG: data, "a.txt": b"a"}
    # Only the bytes the temp file lacked were fetched again (at the default depth the reads
    # are in flight together, so they may arrive in any order).
    ranges = [value for r in service.requests() if r["target"] == "/src/" + LONG
              for name, value in r["headers"] if name.lower() == "range"]
    if depth != 1:
        ranges.sort(key=lambda value: int(value[len("bytes="):].split("-")[0]))
    assert ranges == ["bytes=2097152-3145727", "bytes=3145728-4194303",
                      "bytes=4194304-5242879", "bytes=5242880-5242886"]


@pytest.mark.multipart
@pytest.mark.parametrize("depth", DEPTHS)
def test_multipart_upload_of_a_long_name_resumes_after_a_kill(service, tmp_path, depth):
    src = tmp_path / "src"
    data = payload(13 * MIB + 1, 4)
    make_file(src / "a.txt", b"a")
    make_file(src / "sub" / LONGER, data)
    cache = src / "sub" / short_name(LONGER, ".kovadat")
    service.add_fault(method="PUT", headers={"X-Kova-Multi-Stage": "upload"}, action="delay",
                      delay_ms=300, count=1000)
    kill_when(OBXTOOL_BIN, [*AUTH, "-q", "upload", str(src), "/dst"],
              lambda: cache.exists() and len(cache.read_text().split()) >= 3, "block cache",
              env=depth_env(depth))
    recorded = recorded_blocks(cache)
    service.clear_faults()
    service.clear_requests()
    code, out = obx(*AUTH, "-q", "upload", str(src), "/dst", depth=depth)
    assert (code, out) == (0, b"")
    sent = [int(v) for r in service.requests() for n, v in r["headers"]
            if n.lower() == "x-kova-part-id"]
    # Only the missing blocks go out, each once.
    assert sorted(sent) == sorted(set(range(14)) - set(recorded))
    assert service.get_object("/dst/sub/" + LONGER) == data
    assert tree_of(src) == {"a.txt": b"a", "sub/" + LONGER: data}


@pytest.mark.parametrize("command", ["upload", "download"])
def test_skip_last_file_drops_the_short_resume_file(service, tmp_path, command):
    root = tmp_path / "root"
    make_file(root / "z.txt", b"z")
    if command == "upload":
        make_file(root / LONGER, b"x" * 100)
        (root / UP_LIST).write_bytes(LONGER.encode() + b"\n")
        own = root / short_name(LONGER, ".kovadat")
    else:
        service.put_object("/dst/" + LONG, b"long", mtime=TIME)
        service.put_object("/dst/z.txt", b"z", mtime=TIME)
        (root / DOWN_LIST).write_bytes(b"0" + b"x" * 28 + b"\n" + LONG.encode() + b"\nz.txt\n")
        own = root / short_name(LONG, ".tem.kovadat")
    own.write_bytes(b"0 1 ")
    code, out = obx(*AUTH, "-n", "-q", command, str(root), "/dst")
    assert (code, out) == (0, b"")
    assert not own.exists()
    if command == "upload":
        assert sorted(os.listdir(root)) == sorted([LONGER, "z.txt"])
        assert service.head("/dst/" + LONGER) is None
    else:
        assert os.listdir(root) == ["z.txt"]


# --- one run per folder ----------------------------------------------------------------


def started(args, env=None):
    return subprocess.Popen([OBXTOOL_BIN, *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)


@pytest.mark.parametrize("command", ["upload", "download"])
def test_second_run_on_a_folder_is_refused_and_a_killed_run_leaves_no_lock(service, tmp_path,
                                                                            command):
    root = tmp_path / "root"
    files = {f"f{i}.txt": b"file %d" % i for i in range(6)}
    for name, data in files.items():
        if command == "upload":
            make_file(root / name, data)
        else:
            service.put_object("/dst/" + name, data, mtime=TIME)
    root.mkdir(exist_ok=True)
    listed = root / (UP_LIST if command == "upload" else DOWN_LIST)
    # The first run waits on its first file while the second starts.
    method = "PUT" if command == "upload" else "HEAD"
    service.add_fault(method=method, path="/dst/f0.txt", action="delay", delay_ms=3000)
    first = started([*AUTH, "-q", command, str(root), "/dst"], env=depth_env(1))
    try:
        wait_for(lambda: listed.exists() and listed.stat().st_size > 0, "list file", first)
        before = (listed.read_bytes(), sorted(os.listdir(root)))
        code, out = obx(*AUTH, "-q", command, str(root), "/dst")
        assert code == 1
        assert out == b"Error: %s is in use by another obxtool run (pid %d)\n" % (
            str(root).encode(), first.pid)
        assert first.poll() is None
        assert (listed.read_bytes(), sorted(os.listdir(root))) == before
        if command == "download":
            # A single file fetched into the folder meanwhile leaves the running list alone.
            service.put_object("/top.txt", b"top", mtime=TIME)
            code, out = obx(*AUTH, "-q", command, str(root), "/top.txt")
            assert (code, out) == (0, b"") and listed.exists()
    finally:
        first.send_signal(signal.SIGKILL)
        first.communicate()
    service.clear_faults()
    code, out = obx(*AUTH, "-q", command, str(root), "/dst")
    assert (code, out) == (0, b"")
    for name, data in files.items():
        got = service.get_object("/dst/" + name) if command == "upload" else (root / name).read_bytes()
        assert got == data, name
    assert not listed.exists()


# --- the resume files of an upload outside the source ----------------------------------


def read_only(root, args):
    """The command line of obxtool run with root mounted read-only, in a mount namespace of
    its own (the tests run as root, whom permission bits would not stop)."""
    # Only the mount that holds root is made private, not "/": in a chroot (as in CI) "/" is
    # no mount point and unshare's own --propagation private fails there.
    script = ('mount --make-rprivate "$(findmnt -n -o TARGET -T "$1")" && '
              'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"')
    return ["unshare", "-m", "--propagation", "unchanged", "sh", "-c", script, "sh", str(root),
            OBXTOOL_BIN, *args]


def run_cmd(cmd, env):
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, env=env,
                          timeout=120)
    return proc.returncode, proc.stdout


def with_state(state, depth=None):
    env = depth_env(depth)
    env.pop("OBXTOOL_STATE_DIR", None)
    if state is not None:
        env["OBXTOOL_STATE_DIR"] = str(state)
    return env


def state_files(state):
    return sorted(os.path.relpath(os.path.join(d, n), state)
                  for d, _, names in os.walk(state) for n in names)


@pytest.mark.multipart
@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None,
                    reason="a read-only bind mount needs root and unshare")
@pytest.mark.parametrize("depth", DEPTHS)
def test_read_only_source_needs_a_state_folder_and_uploads_with_one(service, tmp_path, depth):
    src = tmp_path / "src"
    files = {"a.txt": b"a", "big.bin": payload(12 * MIB + 9, 5), "sub/c.txt": b"c"}
    for rel, data in files.items():
        make_file(src / rel, data)
    args = [*AUTH, "-q", "upload", str(src), "/dst"]
    code, out = run_cmd(read_only(src, args), with_state(None, depth))
    assert code == 1
    assert out == (b"Error: the resume files of this upload cannot be written to %s (Read-only "
                   b"file system): set OBXTOOL_STATE_DIR to a writable folder to keep them "
                   b"there\n" % str(src).encode())
    assert service.requests() == []

    state = tmp_path / "state"
    code, out = run_cmd(read_only(src, args), with_state(state, depth))
    assert (code, out) == (0, b"")
    for rel, data in files.items():
        assert service.get_object("/dst/" + rel) == data
    assert tree_of(src) == files
    assert len(os.listdir(state)) == 1 and state_files(state) == []


@pytest.mark.multipart
@pytest.mark.parametrize("depth", DEPTHS)
def test_state_folder_keeps_the_resume_files_of_a_killed_upload(service, tmp_path, depth):
    src = tmp_path / "src"
    data = payload(13 * MIB + 1, 6)
    make_file(src / "a.txt", b"a")
    make_file(src / "big.bin", data)
    state = tmp_path / "state"
    service.add_fault(method="PUT", headers={"X-Kova-Multi-Stage": "upload"}, action="delay",
                      delay_ms=300, count=1000)

    def caches():
        return [p for p in state.glob("upload-*/obxdb_kova_*.kovadat")]
    kill_when(OBXTOOL_BIN, [*AUTH, "-q", "upload", str(src), "/dst"],
              lambda: caches() and len(caches()[0].read_text().split()) >= 3, "block cache",
              env=with_state(state, depth))
    key = os.listdir(state)
    assert len(key) == 1 and key[0].startswith("upload-")
    cache = caches()[0]
    assert cache.name == short_name(str(src / "big.bin"), ".kovadat")
    assert (state / key[0] / UP_LIST).read_bytes() == b"a.txt\nbig.bin\n"
    assert tree_of(src) == {"a.txt": b"a", "big.bin": data}
    recorded = recorded_blocks(cache)

    # Another server path from the same source has resume files of its own.
    service.clear_faults()
    code, out = obx(*AUTH, "-q", "upload", str(src / "a.txt"), "/other.txt",
                    env=with_state(state, depth))
    assert (code, out) == (0, b"")
    code, out = obx(*AUTH, "-q", "upload", str(src), "/elsewhere", env=with_state(state, depth))
    assert (code, out) == (0, b"")
    assert len(os.listdir(state)) == 3 and cache.exists()

    service.clear_requests()
    code, out = obx(*AUTH, "-q", "upload", str(src), "/dst", env=with_state(state, depth))
    assert (code, out) == (0, b"")
    sent = [int(v) for r in service.requests() for n, v in r["headers"]
            if n.lower() == "x-kova-part-id"]
    assert sorted(sent) == sorted(set(range(14)) - set(recorded))
    assert service.get_object("/dst/big.bin") == data
    assert state_files(state) == []


def test_state_folder_that_cannot_be_made(service, tmp_path):
    src = tmp_path / "src"
    make_file(src / "a.txt", b"a")
    blocker = make_file(tmp_path / "file", b"")
    code, out = obx(*AUTH, "-q", "upload", str(src), "/dst", env={"OBXTOOL_STATE_DIR": str(blocker)})
    assert code == 1
    assert out == b"Error: OBXTOOL_STATE_DIR %s cannot be used: Not a directory\n" % (
        str(blocker).encode())
    assert service.requests() == [] and os.listdir(src) == ["a.txt"]


# --- riding out a short outage ---------------------------------------------------------


def kill_service(service):
    """The service ends at once, its connections with it, as in a crash or a restart."""
    service.proc.kill()
    service.proc.wait()
    service.stop()


@pytest.mark.pipeline
@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize("wait_ms", ["500", None])
def test_tree_upload_rides_out_a_three_second_stop_of_the_service(service, tmp_path, depth,
                                                                   wait_ms):
    src = tmp_path / "src"
    files = {f"d{i % 3}/f{i:02}.txt": b"file %d" % i for i in range(40)}
    for rel, data in files.items():
        make_file(src / rel, data)
    listed = src / UP_LIST
    # The stop falls in the middle of the tree, even when the whole tree is in flight at once
    # and the test runs late on a busy machine: after five uploads the others are held for
    # long (the stop ends the hold; the service comes back without it), and every request is
    # slow, which looks like a long link to the controller.
    service.add_fault(method="PUT", path_prefix="/", action="delay", delay_ms=20000, skip=5,
                      count=100000)
    service.add_fault(path_prefix="/", action="delay", delay_ms=250, count=100000)
    env = depth_env(depth)
    if wait_ms:
        env["OBXTOOL_RETRY_WAIT_MS"] = wait_ms
    proc = started([*AUTH, "-q", "upload", str(src), "/dst"], env=env)
    try:
        wait_for(lambda: sum(r["method"] == "PUT" for r in service.requests()) > 5, "a held upload",
                 proc)
        kill_service(service)
        time.sleep(3)
        service.start()
        out, _ = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    if not wait_ms:
        # As described: five attempts at once, all within the stop.
        assert proc.returncode == 1 and b"Couldn't connect to server" in out, out
        return
    assert (proc.returncode, out) == (0, b"")
    for rel, data in files.items():
        assert service.get_object("/dst/" + rel) == data, rel
    assert not listed.exists()


@pytest.mark.parametrize("env, drops, ok", [
    ({}, 4, True),
    ({}, 5, False),
    ({"OBXTOOL_RETRIES": "7"}, 6, True),
    ({"OBXTOOL_RETRIES": "1"}, 1, False),
])
def test_attempts_are_settable(service, tmp_path, env, drops, ok):
    service.put_object("/a.txt", b"a", mtime=TIME)
    service.add_fault(method="GET", path="/a.txt", action="drop", count=drops)
    dst = tmp_path / "dst"
    dst.mkdir()
    code, out = obx(*AUTH, "-q", "download", str(dst), "/a.txt", env=env)
    assert (code == 0) == ok, out
    gets = [r for r in service.requests() if r["method"] == "GET" and r["target"] == "/a.txt"]
    assert len(gets) == (drops + 1 if ok else drops)


@pytest.mark.parametrize("attempts, failing, ok", [
    (None, 2, True),  # the first two attempts' 500 answers are sent again
    (None, 3, False),
    ("20", 3, False),  # more attempts do not widen the 500 rule
    ("2", 2, False),
])
def test_the_500_rule_stays_with_more_or_fewer_attempts(service, tmp_path, attempts, failing, ok):
    service.put_object("/a.txt", b"a", mtime=TIME)
    service.add_fault(method="GET", path="/a.txt", status=500,
                      body="x Internal Server Error", count=failing)
    dst = tmp_path / "dst"
    dst.mkdir()
    env = {"OBXTOOL_RETRIES": attempts} if attempts else {}
    code, out = obx(*AUTH, "-q", "download", str(dst), "/a.txt", env=env)
    assert (code == 0) == ok, out
    if not ok:
        assert b"StatusCode:500" in out
    gets = [r for r in service.requests() if r["method"] == "GET" and r["target"] == "/a.txt"]
    assert len(gets) == (failing + 1 if ok else min(failing, 3, int(attempts or 5)))


@pytest.mark.parametrize("stall, requests", [(None, 1), ("1", 2)])
def test_stall_timeout_is_settable(service, tmp_path, stall, requests):
    service.put_object("/a.txt", b"a", mtime=TIME)
    # Longer than a stall of 1 s, well within the test build's 5 s.
    service.add_fault(method="GET", path="/a.txt", action="delay", delay_ms=2500)
    dst = tmp_path / "dst"
    dst.mkdir()
    env = {"OBXTOOL_STALL_TIMEOUT_S": stall} if stall else {}
    code, out = obx(*AUTH, "-q", "download", str(dst), "/a.txt", env=env)
    assert (code, out) == (0, b"")
    gets = [r for r in service.requests() if r["method"] == "GET" and r["target"] == "/a.txt"]
    assert len(gets) == requests


def fill_accept_queue(port):
    """Connections that a listener of backlog 0 never accepts: its queue is full, and the
    kernel drops the SYN of the next connect."""
    import socket
    fillers = []
    for _ in range(3):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", port))
        fillers.append(filler)
    return fillers


def test_connect_timeout_is_settable(tmp_path):
    """A listener that never accepts, its queue full: the next connect waits for ever."""
    import socket
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        fillers = fill_accept_queue(port)
        time.sleep(0.2)
        env = {"OBXTOOL_SERVICE_HOST": f"kova.localhost:{port}", "OBXTOOL_CONNECT_TIMEOUT_S": "1",
               "OBXTOOL_RETRIES": "1"}
        code, out = obx(*AUTH, "-q", "list", "/", env=env, timeout=20)
        for filler in fillers:
            filler.close()
    assert code == 1
    assert re.search(rb"Failed to connect to .* after 1\d\d\d ms: Timeout was reached", out), out


def test_a_connect_whose_handshake_is_dropped_is_begun_again_within_the_attempt(tmp_path):
    """The HEAD is answered and its connection closed; the listing's connect then meets a
    full accept queue, whose SYN the kernel drops and would send again only after a second.
    Begun again on a fresh socket, it is in once the queue has room (0.15 s later)."""
    import socket
    import threading
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        seen = {}

        def serve():
            first, _ = listener.accept()
            with first:
                first.recv(65536)
                fillers = fill_accept_queue(port)
                time.sleep(0.05)
                first.sendall(b"HTTP/1.1 200 OK\r\nX-Kova-File-Type: folder\r\nX-Kova-File-Size: 0\r\n"
                              b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            closed = time.monotonic()
            time.sleep(0.15)
            for filler in fillers:
                filler.close()
            while True:
                conn, _ = listener.accept()
                with conn:
                    data = conn.recv(65536)
                    if not data:
                        continue  # a filler
                    seen["after"] = time.monotonic() - closed
                    body = json.dumps({"files": [], "iter": "bmV4dCBpbmRleDpFT0Y="}).encode()
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                 + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
                    return

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        env = {"OBXTOOL_SERVICE_HOST": f"kova.localhost:{port}", "OBXTOOL_RETRIES": "1"}
        code, out = obx(*AUTH, "-q", "list", "/", env=env, timeout=20)
        server.join(5)
    assert code == 0, out
    assert seen["after"] < 0.8, seen


@pytest.mark.parametrize("name, value, line", [
    ("OBXTOOL_RETRIES", "0", b"from 1 to 100, 5 is used"),
    ("OBXTOOL_RETRIES", "many", b"from 1 to 100, 5 is used"),
    ("OBXTOOL_RETRY_WAIT_MS", "30001", b"from 0 to 30000, 0 is used"),
    ("OBXTOOL_RETRY_WAIT_MS", "-5", b"from 0 to 30000, 0 is used"),
    ("OBXTOOL_CONNECT_TIMEOUT_S", "0", None),  # the build's value is used
    ("OBXTOOL_STALL_TIMEOUT_S", "1.5", None),
    ("OBXTOOL_RETRIES", "", None),
])
def test_an_invalid_retry_setting_is_named_once(service, name, value, line):
    code, out = obx(*AUTH, "-q", "list", "/", env={name: value})
    assert code == 0, out
    warnings = re.findall(rb"Warnning: [^\n]*\n", out)
    if value == "":
        assert warnings == []
        return
    head = b"Warnning: %s=%s is not a whole number " % (name.encode(), value.encode())
    assert len(warnings) == 1 and warnings[0].startswith(head), out
    if line:
        assert warnings[0] == head + line + b"\n"


def test_interrupt_ends_a_run_waiting_to_retry(service, tmp_path):
    src = tmp_path / "src"
    for i in range(20):
        make_file(src / f"f{i:02}.txt", b"f")
    listed = src / UP_LIST
    service.add_fault(path_prefix="/", action="delay", delay_ms=100, count=100000)
    env = depth_env(1)
    env["OBXTOOL_RETRY_WAIT_MS"] = "30000"
    proc = started([*AUTH, "-q", "upload", str(src), "/dst"], env=env)
    try:
        wait_for(lambda: listed.exists() and listed.read_bytes().count(b"\n") >= 2, "list", proc)
        kill_service(service)
        time.sleep(0.5)  # the attempt under way fails, and the 30 s pause begins
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 130
    assert out.endswith(b"Interrupted: running the same command again resumes this upload.\n")
