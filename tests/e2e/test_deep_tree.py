"""Server trees deeper than any local path can be: the walks of delete -r, download and the
mirror keep their folders on a stack of their own, so a chain of thousands of nested
folders neither overflows the call stack (ASan catches that at 2,000 levels) nor runs into
memory that grows with the square of the depth, and one past OBXTOOL_LISTING_MAX_DEPTH
ends with one "Error:" line and status 1 before anything in it is touched."""
import os
import subprocess

import pytest

from conftest import OBXTOOL_BIN, depth_env
from kova import AUTH, after_settings

# Under both sanitizers too: the recursive walks overflowed the stack there first.
pytestmark = pytest.mark.limits

BUILT_IN_DEPTH = 2048
NAME = "d"


def make_chain(service, levels, top="top"):
    """levels nested folders below /top, written straight into kovad's data directory (a
    server folder is a directory there): through the service each would take a request
    whose path grows with the depth. The path is longer than PATH_MAX, so each level is
    made relative to the one above it."""
    fd = os.open(os.path.join(service.data_dir, "bk", "data"), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.mkdir(top, dir_fd=fd)
        for _ in range(levels):
            below = os.open(top if _ == 0 else NAME, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
            os.mkdir(NAME, dir_fd=fd)
    finally:
        os.close(fd)


def chain_path(levels, top="/top"):
    return top + f"/{NAME}" * levels


def run(args, depth=None, cwd=None, **env):
    full_env = depth_env(depth)
    full_env.update(env)
    proc = subprocess.run([OBXTOOL_BIN, *AUTH, *args], stdin=subprocess.DEVNULL,
                          capture_output=True, env=full_env, cwd=cwd, timeout=600)
    return proc.returncode, proc.stdout


def too_deep(levels_allowed):
    return (b"Error: list obx service %s error:the tree goes on past %d levels\n"
            % (chain_path(levels_allowed + 1).encode(), levels_allowed))


@pytest.mark.parametrize("depth", [1, None])
def test_a_chain_within_the_bound_is_deleted_deepest_first(service_factory, tmp_path, depth):
    levels = 2000
    service = service_factory()
    make_chain(service, levels)
    service.put_object("/keep", b"k")
    rc, out = run(["-r", "delete", "/top"], depth, cwd=tmp_path)
    expected = b"".join(b"Delete %s success\n" % chain_path(n).encode()
                        for n in range(levels, -1, -1))
    assert (rc, after_settings(out)) == (0, expected)
    assert service.head("/top") is None
    assert service.get_object("/keep") == b"k"


@pytest.mark.parametrize("depth", [1, None])
def test_a_chain_past_the_built_in_bound_ends_before_anything_goes(service_factory, tmp_path,
                                                                    depth):
    service = service_factory()
    make_chain(service, 7500)
    service.clear_requests()
    rc, out = run(["-r", "delete", "/top"], depth, cwd=tmp_path)
    assert (rc, after_settings(out)) == (1, too_deep(BUILT_IN_DEPTH))
    methods = [r["method"] for r in service.requests()]
    # The HEAD of /top, then one listing per level down to the bound and no delete.
    assert (methods.count("GET"), "DELETE" in methods) == (BUILT_IN_DEPTH + 1, False)
    assert service.head(chain_path(7500)) is not None


def test_a_download_of_a_chain_deeper_than_a_local_path_stops_with_an_error(service_factory,
                                                                           tmp_path):
    service = service_factory()
    make_chain(service, 7500)
    target = tmp_path / "dl"
    target.mkdir()
    rc, out = run(["download", str(target), "/top"], cwd=tmp_path)
    # The local path runs out first: every level of it takes two bytes at least.
    assert rc == 1, out
    assert out.endswith(b"error:File name too long\n"), out[-300:]
    assert len(os.path.join(str(target), chain_path(BUILT_IN_DEPTH)[1:])) >= 4096


@pytest.mark.parametrize("args", [
    ("-r", "delete", "/top"),
    ("download", "{local}", "/top"),
    ("-d", "upload", "{local}", "/top"),
], ids=["delete", "download", "mirror"])
def test_every_tree_walk_stops_one_level_past_the_bound_set_at_run_time(service_factory,
                                                                      tmp_path, args):
    service = service_factory()
    make_chain(service, 6)
    local = tmp_path / "local"
    local.mkdir()
    rc, out = run([a.format(local=local) for a in args], cwd=tmp_path,
                  OBXTOOL_LISTING_MAX_DEPTH="3")
    assert (rc, after_settings(out)[-200:]) == (1, too_deep(3)), out
    assert service.head(chain_path(6)) is not None
    # Nothing is made locally below the last level walked.
    assert not (local / "d" / "d" / "d" / "d").exists()


@pytest.mark.parametrize("value", ["0", "1000001", "deep"])
def test_an_invalid_depth_bound_is_named_and_the_built_in_one_used(service_factory, tmp_path,
                                                                   value):
    service = service_factory()
    make_chain(service, 3)
    rc, out = run(["-r", "delete", "/top"], cwd=tmp_path, OBXTOOL_LISTING_MAX_DEPTH=value)
    assert rc == 0, out
    line = (b"Warnning: OBXTOOL_LISTING_MAX_DEPTH=%s is not a whole number from 1 to 1000000, "
            b"%d is used\n" % (value.encode(), BUILT_IN_DEPTH))
    assert out.count(b"Warnning:") == 1 and line in out, out


def make_local_chain(root, levels):
    """levels nested directories "d" below root, made relative to each other, so that the
    chain may be deeper than a path can name."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(levels):
            os.mkdir(NAME, dir_fd=fd)
            below = os.open(NAME, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
    finally:
        os.close(fd)


def test_sync_mtime_walks_a_local_tree_as_deep_as_a_path_can_be(service, tmp_path):
    root = tmp_path / "loc"
    root.mkdir()
    # The deepest directory's path, with the separator after it, just within PATH_MAX.
    levels = (4095 - len(str(root)) - 2) // 2
    make_local_chain(root, levels)
    service.mkdir("/src")
    rc, out = run(["-q", "sync_mtime", str(root), "/src"], cwd=tmp_path)
    assert (rc, out) == (0, b"change files mtime progress: 0/0\n")


def test_the_local_mirror_cleanup_stops_past_the_bound_before_removing_anything(service,
                                                                                tmp_path):
    root = tmp_path / "loc"
    root.mkdir()
    # Deeper than a path can name: only the descriptors lead the walk there.
    make_local_chain(root, BUILT_IN_DEPTH + 100)
    service.mkdir("/src")
    rc, out = run(["-q", "-d", "download", str(root), "/src"], cwd=tmp_path)
    assert rc == 1, out
    assert out.startswith(b"Error: open local dir " + str(root).encode() + b"/d/d/"), out[:100]
    assert out.endswith(b"/d error:the tree goes on past %d levels\n" % BUILT_IN_DEPTH), out[-100:]
    assert out.count(b"/d") == BUILT_IN_DEPTH + 1 + str(root).count("/d")
    assert (root / "d").is_dir()
