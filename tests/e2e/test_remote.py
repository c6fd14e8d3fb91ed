"""The delete and mkdir commands on the real binary against the local service: the
depth-first delete across pages and its order of lines, the names it leaves alone, the
failures that stop it, and the mkdir cases. Neither command touches anything local."""
import json
import os

import pytest

from conftest import OBXTOOL_SERVICE_HOST  # noqa: E402
from kova import AUTH, after_settings  # noqa: E402

MANAGE = f"http://{OBXTOOL_SERVICE_HOST}/bk"


def obx(*args):
    return (*AUTH, *args)


@pytest.fixture
def bare_cwd(tmp_path):
    """An empty working directory that the commands must leave empty."""
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    yield cwd
    assert os.listdir(cwd) == []


def deleted(*paths):
    return b"".join(b"Delete %s success\n" % p.encode() for p in paths)


def requests_of(service, method):
    return [r["target"] for r in service.requests() if r["method"] == method]


def seed_tree(service):
    """A folder whose walk crosses pages at every level with a page size of 2."""
    for path in ("/top/a", "/top/b/y1", "/top/b/y2", "/top/b/y3", "/top/d", "/top/e"):
        service.put_object(path, path.encode())
    service.mkdir("/top/c")
    service.put_object("/keep", b"outside the folder")


@pytest.mark.parametrize("quiet", [False, True])
def test_missing_path_counts_as_deleted(run, service, bare_cwd, quiet):
    service.clear_requests()
    result = run(*obx(*(["-q"] if quiet else []), "delete", "/gone"), cwd=bare_cwd)
    assert result.rc == 0, result.out
    assert (result.out if quiet else after_settings(result.out)) == (b"" if quiet else deleted("/gone"))
    assert requests_of(service, "DELETE") == []


@pytest.mark.parametrize("switches", [(), ("-r",)])
def test_file_is_deleted_alone(run, service, bare_cwd, switches):
    service.put_object("/d/f", b"f")
    service.put_object("/d/g", b"g")
    result = run(*obx(*switches, "delete", "/d/f"), cwd=bare_cwd)
    assert (result.rc, after_settings(result.out)) == (0, deleted("/d/f"))
    assert service.head("/d/f") is None
    assert service.get_object("/d/g") == b"g"


@pytest.mark.parametrize("depth", [1, None])
def test_recursive_delete_goes_depth_first_page_by_page(run, service_factory, bare_cwd, depth):
    service = service_factory(page_size=2)
    seed_tree(service)
    # A round trip of some milliseconds, so that at the default depth the deletes of a
    # page's files really go out together (on loopback they would go one at a time).
    service.add_fault(method="HEAD", action="delay", delay_ms=5)
    service.add_fault(method="DELETE", path_prefix="/top/", action="delay", delay_ms=5, count=100)
    service.clear_requests()

    result = run(*obx("-r", "delete", "/top"), cwd=bare_cwd, depth=depth)

    order = ["/top/a", "/top/b/y1", "/top/b/y2", "/top/b/y3", "/top/b", "/top/c", "/top/d", "/top/e", "/top"]
    assert (result.rc, after_settings(result.out)) == (0, deleted(*order))
    sent = requests_of(service, "DELETE")
    if depth == 1:
        assert sent == ["/bk" + p for p in order]
    else:
        # The deletes of one page's files may reach the service in any order; a folder's
        # own delete goes only after every delete below it was answered.
        assert sorted(sent) == sorted("/bk" + p for p in order)
        for folder in ("/bk/top/b", "/bk/top"):
            assert all(sent.index(p) < sent.index(folder) for p in sent if p.startswith(folder + "/"))
    assert service.head("/top") is None
    assert service.get_object("/keep") == b"outside the folder"


def test_recursive_delete_quiet_prints_nothing(run, service_factory, bare_cwd):
    service = service_factory(page_size=2)
    seed_tree(service)
    result = run(*obx("-q", "-r", "delete", "/top"), cwd=bare_cwd)
    assert (result.rc, result.out) == (0, b"")
    assert service.head("/top") is None


def test_reserved_names_at_the_top_stay_but_deeper_ones_go(run, service_factory, bare_cwd):
    service = service_factory(page_size=2)
    for name in ("logs", "recycle", "bigfile/logs", "bigfile/recycle", "x"):
        service.put_object(f"/top/{name}", b"data")
    service.clear_requests()

    result = run(*obx("-r", "delete", "/top"), cwd=bare_cwd)

    # The folder still holds the reserved files, so its own delete is refused.
    assert result.rc == 1, result.out
    assert after_settings(result.out) == (
        deleted("/top/bigfile/logs", "/top/bigfile/recycle", "/top/bigfile", "/top/x")
        + b"Error: Delete /top error:http DELETE StatusCode:409 body:error: folder not empty\n")
    assert requests_of(service, "DELETE")[-1] == "/bk/top"
    assert service.get_object("/top/logs") == b"data"
    assert service.get_object("/top/recycle") == b"data"


