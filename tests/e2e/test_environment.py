"""What obxtool takes from its environment: the password (OBXTOOL_PASSWORD, or a prompt on
a terminal) when -p is absent, the service host (OBXTOOL_SERVICE_HOST), and how much it
keeps in flight (OBXTOOL_PIPELINE_DEPTH, OBXTOOL_MULTIPART_WORKERS)."""
import base64
import os
import pty
import re
import select
import signal
import subprocess
import termios
import time

import pytest

from conftest import OBXTOOL_BIN, SERVICE_PORT

PROMPT = b"Password for bucket bk: "


def basic(password):
    return "Basic " + base64.b64encode(b"bk:" + password).decode()


def authorizations(service):
    return [v for r in service.requests() for n, v in r["headers"] if n.lower() == "authorization"]


def run_env(args, env_changes, stdin=subprocess.DEVNULL):
    env = {k: v for k, v in os.environ.items() if k != "OBXTOOL_PASSWORD"}
    env.update(env_changes)
    return subprocess.run([OBXTOOL_BIN, *args], stdin=stdin, capture_output=True, env=env,
                          timeout=60)


@pytest.mark.parametrize("args, env, sent", [
    # -p keeps working exactly as before and wins over the environment.
    (("-p", "pw"), {"OBXTOOL_PASSWORD": "other"}, b"pw"),
    (("-p", ""), {"OBXTOOL_PASSWORD": "pw"}, b""),
    ((), {"OBXTOOL_PASSWORD": "pw"}, b"pw"),
    ((), {"OBXTOOL_PASSWORD": "p\xe4ss w\xf6rd"}, "p\xe4ss w\xf6rd".encode()),
    # Set but empty is a password too; unset, with no terminal, the empty one goes as before.
    ((), {"OBXTOOL_PASSWORD": ""}, b""),
    ((), {}, b""),
])
def test_password_sources_without_a_terminal(service, args, env, sent):
    result = run_env(["-b", "bk", *args, "list", "/"], env)
    assert b"Passwd:" + b"*" * len(sent) + b"\n" in result.stdout, result.stdout
    assert set(authorizations(service)) == {basic(sent)}


def test_missing_password_fails_as_a_wrong_one_did(service):
    wrong = run_env(["-b", "bk", "-p", "", "list", "/"], {})
    absent = run_env(["-b", "bk", "list", "/"], {})
    assert (absent.returncode, absent.stdout) == (wrong.returncode, wrong.stdout)
    assert absent.returncode == 1 and b"StatusCode:403" in absent.stdout


