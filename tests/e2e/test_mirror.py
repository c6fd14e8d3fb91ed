"""Switch -d: an upload first deletes the server entries without a local counterpart, a
download first deletes the local entries outside its download list. Nothing outside the two
roots is ever touched."""
import json
import os

import pytest

from kova import AUTH
END_ITER = "bmV4dCBpbmRleDpFT0Y="


def after_settings(out, command):
    head, sep, rest = out.partition(b"CompareMtime:false\n\n")
    assert sep and head.startswith(f"Command:{command}\n".encode()), out
    assert b"DeleteExtraneousFiles:true\n" in head, out
    return rest


def split_mirror_lines(rest, mirror_lines):
    """Asserts the run printed exactly mirror_lines first and no mirror line after them."""
    want = "".join(line + "\n" for line in mirror_lines).encode()
    assert rest.startswith(want), rest
    later = rest[len(want):]
    assert b"extraneous" not in later, rest
    return later


def write(path, data=b"x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def upload_fixture(service, root):
    for name in ("a.txt", "sub/b.txt", "recycle", "deep/recycle", "keep"):
        service.put_object(f"/dst/{name}", b"server")
    write(root / "a.txt", b"local a")
    write(root / "deep" / "other.txt", b"local other")
    (root / "keep").mkdir()


@pytest.mark.parametrize("quiet", [False, True])
def test_upload_deletes_server_extras_before_uploading(run, service, tmp_path, quiet):
    root = tmp_path / "up"
    upload_fixture(service, root)

    result = run(*AUTH, *(["-q"] if quiet else []), "-d", "upload", str(root), "/dst")

    assert result.rc == 0, result.out
    if quiet:
        assert result.out == b""
    else:
        later = split_mirror_lines(after_settings(result.out, "upload"), [
            "delete server extraneous file /dst/deep/recycle",
            "delete server extraneous file /dst/sub/b.txt",
            "delete server extraneous directory /dst/sub",
        ])
        assert later.count(b"success\n") == 2, later
    # A top-level "recycle" file is the service's own; a server file whose local counterpart
    # is a directory stays too.
    assert service.get_object("/dst/recycle") == b"server"
    assert service.get_object("/dst/keep") == b"server"
    assert service.head("/dst/deep/recycle") is None
    assert service.head("/dst/sub") is None
    assert service.get_object("/dst/a.txt") == b"local a"
    assert service.get_object("/dst/deep/other.txt") == b"local other"


def test_server_walk_never_leaves_the_server_path(run, service, tmp_path):
    """Listing entries that would name something outside the folder are left alone."""
    root = tmp_path / "up"
    root.mkdir()
    service.put_object("/outside.txt", b"keep me")
    service.put_object("/dst/gone.txt", b"server")
    page = {"files": [{"name": n, "type": t, "size": 0, "ctime": 0} for n, t in (
        ("..", "folder"), (".", "folder"), ("", "file"), ("../outside.txt", "file"),
        ("a/../../outside.txt", "folder"), ("gone.txt", "file"))], "iter": END_ITER}
    service.add_fault(method="GET", path="/dst", status=200, body=json.dumps(page))
    service.clear_requests()

    result = run(*AUTH, "-q", "-d", "upload", str(root), "/dst")

    assert (result.rc, result.out) == (0, b"")
    sent = [(r["method"], r["target"]) for r in service.requests()]
    assert [t for m, t in sent if m == "DELETE"] == ["/bk/dst/gone.txt"]
    assert [t for m, t in sent if m == "GET"] == ["/dst"]
    assert service.get_object("/outside.txt") == b"keep me"


def test_stalled_server_listing_ends_the_mirror(run, service, tmp_path):
    root = tmp_path / "up"
    root.mkdir()
    service.put_object("/dst/gone.txt", b"server")
    page = {"files": [], "iter": ""}
    service.add_fault(method="GET", path="/dst", status=200, body=json.dumps(page), count=3)

    result = run(*AUTH, "-q", "-d", "upload", str(root), "/dst")

    assert result.rc == 1
    assert result.out.startswith(b"Error: list obx service /dst error:"), result.out
    assert [r["target"] for r in service.requests() if r["method"] == "GET"] == ["/dst"]


def download_fixture(service, root, outside):
    service.put_object("/src/a.txt", b"server a")
    service.put_object("/src/keep/k.txt", b"server k")
    write(root / "a.txt", b"stale")
    write(root / "x.txt")
    write(root / "keep" / "extra.txt")
    write(root / "old" / "o.txt")
    write(root / "old" / "o.txt.tem.kovadat", b"partial")
    write(root / "old" / "deeper" / "d.txt")
    write(outside / "victim.txt", b"outside")
    os.symlink(outside, root / "lnk_dir")
    os.symlink(outside / "victim.txt", root / "lnk_file")


@pytest.mark.parametrize("quiet", [False, True])
def test_download_deletes_local_extras_before_downloading(run, service, tmp_path, quiet):
    root, outside = tmp_path / "down", tmp_path / "outside"
    download_fixture(service, root, outside)

    result = run(*AUTH, *(["-q"] if quiet else []), "-d", "download", str(root), "/src")

    not_empty = f"Error: delete local extraneous directory {root}/old error:Directory not empty"
    if quiet:
        assert result.out == (not_empty + "\n").encode()
    else:
        split_mirror_lines(after_settings(result.out, "download"), [
            f"delete local extraneous file {root}/keep/extra.txt",
            f"delete local extraneous file {root}/lnk_dir",
            f"delete local extraneous file {root}/lnk_file",
            f"delete local extraneous file {root}/old/deeper/d.txt",
            f"delete local extraneous directory {root}/old/deeper",
            f"delete local extraneous file {root}/old/o.txt",
            not_empty,
            f"delete local extraneous directory {root}/old",
            f"delete local extraneous file {root}/x.txt",
        ])
    # The directory that could not be removed is reported as an error.
    assert result.rc == 1
    assert sorted(p.name for p in root.iterdir()) == ["a.txt", "keep", "old"]
    assert [p.name for p in (root / "old").iterdir()] == ["o.txt.tem.kovadat"]
    assert (root / "a.txt").read_bytes() == b"server a"
    assert [p.name for p in (root / "keep").iterdir()] == ["k.txt"]
    # Links were removed themselves; what they pointed at is untouched.
    assert [p.name for p in outside.iterdir()] == ["victim.txt"]
    assert (outside / "victim.txt").read_bytes() == b"outside"


def test_resumed_download_mirrors_the_stored_list(run, service, tmp_path):
    """The list file of an interrupted run decides, not a new listing of the server."""
    root = tmp_path / "down"
    for name in ("a.txt", "b.txt", "new.txt"):
        service.put_object(f"/src/{name}", name.encode())
    write(root / "a.txt", b"a.txt")
    write(root / "new.txt", b"local copy")
    write(root / "obxdb_kova_downloadlist_list.txt", b"1" + b"x" * 28 + b"\na.txt\nb.txt\n")

    result = run(*AUTH, "-d", "download", str(root), "/src")

    split_mirror_lines(after_settings(result.out, "download"),
                       [f"delete local extraneous file {root}/new.txt"])
    assert result.rc == 0, result.out
    assert sorted(p.name for p in root.iterdir()) == ["a.txt", "b.txt"]


def test_mirror_download_keeps_top_level_files_with_the_services_own_names(run, service, tmp_path):
    """logs, bigfile and recycle at the top are never downloaded; their local copies stay."""
    root = tmp_path / "down"
    for name in ("logs", "bigfile", "recycle", "a.txt"):
        service.put_object(f"/src/{name}", b"server")
        write(root / name, b"local " + name.encode())
    write(root / "deep" / "logs", b"local deep")

    result = run(*AUTH, "-d", "download", str(root), "/src")

    assert result.rc == 0, result.out
    split_mirror_lines(after_settings(result.out, "download"), [
        f"delete local extraneous file {root}/deep/logs",
        f"delete local extraneous directory {root}/deep",
    ])
    for name in ("logs", "bigfile", "recycle"):
        assert (root / name).read_bytes() == b"local " + name.encode()
    assert (root / "a.txt").read_bytes() == b"server"
    assert not (root / "deep").exists()


def test_without_d_or_without_server_folder_nothing_is_deleted(run, service, tmp_path):
    root = tmp_path / "up"
    write(root / "a.txt", b"local a")
    service.put_object("/dst/extra.txt", b"server")
    cases = [
        # name, flags, server path, settings line of -d
        ("no -d", (), "/dst", b"DeleteExtraneousFiles:false\n"),
        ("-d on a missing server path", ("-d",), "/new", b"DeleteExtraneousFiles:false\n"),
    ]
    for name, flags, server_path, settings_line in cases:
        service.clear_requests()

        result = run(*AUTH, *flags, "upload", str(root), server_path)
        sent = service.requests()

        assert result.rc == 0, (name, result.out)
        assert settings_line in result.out, name
        assert b"extraneous" not in result.out, name
        assert service.get_object(f"{server_path}/a.txt") == b"local a", name
        assert not [r for r in sent if r["method"] in ("GET", "DELETE")], name
    assert service.get_object("/dst/extra.txt") == b"server"


def test_d_with_a_file_on_either_side_stops(run, service, tmp_path):
    local_file = tmp_path / "f.txt"
    write(local_file)
    local_dir = tmp_path / "dir"
    write(local_dir / "extra.txt")
    service.put_object("/file.txt", b"server")
    warning = (b"Warnning:  Both localpath and serverpath must be folder when -d "
               b"(Delete Extraneous Files) is used.\n\n")
    for command, local in (("upload", local_file), ("download", local_dir)):
        result = run(*AUTH, "-d", command, str(local), "/file.txt")

        assert result.rc != 0, command
        assert result.out == warning, command
    assert service.get_object("/file.txt") == b"server"
    assert (local_dir / "extra.txt").exists()


@pytest.mark.parametrize("case", ["link out of the root where a folder belongs",
                                  "directories gone before a resumed run"])
def test_mirror_download_recreates_missing_local_directories(run, service, tmp_path, case):
    root, outside = tmp_path / "down", tmp_path / "outside"
    service.put_object("/src/a.txt", b"server a")
    service.put_object("/src/sub/deep/f.txt", b"server f")
    write(outside / "mine.txt", b"outside")
    root.mkdir()
    if case.startswith("link"):
        os.symlink(outside, root / "sub")
    else:
        # An interrupted run left its list behind; the directories it made are gone since.
        write(root / "obxdb_kova_downloadlist_list.txt",
              b"0" + b"x" * 28 + b"\na.txt\nsub/deep/f.txt\n")

    for attempt in ("first run", "rerun"):
        result = run(*AUTH, "-q", "-d", "download", str(root), "/src")

        assert (result.rc, result.out) == (0, b""), (case, attempt)
        assert (root / "sub").is_dir() and not (root / "sub").is_symlink(), (case, attempt)
        assert (root / "sub" / "deep" / "f.txt").read_bytes() == b"server f", (case, attempt)
        assert (root / "a.txt").read_bytes() == b"server a", (case, attempt)
        # Nothing was created or deleted through the link.
        assert [p.name for p in outside.iterdir()] == ["mine.txt"], (case, attempt)
        assert not (root / "obxdb_kova_downloadlist_list.txt").exists(), (case, attempt)
