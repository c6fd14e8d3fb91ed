"""The upload command on the real binary against the local service: the four PUT requests,
block uploads of large files, the sorted walk, the upload list and every way of resuming."""
import hashlib
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import OBXTOOL_SERVICE_HOST as HOST  # noqa: E402
from kova import AUTH, BLOCK_BYTES as BLOCK, after_settings, wait_for  # noqa: E402
LIST_NAME = "obxdb_kova_upload_list.txt"
TIME = 1600000000


def manage_url(server_path):
    return f"http://{HOST}/bk{server_path}"


def make_file(path, data, mtime=TIME):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (mtime, mtime))
    return path


def ours(req):
    """The request's protocol headers in the order received."""
    return [(n, v) for n, v in req["headers"]
            if n.lower() in ("authorization", "content-type", "content-md5") or n.lower().startswith("x-kova-")]


def header(req, name):
    values = [v for n, v in req["headers"] if n.lower() == name.lower()]
    return values[0] if values else None


def puts(service, server_path=None):
    return [r for r in service.requests() if r["method"] == "PUT"
            and (server_path is None or r["target"] == "/bk" + server_path)]


def stage_of(req):
    return header(req, "X-Kova-Multi-Stage")


def block_parts(service, server_path):
    return [int(header(r, "X-Kova-Part-Id")) for r in puts(service, server_path) if stage_of(r) == "upload"]


def recorded_blocks(cache):
    text = cache.read_text()
    assert re.fullmatch(r"(\d+ )*", text), text
    return [int(n) for n in text.split()]


def block_len(size, k):
    return min(BLOCK, size - k * BLOCK)


def progress_values(out, local_path, size):
    """Checks the progress line of one block upload byte for byte (each redraw steps back
    over exactly the text before it; one line feed ends it) and returns the byte counts."""
    start = out.index(b"upload file %s bytes:" % str(local_path).encode())
    end = out.index(b"\n", start)
    parts = re.split(rb"(\x08+)", out[start:end])
    texts, backs = parts[0::2], parts[1::2]
    for before, back in zip(texts, backs):
        assert len(back) == len(before), out
    pattern = re.compile(rb"upload file " + re.escape(str(local_path).encode()) +
                         rb" bytes:(\d+)/(\d+) \[(\d+)%\]")
    values = []
    for text in texts:
        match = pattern.fullmatch(text)
        assert match, text
        done, total, percent = (int(g) for g in match.groups())
        assert total == size and percent == done * 100 // size, text
        values.append(done)
    assert values == sorted(values), values
    return values


def seed_session(service, server_path, data, blocks):
    """An initiated multipart upload on the service holding the given blocks, as a run
    that stopped would leave it."""
    base = [("Content-Type", ""), ("X-Kova-Multi-Disorder", "true")]
    answer = service.request("PUT", server_path, manage=True, headers=base + [
        ("X-Kova-Automkdir", "true"), ("X-Kova-Overwrite", "true"),
        ("X-Kova-Multi-Stage", "initiate"), ("X-Kova-Multi-Length", str(len(data)))])
    assert answer.status == 200, answer
    for k in blocks:
        piece = data[k * BLOCK:(k + 1) * BLOCK]
        answer = service.request("PUT", server_path, manage=True, body=piece, headers=base + [
            ("X-Kova-Multi-Stage", "upload"), ("X-Kova-Part-Id", str(k)),
            ("X-Kova-Multi-Length", str(len(piece)))])
        assert answer.status == 200, answer


@pytest.mark.parametrize("mtime, time_header", [
    (TIME, [("X-Kova-Meta-Local-Mtime", str(TIME))]),
    (-86400, [("X-Kova-Meta-Local-Mtime", "-86400")]),
    # 1970-01-01 00:00:00 is a time like any other: the file goes up, only the header stays away.
    (0, []),
])
def test_single_small_file_is_one_put(run, service, tmp_path, mtime, time_header):
    local = make_file(tmp_path / "in" / "f.txt", b"hello\n", mtime)
    result = run(*AUTH, "upload", str(local), "/dst/f.txt")
    assert result.rc == 0, result.out
    assert after_settings(result.out) == b"upload file %s ...\b\b\bsuccess\n" % str(local).encode()
    [put] = puts(service)
    assert put["target"] == "/bk/dst/f.txt"
    assert ours(put) == [("Authorization", service.auth("bk")), ("Content-Type", ""),
                         ("X-Kova-Automkdir", "true"), ("X-Kova-Overwrite", "true")] + time_header
    assert header(put, "Content-Length") == "6"
    # Nothing of libcurl's own defaults (Accept, Expect, a form Content-Type) goes along.
    assert {n for n, _ in put["headers"]} - {n for n, _ in ours(put)} == {"Host", "Content-Length"}
    assert service.get_object("/dst/f.txt") == b"hello\n"
    assert os.listdir(tmp_path / "in") == ["f.txt"]