class Terminal:
    """obxtool with a pseudo-terminal as standard input; standard output is a pipe."""

    def __init__(self, args, cwd):
        self.master, self.slave = pty.openpty()
        env = {k: v for k, v in os.environ.items() if k != "OBXTOOL_PASSWORD"}
        self.proc = subprocess.Popen([OBXTOOL_BIN, *args], stdin=self.slave,
                                     stdout=subprocess.PIPE, env=env, cwd=cwd)
        self.screen = b""

    def read_until(self, wanted, timeout=20):
        deadline = time.monotonic() + timeout
        while wanted not in self.screen:
            assert time.monotonic() < deadline, f"no {wanted!r} on the terminal: {self.screen!r}"
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                self.screen += os.read(self.master, 1024)

    def drain(self):
        while select.select([self.master], [], [], 0.2)[0]:
            try:
                self.screen += os.read(self.master, 1024)
            except OSError:
                break

    def echo(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def terminal(tmp_path):
    opened = []

    def factory(*args):
        opened.append(Terminal(args, tmp_path))
        return opened[-1]

    yield factory
    for t in opened:
        t.close()


def test_prompt_on_a_terminal_reads_the_password_without_echo(service, terminal, tmp_path):
    (tmp_path / "f.txt").write_bytes(b"x")
    t = terminal("-b", "bk", "upload", "f.txt", "/f.txt")
    t.read_until(PROMPT)
    assert not t.echo()
    os.write(t.master, b"pw\n")
    out, _ = t.proc.communicate(timeout=60)
    t.drain()
    assert t.proc.returncode == 0, out
    assert t.screen == PROMPT + b"\r\n"  # the typed password never shows
    assert out.startswith(b"Command:upload\nBucket:bk\nPasswd:**\n")
    assert PROMPT not in out
    assert service.get_object("/f.txt") == b"x"
    assert t.echo()


def test_prompt_waits_for_the_local_checks_and_not_with_the_environment(service, terminal):
    t = terminal("-b", "bk", "list", "/no/such/dir", "/")
    out, _ = t.proc.communicate(timeout=60)
    t.drain()
    assert out.startswith(b"Error: localpath /no/such/dir not exist.\n\n")
    assert t.screen == b""
    # The terminal is not asked when the environment has the password.
    result = run_env(["-b", "bk", "list", "/"], {"OBXTOOL_PASSWORD": "pw"}, stdin=t.slave)
    assert result.returncode == 0, result.stdout
    t.drain()
    assert t.screen == b""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_at_the_prompt_gives_the_echo_back(service, terminal, sig):
    t = terminal("-b", "bk", "list", "/")
    t.read_until(PROMPT)
    assert not t.echo()
    t.proc.send_signal(sig)
    t.proc.communicate(timeout=30)
    assert t.proc.returncode == -sig
    assert t.echo()
    assert service.requests() == []


def test_service_host_from_the_environment(service_factory, tmp_path):
    svc = service_factory(service_host="elsewhere.localhost")
    result = run_env(["-q", "-b", "bk", "-p", "pw", "list", "/"],
                     {"OBXTOOL_SERVICE_HOST": f"elsewhere.localhost:{svc.port}"})
    assert result.returncode == 0, result.stdout
    assert {h for r in svc.requests() for n, h in r["headers"] if n.lower() == "host"} == \
        {f"bk.elsewhere.localhost:{svc.port}"}
    if svc.port == 8480:
        pytest.skip("the service took the built-in port")
    # Set but empty, the built-in host is used: a port this service is not on. Whatever
    # answers there (or nothing) refuses a bucket it cannot know, and the error names the URL.
    svc.clear_requests()
    result = run_env(["-q", "-b", "obx-env-probe", "-p", "x", "list", "/"],
                     {"OBXTOOL_SERVICE_HOST": ""})
    assert result.returncode == 1
    assert b' "http://obx-env-probe.' in result.stdout or \
        b"http head http://obx-env-probe." in result.stdout, result.stdout
    assert f":{svc.port}/".encode() not in result.stdout
    assert svc.requests() == []


@pytest.mark.parametrize("value", [
    "http://kova.localhost:8480", "kova.localhost:8480/path", "kova.localhost/", "kova .localhost",
    " kova.localhost", "kova.localhost:8480 ", "kova.localhost:", "kova.localhost:0",
    "kova.localhost:70000", "kova.localhost:84a0", ":8480", "user@kova.localhost:8480", "[::1",
])
def test_service_host_that_is_not_host_and_port_is_refused_at_start(service, value):
    # Taken as it was, the value failed only later, with a resolver error not naming it.
    result = run_env(["-b", "bk", "-p", "pw", "list", "/"], {"OBXTOOL_SERVICE_HOST": value})
    assert result.returncode == 2
    assert result.stdout == (f'Error: OBXTOOL_SERVICE_HOST "{value}" is not host[:port], '
                             "for example kova.localhost:8480.\n").encode()
    assert service.requests() == []
    # Help and version need no service: they answer as always.
    for args in (["-h"], ["-v"], []):
        shown = run_env(args, {"OBXTOOL_SERVICE_HOST": value})
        assert shown.returncode == 0 and b"OBXTOOL_SERVICE_HOST" not in shown.stdout, args


def test_ca_bundle_from_the_environment_decides_whom_https_trusts(service_factory, tmp_path):
    """kovad's own TLS mode with the test CA. The test build trusts that CA already, so a
    second CA shows that the variable, read at run time, is what -s trusts."""
    from conftest import make_test_ca, SERVICE_HOST_NAME
    svc = service_factory(tls=True)
    own_ca = svc.tls[2]
    other_ca = make_test_ca(tmp_path / "other-ca", SERVICE_HOST_NAME)[0]
    args = ["-s", "-q", "-b", "bk", "-p", "pw", "list", "/"]

    trusted = run_env(args, {"OBXTOOL_CA_BUNDLE": own_ca})
    assert trusted.returncode == 0, trusted.stdout
    assert b"Total" in trusted.stdout
    served = len(svc.requests())
    assert served > 0

    untrusted = run_env(args, {"OBXTOOL_CA_BUNDLE": str(other_ca)})
    assert untrusted.returncode == 1
    assert b"http client do error:" in untrusted.stdout and b"certificate" in untrusted.stdout, \
        untrusted.stdout
    assert len(svc.requests()) == served  # no request got through the handshake

    missing = tmp_path / "no-such-bundle.pem"
    result = run_env(args, {"OBXTOOL_CA_BUNDLE": str(missing)})
    assert result.returncode == 1
    assert str(missing).encode() in result.stdout, result.stdout

    # Set but empty: the build setting, as with OBXTOOL_SERVICE_HOST.
    assert run_env(args, {"OBXTOOL_CA_BUNDLE": ""}).returncode == 0


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_a_ca_bundle_that_is_no_regular_file_is_refused_at_once(service_factory, tmp_path, kind):
    """A fifo nobody writes would hold the TLS set-up, and the run, for ever."""
    svc = service_factory(tls=True)
    bundle = tmp_path / "bundle.pem"
    os.mkfifo(bundle) if kind == "fifo" else bundle.mkdir()
    result = run_env(["-s", "-q", "-b", "bk", "-p", "pw", "list", "/"],
                     {"OBXTOOL_CA_BUNDLE": str(bundle)})
    assert result.returncode == 1
    assert result.stdout == (b'http client do error:HEAD "https://bk.%s/": the CA bundle %s is not '
                             b"a regular file\n" % (svc_host(svc), str(bundle).encode()))
    assert svc.requests() == []


def svc_host(svc):
    return f"{svc.service_host}:{svc.port}".encode()


def _core_files(directory):
    return [p for p in directory.iterdir() if p.name.startswith("core")]


def test_a_core_file_never_holds_the_password(tmp_path):
    """obxtool waits on a service that takes the request and never answers; SIGQUIT then
    asks the kernel for a core file. Only OBXTOOL_ALLOW_CORE_DUMPS=1 lets one be written,
    and that one holds the password in clear: what the default keeps from happening."""
    import resource
    import socket
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().strip()
    soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
    if pattern.startswith("|") or "/" in pattern or hard == 0:
        pytest.skip(f"core files do not land in the working directory here ({pattern!r})")

    def core_after_quit(env_changes):
        work = tmp_path / f"run-{len(list(tmp_path.iterdir()))}"
        work.mkdir()
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            env = {"OBXTOOL_SERVICE_HOST": f"kova.localhost:{silent.getsockname()[1]}",
                   **env_changes}
            proc = subprocess.Popen(
                [OBXTOOL_BIN, "-q", "-b", "bk", "-p", "core-secret-pw", "list", "/"],
                cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                env={**{k: v for k, v in os.environ.items() if k != "OBXTOOL_ALLOW_CORE_DUMPS"},
                     **env},
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (hard, hard)))
            silent.settimeout(60)
            conn, _ = silent.accept()  # the password is held by now
            proc.send_signal(signal.SIGQUIT)
            proc.wait(timeout=60)
            conn.close()
        assert proc.returncode == -signal.SIGQUIT
        return _core_files(work)

    assert core_after_quit({}) == []
    allowed = core_after_quit({"OBXTOOL_ALLOW_CORE_DUMPS": "1"})
    if not allowed:
        pytest.skip("the kernel wrote no core file even for a dumpable process")
    assert b"core-secret-pw" in allowed[0].read_bytes()


