"""The command line, the settings block, URL shapes, the retry rule and HEAD answers,
checked on the real binary against the local service."""
import os
import subprocess
import time

import pytest

from conftest import OBXTOOL_SERVICE_HOST

DATA_HOST = f"http://bk.{OBXTOOL_SERVICE_HOST}"

HELP_LINES = [
    "\t-b: Bucket Name",
    "\t-p: Bucket Password",
    "\t-c: Cluster KOVA-MY, KOVA-MY by default",
    "\t-u: When upload/download files with the same modification date, it will be skipped",
    "\t-q: Hide the print information",
    "\t-n: continue to upload/download the next one without stopping after an error",
    "\t-r: The recursive delete the directory",
    "\t-s: Using the SSL connection",
    "\t-m: Calculate the MD5 value of the uploaded file",
    "\t-v: Show version",
    "\t-d: Delete extraneous files from dest dirs",
    "\t-h: Show help",
    "\tCommand: upload\u3001download\u3001sync_mtime\u3001delete\u3001list\u3001mkdir",
    "\tLocalPath: The default path for the current directory",
    '\tServerPath: Server Path, Root directory "/"',
]


def help_text(obxtool):
    usage = f"Usage: {obxtool} -b BucketName -p Password [OPTION]... Command [LocalPath] ServerPath\n"
    return (usage + "".join(line + "\n" for line in HELP_LINES)).encode()


def settings_block(command, local, local_kind, server, bucket="bk", passwd="pw", **flags):
    names = ["SSL", "MD5", "DeleteExtraneousFiles", "SkipLastFile", "NoPrintMsg", "Recursive"]
    lines = [f"Command:{command}", f"Bucket:{bucket}", "Passwd:" + "*" * len(passwd.encode()),
             f"LocalPath:{local} ({local_kind})", f"ServerPath:{server}", "Cluster:KOVA-MY"]
    lines += [f"{name}:{str(flags.get(name, False)).lower()}" for name in names]
    lines.append(f"CompareMtime:{str(flags.get('CompareMtime', False)).lower()}\n")
    return ("\n".join(lines) + "\n").encode()


def test_help_and_version(run, obxtool):
    cases = [
        ((), help_text(obxtool), 0),
        (("-h",), help_text(obxtool), 0),
        (("-v",), b"OBXTool version: 1.0.0\n", 0),
        (("-qv", "list"), b"OBXTool version: 1.0.0\n", 0),
        (("-b", "bk", "-hv"), help_text(obxtool), 0),
        (("-vh",), b"OBXTool version: 1.0.0\n", 0),
        (("--", "-v"), b"OBXTool version: 1.0.0\n", 0),
    ]
    for args, want, rc in cases:
        result = run(*args)
        assert (result.rc, result.out) == (rc, want), args


def test_command_line_failures_before_any_request(run, obxtool, service, tmp_path):
    afile = tmp_path / "f.txt"
    afile.write_bytes(b"x")
    cases = [
        (("-b",), b"Error: not found bucketname.\n", 2),
        (("-b", "bk", "-p"), b"Error: not found bucket password.\n", 2),
        (("list", "/", "-c"), b"Error: not found bucket Cluster.\n", 2),
        (("-xq",), b"Error: -x does not support" + help_text(obxtool), 2),
        (("-bq", "bk"), b"Error: -b does not support" + help_text(obxtool), 2),
        (("-q\xe9".encode("latin-1"),), "Error: -\u00e9 does not support".encode() + help_text(obxtool), 2),
        (("list",), b"Error: not found active or serverPath.\n\n" + help_text(obxtool), 2),
        (("-b", "bk", "-p", "pw", "list", str(tmp_path / "nope"), "/"),
         f"Error: localpath {tmp_path / 'nope'} not exist.\n\n".encode() + help_text(obxtool), 2),
        (("-b", "bk", "-p", "pw", "list", str(afile) + "/x", "/"),
         f"Error: stat localPath {afile}/x error:Not a directory\n".encode(), 2),
        (("-b", "bk", "-p", "pw", "copy", "/"),
         b"Error: Command copy not support.\n\n" + help_text(obxtool), 2),
        (("-b", "bk", "-p", "pw", "-c", "X", "copy", "/"),
         b"Error: Command copy not support.\n\n" + help_text(obxtool), 2),
        (("-b", "bk", "-p", "pw", "-c", "kova-my", "list", "/"),
         b"Error: Cluster kova-my not support.\n\n" + help_text(obxtool), 2),
        (("-b", "bk", "-p", "pw", "-c", "kova-my", "upload", str(afile), "/f"),
         b"Error: Cluster: kova-my\n", 2),
        (("-q", "-b", "a/b", "-p", "pw", "list", "/"),
         b"Error: bucket name a/b not support, use only letters, digits, '-', '_' and '.'.\n", 2),
        (("-q", "-b", "..", "-p", "pw", "list", "/"),
         b"Error: bucket name .. not support, use only letters, digits, '-', '_' and '.'.\n", 2),
    ]
    for args, want, rc in cases:
        result = run(*args, cwd=tmp_path)
        assert (result.rc, result.out) == (rc, want), args
    assert service.requests() == []