@pytest.mark.multipart
def test_md5_digest_on_bodies_only(run, service, tmp_path):
    small = os.urandom(1000)
    big = os.urandom(10 * BLOCK + 1)
    make_file(tmp_path / "d" / "small.bin", small)
    make_file(tmp_path / "d" / "big.bin", big)
    make_file(tmp_path / "d" / "empty.bin", b"")
    result = run("-q", "-m", *AUTH, "upload", str(tmp_path / "d"), "/dst")
    assert (result.rc, result.out) == (0, b"")
    for name, data in (("small.bin", small), ("empty.bin", b"")):
        [put] = puts(service, "/dst/" + name)
        assert ours(put)[-1] == ("Content-Md5", hashlib.md5(data).hexdigest())
        assert put["body_md5"] == hashlib.md5(data).hexdigest()
    for req in puts(service, "/dst/big.bin"):
        if stage_of(req) == "upload":
            k = int(header(req, "X-Kova-Part-Id"))
            want = hashlib.md5(big[k * BLOCK:(k + 1) * BLOCK]).hexdigest()
            assert ours(req)[-1] == ("Content-Md5", want)
        else:
            assert header(req, "Content-Md5") is None
    assert service.get_object("/dst/big.bin") == big


@pytest.mark.multipart
def test_ten_mib_is_one_put_one_byte_more_is_eleven_blocks(run, service, tmp_path):
    root = tmp_path / "d"
    exact = make_file(root / "exact.bin", os.urandom(10 * BLOCK))
    over_data = os.urandom(10 * BLOCK + 1)
    over = make_file(root / "over.bin", over_data)
    result = run(*AUTH, "upload", str(root), "/dst")
    assert result.rc == 0, result.out
    body = after_settings(result.out)
    first = b"upload file %s ...\b\b\bsuccess\n" % str(exact).encode()
    assert body.startswith(first)
    values = progress_values(body, over, len(over_data))
    assert values[0] == 0 and values[-1] == len(over_data)
    assert body.endswith(b" [100%]\n") and body.count(b"\n") == 2

    [whole] = puts(service, "/dst/exact.bin")
    assert whole["body_len"] == 10 * BLOCK and stage_of(whole) is None
    multi = puts(service, "/dst/over.bin")
    assert ours(multi[0])[1:] == [
        ("Content-Type", ""), ("X-Kova-Automkdir", "true"), ("X-Kova-Overwrite", "true"),
        ("X-Kova-Multi-Disorder", "true"), ("X-Kova-Multi-Stage", "initiate"),
        ("X-Kova-Multi-Length", str(10 * BLOCK + 1)), ("X-Kova-Meta-Local-Mtime", str(TIME))]
    assert multi[0]["body_len"] == 0 and header(multi[0], "Content-Length") == "0"
    assert ours(multi[-1])[1:] == [("Content-Type", ""), ("X-Kova-Multi-Disorder", "true"),
                                   ("X-Kova-Multi-Stage", "complete")]
    blocks = {int(header(r, "X-Kova-Part-Id")): r for r in multi[1:-1]}
    assert sorted(blocks) == list(range(11)) and len(multi) == 13
    assert ours(blocks[10])[1:] == [("Content-Type", ""), ("X-Kova-Multi-Disorder", "true"),
                                    ("X-Kova-Multi-Stage", "upload"), ("X-Kova-Part-Id", "10"),
                                    ("X-Kova-Multi-Length", "1")]
    assert blocks[10]["body_len"] == 1 and blocks[3]["body_len"] == BLOCK
    assert service.get_object("/dst/over.bin") == over_data
    assert service.head("/dst/over.bin")["x-kova-meta-local-mtime"] == str(TIME)
    assert sorted(os.listdir(root)) == ["exact.bin", "over.bin"]