def test_unusable_names_in_a_listing_are_never_deleted(run, service_factory, bare_cwd):
    service = service_factory(page_size=2)
    service.mkdir("/top")
    service.put_object("/keep", b"k")
    page = {"files": [{"name": n, "ctime": 0, "size": 1, "type": t}
                      for n, t in (("", "file"), (".", "folder"), ("..", "folder"), ("../keep", "file"))],
            "iter": "bmV4dCBpbmRleDpFT0Y="}
    service.add_fault(method="GET", path="/top", status=200, body=json.dumps(page))
    service.clear_requests()
    result = run(*obx("-r", "delete", "/top"), cwd=bare_cwd)
    assert (result.rc, after_settings(result.out)) == (0, deleted("/top"))
    assert requests_of(service, "DELETE") == ["/bk/top"]
    assert service.get_object("/keep") == b"k"


def test_entry_gone_before_its_delete_counts_as_deleted(run, service_factory, bare_cwd):
    service = service_factory(page_size=2)
    seed_tree(service)
    service.add_fault(method="DELETE", path="/top/d", status=404)
    result = run(*obx("-r", "delete", "/top"), cwd=bare_cwd)
    # The object the 404 stood in for is still there, so the folder's own delete is refused.
    assert result.rc == 1
    assert after_settings(result.out) == (
        deleted("/top/a", "/top/b/y1", "/top/b/y2", "/top/b/y3", "/top/b", "/top/c", "/top/d", "/top/e")
        + b"Error: Delete /top error:http DELETE StatusCode:409 body:error: folder not empty\n")


@pytest.mark.parametrize("fault, args, out", [
    ({"method": "DELETE", "path": "/top/b/y2", "status": 403, "body": "denied"}, ("-r", "delete", "/top"),
     deleted("/top/a", "/top/b/y1") + b"Error: Delete /top/b/y2 error:http DELETE StatusCode:403 body:denied\n"),
    ({"method": "GET", "path": "/top/b", "status": 404}, ("-r", "delete", "/top"),
     deleted("/top/a") + b"Error: list obx service b not exsit.\n"),
    ({"method": "GET", "path": "/top/b", "status": 200, "body": '{"files":[],"iter":""}'},
     ("-r", "delete", "/top"),
     deleted("/top/a") + b'Error: list obx service /top/b error:the listing iterator "" does not advance\n'),
    (None, ("delete", "/top"),
     b"Error: Delete /top error:http DELETE StatusCode:409 body:error: folder not empty\n"),
])
def test_failures_stop_the_delete_and_leave_the_rest(run, service_factory, bare_cwd, fault, args, out):
    service = service_factory(page_size=2)
    seed_tree(service)
    if fault:
        service.add_fault(**fault)
    result = run(*obx(*args), cwd=bare_cwd, timeout=30)
    assert (result.rc, after_settings(result.out)) == (1, out)
    for path in ("/top/b/y3", "/top/d", "/top/e"):
        assert service.get_object(path) == path.encode()


def test_mkdir_creates_a_folder_with_one_post(run, service, bare_cwd):
    service.clear_requests()
    result = run(*obx("mkdir", "/new"), cwd=bare_cwd)
    assert (result.rc, after_settings(result.out)) == (0, b"mkdir /new success\n")
    [post] = [r for r in service.requests() if r["method"] == "POST"]
    assert post["target"] == "/bk/new"
    assert post["body_len"] == 0
    headers = sorted((name, value) for name, value in post["headers"] if name not in ("Host", "Authorization"))
    assert headers == [("Content-Length", "0"), ("Folder", "true")]
    assert service.head("/new")["x-kova-file-type"] == "folder"


@pytest.mark.parametrize("args, rc, out", [
    (("mkdir", "/dir"), 0, b"mkdir /dir success\n"),
    (("-q", "mkdir", "/dir"), 0, b""),
    (("mkdir", "/file"), 1, b"Error: /file is exist"),
    (("-q", "mkdir", "/file"), 1, b"Error: /file is exist"),
])
def test_mkdir_of_an_existing_entry_sends_no_post(run, service, bare_cwd, args, rc, out):
    service.mkdir("/dir")
    service.put_object("/file", b"f")
    service.clear_requests()
    result = run(*obx(*args), cwd=bare_cwd)
    shown = result.out if "-q" in args else after_settings(result.out)
    assert (result.rc, shown) == (rc, out)
    assert requests_of(service, "POST") == []


@pytest.mark.parametrize("quiet", [False, True])
def test_mkdir_refused_by_the_service(run, service, bare_cwd, quiet):
    service.add_fault(method="POST", path="/new", status=409, body="exists")
    result = run(*obx(*(["-q"] if quiet else []), "mkdir", "/new"), cwd=bare_cwd)
    shown = result.out if quiet else after_settings(result.out)
    assert (result.rc, shown) == (1, b"Error: mkdir /new error:http POST StatusCode:409 body:exists\n")