def test_positional_rules_and_settings_block(run, service, tmp_path):
    (tmp_path / "sub").mkdir()
    cwd = str(tmp_path)
    cases = [
        (("list", "/"), settings_block("list", cwd, "Dir", "/")),
        (("list", "/a", "/b", "/c"), settings_block("list", cwd, "Dir", "/a")),
        (("list", "sub/../sub/.", "///"), settings_block("list", cwd + "/sub", "Dir", "/")),
        (("list", ".", "/a/b//"), settings_block("list", cwd, "Dir", "/a/b")),
        (("list", ".", "a/b"), settings_block("list", cwd, "Dir", "a/b")),
        (("-p", "-q", "-ru", "list", "/"),
         settings_block("list", cwd, "Dir", "/", passwd="-q", Recursive=True, CompareMtime=True)),
    ]
    for args, want in cases:
        result = run("-b", "bk", "-p", "pw", *args, cwd=tmp_path)
        assert result.out.startswith(want), args
    # One asterisk per byte of the password, not per character.
    result = run("-b", "bk", "-p", "\u00e9t\u00e9", "-mn", "list", "/", cwd=tmp_path)
    want = settings_block("list", cwd, "Dir", "/", passwd="\u00e9t\u00e9", MD5=True, SkipLastFile=True)
    assert result.out.startswith(want) and b"Passwd:*****\n" in want


def test_quiet_suppresses_block_but_not_failures(run, service, tmp_path):
    result = run("-q", "-b", "bk", "-p", "pw", "list", str(tmp_path / "missing"), "/")
    assert result.rc == 2 and result.out.startswith(b"Error: localpath ")
    result = run("-q", "-b", "bk", "-p", "pw", "list", "/", cwd=tmp_path)
    assert b"Command:" not in result.out


def test_upload_validation_type_checks(run, service, tmp_path):
    service.put_object("/file.txt", b"data")
    service.mkdir("/folder")
    (tmp_path / "d").mkdir()
    (tmp_path / "f").write_bytes(b"x")
    same_type = b"Error: Localpath and serverpath must be the same type (file or folder)\n"
    warn = (b"Warnning:  Both localpath and serverpath must be folder when -d "
            b"(Delete Extraneous Files) is used.\n\n")
    cases = [
        (("upload", str(tmp_path / "d"), "/file.txt"), same_type),
        (("upload", str(tmp_path / "f"), "/folder"), same_type),
        (("-d", "download", str(tmp_path / "d"), "/file.txt"), warn),
        (("-d", "download", str(tmp_path / "f"), "/folder"), warn),
    ]
    for args, want in cases:
        result = run("-q", "-b", "bk", "-p", "pw", *args)
        assert (result.rc, result.out) == (2, want), args
    # -d with a missing server path runs as a plain command and says so in the block.
    result = run("-b", "bk", "-p", "pw", "-d", "list", str(tmp_path / "d"), "/missing")
    assert b"DeleteExtraneousFiles:false\n" in result.out


def head_targets(service):
    return [(r["method"], r["host"], r["target"]) for r in service.requests()]