@pytest.mark.parametrize("depth", [1, None])
def test_tree_order_files_first_then_subdirectories_reserved_names_skipped(run, service, tmp_path,
                                                                           depth):
    root = tmp_path / "d"
    names = ["b.txt", "a/x.txt", "c.txt", "B.txt", "a/sub/y.txt", "report.kovadat.bak", "data.KOVADAT",
             "obxdb_kova_downloadlist_list.txt", "old.kovadat", "d.kovadat/inside.txt", "a/z.kovadat",
             "a/obxdb_kova_upload_list.txt/deep.txt"]
    for name in names:
        make_file(root / name, name.encode())
    result = run(*AUTH, "upload", str(root), "/dst", depth=depth)
    assert result.rc == 0, result.out
    order = ["B.txt", "b.txt", "c.txt", "data.KOVADAT", "report.kovadat.bak", "a/x.txt", "a/sub/y.txt"]
    assert after_settings(result.out) == b"".join(
        b"upload file %s ...\b\b\bsuccess\n" % str(root / name).encode() for name in order)
    targets = [r["target"] for r in puts(service)]
    # Kept in flight, the PUTs may reach the service in another order; the output may not.
    expected = ["/bk/dst/" + name for name in order]
    assert (targets == expected) if depth == 1 else (sorted(targets) == sorted(expected))
    for name in order:
        assert service.get_object("/dst/" + name) == name.encode()
    assert not (root / LIST_NAME).exists()


@pytest.mark.multipart
def test_compare_mtime_skips_unchanged_files_but_finishes_a_block_upload(run, service, tmp_path):
    root = tmp_path / "d"
    b = make_file(root / "b.txt", b"b")
    big_data = os.urandom(11 * BLOCK)
    big = make_file(root / "big.bin", big_data)
    c = make_file(root / "c.txt", b"c")
    assert run("-q", *AUTH, "upload", str(root), "/dst").rc == 0

    make_file(c, b"c changed", TIME + 10)
    # An interrupted block upload of big.bin: uploaded again although its time matches.
    (root / "big.bin.kovadat").write_bytes(b"")
    service.clear_requests()
    result = run("-u", *AUTH, "upload", str(root), "/dst")
    assert result.rc == 0, result.out
    body = after_settings(result.out)
    skip_b = b"upload file %s skip, local file unchanged.\n" % str(b).encode()
    assert body.startswith(skip_b)
    assert body.endswith(b"upload file %s ...\b\b\bsuccess\n" % str(c).encode())
    assert progress_values(body, big, len(big_data))[-1] == len(big_data)
    assert [r["method"] for r in service.requests()][:2] == ["HEAD", "HEAD"]
    assert puts(service, "/dst/b.txt") == []
    assert stage_of(puts(service, "/dst/big.bin")[0]) == "initiate"
    assert service.get_object("/dst/c.txt") == b"c changed"

    service.clear_requests()
    result = run("-u", "-q", *AUTH, "upload", str(root), "/dst")
    assert (result.rc, result.out) == (0, b"")
    assert puts(service) == []


@pytest.mark.multipart
def test_quiet_prints_nothing_on_success(run, service, tmp_path):
    root = tmp_path / "d"
    make_file(root / "a.txt", b"a")
    big = os.urandom(12 * BLOCK)
    make_file(root / "sub" / "big.bin", big)
    result = run("-q", *AUTH, "upload", str(root), "/dst")
    assert (result.rc, result.out) == (0, b"")
    assert service.get_object("/dst/sub/big.bin") == big


def failing_run(run, service, tmp_path, size=14 * BLOCK + 5, fail_part=6, depth=None):
    """A tree upload whose block fail_part is refused: returns (root, big data, result)."""
    root = tmp_path / "d"
    make_file(root / "a.txt", b"a")
    data = os.urandom(size)
    make_file(root / "big.bin", data)
    make_file(root / "z.txt", b"z")
    service.add_fault(method="PUT", path="/dst/big.bin", headers={"X-Kova-Part-Id": str(fail_part)},
                      status=403, body="denied")
    return root, data, run(*AUTH, "upload", str(root), "/dst", depth=depth)


