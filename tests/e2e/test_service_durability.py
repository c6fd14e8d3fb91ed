"""kovad answers a change only once it is on stable storage: the order of its flushes,
renames and answers as strace sees them; reads flush nothing. And its files are its
user's alone."""
import os
import re
import signal
import subprocess
import time

import pytest
from conftest import KOVAD_BIN, SERVICE_HOST_NAME
from kova import BLOCK_BYTES, Service

TRACED = "fsync,fdatasync,renameat,renameat2,rename,mkdirat,mkdir,unlinkat,sendmsg,sendto,write,writev"
LINE = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()(.*)$")


class TracedService(Service):
    """kovad under strace: every flush, rename, new folder, delete and write, in order."""

    def __init__(self, *args, log, **kwargs):
        super().__init__(*args, **kwargs)
        self.log = log

    def command(self):
        return ["strace", "-f", "-qq", "-y", "-s", "16", "-e", "signal=none", "-e", f"trace={TRACED}",
                "-o", str(self.log), *super().command()]

    def stop(self, timeout=20):
        # strace passes a SIGTERM on only to a traced process it is sent to: kovad, its child.
        if self.proc is not None and self.proc.poll() is None:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                for child in f.read().split():
                    os.kill(int(child), signal.SIGTERM)
        return super().stop(timeout)

    def events_of(self, action):
        """The calls of kovad made while action ran, up to its answer: (name, text)."""
        start = self.log.stat().st_size
        action()
        for _ in range(200):  # strace writes the answer's line a moment after the client has it
            events = []
            with open(self.log, "rb") as f:
                f.seek(start)
                for raw in f.read().decode(errors="replace").splitlines():
                    m = LINE.match(raw)
                    if not m or "unfinished" in raw and not m.group(2):
                        continue  # counted where it finishes: a flush matters once it is done
                    name = m.group(2) or m.group(3)
                    events.append((name, m.group(4)))
                    if name in ("sendmsg", "sendto", "write", "writev") and "HTTP/1.1 " in raw \
                            and ("socket:" in raw or "TCP" in raw):
                        return events
            time.sleep(0.05)
        raise AssertionError(f"no answer in the trace: {events}")


@pytest.fixture
def traced(tmp_path):
    svc = TracedService(KOVAD_BIN, tmp_path / "data", port=0, service_host=SERVICE_HOST_NAME,
                        log=tmp_path / "trace")
    svc.start(timeout=30)
    yield svc
    svc.stop()


def put_headers(**extra):
    headers = [("Content-Type", ""), ("X-Kova-Automkdir", "true"), ("X-Kova-Overwrite", "true")]
    return headers + [(k.replace("_", "-"), str(v)) for k, v in extra.items()]


def multipart(svc, path, stage, body=b"", **extra):
    headers = [("Content-Type", ""), ("X-Kova-Multi-Disorder", "true"), ("X-Kova-Multi-Stage", stage)]
    headers += [(k.replace("_", "-"), str(v)) for k, v in extra.items()]
    answer = svc.request("PUT", path, manage=True, headers=headers, body=body)
    assert answer.status == 200, answer


def in_order(events, chain):
    """True when the calls of chain, (name, text in its arguments), come in events in that
    order; "sync" stands for fsync or fdatasync."""
    at = 0
    for name, where in chain:
        names = ("fsync", "fdatasync") if name == "sync" else (name,)
        while at < len(events) and not (events[at][0] in names and where in events[at][1]):
            at += 1
        if at == len(events):
            return False
        at += 1
    return True


# Each change, and the chains of calls that must come in order before its answer (the
# trace names every descriptor by its path).
CHANGES = [
    ("whole upload into a new folder",
     lambda svc: svc.request("PUT", "/new/f.txt", manage=True, headers=put_headers(X_Kova_Meta_Local_Mtime=5),
                             body=b"hello"),
     [[("sync", "/bk/tmp/t"), ("renameat", '"f.txt"'), ("sync", "/bk/data/new>")],
      [("mkdirat", '"new"'), ("sync", "/bk/data>")],
      [("sync", "/bk/tmp/t"), ("renameat", "/bk/meta>"), ("sync", "/bk/meta>")]]),
    ("new folder", lambda svc: svc.request("POST", "/made", manage=True, headers=[("Folder", "true")]),
     [[("mkdirat", '"made"'), ("sync", "/bk/data>")]]),
    ("delete", lambda svc: svc.request("DELETE", "/new/f.txt", manage=True),
     [[("unlinkat", '"f.txt"'), ("sync", "/bk/data/new>")]]),
    ("initiate", lambda svc: multipart(svc, "/big.bin", "initiate", X_Kova_Automkdir="true",
                                       X_Kova_Multi_Length=BLOCK_BYTES + 1),
     [[("sync", "/bk/tmp/t"), ("renameat", '"session"'), ("sync", "/data>"), ("sync", "/blocks>"),
       ("renameat", "/bk/staging>"), ("sync", "/bk/staging>")]]),
    ("block", lambda svc: multipart(svc, "/big.bin", "upload", b"x" * BLOCK_BYTES, X_Kova_Part_Id=0,
                                    X_Kova_Multi_Length=BLOCK_BYTES),
     [[("sync", "/data>"), ("sync", "/blocks>")]]),
    ("block sent again", lambda svc: multipart(svc, "/big.bin", "upload", b"x" * BLOCK_BYTES, X_Kova_Part_Id=0,
                                               X_Kova_Multi_Length=BLOCK_BYTES),
     [[("sync", "/data>"), ("sync", "/blocks>")]]),
    ("last block", lambda svc: multipart(svc, "/big.bin", "upload", b"y", X_Kova_Part_Id=1, X_Kova_Multi_Length=1),
     [[("sync", "/data>"), ("sync", "/blocks>")]]),
    ("completion", lambda svc: multipart(svc, "/big.bin", "complete"),
     [[("renameat", '"big.bin"'), ("sync", "/bk/data>")], [("renameat", "/bk/meta>"), ("sync", "/bk/meta>")]]),
]