def test_head_uses_data_url_with_encoded_path_and_only_auth(run, service, tmp_path):
    local = tmp_path / "f"
    local.write_bytes(b"x")
    name = '/dir/a b?#%"\u00e9+~.txt'
    result = run("-q", "-b", "bk", "-p", "pw", "-c", "KOVA-MY", "upload", str(local), name)
    log = service.requests()
    heads = [r for r in log if r["method"] == "HEAD"]
    assert heads, result.out
    head = heads[0]
    assert head["host"] == f"bk.{OBXTOOL_SERVICE_HOST}"
    assert head["target"] == "/dir/a%20b%3F%23%25%22%C3%A9%2B~.txt"
    names = [name for name, _ in head["headers"]]
    assert names == ["Host", "Authorization"]
    assert dict(head["headers"])["Authorization"] == "Basic Yms6cHc="


def test_head_answers(run, service, tmp_path):
    local = tmp_path / "d"
    local.mkdir()
    url = f"{DATA_HOST}/x"
    ok = {"x-kova-file-type": "file", "x-kova-file-size": "5"}
    cases = [
        ("type missing", {"x-kova-file-size": "5"}, 200, f"http head {url} not found x-kova-file-type\n"),
        ("type empty", {"x-kova-file-type": "", "x-kova-file-size": "5"}, 200,
         f"http head {url} not found x-kova-file-type\n"),
        ("size missing", {"x-kova-file-type": "file"}, 200, f"http head {url} not found x-kova-file-size\n"),
        ("size not a number", {**ok, "x-kova-file-size": "5x"}, 200,
         f"http head {url} error x-kova-file-size:5x\n"),
        ("size out of range", {**ok, "x-kova-file-size": "9223372036854775808"}, 200,
         f"http head {url} error x-kova-file-size:9223372036854775808\n"),
        ("mtime bad despite good date", {**ok, "x-kova-meta-local-mtime": "12abc",
                                          "x-kova-file-date": "2020-09-13T12:26:40Z"}, 200,
         f"http head {url} error x-kova-mata-local-mtime:12abc\n"),
        ("date with a space", {**ok, "x-kova-file-date": "2020-09-13 12:26:40"}, 200,
         f"http head {url} error x-kova-file-date: 2020-09-13 12:26:40\n"),
        ("date without Z", {**ok, "x-kova-meta-local-mtime": "0", "x-kova-file-date": "2020-09-13T12:26:40"},
         200, f"http head {url} error x-kova-file-date: 2020-09-13T12:26:40\n"),
        ("forbidden", {}, 403, f"http head {url} StatusCode:403 body:\n"),
        ("server error", {}, 500, f"http head {url} StatusCode:500 body:\n"),
        # A well-formed file answer for a local directory reaches the type check.
        ("upper-case names", {"X-KOVA-FILE-TYPE": "file", "X-KOVA-FILE-SIZE": "5",
                              "x-kova-meta-local-mtime": "100", "x-kova-file-date": "bad"}, 200,
         "Error: Localpath and serverpath must be the same type (file or folder)\n"),
    ]
    for name, headers, status, want in cases:
        service.clear_faults()
        service.clear_requests()
        service.add_fault(method="HEAD", path="/x", status=status, resp_headers=headers,
                          body="Internal Server Error page" if status == 500 else "")
        result = run("-q", "-b", "bk", "-p", "pw", "upload", str(local), "/x")
        assert result.out == want.encode(), name
        assert result.rc == (2 if want.startswith("Error: Local") else 1), name
        # HEAD answers carry no body, so even a 500 is never sent again.
        assert len(service.requests()) == 1, name


def test_head_folder_without_times_passes_validation(run, service, tmp_path):
    service.add_fault(method="HEAD", path="/x", status=200,
                      resp_headers={"x-kova-file-type": "folder", "x-kova-file-size": "0"})
    result = run("-b", "bk", "-p", "pw", "upload", str(tmp_path), "/x")
    assert b"ServerPath:/x\n" in result.out