# At depth 1 nothing after the large file is sent; at the default the PUT of z.txt may have
# gone out while the multipart upload ran, yet its turn never came: it is neither printed
# nor listed, and the rerun sends it again.
@pytest.mark.multipart
@pytest.mark.parametrize("depth", [1, None])
def test_block_failure_stops_without_completion_and_next_run_sends_only_missing_blocks(
        run, service, tmp_path, depth):
    root, data, result = failing_run(run, service, tmp_path, depth=depth)
    big = root / "big.bin"
    assert result.rc == 1
    body = after_settings(result.out)
    assert body.startswith(b"upload file %s ...\b\b\bsuccess\n" % str(root / "a.txt").encode())
    message = (b"\nhttp PutBigFileBlock %s index:6 size:1048576 StatusCode:403 body:denied\n"
               % manage_url("/dst/big.bin").encode())
    assert body.endswith(message), body
    progress_values(body, big, len(data))
    assert [stage_of(r) for r in puts(service, "/dst/big.bin")].count("complete") == 0
    if depth == 1:
        assert puts(service, "/dst/z.txt") == []
    assert (root / LIST_NAME).read_bytes() == b"a.txt\nbig.bin\n"
    recorded = recorded_blocks(root / "big.bin.kovadat")
    assert 6 not in recorded and recorded == sorted(recorded)

    service.clear_faults()
    service.clear_requests()
    result = run(*AUTH, "upload", str(root), "/dst", depth=depth)
    assert result.rc == 0, result.out
    body = after_settings(result.out)
    values = progress_values(body, big, len(data))
    assert values[0] == sum(block_len(len(data), k) for k in recorded)
    multi = puts(service, "/dst/big.bin")
    assert "initiate" not in [stage_of(r) for r in multi] and stage_of(multi[-1]) == "complete"
    assert sorted(block_parts(service, "/dst/big.bin")) == sorted(set(range(15)) - set(recorded))
    assert puts(service, "/dst/a.txt") == []
    assert body.endswith(b"upload file %s ...\b\b\bsuccess\n" % str(root / "z.txt").encode())
    assert len(puts(service, "/dst/z.txt")) == 1
    assert service.get_object("/dst/big.bin") == data
    assert sorted(os.listdir(root)) == ["a.txt", "big.bin", "z.txt"]


# The small files after a large one are sent while its multipart upload runs (at depth 1
# after it), and print their lines at their turn all the same.
@pytest.mark.multipart
@pytest.mark.parametrize("depth", [1, None])
def test_small_files_after_a_large_one_go_out_during_its_multipart_upload(
        run, service, tmp_path, depth):
    root = tmp_path / "d"
    big = os.urandom(12 * BLOCK)
    make_file(root / "big.bin", big)
    for name in ("z1.txt", "z2.txt"):
        make_file(root / name, name.encode())
    service.add_fault(method="PUT", path="/dst/big.bin", headers={"X-Kova-Part-Id": "0"},
                      action="delay", delay_ms=1500)
    result = run(*AUTH, "upload", str(root), "/dst", depth=depth)
    assert result.rc == 0, result.out
    lines = b"".join(b"upload file %s ...\b\b\bsuccess\n" % str(root / name).encode()
                     for name in ("z1.txt", "z2.txt"))
    assert after_settings(result.out).endswith(lines), result.out
    log = [(r["target"], stage_of(r)) for r in puts(service)]
    complete = log.index(("/bk/dst/big.bin", "complete"))
    small = [log.index(("/bk/dst/" + name, None)) for name in ("z1.txt", "z2.txt")]
    assert all((at < complete) == (depth is None) for at in small), log
    assert service.get_object("/dst/big.bin") == big
    assert service.get_object("/dst/z2.txt") == b"z2.txt"