def test_changes_are_on_stable_storage_before_their_answer_and_reads_flush_nothing(traced):
    svc = traced
    for what, change, chains in CHANGES:
        events = svc.events_of(lambda: change(svc))
        for chain in chains:
            assert in_order(events, chain), (what, chain, events)
    assert svc.get_object("/big.bin") == b"x" * BLOCK_BYTES + b"y"
    for what, read in [("HEAD", lambda: svc.head("/big.bin")), ("GET", lambda: svc.get_object("/big.bin")),
                       ("listing", lambda: svc.listing("/")), ("missing", lambda: svc.head("/none"))]:
        events = svc.events_of(read)
        assert [e for e in events if e[0] in ("fsync", "fdatasync")] == [], what


NO_SYNC = b"kovad: warning: --no-sync: changes are answered before they reach stable storage"


@pytest.mark.parametrize("extra, said", [([], False), (["--no-sync"], True)])
def test_no_sync_is_said_at_start(tmp_path, extra, said):
    proc = subprocess.Popen([KOVAD_BIN, "--data", str(tmp_path / "d"), "--port", "0", "--bind", "127.0.0.1",
                             "--bucket", "bk:pw", *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ready = proc.stdout.readline()
    proc.terminate()
    _, err = proc.communicate(timeout=20)
    assert ready.startswith(b"kovad listening"), err
    assert (NO_SYNC in err) == said, err


SHARED = "kovad: warning: data folder {} can be read by other users of this machine (mode {:04o}); " \
         "chmod 700 it to keep the buckets to kovad's user"


def start_with_umask(data_dir, mask):
    svc = Service(KOVAD_BIN, data_dir, port=0, service_host=SERVICE_HOST_NAME)
    old = os.umask(mask)
    try:
        proc = subprocess.Popen(svc.command(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    finally:
        os.umask(old)
    fields = dict(part.split("=") for part in proc.stdout.readline().decode().split()[2:])
    svc.proc, svc.port, svc.control_port = proc, int(fields["port"]), int(fields["control_port"])
    return svc


def stop_for_stderr(svc):
    svc.proc.terminate()
    err = svc.proc.communicate(timeout=20)[1].decode()
    svc.proc = None
    return err


@pytest.mark.parametrize("mask", [0o022, 0o000])
def test_what_kovad_stores_is_its_users_alone_whatever_the_umask(tmp_path, mask):
    data = tmp_path / "fresh" / "data"
    svc = start_with_umask(data, mask)
    try:
        svc.put_object("/a/b/c.txt", b"hello", mtime=5)
        svc.mkdir("/empty")
        multipart(svc, "/a/big.bin", "initiate", X_Kova_Automkdir="true", X_Kova_Multi_Length=BLOCK_BYTES + 1)
        multipart(svc, "/a/big.bin", "upload", b"x" * BLOCK_BYTES, X_Kova_Part_Id=0, X_Kova_Multi_Length=BLOCK_BYTES)
        open_to_others = [(str(p.relative_to(tmp_path)), oct(p.stat().st_mode & 0o777))
                          for p in [data, *data.rglob("*")] if p.stat().st_mode & 0o077]
        assert any(p.name == "blocks" for p in data.rglob("*")) and any(p.name == "c.txt" for p in data.rglob("*"))
        assert open_to_others == []
    finally:
        assert "warning" not in stop_for_stderr(svc)


@pytest.mark.parametrize("mode, warned", [(0o755, True), (0o750, True), (0o700, False)])
def test_a_data_folder_open_to_others_is_warned_about(tmp_path, mode, warned):
    data = tmp_path / "data"
    data.mkdir()
    data.chmod(mode)
    svc = start_with_umask(data, 0o022)
    err = stop_for_stderr(svc)
    assert (SHARED.format(data, mode) in err) == warned, err