@pytest.mark.parametrize("faults, requests, rc, out_prefix", [
    # (action, status, body) per attempt; what the caller finally sees.
    ([("status", 500, "<h1>500 Internal Server Error</h1>")] * 3, 3, 1,
     b"http GET " + DATA_HOST.encode() + b"/ StatusCode:500 body:<h1>500 Internal Server Error</h1>\n"),
    ([("status", 500, "<h1>500 Internal Server Error</h1>")] * 2, 3, 0, b"\n\nTotal"),
    ([("status", 500, "Internal Server Error")], 1, 1,
     b"http GET " + DATA_HOST.encode() + b"/ StatusCode:500 body:Internal Server Error\n"),
    ([("status", 500, "Internal Server Error, Internal Server Error")], 1, 1, b"http GET "),
    ([("drop", 500, "")] * 2 + [("status", 500, "x Internal Server Error")], 3, 1,
     b"http GET " + DATA_HOST.encode() + b"/ StatusCode:500 body:x Internal Server Error\n"),
    ([("drop", 500, "")] * 4, 5, 0, b"\n\nTotal"),
    ([("drop", 500, "")] * 5, 5, 1, b"http client do error:GET \"" + DATA_HOST.encode() + b"/\": "),
])
def test_retry_rule(run, service, faults, requests, rc, out_prefix):
    for action, status, body in faults:
        service.add_fault(method="GET", path="/", action=action, status=status, body=body)
    result = run("-q", "-b", "bk", "-p", "pw", "list", "/")
    gets = [r for r in service.requests() if r["method"] == "GET"]
    assert len(gets) == requests
    assert result.rc == rc
    assert result.out.startswith(out_prefix), result.out
    if out_prefix.startswith(b"http client do error"):
        assert result.out.endswith(b"\n") and result.out.count(b"\n") == 1


def test_stalled_answer_counts_as_a_failed_attempt(run, service):
    # The test build gives up on a connection after 5 s without a byte moving.
    service.add_fault(method="HEAD", path="/", action="delay", delay_ms=9000)
    result = run("-q", "-b", "bk", "-p", "pw", "list", "/")
    assert result.rc == 0, result.out
    assert [r["method"] for r in service.requests()][:2] == ["HEAD", "HEAD"]


def test_password_is_not_left_in_the_process_arguments(obxtool, service, tmp_path):
    service.add_fault(method="HEAD", path="/", action="delay", delay_ms=1500)
    proc = subprocess.Popen([obxtool, "-q", "-b", "bk", "-p", "s3cret-pass", "list", "/"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        deadline = time.time() + 10
        seen = b""
        while time.time() < deadline and not service.requests():
            time.sleep(0.05)
        with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
            seen = f.read()
    finally:
        proc.communicate(timeout=30)
    assert b"list" in seen
    assert b"s3cret-pass" not in seen


NOBODY = 65534


# A process that is not dumpable has its /proc/PID files owned by root, whoever runs it:
# obxtool run as nobody shows which it is. Held on a server that accepts and never answers.
@pytest.mark.skipif(os.geteuid() != 0, reason="running obxtool as another user needs root")
@pytest.mark.parametrize("args, env, dumpable", [
    (("-p", "s3cret-pass"), {}, False),
    # Without any password too: the process is shut from its first instruction, not from
    # when it takes one.
    ((), {}, False),
    (("-p", "s3cret-pass"), {"OBXTOOL_ALLOW_CORE_DUMPS": "1"}, True),
], ids=["-p", "no password", "core dumps allowed"])
def test_process_is_not_dumpable_and_hides_the_password_from_the_start(obxtool, args, env,
                                                                       dumpable):
    import socket
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("OBXTOOL_ALLOW_CORE_DUMPS", "OBXTOOL_PASSWORD")}
        full_env.update(env, OBXTOOL_SERVICE_HOST=f"kova.localhost:{silent.getsockname()[1]}")
        proc = subprocess.Popen([obxtool, "-q", "-b", "bk", *args, "list", "/"], env=full_env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                user=NOBODY, group=NOBODY, extra_groups=[], cwd="/")
        try:
            silent.settimeout(60)
            conn, _ = silent.accept()
            owner = os.stat(f"/proc/{proc.pid}/status").st_uid
            with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
                cmdline = f.read()
            conn.close()
        finally:
            proc.kill()
            proc.wait()
    assert owner == (NOBODY if dumpable else 0)
    assert b"list" in cmdline and b"s3cret-pass" not in cmdline


def test_https_with_switch_s(run, service_factory, tmp_path):
    svc = service_factory(tls=True)
    result = run("-s", "-b", "bk", "-p", "pw", "list", "/")
    assert result.rc == 0, result.out
    assert b"SSL:true\n" in result.out and b"Total" in result.out
    assert run("-q", "-b", "bk", "-p", "pw", "list", "/").rc == 1  # plain HTTP to a TLS port
    assert svc.requests()