@pytest.mark.multipart
@pytest.mark.parametrize("depth", [1, None])
def test_the_next_multipart_upload_goes_beside_the_first_or_over_its_connections(
        run, service, tmp_path, depth):
    # One request at a time, the next large file's workers go on over the connections the
    # first one's workers opened, whose congestion windows are open, instead of new ones
    # that start slow. With requests in flight its blocks need not wait for the first
    # file's: they go out while the first file's blocks 0 to 4 are held (so that each of
    # its five workers sends one, and so has a connection to hand on).
    root = tmp_path / "d"
    for name in ("a.bin", "b.bin"):
        make_file(root / name, os.urandom(11 * BLOCK))
    # Long enough for the next file's eleven blocks under a sanitizer's slowness too.
    for part in range(5):
        service.add_fault(method="PUT", path="/dst/a.bin", headers={"X-Kova-Part-Id": str(part)},
                          action="delay", delay_ms=800)
    result = run("-q", *AUTH, "upload", str(root), "/dst", depth=depth)
    assert result.rc == 0, result.out

    def block_connections(name):
        return {r["connection"] for r in puts(service, "/dst/" + name) if stage_of(r) == "upload"}

    first, second = block_connections("a.bin"), block_connections("b.bin")
    assert len(first) == 5, first
    log = [(r["target"], stage_of(r)) for r in puts(service)]
    a_done = log.index(("/bk/dst/a.bin", "complete"))
    b_blocks = [at for at, entry in enumerate(log) if entry == ("/bk/dst/b.bin", "upload")]
    if depth == 1:
        assert second <= first, (first, second)
        assert min(b_blocks) > a_done, log
    else:
        assert max(b_blocks) < a_done, log
        assert log.index(("/bk/dst/b.bin", "complete")) > a_done, log
    for name in ("a.bin", "b.bin"):
        assert service.get_object("/dst/" + name) == (root / name).read_bytes()
    assert not list(root.glob("*.kovadat"))


@pytest.mark.multipart
def test_stop_waits_for_every_worker_and_records_what_they_stored(run, service, tmp_path):
    root = tmp_path / "d"
    make_file(root / "big.bin", os.urandom(12 * BLOCK))
    # Block 0 is still in flight well after the others failed; it reaches the service all
    # the same. Every other block is refused.
    service.add_fault(method="PUT", path="/dst/big.bin", headers={"X-Kova-Part-Id": "0"},
                      action="delay", delay_ms=2500)
    service.add_fault(method="PUT", path="/dst/big.bin", headers={"X-Kova-Multi-Stage": "upload"},
                      status=403, body="no", count=100)
    result = run("-q", *AUTH, "upload", str(root), "/dst")
    assert result.rc == 1
    refused = sorted(int(header(r, "X-Kova-Part-Id")) for r in puts(service, "/dst/big.bin")
                     if r["status"] == 403)
    assert refused
    # Each refused block's worker printed its whole message before the process ended.
    messages = [b"\nhttp PutBigFileBlock %s index:%d size:1048576 StatusCode:403 body:no\n"
                % (manage_url("/dst/big.bin").encode(), k) for k in refused]
    for message in messages:
        assert message in result.out, result.out
    assert len(result.out) == sum(len(m) for m in messages), result.out
    assert recorded_blocks(root / "big.bin.kovadat") == [0]


@pytest.mark.multipart
def test_skip_last_file_drops_its_block_cache(run, service, tmp_path):
    root, data, result = failing_run(run, service, tmp_path)
    assert result.rc == 1 and (root / "big.bin.kovadat").exists()
    service.clear_faults()
    service.clear_requests()

    result = run("-n", "-q", *AUTH, "upload", str(root), "/dst")
    assert (result.rc, result.out) == (0, b"")
    assert [r["target"] for r in puts(service)] == ["/bk/dst/z.txt"]
    assert sorted(os.listdir(root)) == ["a.txt", "big.bin", "z.txt"]

    # With its cache gone a later upload of the file starts a new multipart object.
    service.clear_requests()
    assert run("-q", *AUTH, "upload", str(root), "/dst").rc == 0
    assert stage_of(puts(service, "/dst/big.bin")[0]) == "initiate"
    assert service.get_object("/dst/big.bin") == data


