"""sync_mtime: local files get the modification times the server holds, for a tree (per-file
outcomes, counters and the summary line) and for a single file (status 255 failures)."""
import os

import pytest

from kova import AUTH


def set_mtime(path, mtime):
    os.utime(path, (mtime, mtime))


def mtime_of(path):
    return int(os.lstat(path).st_mtime)


def after_settings(out):
    """What a run printed after its settings block (which ends in a blank line)."""
    head, sep, rest = out.partition(b"CompareMtime:false\n\n")
    assert sep, out
    assert head.startswith(b"Command:sync_mtime\n"), out
    return rest


def heads(service):
    return [r["target"] for r in service.requests() if r["method"] == "HEAD"]


def three_file_tree(service, root):
    """a.txt already equal, b.txt different, c.txt missing on the server."""
    root.mkdir()
    for name, server_mtime, local_mtime in (("a.txt", 1000, 1000), ("b.txt", 2000, 5000),
                                            ("c.txt", None, 7000)):
        (root / name).write_bytes(name.encode())
        set_mtime(root / name, local_mtime)
        if server_mtime is not None:
            service.put_object(f"/dst/{name}", name.encode(), mtime=server_mtime)


def test_tree_reports_each_outcome_and_summary(run, service, tmp_path):
    root = tmp_path / "tree"
    three_file_tree(service, root)

    result = run(*AUTH, "sync_mtime", str(root), "/dst")

    assert after_settings(result.out) == (
        f"change {root}/b.txt mtime 2000\n"
        f"Error: change {root}/c.txt mtime error:not found server file\n"
        "change files mtime progress: 2/3\n").encode()
    # The run printed an error line, so it does not end as a success.
    assert result.rc == 1
    assert [mtime_of(root / n) for n in ("a.txt", "b.txt", "c.txt")] == [1000, 2000, 7000]


def test_quiet_tree_prints_only_errors_and_summary(run, service, tmp_path):
    root = tmp_path / "tree"
    three_file_tree(service, root)

    result = run(*AUTH, "-q", "sync_mtime", str(root), "/dst")

    assert result.out == (
        f"Error: change {root}/c.txt mtime error:not found server file\n"
        "change files mtime progress: 2/3\n").encode()
    assert result.rc == 1
    assert mtime_of(root / "b.txt") == 2000


def test_all_matching_tree_succeeds(run, service, tmp_path):
    root = tmp_path / "tree"
    root.mkdir()
    (root / "a.txt").write_bytes(b"a")
    set_mtime(root / "a.txt", 4000)
    service.put_object("/dst/a.txt", b"a", mtime=3000)

    result = run(*AUTH, "-q", "sync_mtime", str(root), "/dst")

    assert (result.rc, result.out) == (0, b"change files mtime progress: 1/1\n")
    assert mtime_of(root / "a.txt") == 3000


def test_empty_directory_prints_zero_summary(run, service, tmp_path):
    root = tmp_path / "empty"
    root.mkdir()
    service.mkdir("/dst")

    result = run(*AUTH, "sync_mtime", str(root), "/dst")

    assert result.rc == 0
    assert after_settings(result.out) == b"change files mtime progress: 0/0\n"
    assert heads(service) == []


@pytest.mark.parametrize("depth", [1, None])
def test_walk_order_reserved_names_and_links(run, service, tmp_path, depth):
    """Files before sub-directories; reserved names neither counted nor examined; a link to a
    directory is one file, never walked into."""
    root = tmp_path / "tree"
    (root / "a").mkdir(parents=True)
    (root / "a" / "x").write_bytes(b"x")
    (root / "b").write_bytes(b"b")
    (root / "c").write_bytes(b"c")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_bytes(b"s")
    set_mtime(outside / "secret", 9999)
    os.symlink(outside, root / "link")
    reserved = ["obxdb_kova_upload_list.txt", "obxdb_kova_downloadlist_list.txt", "f.kovadat",
                "g.tem.kovadat", "dir.kovadat/inner"]
    for name in reserved:
        (root / name).parent.mkdir(exist_ok=True)
        (root / name).write_bytes(b"r")
    for name, mtime in (("a/x", 100), ("b", 200), ("c", 300)):
        service.put_object(f"/dst/{name}", b"?", mtime=mtime)
    service.clear_requests()

    result = run(*AUTH, "sync_mtime", str(root), "/dst", depth=depth)

    assert after_settings(result.out) == (
        f"change {root}/b mtime 200\n"
        f"change {root}/c mtime 300\n"
        f"Error: change {root}/link mtime error:not found server file\n"
        f"change {root}/a/x mtime 100\n"
        "change files mtime progress: 3/4\n").encode()
    assert result.rc == 1
    # Kept in flight, the HEADs of one directory's files may reach the service in any order.
    expected = ["/dst/b", "/dst/c", "/dst/link", "/dst/a/x"]
    seen = heads(service)
    assert (seen == expected) if depth == 1 else (sorted(seen) == sorted(expected))
    assert mtime_of(outside / "secret") == 9999


def test_tree_outcomes_without_time_and_failed_set(run, service, tmp_path):
    """A server object without a time is counted and left alone; a time that cannot be set
    (a dangling link) is an error line and the walk goes on."""
    root = tmp_path / "tree"
    root.mkdir()
    (root / "notime").write_bytes(b"n")
    set_mtime(root / "notime", 5000)
    os.symlink(tmp_path / "nowhere", root / "dangling")
    (root / "z").write_bytes(b"z")
    service.put_object("/dst/dangling", b"?", mtime=600)
    service.put_object("/dst/z", b"?", mtime=700)
    service.add_fault(method="HEAD", path="/dst/notime", action="status", status=200,
                      resp_headers={"x-kova-file-type": "file", "x-kova-file-size": "1"})

    result = run(*AUTH, "-q", "sync_mtime", str(root), "/dst")

    assert result.out == (
        f"Error: change {root}/dangling mtime error:No such file or directory\n"
        "change files mtime progress: 1/3\n").encode()
    assert result.rc == 1
    assert mtime_of(root / "notime") == 5000
    assert mtime_of(root / "z") == 700


def test_single_file(run, service, tmp_path):
    local = tmp_path / "one.txt"
    cases = [
        # name, server mtime (None: no object), flags, rc, output, mtime after
        ("missing", None, (), 255, "Error: not found server file /dst/one.txt", 1234),
        ("missing quiet", None, ("-q",), 255, "Error: not found server file /dst/one.txt", 1234),
        ("different", 3000, (), 0, f"change {local} mtime 3000", 3000),
        ("equal is set again", 1234, (), 0, f"change {local} mtime 1234", 1234),
        ("quiet", 3000, ("-q",), 0, "", 3000),
    ]
    for name, server_mtime, flags, rc, want, mtime_after in cases:
        local.write_bytes(b"1")
        set_mtime(local, 1234)
        service.delete("/dst/one.txt")
        if server_mtime is not None:
            service.put_object("/dst/one.txt", b"1", mtime=server_mtime)

        result = run(*AUTH, *flags, "sync_mtime", str(local), "/dst/one.txt")

        out = result.out if "-q" in flags else after_settings(result.out)
        assert (result.rc, out) == (rc, want.encode()), name
        assert mtime_of(local) == mtime_after, name