@pytest.mark.parametrize("env, named", [
    ({"OBXTOOL_PIPELINE_DEPTH": "64"}, "OBXTOOL_PIPELINE_DEPTH=64"),
    ({"OBXTOOL_PIPELINE_DEPTH": "abc"}, "OBXTOOL_PIPELINE_DEPTH=abc"),
    ({"OBXTOOL_PIPELINE_DEPTH": "0"}, "OBXTOOL_PIPELINE_DEPTH=0"),
    ({"OBXTOOL_MULTIPART_WORKERS": "33"}, "OBXTOOL_MULTIPART_WORKERS=33"),
    ({"OBXTOOL_MULTIPART_WORKERS": "five"}, "OBXTOOL_MULTIPART_WORKERS=five"),
    ({"OBXTOOL_PIPELINE_DEPTH": "32", "OBXTOOL_MULTIPART_WORKERS": "1"}, None),
    ({"OBXTOOL_PIPELINE_DEPTH": "", "OBXTOOL_MULTIPART_WORKERS": ""}, None),
])
def test_an_invalid_concurrency_setting_is_named_once_with_the_value_used(service, env, named):
    result = run_env(["-q", "-b", "bk", "-p", "pw", "list", "/"], env)
    assert result.returncode == 0, result.stdout
    warnings = re.findall(rb"Warnning: [^\n]*\n", result.stdout)
    if named is None:
        assert warnings == []
        return
    # The value used is the build's, whatever it was built with.
    line = re.fullmatch(rb"Warnning: " + re.escape(named.encode()) +
                        rb" is not a whole number from 1 to 32, (\d+) is used\n", warnings[0])
    assert len(warnings) == 1 and line, result.stdout
    # The build may set a cap past what the variable accepts (up to 256).
    assert 1 <= int(line.group(1)) <= 256