@pytest.mark.multipart
@pytest.mark.parametrize("cache, cache_is_older, resumed, notice", [
    (b"0 1 2 5 ", False, [0, 1, 2, 5], False),
    (b"0 1 2 5 5 ", False, [0, 1, 2, 5], False),
    (b"", False, [], False),
    # Damage names no block: nothing counts as sent.
    (b"junk -1 +3 ", False, [], False),
    # A block the file does not have: the cache belongs to another version of the file.
    (b"0 1 99 ", False, [], True),
    # The file changed after its blocks were recorded.
    (b"0 1 2 5 ", True, [], True),
])
def test_block_cache_decides_between_resume_and_new_upload(run, service, tmp_path, cache,
                                                           cache_is_older, resumed, notice):
    data = os.urandom(10 * BLOCK + 7)
    local = make_file(tmp_path / "big.bin", data)
    # Blocks stored for the version of the file the cache was written for.
    stored = os.urandom(len(data)) if notice else data
    seed_session(service, "/dst/big.bin", stored, [0, 1, 2, 5])
    cache_path = tmp_path / "big.bin.kovadat"
    cache_path.write_bytes(cache)
    if cache_is_older:
        os.utime(cache_path, (time.time() - 100, time.time() - 100))
    service.clear_requests()

    result = run(*AUTH, "upload", str(local), "/dst/big.bin")
    assert result.rc == 0, result.out
    body = after_settings(result.out)
    changed = b"upload file %s changed since its last upload attempt, uploading it anew.\n" % str(local).encode()
    assert body.startswith(changed) == notice
    assert progress_values(body, local, len(data))[0] == len(resumed) * BLOCK
    stages = [stage_of(r) for r in puts(service)]
    assert (stages[0] == "initiate") == (not resumed)
    assert sorted(block_parts(service, "/dst/big.bin")) == sorted(set(range(11)) - set(resumed))
    assert service.get_object("/dst/big.bin") == data
    assert not cache_path.exists()


