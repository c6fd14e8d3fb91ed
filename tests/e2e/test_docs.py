"""The manual pages and the bash completion against the real binaries: every option and
command that obxtool -h and kovad --help name is documented, the pages render without a
warning, and the completion offers what a user would type next. Then the documents against
the sources: every environment variable the code reads is in README.md and obxtool(1), and
docs/design.md names no function or file that is not there and maps every file of
src/obxdb."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import KOVAD_BIN, OBXTOOL_BIN, ROOT

OBXTOOL_PAGE = ROOT / "docs" / "obxtool.1"
DESIGN = ROOT / "docs" / "design.md"
README = ROOT / "README.md"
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
                     "OBXTOOL_ALLOW_CORE_DUMPS", "OBXTOOL_STATE_DIR", "OBXTOOL_RETRIES",
                     "OBXTOOL_RETRY_WAIT_MS", "OBXTOOL_CONNECT_TIMEOUT_S",
                     "OBXTOOL_STALL_TIMEOUT_S", "OBXTOOL_PROGRESS", "OBXTOOL_DRY_RUN",
                     "OBXTOOL_EXCLUDE_FROM", "OBXTOOL_STRICT",
                     "OBXTOOL_LISTING_MAX_DEPTH"):
        assert f"\n.B {variable}\n" in page
    files = page[page.index(".SH FILES"):page.index(".SH EXAMPLES")]
    for named in ("obxdb_kova_", "/upload-", "is in use by another obxtool run"):
        assert named in files, f"{named} undocumented in FILES"
    for status in ("0", "1", "2", "3", "255"):
        assert f"\n.B {status}\n" in page
    examples = page[page.index(".SH EXAMPLES"):page.index(".SH SEE ALSO")]
    assert re.search(r"^[0-9*/,]+ [0-9*/,]+ \S+ \S+ \S+ OBXTOOL_PROGRESS=log .*obxtool ", examples,
                     re.M), "no cron line with the log mode"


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


# Comments, string literals and character literals of C++ (no raw strings or digit
# separators are used), so that a name left behind in a comment or a message does not count
# as code.
_CPP_NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
_CPP_STRING = re.compile(r'"((?:\\.|[^"\\\n])*)"')


def _sources(*folders):
    return [path for folder in folders for path in sorted((ROOT / folder).rglob("*"))
            if path.suffix in (".cpp", ".h")]


def _without_comments(text):
    return _CPP_NOISE.sub(lambda m: m.group(0) if m.group(0).startswith('"') else " ", text)


def _code_only(text):
    return _CPP_NOISE.sub(" ", text)


def variables_read(texts):
    """Environment variables the code reads by name: the argument of a getenv call given
    as a literal, and every literal that is a whole OBXTOOL_ name, which is how the helpers
    that read a table of settings (the retry settings, the listing limits, the warnings of
    invalid values) are handed their names."""
    names = set()
    for text in texts:
        code = _without_comments(text)
        names.update(re.findall(r'\bgetenv\(\s*"([^"]+)"', code))
        names.update(s for s in _CPP_STRING.findall(code) if re.fullmatch(r"OBXTOOL_[A-Z0-9_]+", s))
    return names


def readme_variables():
    """The names of the first column of the README's Environment table."""
    text = README.read_text()
    section = text[text.index("### Environment\n"):]
    section = section[:section.index("\n#")]
    return {name for row in re.findall(r"^\| *([^|]*)\|", section, re.M)
            for name in re.findall(r"`([^`]+)`", row)}


def page_variables():
    """The tags of obxtool(1)'s ENVIRONMENT section."""
    page = roff_text(OBXTOOL_PAGE)
    section = page[page.index(".SH ENVIRONMENT"):page.index(".SH FILES")]
    return {name for tag in re.findall(r"^\.TP\n\.BR? (.*)$", section, re.M)
            for name in re.findall(r"[A-Za-z][A-Za-z0-9_]*_[A-Za-z0-9_]+", tag)}


def test_every_variable_the_code_reads_is_documented():
    read = variables_read(p.read_text() for p in _sources("src"))
    # The scan itself must see the variables read through a helper, not only getenv's own.
    assert {"OBXTOOL_PIPELINE_DEPTH", "OBXTOOL_LISTING_MAX_PAGES", "OBXTOOL_RETRIES"} <= read, read
    readme, page = readme_variables(), page_variables()
    assert not read - readme, f"missing from README.md's Environment: {sorted(read - readme)}"
    assert not read - page, f"missing from obxtool(1)'s ENVIRONMENT: {sorted(read - page)}"
    # And nothing documented as a variable of obxtool that it never reads (the proxy
    # variables are libcurl's).
    for documented, where in ((readme, "README.md"), (page, "obxtool(1)")):
        ours = {name for name in documented if name.startswith("OBXTOOL_")}
        assert not ours - read, f"in {where} but read by no code: {sorted(ours - read)}"


