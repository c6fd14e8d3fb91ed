"""The README's examples, run as written against a real kovad: the block marked
`<!-- example: kovad -->` is started in the background like the first terminal, every
block marked `<!-- example -->` is run line by line in one bash session like the second,
and each command's output must be what the README shows. Differences allowed: dates,
the home directory (/home/you in the README), the port (8480 in the README), NUL bytes
and backspaces (rendered as a terminal would)."""
import os
import re
import select
import signal
import subprocess
import time

import pytest

from conftest import KOVAD_BIN, OBXTOOL_BIN, ROOT, SERVICE_HOST_NAME, SERVICE_PORT

README = ROOT / "README.md"
DATE = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
DONE = b"\x1e-example-done-"


def examples():
    """[(kind, [(command, expected output)])] in README order."""
    found = re.findall(r"<!-- example(: kovad)? -->\n```console\n(.*?)```", README.read_text(),
                       re.S)
    blocks = []
    for kind, body in found:
        steps = []
        for line in body.splitlines():
            if line.startswith("$ "):
                steps.append([line[2:], []])
            else:
                steps[-1][1].append(line)
        blocks.append(("kovad" if kind else "shell", [(c, "\n".join(o)) for c, o in steps]))
    return blocks


def terminal_view(raw):
    """What a terminal shows: NUL bytes invisible, a backspace moving back one column."""
    lines = []
    for line in raw.replace(b"\0", b"").split(b"\n"):
        shown, column = bytearray(), 0
        for byte in line:
            if byte == 8:
                column = max(column - 1, 0)
                continue
            if column < len(shown):
                shown[column] = byte
            else:
                shown.append(byte)
            column += 1
        lines.append(bytes(shown))
    return b"\n".join(lines)


def normal(text, home=None):
    if home:
        text = text.replace(home.encode(), b"/home/you")
    return DATE.sub(b"YYYY-MM-DD hh:mm:ss", text).rstrip(b"\n")


class Shell:
    """One bash session, fed one command at a time; each command's stdin is /dev/null."""

    def __init__(self, env, cwd):
        self.proc = subprocess.Popen(["bash", "--norc", "--noprofile"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                     cwd=cwd)
        self.pending = b""

    def run(self, command, timeout=60):
        script = f"{{ {command}\n}} </dev/null; printf '\\036-example-done-%d\\n' $?\n"
        self.proc.stdin.write(script.encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while DONE not in self.pending:
            assert time.monotonic() < deadline, f"{command!r} did not end: {self.pending!r}"
            if select.select([self.proc.stdout], [], [], 0.1)[0]:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                assert chunk, f"bash ended during {command!r}"
                self.pending += chunk
        out, _, rest = self.pending.partition(DONE)
        status, _, self.pending = rest.partition(b"\n")
        return int(status), out

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def test_readme_examples_print_what_the_readme_shows(tmp_path):
    blocks = examples()
    assert [kind for kind, _ in blocks][:1] == ["kovad"] and len(blocks) >= 3, blocks
    home = tmp_path / "home"
    home.mkdir()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(OBXTOOL_BIN, bin_dir / "obxtool")
    os.symlink(KOVAD_BIN, bin_dir / "kovad")
    env = {"HOME": str(home), "PATH": f"{bin_dir}:/usr/bin:/bin", "LC_ALL": "C.UTF-8",
           "TZ": os.environ.get("TZ", "UTC")}
    port = str(SERVICE_PORT)
    if (SERVICE_HOST_NAME, SERVICE_PORT) != ("kova.localhost", 8480):
        # The README uses the built-in host; this run's service sits elsewhere.
        env["OBXTOOL_SERVICE_HOST"] = f"{SERVICE_HOST_NAME}:{port}"

    def as_run(text):
        return text.replace("8480", port).replace("kova.localhost", SERVICE_HOST_NAME)

    (_, [(kovad_command, kovad_line)]), *shell_blocks = blocks
    kovad = subprocess.Popen(["bash", "-c", "exec " + as_run(kovad_command)],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=env, cwd=home)
    shell = None
    try:
        assert kovad.stdout.readline().rstrip(b"\n") == as_run(kovad_line).encode()
        shell = Shell(env, home)
        for kind, steps in shell_blocks:
            assert kind == "shell"
            for command, expected in steps:
                status, out = shell.run(as_run(command))
                assert status == 0, (command, out)
                assert normal(terminal_view(out), str(home)) == \
                    normal(as_run(expected).encode()), command
    finally:
        if shell:
            shell.close()
        # Ctrl-C, as the README says, ends kovad with status 0 and keeps its data.
        kovad.send_signal(signal.SIGINT)
        rest, _ = kovad.communicate(timeout=30)
    assert kovad.returncode == 0, rest
    assert (home / "kova-data").is_dir()