def background_upload(obxtool, root):
    return subprocess.Popen([obxtool, "-q", *AUTH, "upload", str(root), "/dst"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@pytest.mark.multipart
@pytest.mark.parametrize("slow_stage, recorded_at_kill", [("initiate", 0), ("upload", 3)])
def test_kill_during_tree_upload_then_resume(run, service, tmp_path, obxtool, slow_stage,
                                             recorded_at_kill):
    root = tmp_path / "d"
    files = {"a.txt": b"a", "big.bin": os.urandom(13 * BLOCK + 3), "m.txt": b"m", "sub/z.txt": b"z"}
    for name, data in files.items():
        make_file(root / name, data)
    service.add_fault(method="PUT", headers={"X-Kova-Multi-Stage": slow_stage}, action="delay",
                      delay_ms=2000 if slow_stage == "initiate" else 400, count=100)
    cache = root / "big.bin.kovadat"
    listed = root / LIST_NAME

    # The kill comes once big.bin's turn came (its list line is written) and, for the slow
    # initiate, while the initiate waits: with requests in flight it goes out before the
    # file's turn and the cache, made at the turn, may not be there yet.
    def slow_stage_reached():
        if not listed.exists() or not listed.read_bytes().endswith(b"big.bin\n"):
            return False
        if slow_stage == "initiate":
            return any(stage_of(r) == "initiate" for r in puts(service, "/dst/big.bin"))
        return cache.exists() and len(cache.read_text().split()) >= recorded_at_kill

    proc = background_upload(obxtool, root)
    try:
        wait_for(slow_stage_reached, "the slow stage", proc)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
    assert listed.read_bytes() == b"a.txt\nbig.bin\n"
    recorded = recorded_blocks(cache) if cache.exists() else []
    service.clear_faults()
    service.clear_requests()

    result = run("-q", *AUTH, "upload", str(root), "/dst")
    assert (result.rc, result.out) == (0, b"")
    stages = [stage_of(r) for r in puts(service, "/dst/big.bin")]
    assert (stages[0] == "initiate") == (not recorded)
    assert not set(recorded) & set(block_parts(service, "/dst/big.bin"))
    for name, data in files.items():
        assert service.get_object("/dst/" + name) == data, name
    assert puts(service, "/dst/a.txt") == []
    assert sorted(os.listdir(root)) == ["a.txt", "big.bin", "m.txt", "sub"]


def test_links_and_special_files(run, service, tmp_path):
    root = tmp_path / "d"
    make_file(root / "real" / "f.txt", b"f")
    make_file(tmp_path / "target.txt", b"target")
    (root / "dangling").symlink_to(tmp_path / "nowhere")
    (root / "lnk_dir").symlink_to(root / "real")
    (root / "lnk_file").symlink_to(tmp_path / "target.txt")
    (root / "real" / "loop").symlink_to(root)
    os.mkfifo(root / "pipe")
    result = run(*AUTH, "upload", str(root), "/dst")
    assert result.rc == 0, result.out

    def skip(name):
        return b"upload file %s skip, not a regular file.\n" % str(root / name).encode()

    def sent(name):
        return b"upload file %s ...\b\b\bsuccess\n" % str(root / name).encode()

    assert after_settings(result.out) == (skip("lnk_dir") + sent("lnk_file") + skip("pipe") +
                                          sent("real/f.txt") + skip("real/loop"))
    # Sent ahead, the PUTs may reach the service in either order; the lines may not.
    assert sorted(r["target"] for r in puts(service)) == ["/bk/dst/lnk_file", "/bk/dst/real/f.txt"]
    assert service.get_object("/dst/lnk_file") == b"target"
    assert service.head("/dst/lnk_file")["x-kova-meta-local-mtime"] == str(TIME)


@pytest.mark.multipart
@pytest.mark.parametrize("stage, status, body, rc, ending", [
    ("complete", 400, "error: wrong object type: no upload", 0, None),
    ("complete", 400, "wrong object type", 1, b"http CompletePutBigFile %s StatusCode:400 body:wrong object type"),
    ("initiate", 403, "denied", 1, b"http CreateBigFile %s StatusCode:403 body:denied"),
])
def test_initiate_and_complete_answers(run, service, tmp_path, stage, status, body, rc, ending):
    local = make_file(tmp_path / "big.bin", os.urandom(11 * BLOCK))
    service.add_fault(method="PUT", headers={"X-Kova-Multi-Stage": stage}, status=status, body=body)
    result = run("-q", *AUTH, "upload", str(local), "/dst/big.bin")
    assert result.rc == rc
    if ending is None:
        assert result.out == b""
    else:
        assert result.out.endswith(ending % manage_url("/dst/big.bin").encode()), result.out
    # The cache stays exactly when the object was not completed.
    assert (tmp_path / "big.bin.kovadat").exists() == (rc != 0)


@pytest.mark.multipart
@pytest.mark.parametrize("body, tolerated", [
    ("error: file or folder already exists", True),
    ("file or folder already exists", False),
])
def test_block_already_stored_answer(run, service, tmp_path, body, tolerated):
    data = os.urandom(11 * BLOCK)
    local = make_file(tmp_path / "big.bin", data)
    # Blocks 0 and 3 reached the service in an earlier run; only 0 was recorded.
    seed_session(service, "/dst/big.bin", data, [0, 3])
    (tmp_path / "big.bin.kovadat").write_bytes(b"0 ")
    service.add_fault(method="PUT", headers={"X-Kova-Part-Id": "3"}, status=409, body=body)
    result = run("-q", *AUTH, "upload", str(local), "/dst/big.bin")
    if tolerated:
        assert (result.rc, result.out) == (0, b"")
        assert service.get_object("/dst/big.bin") == data
    else:
        assert result.rc == 1
        assert result.out == (b"\nhttp PutBigFileBlock %s index:3 size:1048576 StatusCode:409 body:%s\n"
                              % (manage_url("/dst/big.bin").encode(), body.encode()))


def test_whole_file_refused_leaves_the_list(run, service, tmp_path):
    root = tmp_path / "d"
    make_file(root / "a.txt", b"a")
    make_file(root / "b.txt", b"b")
    service.add_fault(method="PUT", path="/dst/b.txt", status=403, body="denied")
    result = run(*AUTH, "upload", str(root), "/dst")
    assert result.rc == 1
    assert after_settings(result.out) == (
        b"upload file %s ...\b\b\bsuccess\n" % str(root / "a.txt").encode() +
        b"upload file %s ...http put %s StatusCode:403 body:denied"
        % (str(root / "b.txt").encode(), manage_url("/dst/b.txt").encode()))
    assert (root / LIST_NAME).read_bytes() == b"a.txt\nb.txt\n"

    # The next run sends the last listed file first, and only it.
    service.clear_faults()
    service.clear_requests()
    assert run("-q", *AUTH, "upload", str(root), "/dst").rc == 0
    assert [r["target"] for r in puts(service)] == ["/bk/dst/b.txt"]
    assert not (root / LIST_NAME).exists()
