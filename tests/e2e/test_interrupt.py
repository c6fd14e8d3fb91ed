"""Ctrl-C and kill (SIGINT, SIGTERM) in the middle of an upload or a download: one line
saying that the same command resumes, status 130 or 143, and a run of the same command
that picks up where the interrupted one stopped."""
import os
import signal
import subprocess

import pytest

from conftest import OBXTOOL_BIN
from kova import AUTH, MIB, wait_for

UPLOAD_LINE = b"Interrupted: running the same command again resumes this upload.\n"
DOWNLOAD_LINE = b"Interrupted: running the same command again resumes this download.\n"


def interrupt_when(args, predicate, what, sig):
    # Under ThreadSanitizer (the multipart tests run there) a block worker that ended and
    # was never joined when the signal ends the process is reported as a thread leak, and
    # the report turns the status into TSan's.
    proc = subprocess.Popen([OBXTOOL_BIN, *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(predicate, what, proc)
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc.returncode, out, err


def assert_ends_open_line_then(out, line):
    """The line comes last, on a line of its own right after the open progress line."""
    assert out.endswith(b"\n" + line), out[-300:]
    assert not out[:-len(line)].endswith(b"\n\n"), out[-300:]


def block_parts(service, server_path):
    parts = []
    for r in service.requests():
        headers = {n.lower(): v for n, v in r["headers"]}
        if r["method"] == "PUT" and r["target"] == "/bk" + server_path and \
                headers.get("x-kova-multi-stage") == "upload":
            parts.append(int(headers["x-kova-part-id"]))
    return parts


@pytest.mark.multipart
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_interrupted_upload_says_how_to_resume_and_resumes(run, service, tmp_path, sig):
    root = tmp_path / "up"
    files = {"a.txt": b"first", "big.bin": os.urandom(13 * MIB + 7), "sub/z.txt": b"last"}
    for name, data in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    service.add_fault(method="PUT", headers={"X-Kova-Multi-Stage": "upload"}, action="delay",
                      delay_ms=300, count=1000)
    cache = root / "big.bin.kovadat"
    args = [*AUTH, "upload", str(root), "/dst"]
    rc, out, err = interrupt_when(
        args, lambda: cache.exists() and len(cache.read_text().split()) >= 2, "two blocks", sig)
    assert (rc, err) == (128 + sig, b"")
    assert b"upload file " in out  # the progress line was open when the signal came
    assert_ends_open_line_then(out, UPLOAD_LINE)
    assert (root / "obxdb_kova_upload_list.txt").read_bytes() == b"a.txt\nbig.bin\n"
    recorded = {int(n) for n in cache.read_text().split()}

    service.clear_faults()
    service.clear_requests()
    result = run("-q", *args)
    assert (result.rc, result.out) == (0, b"")
    assert not recorded & set(block_parts(service, "/dst/big.bin"))
    for name, data in files.items():
        assert service.get_object("/dst/" + name) == data, name
    assert sorted(os.listdir(root)) == ["a.txt", "big.bin", "sub"]


@pytest.mark.parametrize("sig, quiet", [(signal.SIGINT, False), (signal.SIGTERM, True)])
def test_interrupted_download_says_how_to_resume_and_resumes(run, service, tmp_path, sig, quiet):
    files = {"/src/a.bin": os.urandom(MIB + 3), "/src/b.bin": os.urandom(5 * MIB + 1),
             "/src/c/d.txt": b"deep"}
    for path, data in files.items():
        service.put_object(path, data, mtime=1500000000)
    # Reads may go out together, so the one from 2 MiB on is held for good: the temp file
    # stops at 2 MiB, where the signal comes, however many reads were in flight.
    service.add_fault(method="GET", path="/src/b.bin", headers={"Range": "bytes=2097152-3145727"},
                      action="delay", delay_ms=20000, count=1)
    service.add_fault(method="GET", path="/src/b.bin", action="delay", delay_ms=300, count=1000)
    root = tmp_path / "down"
    root.mkdir()
    temp = root / "b.bin.tem.kovadat"
    args = [*AUTH, *(["-q"] if quiet else []), "download", str(root), "/src"]
    rc, out, err = interrupt_when(
        args, lambda: temp.exists() and temp.stat().st_size >= 2 * MIB, "two MiB of b.bin", sig)
    assert (rc, err) == (128 + sig, b"")
    if quiet:
        assert out == DOWNLOAD_LINE  # the line is printed even with -q
    else:
        assert_ends_open_line_then(out, DOWNLOAD_LINE)
    kept = temp.stat().st_size

    service.clear_faults()
    service.clear_requests()
    result = run("-q", *args)
    assert (result.rc, result.out) == (0, b"")
    ranges = [h for r in service.requests() if r["target"] == "/src/b.bin"
              for n, h in r["headers"] if n.lower() == "range"]
    # Reads may be in flight together, so the log's order is not the file's: the rerun
    # asks for nothing before what the interrupted run kept, and for all after it.
    starts = sorted(int(r.split("=")[1].split("-")[0]) for r in ranges)
    assert starts == list(range(kept, len(files["/src/b.bin"]), MIB)), ranges
    for path, data in files.items():
        assert (root / path[len("/src/"):]).read_bytes() == data, path
    assert sorted(os.listdir(root)) == ["a.bin", "b.bin", "c"]
