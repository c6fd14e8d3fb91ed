"""Settings for scripts and cron: OBXTOOL_PROGRESS (log, summary, terminal), OBXTOOL_EXCLUDE_FROM,
OBXTOOL_STRICT and OBXTOOL_DRY_RUN. Each case runs at depth 1 and at the build's default
depth against a fresh service and local tree, and both runs must print, end and leave the
same (the seconds and rate of the summary line aside)."""
import os
import re
import signal
import subprocess

import pytest

from conftest import OBXTOOL_BIN, OBXTOOL_SERVICE_HOST, depth_env
from kova import AUTH, MIB, after_settings, payload
from test_pipeline import slow_every_request, snapshot
from test_pipeline import twin as pipeline_twin

pytestmark = pytest.mark.pipeline

DEPTHS = (1, None)
UP_LIST = "obxdb_kova_upload_list.txt"
SETTINGS = ("OBXTOOL_PROGRESS", "OBXTOOL_DRY_RUN", "OBXTOOL_STRICT", "OBXTOOL_EXCLUDE_FROM")
TIMING = re.compile(rb" bytes in \d+\.\d\d s, \d+ bytes/s\n")


def obx(*args, env=None, depth=None, cwd=None):
    """(status, stdout) of obxtool with only the settings in env set."""
    full = depth_env(depth)
    for name in SETTINGS:
        full.pop(name, None)
    full.update(env or {})
    proc = subprocess.run([OBXTOOL_BIN, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          env=full, cwd=cwd, timeout=120)
    return proc.returncode, proc.stdout


def untimed(out):
    """out with the summary's seconds and rate, which the clock decides, taken out."""
    return TIMING.sub(b" bytes in T s, R bytes/s\n", out)


def summary(sent=0, fetched=0, unchanged=0, skipped=0, excluded=0, deleted=0, failed=0,
            bytes_moved=0, dry=False):
    head = b"Summary (dry run): " if dry else b"Summary: "
    return head + (f"sent {sent}, fetched {fetched}, skipped unchanged {unchanged}, "
                   f"skipped for a reason {skipped}, excluded {excluded}, deleted {deleted}, "
                   f"failed {failed}, {bytes_moved} bytes in T s, R bytes/s\n").encode()


def twin(service_factory, tmp_path, prepare, act):
    """The pipeline tests' twin, with every request a millisecond slower, so that the
    default depth really keeps several in flight."""
    def prepare_slowly(service, root):
        prepare(service, root)
        slow_every_request(service, delay_ms=1)
    return pipeline_twin(service_factory, tmp_path, prepare_slowly, act)


def make_tree(root):
    """A tree with what a cron upload meets: files, scratch files, a fifo, a dangling link."""
    (root / "data" / "sub").mkdir(parents=True)
    (root / "data" / ".cache").mkdir()
    (root / "data" / "a.txt").write_bytes(b"alpha")
    (root / "data" / "b.tmp").write_bytes(b"scratch")
    (root / "data" / "sub" / "c.txt").write_bytes(b"charlie")
    (root / "data" / "sub" / "d.tmp").write_bytes(b"deeper scratch")
    (root / "data" / ".cache" / "x").write_bytes(b"cached")
    for path, mtime in (("a.txt", 1500000001), ("b.tmp", 1500000002), ("sub/c.txt", 1500000003),
                        ("sub/d.tmp", 1500000004), (".cache/x", 1500000005)):
        os.utime(root / "data" / path, (mtime, mtime))


def add_oddities(root):
    os.mkfifo(root / "data" / "ff")
    os.symlink(root / "nowhere", root / "data" / "gone")


def methods(service):
    return sorted({r["method"] for r in service.requests()})


def stored(service, prefix="/up"):
    names = []
    for entry in service.listing(prefix):
        path = f"{prefix}/{entry['name']}"
        names += stored(service, path) if entry["type"] == "folder" else [path]
    return sorted(names)


# --- OBXTOOL_PROGRESS --------------------------------------------------------------------

def upload_log_lines(data):
    return (f"sent {data}/a.txt -> /up/a.txt, 5 bytes\n"
            f"sent {data}/b.tmp -> /up/b.tmp, 7 bytes\n"
            f"sent {data}/.cache/x -> /up/.cache/x, 6 bytes\n"
            f"sent {data}/sub/c.txt -> /up/sub/c.txt, 7 bytes\n"
            f"sent {data}/sub/d.tmp -> /up/sub/d.tmp, 14 bytes\n").encode()


PROGRESS_CASES = {
    # name: (env, extra switches, what the run prints after any settings block, status)
    "log": ({"OBXTOOL_PROGRESS": "log"}, (),
            lambda d: upload_log_lines(d) + summary(sent=5, bytes_moved=39), 0),
    "log with -q prints the same": ({"OBXTOOL_PROGRESS": "log"}, ("-q",),
                                    lambda d: upload_log_lines(d) + summary(sent=5, bytes_moved=39), 0),
    "log, -u run after a full one: unchanged files print nothing": (
        {"OBXTOOL_PROGRESS": "log"}, ("-u",), lambda d: summary(unchanged=5), 0),
    "summary: the terminal's lines, then the summary": (
        {"OBXTOOL_PROGRESS": "summary"}, ("-u",),
        lambda d: b"".join(f"upload file {d}/{p} skip, local file unchanged.\n".encode()
                           for p in ("a.txt", "b.tmp", ".cache/x", "sub/c.txt", "sub/d.tmp"))
        + summary(unchanged=5), 0),
}


@pytest.mark.parametrize("case", PROGRESS_CASES)
def test_progress_modes_of_an_upload(service_factory, tmp_path, case):
    env, switches, want, want_rc = PROGRESS_CASES[case]

    def prepare(service, root):
        make_tree(root)
        if "-u" in switches:
            assert obx(*AUTH, "-q", "upload", str(root / "data"), "/up")[0] == 0

    def act(service, root, depth):
        rc, out = obx(*AUTH, *switches, "upload", str(root / "data"), "/up", env=env, depth=depth)
        return rc, untimed(out), stored(service)

    rc, out, names = twin(service_factory, tmp_path, prepare, act)
    # The log mode leaves out the settings block, the summary mode keeps it.
    if env["OBXTOOL_PROGRESS"] == "summary":
        out = after_settings(out)
    assert (rc, out) == (want_rc, want(str(tmp_path / "root" / "data")))
    assert names == ["/up/.cache/x", "/up/a.txt", "/up/b.tmp", "/up/sub/c.txt", "/up/sub/d.tmp"]


def test_terminal_and_unset_print_the_same_bytes(run, service_factory, tmp_path):
    def prepare(service, root):
        make_tree(root)
        add_oddities(root)

    def act(service, root, depth):
        outs = []
        for env in ({}, {"OBXTOOL_PROGRESS": "terminal"}, {"OBXTOOL_PROGRESS": ""}):
            # Without -u every run sends all; the -u run after it skips all.
            outs.append([obx(*AUTH, *switches, "upload", str(root / "data"), "/up", env=env,
                             depth=depth) for switches in ((), ("-u",))])
        return outs

    outs = twin(service_factory, tmp_path, prepare, act)
    assert outs[0] == outs[1] == outs[2]
    (rc, sent), (rc_u, unchanged) = outs[0]
    assert (rc, rc_u) == (0, 0)
    assert b"Summary" not in sent + unchanged and b"\b\b\bsuccess\n" in sent
    assert b"skip, local file unchanged.\n" in unchanged


def test_log_mode_of_a_failing_upload_names_the_file(service_factory, tmp_path):
    def prepare(service, root):
        make_tree(root)
        service.add_fault(method="PUT", path="/up/sub/c.txt", status=403, body="refused")

    def act(service, root, depth):
        rc, out = obx(*AUTH, "upload", str(root / "data"), "/up", env={"OBXTOOL_PROGRESS": "log"},
                      depth=depth)
        return rc, untimed(out)

    rc, out = twin(service_factory, tmp_path, prepare, act)
    data = tmp_path / "root" / "data"
    url = f"http://{OBXTOOL_SERVICE_HOST}/bk/up/sub/c.txt"
    assert rc == 1
    assert out == (f"sent {data}/a.txt -> /up/a.txt, 5 bytes\n"
                            f"sent {data}/b.tmp -> /up/b.tmp, 7 bytes\n"
                            f"sent {data}/.cache/x -> /up/.cache/x, 6 bytes\n"
                            f"http put {url} StatusCode:403 body:refused\n"
                            f"failed {data}/sub/c.txt\n").encode() \
        + summary(sent=3, failed=1, bytes_moved=18)


DOWNLOAD_FILES = {"/src/a.txt": (b"alpha", 1500000011), "/src/d/big.bin": (payload(MIB + 3, 1), 1500000012),
                  "/src/d/e.txt": (b"echo", 1500000013), "/src/z.tmp": (b"zulu", 1500000014)}


@pytest.mark.parametrize("mode", ["log", "summary"])
def test_progress_modes_of_a_download(service_factory, tmp_path, mode):
    def prepare(service, root):
        for path, (data, mtime) in DOWNLOAD_FILES.items():
            service.put_object(path, data, mtime=mtime)
        (root / "d").mkdir()
        (root / "d" / "e.txt").write_bytes(b"echo")
        os.utime(root / "d" / "e.txt", (1500000013, 1500000013))

    def act(service, root, depth):
        rc, out = obx(*AUTH, "-u", "download", str(root), "/src", env={"OBXTOOL_PROGRESS": mode},
                      depth=depth)
        return rc, untimed(out), snapshot(root)

    rc, out, tree = twin(service_factory, tmp_path, prepare, act)
    root = tmp_path / "root"
    assert rc == 0
    assert tree == {p[len("/src/"):]: f for p, f in DOWNLOAD_FILES.items()}
    if mode == "log":
        assert out == (f"fetched /src/a.txt -> {root}/a.txt, 5 bytes\n"
                       f"fetched /src/d/big.bin -> {root}/d/big.bin, {MIB + 3} bytes\n"
                       f"fetched /src/z.tmp -> {root}/z.tmp, 4 bytes\n").encode() \
            + summary(fetched=3, unchanged=1, bytes_moved=MIB + 12)
    else:
        rest = after_settings(out)
        assert f"download file {root}/d/e.txt skip, server file unchanged.\n".encode() in rest
        assert rest.endswith(b" [100%]\n" + summary(fetched=3, unchanged=1, bytes_moved=MIB + 12))
        assert b"\b" in rest  # the progress lines as the terminal has them


def test_log_mode_of_delete_and_of_both_mirrors(service_factory, tmp_path):
    def prepare(service, root):
        make_tree(root)
        service.put_object("/up/old.txt", b"old")
        service.put_object("/up/olddir/f", b"f")
        service.put_object("/del/a", b"a")
        service.put_object("/del/s/b", b"b")

    def act(service, root, depth):
        env = {"OBXTOOL_PROGRESS": "log"}
        up = obx(*AUTH, "-d", "-u", "upload", str(root / "data"), "/up", env=env, depth=depth)
        (root / "data" / "stray.txt").write_bytes(b"stray")
        (root / "data" / "strays").mkdir()
        down = obx(*AUTH, "-d", "-u", "download", str(root / "data"), "/up", env=env, depth=depth)
        gone = obx(*AUTH, "-r", "delete", "/del", env=env, depth=depth)
        return [(rc, untimed(out)) for rc, out in (up, down, gone)]

    up, down, gone = twin(service_factory, tmp_path, prepare, act)
    data = tmp_path / "root" / "data"
    assert up == (0, b"deleted server file /up/old.txt\n"
                     b"deleted server file /up/olddir/f\n"
                     b"deleted server directory /up/olddir\n" + upload_log_lines(data)
                  + summary(sent=5, deleted=3, bytes_moved=39))
    assert down == (0, f"deleted local file {data}/stray.txt\n"
                       f"deleted local directory {data}/strays\n".encode()
                    + summary(unchanged=5, deleted=2))
    assert gone == (0, b"deleted /del/a\ndeleted /del/s/b\ndeleted /del/s\ndeleted /del\n"
                    + summary(deleted=4))


def test_invalid_values_are_named_once_and_the_safe_value_used(service, tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    env = {"OBXTOOL_PROGRESS": "verbose", "OBXTOOL_DRY_RUN": "yes", "OBXTOOL_STRICT": "on"}
    rc, out = obx(*AUTH, "-q", "upload", str(tmp_path / "f"), "/f", env=env)
    # A mistyped dry run stays a dry run, a mistyped strict stays strict (and shows the summary).
    assert (rc, untimed(out)) == (
        0, b"Warnning: OBXTOOL_PROGRESS=verbose is not terminal, summary or log, terminal is used\n"
           b"Warnning: OBXTOOL_DRY_RUN=yes is not 0 or 1, 1 is used\n"
           b"Warnning: OBXTOOL_STRICT=on is not 0 or 1, 1 is used\n"
           + f"would send {tmp_path}/f -> /f, 1 bytes\n".encode()
           + summary(sent=1, bytes_moved=1, dry=True))
    assert service.head("/f") is None


# --- OBXTOOL_EXCLUDE_FROM ----------------------------------------------------------------

PATTERNS = b"# scratch files anywhere, and the cache folder\n*.tmp\n**/*.tmp\n.cache/\nkeepdir/\n"


def test_excludes_hold_on_every_walk_of_both_mirrors(service_factory, tmp_path):
    def prepare(service, root):
        make_tree(root)
        (root / "ex").write_bytes(PATTERNS)
        for path in ("/up/b.tmp", "/up/old.txt", "/up/.cache/old", "/up/keepdir/k.txt",
                     "/up/gone/g.tmp", "/up/gone/g.txt"):
            service.put_object(path, path.encode(), mtime=1500000100)

    def act(service, root, depth):
        env = {"OBXTOOL_PROGRESS": "log", "OBXTOOL_EXCLUDE_FROM": str(root / "ex")}
        up = obx(*AUTH, "-d", "upload", str(root / "data"), "/up", env=env, depth=depth)
        after_up = stored(service)
        down_root = root / "down"
        (down_root / "scratch").mkdir(parents=True)
        (down_root / "scratch" / "s.tmp").write_bytes(b"local scratch")
        (down_root / "stray.txt").write_bytes(b"stray")
        (down_root / "stray.tmp").write_bytes(b"stray scratch")
        for kept in ("scratch/s.tmp", "stray.tmp"):
            os.utime(down_root / kept, (1500000200, 1500000200))
        down = obx(*AUTH, "-d", "download", str(down_root), "/up", env=env, depth=depth)
        return [(rc, untimed(out)) for rc, out in (up, down)], after_up, snapshot(down_root)

    (up, down), after_up, tree = twin(service_factory, tmp_path, prepare, act)
    data = tmp_path / "root" / "data"
    down_root = tmp_path / "root" / "down"
    # Excluded server entries are not deleted, nor a folder that holds one.
    assert up == (0, b"deleted server file /up/gone/g.txt\n"
                     b"deleted server file /up/old.txt\n"
                     + f"sent {data}/a.txt -> /up/a.txt, 5 bytes\n"
                       f"sent {data}/sub/c.txt -> /up/sub/c.txt, 7 bytes\n".encode()
                     + summary(sent=2, excluded=3, deleted=2, bytes_moved=12))
    assert after_up == ["/up/.cache/old", "/up/a.txt", "/up/b.tmp", "/up/gone/g.tmp",
                        "/up/keepdir/k.txt", "/up/sub/c.txt"]
    # The download fetches no excluded entry, and its mirror deletes none.
    assert down == (0, f"deleted local file {down_root}/stray.txt\n"
                       f"fetched /up/a.txt -> {down_root}/a.txt, 5 bytes\n"
                       f"fetched /up/sub/c.txt -> {down_root}/sub/c.txt, 7 bytes\n".encode()
                    + summary(fetched=2, excluded=4, deleted=1, bytes_moved=12))
    assert sorted(tree) == ["a.txt", "scratch/s.tmp", "stray.tmp", "sub/c.txt"]


@pytest.mark.parametrize("case", ["missing", "a directory"])
def test_unreadable_exclude_file_ends_before_anything_is_sent(service, tmp_path, case):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "a").write_bytes(b"a")
    patterns = tmp_path / "patterns"
    if case == "a directory":
        patterns.mkdir()
    rc, out = obx(*AUTH, "-q", "upload", str(tmp_path / "data"), "/up",
                  env={"OBXTOOL_EXCLUDE_FROM": str(patterns)})
    cause = "No such file or directory" if case == "missing" else "Is a directory"
    assert (rc, out) == (2, f"Error: read exclude file {patterns} (OBXTOOL_EXCLUDE_FROM) "
                            f"error:{cause}\n".encode())
    assert methods(service) == ["HEAD"]
    assert os.listdir(tmp_path / "data") == ["a"]


# --- OBXTOOL_STRICT ------------------------------------------------------------------------

def odd_names(root):
    (root / "data").mkdir(exist_ok=True)
    (root / "data" / b"bad\xffname".decode("utf-8", "surrogateescape")).write_bytes(b"x")
    (root / "data" / "line\nfeed").write_bytes(b"y")


def server_line_feed(service, root):
    service.put_object("/src/ok", b"ok")
    service.put_object("/src/bad\nname", b"unstorable")


def kept_local_name(service, root):
    service.put_object("/src/ok", b"ok")
    (root / "data").mkdir()
    (root / "data" / b"k\xfe".decode("utf-8", "surrogateescape")).write_bytes(b"kept")


STRICT_CASES = {
    # name: (prepare, switches and command, status, the lines before the summary line)
    "fifo and dangling link": (
        lambda s, r: (make_tree(r), add_oddities(r)), ("upload", "{data}", "/up"), 3,
        "Skipped: {data}/ff: not a regular file\n"
        "Skipped: {data}/gone: nothing there (a dangling link, or gone since listed)\n"),
    "names not UTF-8 and with a line feed": (
        lambda s, r: odd_names(r), ("upload", "{data}", "/up"), 3,
        "Skipped: {data}/bad\\xffname: the name is not valid UTF-8\n"
        "Skipped: {data}/line\\nfeed: the name cannot be stored in the upload list\n"),
    "a failure decides the status": (
        lambda s, r: (make_tree(r), add_oddities(r),
                      s.add_fault(method="PUT", path="/up/sub/c.txt", status=403, body="no",
                                   count=10)),
        ("upload", "{data}", "/up"), 1,
        "failed {data}/sub/c.txt\n"
        "Skipped: {data}/ff: not a regular file\n"
        "Skipped: {data}/gone: nothing there (a dangling link, or gone since listed)\n"),
    "nothing skipped for a reason": (
        lambda s, r: make_tree(r), ("upload", "{data}", "/up"), 0, ""),
    "a server name with a line feed": (
        server_line_feed, ("download", "{root}", "/src"), 3,
        "Skipped: bad\\nname: the name cannot be stored in the download list\n"),
    "a local name the mirror keeps": (
        kept_local_name, ("-d", "download", "{data}", "/src"), 3,
        "Skipped: {data}/k\\xfe: kept: the name is not valid UTF-8\n"),
}


@pytest.mark.parametrize("mode", ["log", "terminal"])
@pytest.mark.parametrize("case", STRICT_CASES)
def test_strict_status_after_skips_for_a_reason(service_factory, tmp_path, case, mode):
    prepare, command, want_rc, want_lines = STRICT_CASES[case]

    def act(service, root, depth):
        args = [a.format(data=root / "data", root=root) for a in command]
        env = {"OBXTOOL_STRICT": "1", "OBXTOOL_PROGRESS": mode}
        rc, out = obx(*AUTH, "-q", *args, env=env, depth=depth)
        # Without OBXTOOL_STRICT the same run ends as before.
        plain_rc = obx(*AUTH, "-q", *args, depth=depth)[0] if mode == "terminal" else None
        return rc, untimed(out), plain_rc

    rc, out, plain_rc = twin(service_factory, tmp_path, prepare, act)
    root = tmp_path / "root"
    assert rc == want_rc, out
    if mode == "terminal":
        # The "failed" line is the log mode's.
        want_lines = re.sub(r"failed .*\n", "", want_lines)
        assert plain_rc == (1 if want_rc == 1 else 0)
    lines = want_lines.format(data=root / "data", root=root).encode()
    head, summary_line = out[:out.rindex(b"Summary: ")], out[out.rindex(b"Summary: "):]
    assert head.endswith(lines) and summary_line.endswith(b" bytes in T s, R bytes/s\n")
    assert f"skipped for a reason {want_lines.count('Skipped:')},".encode() in summary_line


# --- OBXTOOL_DRY_RUN -----------------------------------------------------------------------

def whole_tree(root):
    """Every entry below root, directories too, with bytes and times (list files included)."""
    found = {}
    for dirpath, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            data = open(path, "rb").read() if os.path.isfile(path) and not os.path.islink(path) \
                else None
            found[os.path.relpath(path, root)] = (st.st_mode, data, int(st.st_mtime))
    return found


def server_state(service, prefix):
    state = {}
    if service.head(prefix) is None:
        return state
    for entry in service.listing(prefix):
        path = f"{prefix}/{entry['name']}"
        if entry["type"] == "folder":
            state[path] = "folder"
            state.update(server_state(service, path))
        else:
            state[path] = (service.get_object(path), service.head(path).get("x-kova-meta-local-mtime"))
    return state


def seed_server(service, root):
    for path, data, mtime in (("/up/a.txt", b"old alpha", 1500000001), ("/up/old.txt", b"old", 1),
                              ("/up/olddir/f", b"f", 2), ("/up/sub/c.txt", b"charlie", 1500000003)):
        service.put_object(path, data, mtime=mtime)


def interrupted_upload(service, root):
    """A tree whose upload stopped at sub/c.txt: the list file is left naming it last."""
    make_tree(root)
    service.add_fault(method="PUT", path="/up/sub/c.txt", status=403, body="no")
    assert obx(*AUTH, "-q", "upload", str(root / "data"), "/up")[0] == 1
    assert (root / "data" / UP_LIST).exists()


def big_file(service, root):
    make_tree(root)
    (root / "data" / "big.bin").write_bytes(payload(10 * MIB + 1, 7))


def download_tree(service, root):
    for path, (data, mtime) in DOWNLOAD_FILES.items():
        service.put_object(path, data, mtime=mtime)
    (root / "data" / "d").mkdir(parents=True)
    (root / "data" / "d" / "e.txt").write_bytes(b"echo")
    os.utime(root / "data" / "d" / "e.txt", (1500000013, 1500000013))
    (root / "data" / "stray.txt").write_bytes(b"stray")
    (root / "data" / "strays" / "deep").mkdir(parents=True)
    (root / "data" / "big.bin.tem.kovadat").write_bytes(b"partial")


DRY_CASES = {
    # name: (prepare, switches and command, server prefix)
    "upload": (lambda s, r: make_tree(r), ("upload", "{data}", "/up"), "/up"),
    "upload -u -d over an older copy": (lambda s, r: (make_tree(r), seed_server(s, r)),
                                        ("-u", "-d", "upload", "{data}", "/up"), "/up"),
    "upload resumed from its list": (interrupted_upload, ("upload", "{data}", "/up"), "/up"),
    "upload -n resumed from its list": (interrupted_upload, ("-n", "upload", "{data}", "/up"), "/up"),
    "upload of a multipart file": (big_file, ("upload", "{data}", "/up"), "/up"),
    "download -u -d": (download_tree, ("-u", "-d", "download", "{data}", "/src"), "/src"),
    "download of one file": (lambda s, r: (download_tree(s, r), (r / "data" / "src" / "d").mkdir(
        parents=True)), ("download", "{data}", "/src/d/big.bin"), "/src"),
    "delete -r": (lambda s, r: seed_server(s, r), ("-r", "delete", "/up"), "/up"),
    "delete of a file": (lambda s, r: seed_server(s, r), ("delete", "/up/a.txt"), "/up"),
    "mkdir": (lambda s, r: seed_server(s, r), ("mkdir", "/up/new"), "/up"),
}


def as_if_done(dry_out):
    """What the dry run printed, said of a real run: the lines without "would "."""
    for would, done in ((b"send", b"sent"), (b"fetch", b"fetched"), (b"delete", b"deleted")):
        dry_out = re.sub(rb"(?m)^would " + would + b" ", done + b" ", dry_out)
    return dry_out.replace(b"Summary (dry run): ", b"Summary: ")


@pytest.mark.parametrize("case", DRY_CASES)
def test_dry_run_changes_nothing_and_tells_what_the_run_does(service_factory, tmp_path, case):
    prepare, command, prefix = DRY_CASES[case]

    def act(service, root, depth):
        args = [a.format(data=root / "data") for a in command]
        service.clear_faults()
        before = whole_tree(root), server_state(service, prefix)
        service.clear_requests()
        dry = obx(*AUTH, *args, env={"OBXTOOL_DRY_RUN": "1", "OBXTOOL_PROGRESS": "log"},
                  depth=depth)
        sent = methods(service)
        after = whole_tree(root), server_state(service, prefix)
        real = obx(*AUTH, *args, env={"OBXTOOL_PROGRESS": "log"}, depth=depth)
        return before == after, sent, untimed(dry[1]), dry[0], untimed(real[1]), real[0]

    unchanged, sent, dry_out, dry_rc, real_out, real_rc = twin(service_factory, tmp_path,
                                                                prepare, act)
    assert unchanged
    assert set(sent) <= {"GET", "HEAD"}, sent
    if case != "mkdir":
        # The real run does, line for line and in order, what the dry run said it would.
        assert (as_if_done(dry_out), dry_rc) == (real_out, real_rc)
        assert b"would " in dry_out or case == "upload -n resumed from its list"
    else:
        assert after_settings(dry_out) == b"would make server directory /up/new\n"


def test_dry_run_in_the_terminal_mode_keeps_the_described_lines(service_factory, tmp_path):
    def prepare(service, root):
        make_tree(root)
        add_oddities(root)
        seed_server(service, root)

    def act(service, root, depth):
        rc, out = obx(*AUTH, "-u", "-d", "upload", str(root / "data"), "/up",
                      env={"OBXTOOL_DRY_RUN": "1"}, depth=depth)
        return rc, after_settings(out)

    rc, out = twin(service_factory, tmp_path, prepare, act)
    data = tmp_path / "root" / "data"
    assert (rc, out) == (0, (
        "would delete server file /up/old.txt\n"
        "would delete server file /up/olddir/f\n"
        "would delete server directory /up/olddir\n"
        f"upload file {data}/a.txt skip, local file unchanged.\n"
        f"would send {data}/b.tmp -> /up/b.tmp, 7 bytes\n"
        f"upload file {data}/ff skip, not a regular file.\n"
        f"would send {data}/.cache/x -> /up/.cache/x, 6 bytes\n"
        f"upload file {data}/sub/c.txt skip, local file unchanged.\n"
        f"would send {data}/sub/d.tmp -> /up/sub/d.tmp, 14 bytes\n").encode())


def test_an_interrupted_log_run_still_ends_with_its_summary(service, tmp_path, monkeypatch):
    from test_interrupt import UPLOAD_LINE, interrupt_when
    for i in range(30):
        (tmp_path / "data").mkdir(exist_ok=True)
        (tmp_path / "data" / f"f{i:02}").write_bytes(b"0123456789")
    slow_every_request(service, delay_ms=50)
    for name in SETTINGS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OBXTOOL_PROGRESS", "log")
    monkeypatch.setenv("OBXTOOL_PIPELINE_DEPTH", "1")
    puts = lambda: sum(r["method"] == "PUT" for r in service.requests())
    rc, out, _ = interrupt_when([*AUTH, "upload", str(tmp_path / "data"), "/up"],
                                lambda: puts() >= 3, "three PUTs", signal.SIGINT)
    sent = out.count(b"\nsent ") + out.startswith(b"sent ")
    assert rc == 130 and 2 <= sent < 30, out
    assert untimed(out).endswith(UPLOAD_LINE + summary(sent=sent, bytes_moved=10 * sent))
