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
    assert 1 <= int(line.group(1)) <= 32
