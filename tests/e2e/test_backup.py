"""A backup that can be restored: names of up to 255 bytes both ways (the resume files of
the longest names get short names of their own), resumed after a kill; the folder for an
upload's resume files (OBXTOOL_STATE_DIR), for a read-only source; one run per folder;
short outages of the service ridden out (OBXTOOL_RETRY_WAIT_MS, OBXTOOL_RETRIES)."""
import hashlib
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
    # Only the bytes the temp file lacked were fetched again.
    ranges = [value for r in service.requests() if r["target"] == "/src/" + LONG
              for name, value in r["headers"] if name.lower() == "range"]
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
    script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", str(root),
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