@pytest.mark.parametrize("text, want", [
    ('std::getenv("HOME"); // getenv("OLD_NAME")', {"HOME"}),
    ('from_env("OBXTOOL_X", 3); Print("Error: OBXTOOL_Y is bad");', {"OBXTOOL_X"}),
    ('{"OBXTOOL_A", 1, 32}, /* {"OBXTOOL_B", 1, 32} */', {"OBXTOOL_A"}),
])
def test_variable_scan(text, want):
    assert variables_read([text]) == want


# What design.md writes in backticks as a name of code: an identifier, possibly qualified
# (`gtype::Exit`), possibly with `()`, `(...)` or a template argument (`Ahead<T>`).
_CODE_NAME = re.compile(r"(?P<name>(?:[A-Za-z_]\w*::)*[A-Za-z_]\w*)(?P<tail>\(\)|\(\.\.\.\)|<\w+>)?")


def design_code_names(text):
    """The names design.md gives as functions and other names of the code. A name written
    with parentheses is a function; so is any name in mixed case or qualified, by the
    page's own convention (types, constants and stages are written the same way and are
    checked the same way). Lower-case names without parentheses are left out: the page
    writes commands (`sync_mtime`), programs (`kovad_unit`), packages (`gtype`), files,
    record fields and system calls (`flock`) that way. Capitals with underscores are
    environment variables, checked against the code's reads above."""
    names = {}
    for span in re.findall(r"`([^`\n]+)`", text):
        match = _CODE_NAME.fullmatch(span)
        if not match:
            continue
        name, tail = match.group("name"), match.group("tail") or ""
        last = name.rsplit("::", 1)[-1]
        is_call = tail.startswith("(")
        mixed = re.search(r"[a-z]", last) and re.search(r"[A-Z]", last)
        if is_call or "::" in name or mixed:
            names[name] = names.get(name, False) or is_call
    return names


# Names design.md may write that no source of ours declares. Empty while the page names only
# the project's own code: add an entry only for a name of a library the page must name, with
# the reason beside it.
DESIGN_NAMES_OUTSIDE = {}


def test_design_names_only_functions_and_files_that_exist():
    code = "\n".join(_code_only(p.read_text()) for p in _sources("src", "service"))
    namespaces = set(re.findall(r"\bnamespace\s+(\w+)", code))
    missing = []
    for name, is_call in sorted(design_code_names(DESIGN.read_text()).items()):
        if name in DESIGN_NAMES_OUTSIDE:
            continue
        *qualifiers, last = name.split("::")
        pattern = rf"\b{re.escape(last)}\b" + (r"\s*(?:<[^<>;]*>)?\s*\(" if is_call else "")
        if any(q not in namespaces for q in qualifiers) or not re.search(pattern, code):
            missing.append(name + ("()" if is_call else ""))
    assert not missing, f"docs/design.md names these, the sources do not: {missing}"
    # Files it names by their path in the repository or below src/, and a test by its id.
    gone = []
    for path, test in re.findall(r"`([^`\n<>* ]+/[^`\n<>* ]+\.(?:h|cpp|py|sh|md))(?:::(\w+))?`",
                                 DESIGN.read_text()):
        found = next((f for f in (ROOT / path, ROOT / "src" / path) if f.is_file()), None)
        if found is None or (test and not re.search(rf"^def {test}\(", found.read_text(), re.M)):
            gone.append(f"{path}::{test}" if test else path)
    assert not gone, f"docs/design.md names files or tests that do not exist: {gone}"


@pytest.mark.parametrize("span, want", [
    ("`fetchRestOrExit`", {"fetchRestOrExit": False}),
    ("`take()` and `name(...)`", {"take": True, "name": True}),
    ("`gtype::Exit`, `Ahead<T>`", {"gtype::Exit": False, "Ahead": False}),
    ("`sync_mtime` `OBXTOOL_STATE_DIR` `upload.cpp` `fp` `...OrExit` `<file>.kovadat`", {}),
])
def test_design_code_name_rule(span, want):
    assert design_code_names(span) == want


def test_design_maps_every_file_of_obxdb():
    text = DESIGN.read_text()
    section = text[text.index("## Map of src/obxdb\n"):]
    table = "\n".join(line for line in section[:section.index("\n## ")].split("\n")
                      if line.startswith("|"))
    named = set(re.findall(r"`(\w+)\.(?:cpp|h|\*)`", table))
    stems = {p.stem for p in (ROOT / "src" / "obxdb").iterdir() if p.suffix in (".cpp", ".h")}
    assert not stems - named, f"left out of design.md's map of src/obxdb: {sorted(stems - named)}"
    assert not named - stems, f"in design.md's map, not in src/obxdb: {sorted(named - stems)}"
