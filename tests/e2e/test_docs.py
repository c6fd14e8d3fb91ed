"""The manual pages and the bash completion against the real binaries: every option and
command that obxtool -h and kovad --help name is documented, the pages render without a
warning, and the completion offers what a user would type next."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import KOVAD_BIN, OBXTOOL_BIN, ROOT

OBXTOOL_PAGE = ROOT / "docs" / "obxtool.1"
KOVAD_PAGE = ROOT / "docs" / "kovad.8"
COMPLETION = ROOT / "packaging" / "obxtool.bash-completion"


def roff_text(page):
    """The page's text with roff's escaped dashes plain."""
    return page.read_text().replace("\\-", "-")


@pytest.mark.parametrize("page", [OBXTOOL_PAGE, KOVAD_PAGE], ids=lambda p: p.name)
def test_manual_page_renders_without_warnings(page):
    # scripts/setup.sh installs man-db: without it a page that does not render would pass.
    assert shutil.which("man") is not None, "man is missing: run scripts/setup.sh"
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    proc = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", str(page)],
                          capture_output=True, env=env)
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr.decode()
    assert len(proc.stdout) > 2000


def test_obxtool_page_documents_every_option_and_command():
    help_text = subprocess.run([OBXTOOL_BIN, "-h"], capture_output=True).stdout.decode()
    letters = re.findall(r"^\t-(\w):", help_text, re.M)
    commands = re.search(r"^\tCommand: (.*)$", help_text, re.M).group(1).split("\u3001")
    assert len(letters) == 12 and len(commands) == 6, help_text
    page = roff_text(OBXTOOL_PAGE)
    options = page[page.index(".SH OPTIONS"):page.index(".SH SHARP EDGES")]
    for letter in letters:
        assert re.search(rf"^\.BI? -{letter}\b", options, re.M), f"-{letter} undocumented"
    section = page[page.index(".SH COMMANDS"):page.index(".SH OPTIONS")]
    for command in commands:
        assert f"\n.B {command}\n" in section, f"{command} undocumented"
    for variable in ("OBXTOOL_PASSWORD", "OBXTOOL_SERVICE_HOST", "OBXTOOL_CA_BUNDLE",
                     "OBXTOOL_ALLOW_CORE_DUMPS", "OBXTOOL_LISTING_MAX_DEPTH"):
        assert f"\n.B {variable}\n" in page
    for status in ("0", "1", "2", "255"):
        assert f"\n.B {status}\n" in page


def test_kovad_page_documents_every_option_of_its_usage():
    usage = subprocess.run([KOVAD_BIN, "--help"], capture_output=True).stdout.decode()
    names = set(re.findall(r"--[a-z][a-z-]+", usage))
    assert "--data" in names, usage
    page = roff_text(KOVAD_PAGE)
    options = page[page.index(".SH OPTIONS"):page.index(".SH DATA LAYOUT")]
    tags = " ".join(re.findall(r"^\.TP\n(.*)$", options, re.M))
    for name in sorted(names):
        assert re.search(rf"{name}(?![a-z-])", tags), f"{name} undocumented"


def complete(words, cwd):
    """COMPREPLY for the command line `words`, the last word being the one completed."""
    script = (f"source {COMPLETION}\n"
              f"COMP_WORDS=({' '.join(_quote(w) for w in words)}); COMP_CWORD={len(words) - 1}\n"
              "_obxtool; printf '%s\\n' \"${COMPREPLY[@]}\"")
    proc = subprocess.run(["bash", "--norc", "-c", script], capture_output=True, cwd=cwd)
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr
    return sorted(line for line in proc.stdout.decode().split("\n") if line)


def _quote(word):
    return "'" + word.replace("'", "'\\''") + "'"


@pytest.mark.parametrize("words, want", [
    (["obxtool", ""], ["delete", "download", "list", "mkdir", "sync_mtime", "upload"]),
    (["obxtool", "-b", "bk", "d"], ["delete", "download"]),
    (["obxtool", "-q", "-"], ["-b", "-c", "-d", "-h", "-m", "-n", "-p", "-q", "-r", "-s", "-u",
                              "-v"]),
    (["obxtool", "-c", ""], ["KOVA-MY"]),
    (["obxtool", "-b", ""], []),
    (["obxtool", "-p", "up"], []),  # a password is never completed from command names
    (["obxtool", "-p", "list", "u"], ["upload"]),  # "list" was the password
    (["obxtool", "upload", "lo"], ["local dir", "local.txt"]),
    (["obxtool", "-b", "bk", "sync_mtime", "lo"], ["local dir", "local.txt"]),
    (["obxtool", "download", "lo"], ["local dir"]),
    (["obxtool", "list", "/"], []),
    (["obxtool", "upload", "local.txt", "/"], []),
])
def test_completion(tmp_path, words, want):
    (tmp_path / "local dir").mkdir()
    (tmp_path / "local.txt").write_text("x")
    assert complete(words, tmp_path) == want


# --- docs/design.md against the code ------------------------------------------------------

DESIGN = ROOT / "docs" / "design.md"


def source_text(*dirs):
    return "\n".join(p.read_text(errors="replace") for d in dirs for p in sorted((ROOT / d).rglob("*"))
                     if p.suffix in (".h", ".cpp"))


def test_design_names_only_what_the_code_has():
    """Every name in backticks that reads as a C++ name (`fetchRestOrExit`,
    `request::applyEnding`, `aheadWindow()`, `Ahead<T>`) is a word of the code or of the
    build (a target name), and every path in backticks that names a source file exists."""
    code = source_text("src", "service") + (ROOT / "CMakeLists.txt").read_text()
    words = set(re.findall(r"\w+", code))
    missing = []
    for token in set(re.findall(r"`([^`\n]+)`", DESIGN.read_text())):
        name = re.fullmatch(r"(?:\w+::)*([A-Za-z_]\w*)(?:\(\))?(?:<T>)?", token)
        if name and name.group(1) not in words:
            missing.append(token)
        source = re.fullmatch(r"[\w/]+\.(?:h|cpp)", token)
        if source and not any((ROOT / d / token).exists() for d in ("", "src", "src/obxdb", "src/gtype", "service")):
            missing.append(token)
    assert sorted(missing) == []


def test_design_map_names_every_file_of_the_engine():
    text = DESIGN.read_text()
    engine_map = text[text.index("## Map of src/obxdb"):text.index("## The life of one file")]
    named = set(re.findall(r"`(\w+)\.(?:cpp|h|\*)`", engine_map))
    stems = {p.stem for p in (ROOT / "src" / "obxdb").iterdir() if p.suffix in (".h", ".cpp")}
    assert sorted(stems - named) == []


def test_every_environment_variable_read_is_documented():
    read = set(re.findall(r'getenv\("(\w+)"\)', source_text("src")))
    assert "OBXTOOL_PIPELINE_DEPTH" in read
    readme = (ROOT / "README.md").read_text()
    page = roff_text(OBXTOOL_PAGE)
    undocumented = [v for v in sorted(read) if v not in readme or v not in page]
    assert undocumented == []
