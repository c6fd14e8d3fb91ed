"""Local names that the list files or the service cannot carry: a line feed would split an
upload list line in two, and a name that is not valid UTF-8 cannot come back in a JSON
listing. Such entries are skipped with a notice, never sent, and never deleted by a mirror."""
import os
import signal
import subprocess

from kova import AUTH, BLOCK_BYTES as BLOCK, wait_for

LIST_NAME = "obxdb_kova_upload_list.txt"


def make_file(path, data, mtime=1600000000):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (mtime, mtime))
    return path


def fs(name: bytes):
    """A file name given as bytes, in the form pathlib takes."""
    return os.fsdecode(name)


def puts(service):
    return [r["target"] for r in service.requests() if r["method"] == "PUT"]


def test_name_with_a_line_feed_never_enters_the_upload_list(run, service, tmp_path, obxtool):
    root = tmp_path / "d"
    big = os.urandom(12 * BLOCK)
    make_file(root / "a\nz", b"line feed")
    make_file(root / "b_big.bin", big)
    make_file(root / "z", b"zzz")
    make_file(root / "sub\nx" / "inner.txt", b"inner")
    # The multipart upload of b_big.bin waits, so the kill lands in the middle of it.
    service.add_fault(method="PUT", headers={"X-Kova-Multi-Stage": "initiate"}, action="delay",
                      delay_ms=3000)
    listed = root / LIST_NAME
    proc = subprocess.Popen([obxtool, "-q", *AUTH, "upload", str(root), "/dst"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: listed.exists() and b"b_big.bin\n" in listed.read_bytes(),
                 "b_big.bin in the upload list", proc)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
    # A line "a" and a line "z" would count z as done in the next run.
    assert listed.read_bytes() == b"b_big.bin\n"
    service.clear_faults()

    result = run("-q", *AUTH, "upload", str(root), "/dst")

    assert result.rc == 0, result.out
    assert result.out == (b"Warnning: upload file %s/a\\nz skip, the name cannot be stored in the upload list\n"
                          b"Warnning: upload file %s/sub\\nx skip, the name cannot be stored in the upload list\n"
                          % (bytes(root), bytes(root)))
    assert service.get_object("/dst/z") == b"zzz"
    assert service.get_object("/dst/b_big.bin") == big
    assert not [t for t in puts(service) if "%0A" in t.upper()]
    assert not listed.exists()


def test_names_the_service_cannot_list_back_are_never_sent_nor_mirrored_away(run, service, tmp_path):
    root = tmp_path / "d"
    make_file(root / "a.txt", b"a")
    bad_file = make_file(root / fs(b"b_\xff\xfe.txt"), b"not utf-8")
    # Overlong encoding of "/" and a lone surrogate: neither is UTF-8 either.
    bad_dir_file = make_file(root / fs(b"c_\xc0\xaf") / "f.txt", b"inside")
    surrogate = make_file(root / fs(b"d_\xed\xa0\x80.txt"), b"surrogate")
    lf_file = make_file(root / "e\nf.txt", b"line feed")
    good_utf8 = make_file(root / "g_\u00e9\U0001f600.txt", b"utf-8")
    service.clear_requests()

    result = run("-q", *AUTH, "upload", str(root), "/dst")

    assert result.rc == 0, result.out
    r = bytes(root)
    assert result.out == (
        b"Warnning: upload file %s/b_\\xff\\xfe.txt skip, the name is not valid UTF-8\n"
        b"Warnning: upload file %s/c_\\xc0\\xaf skip, the name is not valid UTF-8\n"
        b"Warnning: upload file %s/d_\\xed\\xa0\\x80.txt skip, the name is not valid UTF-8\n"
        b"Warnning: upload file %s/e\\nf.txt skip, the name cannot be stored in the upload list\n"
        % (r, r, r, r))
    assert sorted(puts(service)) == ["/bk/dst/a.txt", "/bk/dst/g_%C3%A9%F0%9F%98%80.txt"]

    # A mirror download must not take the service's silence about them for absence.
    result = run("-q", *AUTH, "-d", "download", str(root), "/dst")

    assert result.rc == 0, result.out
    assert result.out == (
        b"Warnning: delete local extraneous file %s/b_\\xff\\xfe.txt skip, the name is not valid UTF-8\n"
        b"Warnning: delete local extraneous directory %s/c_\\xc0\\xaf skip, the name is not valid UTF-8\n"
        b"Warnning: delete local extraneous file %s/d_\\xed\\xa0\\x80.txt skip, the name is not valid UTF-8\n"
        b"Warnning: delete local extraneous file %s/e\\nf.txt skip, the name cannot be stored in the download list\n"
        % (r, r, r, r))
    for path, data in ((bad_file, b"not utf-8"), (bad_dir_file, b"inside"), (surrogate, b"surrogate"),
                       (lf_file, b"line feed"), (good_utf8, b"utf-8")):
        assert path.read_bytes() == data, path

    # sync_mtime asks the service nothing about them.
    lf_file.unlink()
    service.clear_requests()
    result = run("-q", *AUTH, "sync_mtime", str(root), "/dst")
    assert (result.rc, result.out) == (0, (
        b"Warnning: change %s/b_\\xff\\xfe.txt mtime skip, the name is not valid UTF-8\n"
        b"Warnning: change %s/c_\\xc0\\xaf mtime skip, the name is not valid UTF-8\n"
        b"Warnning: change %s/d_\\xed\\xa0\\x80.txt mtime skip, the name is not valid UTF-8\n"
        b"change files mtime progress: 2/2\n" % (r, r, r)))
    assert sorted(q["target"] for q in service.requests()) == ["/dst/a.txt", "/dst/g_%C3%A9%F0%9F%98%80.txt"]
