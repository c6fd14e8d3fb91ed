"""A multipart upload the service has voided, met by a rerun that resumes it: the rerun
fails once with the service's message, and leaves an empty block cache so that the run
after it initiates anew. Any other failure keeps the cache and the rerun resumes."""
import os

import pytest

from kova import AUTH, BLOCK_BYTES as BLOCK, after_settings
from test_upload import block_parts, make_file, manage_url, puts, recorded_blocks, stage_of

DEPTHS = (1, None)  # None: the build's default
SIZE = 12 * BLOCK
URL = manage_url("/dst/big.bin").encode()
MULTI = [("Content-Type", ""), ("X-Kova-Multi-Disorder", "true")]
NO_UPLOAD = "error: no multipart upload in progress"


def tree(tmp_path):
    root = tmp_path / "d"
    make_file(root / "a.txt", b"a")
    data = os.urandom(SIZE)
    make_file(root / "big.bin", data)
    make_file(root / "z.txt", b"z")
    return root, data


def upload(run, root, depth):
    result = run(*AUTH, "upload", str(root), "/dst", depth=depth)
    return result.rc, after_settings(result.out)


def send_block(service, index, piece):
    return service.request("PUT", "/dst/big.bin", manage=True, body=piece, headers=MULTI + [
        ("X-Kova-Multi-Stage", "upload"), ("X-Kova-Part-Id", str(index)),
        ("X-Kova-Multi-Length", str(len(piece)))])


def complete(service):
    return service.request("PUT", "/dst/big.bin", manage=True,
                           headers=MULTI + [("X-Kova-Multi-Stage", "complete")])


def stages(service):
    return [stage_of(r) for r in puts(service, "/dst/big.bin")]


def fails_once_then_starts_afresh(run, service, root, data, depth, message):
    """The rerun ends on message with an empty cache; the run after it initiates anew."""
    cache = root / "big.bin.kovadat"
    rc, out = upload(run, root, depth)
    assert rc == 1 and out.endswith(message), out
    assert cache.read_bytes() == b""
    service.clear_requests()
    rc, out = upload(run, root, depth)
    assert rc == 0, out
    assert stages(service)[0] == "initiate" and stages(service)[-1] == "complete"
    assert sorted(block_parts(service, "/dst/big.bin")) == list(range(12))
    assert service.get_object("/dst/big.bin") == data
    assert not cache.exists()


@pytest.mark.multipart
@pytest.mark.parametrize("depth", DEPTHS)
def test_completion_of_a_session_voided_by_other_bytes(run, service, tmp_path, depth):
    root, data = tree(tmp_path)
    service.add_fault(method="PUT", path="/dst/big.bin", headers={"X-Kova-Multi-Stage": "complete"},
                      status=500, body="boom")
    rc, out = upload(run, root, depth)
    assert rc == 1 and out.endswith(b"http CompletePutBigFile %s StatusCode:500 body:boom" % URL), out
    assert sorted(recorded_blocks(root / "big.bin.kovadat")) == list(range(12))
    # Another upload of the path sends a block of its own into the session: it is void now.
    void = send_block(service, 0, os.urandom(BLOCK))
    assert void.status == 409 and b"initiate it again" in void.body, void
    service.clear_requests()
    fails_once_then_starts_afresh(run, service, root, data, depth,
                                  b"http CompletePutBigFile %s StatusCode:409 body:%s" % (URL, void.body))


@pytest.mark.multipart
@pytest.mark.parametrize("depth", DEPTHS)
def test_blocks_of_a_session_another_upload_completed(run, service, tmp_path, depth):
    root, data = tree(tmp_path)
    service.add_fault(method="PUT", path="/dst/big.bin", headers={"X-Kova-Part-Id": "6"},
                      status=403, body="denied")
    rc, out = upload(run, root, depth)
    assert rc == 1, out
    recorded = recorded_blocks(root / "big.bin.kovadat")
    assert 6 not in recorded
    service.clear_faults()
    # Another upload of the path takes the session over and completes it with its bytes.
    other = os.urandom(SIZE)
    assert service.request("PUT", "/dst/big.bin", manage=True, headers=MULTI + [
        ("X-Kova-Automkdir", "true"), ("X-Kova-Overwrite", "true"),
        ("X-Kova-Multi-Stage", "initiate"), ("X-Kova-Multi-Length", str(SIZE))]).status == 200
    for k in range(12):
        assert send_block(service, k, other[k * BLOCK:(k + 1) * BLOCK]).status == 200
    assert complete(service).status == 200
    fails_once_then_starts_afresh(run, service, root, data, depth,
                                  b"StatusCode:404 body:%s\n" % NO_UPLOAD.encode())


# The completion's answer decides whether the cache outlives the failure: only an answer
# that says the upload must be initiated again empties it.
@pytest.mark.multipart
@pytest.mark.parametrize("status, body, void", [
    (409, "error: a block of this multipart upload arrived twice with different bytes; "
          "initiate it again", True),
    (409, "error: that one is void, start it again", True),
    (404, NO_UPLOAD, True),
    (500, "boom", False),
    (409, "error: another multipart upload of this path is in progress; try again once it has finished",
     False),
    (404, "not found", False),
    (400, "error: initiate it again", False),
])
def test_completion_answer_and_the_block_cache(run, service, tmp_path, status, body, void):
    data = os.urandom(SIZE)
    local = make_file(tmp_path / "big.bin", data)
    cache = tmp_path / "big.bin.kovadat"
    service.add_fault(method="PUT", headers={"X-Kova-Multi-Stage": "complete"}, status=status, body=body)
    result = run("-q", *AUTH, "upload", str(local), "/dst/big.bin")
    assert result.rc == 1
    assert result.out == b"http CompletePutBigFile %s StatusCode:%d body:%s" % (URL, status, body.encode())
    assert recorded_blocks(cache) == ([] if void else list(range(12)))
    service.clear_requests()
    result = run("-q", *AUTH, "upload", str(local), "/dst/big.bin")
    assert (result.rc, result.out) == (0, b"")
    # A kept cache resumes with the completion alone; an emptied one starts afresh.
    assert stages(service) == (["initiate"] + ["upload"] * 12 + ["complete"] if void else ["complete"])
    assert service.get_object("/dst/big.bin") == data
    assert not cache.exists()


@pytest.mark.multipart
@pytest.mark.parametrize("status, body, void", [
    (404, NO_UPLOAD, True),
    (409, "error: initiate it again", True),
    (503, "error: no multipart upload in progress", False),
])
def test_block_answer_and_the_block_cache(run, service, tmp_path, status, body, void):
    local = make_file(tmp_path / "big.bin", os.urandom(SIZE))
    service.add_fault(method="PUT", headers={"X-Kova-Part-Id": "6"}, status=status, body=body)
    result = run("-q", *AUTH, "upload", str(local), "/dst/big.bin")
    assert result.rc == 1
    assert result.out.endswith(b"\nhttp PutBigFileBlock %s index:6 size:1048576 StatusCode:%d body:%s\n"
                               % (URL, status, body.encode())), result.out
    recorded = recorded_blocks(tmp_path / "big.bin.kovadat")
    assert (recorded == []) == void, recorded
