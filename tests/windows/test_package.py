"""The Windows package (scripts/package-windows.sh): a zip of helper.exe,
install.ps1, uninstall.ps1 and README.txt.

PowerShell does not run under Wine, so the scripts are read: their settings
are evaluated, and the programs they run through Invoke-Tool are collected
in order. The sc.exe commands so found then run under Wine's service control
manager, with helper.exe copied where install.ps1 copies it: the service
they create must start from its quoted path, answer ping with the digest the
README names, and be gone with its directory after uninstall.ps1's commands.
"""
import http.client
import os
import re
import shutil
import subprocess
import time
import zipfile
from dataclasses import dataclass
from pathlib import Path, PureWindowsPath

import pytest

from conftest import BUILD_DIR, HOST, PORT, SERVICE_NAME, SOURCE_DIR, ServiceControl, port_open, wait_until

PROGRAM_FILES = r"C:\Program Files"  # $env:ProgramFiles, as Wine sets it
ADMINISTRATORS, SYSTEM = "*S-1-5-32-544", "*S-1-5-18"
# icacls rights that allow writing, changing permissions or taking ownership.
WRITE_RIGHTS = {"F", "M", "W", "D", "DC", "WDAC", "WO", "WD", "AD", "WEA", "WA", "GA", "GW", "MA"}


# Reading PowerShell ----------------------------------------------------------

@dataclass
class ToolCall:
    program: str
    arguments: list
    any_exit_code: bool
    only_with_start: bool  # inside `if ($Start) { ... }`
    on_failure: bool  # inside `catch { ... }`
    line: int


TOKEN = re.compile(r"\s*(?:('(?:[^']|'')*')|(\$env:\w+)|(\$\w+)|(Join-Path)\b|(\+)|(\()|(\)))")


class Script:
    """A PowerShell script of the package, read as text."""

    def __init__(self, text):
        self.text = text.replace("\r\n", "\n")
        self.lines = self.text.split("\n")
        # Top-level settings: `$Name = <expression>` at the start of a line.
        self.settings = {}
        for line in self.lines:
            m = re.fullmatch(r"\$(\w+) = (.+)", line)
            if m:
                self.settings[m.group(1)] = m.group(2)

    def value(self, name):
        """A setting's value, evaluated: quoted strings, other settings,
        $env:ProgramFiles, Join-Path and + are all it may use."""
        tokens, rest = [], self.settings[name]
        while rest.strip():
            m = TOKEN.match(rest)
            assert m, f"cannot read ${name} = {self.settings[name]}"
            tokens.append(next((i, g) for i, g in enumerate(m.groups()) if g is not None))
            rest = rest[m.end():]
        value, left = self._sum(tokens)
        assert not left, f"cannot read ${name} = {self.settings[name]}"
        return value

    def _sum(self, tokens):
        value, tokens = self._term(tokens)
        while tokens and tokens[0][0] == 4:
            right, tokens = self._term(tokens[1:])
            value += right
        return value, tokens

    def _term(self, tokens):
        kind, text = tokens[0]
        if kind == 0:
            return text[1:-1].replace("''", "'"), tokens[1:]
        if kind == 1:
            assert text == "$env:ProgramFiles", text
            return PROGRAM_FILES, tokens[1:]
        if kind == 2:
            return self.value(text[1:]), tokens[1:]
        if kind == 3:
            parent, tokens = self._term(tokens[1:])
            child, tokens = self._term(tokens)
            return parent.rstrip("\\") + "\\" + child, tokens
        if kind == 5:
            value, tokens = self._sum(tokens[1:])
            assert tokens[0][0] == 6
            return value, tokens[1:]
        raise AssertionError(f"unexpected {text}")

    def tool_calls(self):
        """Every Invoke-Tool call, in order, with its arguments evaluated and
        the blocks it is in: `if ($Start) {` and `catch {`, each closed by a
        `}` at its own indentation."""
        calls, blocks = [], []  # blocks: (kind, indentation)
        for number, line in enumerate(self.lines, 1):
            indent = len(line) - len(line.lstrip())
            opened = re.fullmatch(r"\s*(if \(\$Start\)|catch) \{", line)
            if opened:
                blocks.append(("start" if opened.group(1).startswith("if") else "catch", indent))
                continue
            if blocks and line == " " * blocks[-1][1] + "}":
                blocks.pop()
                continue
            m = re.search(r"\bInvoke-Tool '([\w.]+)' @\((.*)\)( -AnyExitCode)?", line)
            if m:
                arguments = []
                for item in re.findall(r"'(?:[^']|'')*'|\$\w+", m.group(2)):
                    arguments.append(item[1:-1].replace("''", "'") if item.startswith("'")
                                     else self.value(item[1:]))
                kinds = {kind for kind, _ in blocks}
                calls.append(ToolCall(m.group(1), arguments, bool(m.group(3)), "start" in kinds,
                                      "catch" in kinds, number))
        return calls

    def function(self, name):
        m = re.search(r"^function " + re.escape(name) + r"\b.*?^}\n", self.text, re.M | re.S)
        assert m, f"no function {name}"
        return m.group(0)


def command_line_argument(script, text):
    """ConvertTo-CommandLineArgument of the script, its regular expressions
    carried over to Python (.NET's $1 is Python's \\1)."""
    body = script.function("ConvertTo-CommandLineArgument")
    plain = re.search(r"-notmatch '([^']*)'", body).group(1)
    replaces = re.findall(r"-replace '([^']*)', '([^']*)'", body)
    assert len(replaces) == 2, body
    if text != "" and not re.search(plain, text):
        return text
    for pattern, replacement in replaces:
        text = re.sub(pattern, replacement.replace("\\", "\\\\").replace("$1", r"\1"), text)
    return '"' + text + '"'


def parse_command_line(line):
    """argv as the C run time and CommandLineToArgvW read a command line."""
    args, current, in_quotes, i, has_arg = [], "", False, 0, False
    while i < len(line):
        c = line[i]
        if c == "\\":
            n = len(line[i:]) - len(line[i:].lstrip("\\"))
            if i + n < len(line) and line[i + n] == '"':
                current += "\\" * (n // 2)
                if n % 2:
                    current += '"'
                    i += n + 1
                else:
                    i += n
                has_arg = True
                continue
            current += "\\" * n
            i += n
            has_arg = True
            continue
        if c == '"':
            in_quotes = not in_quotes
            has_arg = True
        elif c in " \t" and not in_quotes:
            if has_arg:
                args.append(current)
            current, has_arg = "", False
        else:
            current += c
            has_arg = True
        i += 1
    if has_arg:
        args.append(current)
    return args


# The package --------------------------------------------------------------

@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """The zip, made from the build as it is, and its files by name."""
    made = subprocess.run(["bash", str(SOURCE_DIR / "scripts" / "package-windows.sh")],
                          env=dict(os.environ, HELPER_SKIP_BUILD="1", HELPER_WINDOWS_BUILD_DIR=str(BUILD_DIR)),
                          capture_output=True, text=True, check=True)
    (zip_path,) = [Path(line) for line in made.stdout.splitlines() if line.endswith(".zip")]
    with zipfile.ZipFile(zip_path) as archive:
        files = {name: archive.read(name) for name in archive.namelist()}
    return zip_path, files


@pytest.fixture(scope="module")
def install(package):
    return Script(package[1]["install.ps1"].decode("ascii"))


@pytest.fixture(scope="module")
def uninstall(package):
    return Script(package[1]["uninstall.ps1"].decode("ascii"))


def allowed_digest():
    text = (BUILD_DIR / "helper_allowed_digest.cpp").read_text()
    return re.search(r"[0-9a-f]{64}", text).group(0)


def test_zip_holds_the_service_the_scripts_and_a_readme_naming_the_digest(package):
    zip_path, files = package
    digest = allowed_digest()
    assert sorted(files) == ["README.txt", "helper.exe", "install.ps1", "uninstall.ps1"]
    assert files["helper.exe"][:2] == b"MZ"
    assert f"+sha256.{digest[:12]}-" in zip_path.name
    assert digest in files["README.txt"].decode("ascii")
    for name in ("README.txt", "install.ps1", "uninstall.ps1"):
        text = files[name]
        text.decode("ascii")  # no byte-order mark or encoding to guess
        assert text.count(b"\n") == text.count(b"\r\n"), f"{name} has Unix line ends"


def test_scripts_agree_and_need_an_administrator(install, uninstall):
    for script in (install, uninstall):
        assert "#Requires -RunAsAdministrator" in script.lines
        assert script.value("ServiceName") == SERVICE_NAME
    assert install.value("InstallDirectory") == uninstall.value("InstallDirectory")
    assert PureWindowsPath(install.value("InstallDirectory")).parent == PureWindowsPath(PROGRAM_FILES)
    for name in ("ConvertTo-CommandLineArgument", "Invoke-Tool"):
        assert install.function(name) == uninstall.function(name)


def test_system_programs_run_only_through_invoke_tool(install, uninstall):
    # In Windows PowerShell `sc` is Set-Content; sc.exe and icacls.exe are
    # run by their full name through Invoke-Tool alone.
    for script in (install, uninstall):
        for number, line in enumerate(script.lines, 1):
            code = line.split("#", 1)[0]
            if re.search(r"(?<![\w.'$-])(sc|icacls)(?![\w'])", code, re.I):
                raise AssertionError(f"line {number} runs a system program directly: {line}")
        assert {call.program for call in script.tool_calls()} <= {"sc.exe", "icacls.exe"}


@pytest.mark.parametrize("text", [
    "plain", "", "two words", r"C:\Program Files\Quorvantix Helper", "C:\\trailing\\",
    '"C:\\Program Files\\Quorvantix Helper\\helper.exe"', 'a\\"b', 'a\\\\"b c', "tab\there",
    "*S-1-5-32-544:(OI)(CI)F", "\\\\server\\share\\",
])
def test_arguments_reach_the_program_unchanged(install, text):
    assert parse_command_line(command_line_argument(install, text)) == [text]


def test_install_creates_a_demand_start_service_from_a_folder_only_administrators_write(install):
    directory = install.value("InstallDirectory")
    executable = install.value("Executable")
    assert PureWindowsPath(executable) == PureWindowsPath(directory, "helper.exe")
    copy = [n for n, line in enumerate(install.lines, 1) if line.strip().startswith("Copy-Item")]
    assert len(copy) == 1 and "-Destination $Executable" in install.lines[copy[0] - 1]

    calls = install.tool_calls()
    icacls = [c for c in calls if c.program == "icacls.exe"]
    assert len(icacls) == 1
    acl = icacls[0].arguments
    assert acl[0] == directory and "/inheritance:r" in acl and "/grant:r" in acl
    grants = {}  # who: the set of flags and rights, e.g. {"OI", "CI", "F"}
    for grant in acl[acl.index("/grant:r") + 1:]:
        who, rights = grant.split(":", 1)
        grants[who] = set(re.findall(r"[A-Z]+", rights))
    assert {"OI", "CI", "F"} <= grants[ADMINISTRATORS] and {"OI", "CI", "F"} <= grants[SYSTEM]
    assert {who for who, rights in grants.items() if rights & WRITE_RIGHTS} == {ADMINISTRATORS, SYSTEM}
    assert icacls[0].line < copy[0]  # the folder is closed before helper.exe is put in it

    sc = [c for c in calls if c.program == "sc.exe"]
    create = [c for c in sc if c.arguments[0] == "create"]
    assert len(create) == 1 and create[0].arguments[1] == SERVICE_NAME
    options = dict(zip(create[0].arguments[2::2], create[0].arguments[3::2]))
    assert options["start="] == "demand"
    assert options["binPath="] == f'"{executable}"'  # quoted: the path has spaces
    assert "type=" not in options and "obj=" not in options  # own process, LocalSystem
    assert not any(c.arguments[0] in ("failure", "failureflag") for c in sc)  # no recovery actions
    starts = [c for c in sc if c.arguments[0] == "start"]
    assert len(starts) == 1 and starts[0].only_with_start and starts[0].line > create[0].line
    assert all(not c.only_with_start for c in sc if c.arguments[0] != "start")
    # A failed installation takes back the service it created, and only that.
    assert [c.arguments for c in calls if c.on_failure] == [["delete", SERVICE_NAME]]


def test_uninstall_stops_then_deletes_then_removes_the_folder(uninstall):
    sc = [c for c in uninstall.tool_calls() if c.program == "sc.exe"]
    assert [(c.arguments, c.any_exit_code) for c in sc] == [
        (["stop", SERVICE_NAME], True),    # may answer an error while the service stops
        (["delete", SERVICE_NAME], False)]
    stop_wait = [n for n, line in enumerate(uninstall.lines, 1) if "WaitForStatus('Stopped'" in line]
    remove = [n for n, line in enumerate(uninstall.lines, 1)
              if "Remove-Item -LiteralPath $InstallDirectory -Recurse" in line]
    assert len(stop_wait) == 1 and sc[0].line < stop_wait[0] < sc[1].line
    assert len(remove) == 1 and remove[0] > sc[1].line


# Under Wine's service control manager -----------------------------------------

def linux_path(wine, windows):
    path = PureWindowsPath(windows)
    assert path.drive.upper() == "C:"
    return wine.prefix / "drive_c" / Path(*path.parts[1:])


def ping():
    conn = http.client.HTTPConnection(HOST, PORT, timeout=60)
    try:
        conn.request("GET", "/ping")
        response = conn.getresponse()
        return response.status, response.getheader("content-type"), response.read()
    finally:
        conn.close()


def config(wine):
    out = wine.run(ServiceControl(wine).tool, SERVICE_NAME, "config").stdout
    return dict(line.split(" ", 1) for line in out.splitlines() if " " in line)


def run_install(wine, install, files, start):
    """install.ps1's steps: its folder and copy, then its sc.exe commands.
    (Wine's icacls does nothing; its command is checked above.)"""
    directory = linux_path(wine, install.value("InstallDirectory"))
    directory.mkdir(parents=True)
    executable = linux_path(wine, install.value("Executable"))
    executable.write_bytes(files["helper.exe"])
    executable.chmod(0o755)  # Wine runs programs whose files may be executed
    for call in install.tool_calls():
        if call.program == "sc.exe" and not call.on_failure and (start or not call.only_with_start):
            done = wine.run(call.program, *call.arguments)
            assert done.returncode == 0, (call.arguments, done.stdout, done.stderr)


def run_uninstall(wine, uninstall, running):
    """uninstall.ps1's steps. Wine's manager keeps showing a service whose
    process ended in its Stop handler as running, so the end of the process
    (the port closing) stands in for WaitForStatus('Stopped')."""
    for call in uninstall.tool_calls():
        assert not call.on_failure
        if call.arguments[0] == "stop" and not running:
            continue  # the script stops only a service that is not stopped
        done = wine.run(call.program, *call.arguments)
        assert call.any_exit_code or done.returncode == 0, (call.arguments, done.stdout, done.stderr)
        if call.arguments[0] == "stop":
            assert wait_until(lambda: not port_open(), timeout=60), "the service did not stop"
    directory = linux_path(wine, uninstall.value("InstallDirectory"))
    shutil.rmtree(directory)


def clean_up(wine, install):
    wine.run("sc.exe", "stop", SERVICE_NAME)
    wait_until(lambda: not port_open(), timeout=60)
    wine.run("sc.exe", "delete", SERVICE_NAME)
    shutil.rmtree(linux_path(wine, install.value("InstallDirectory")), ignore_errors=True)


def service_exists(wine):
    # Right after msiexec has ended, Wine has been seen to start the tool
    # and print nothing at all: only an answer counts, and a missing one is
    # asked again.
    for _ in range(5):
        result = wine.run(ServiceControl(wine).tool, SERVICE_NAME, "query")
        if result.stdout:
            break
        time.sleep(1)
    out = result.stdout
    if "error OpenServiceW 1060" in out:  # ERROR_SERVICE_DOES_NOT_EXIST
        return False
    assert out.startswith("state "), f"{out!r} {result.stderr!r} (exit {result.returncode})"
    return True


def test_install_with_start_serves_and_uninstall_removes_everything(wine, package, install, uninstall):
    files = package[1]
    try:
        run_install(wine, install, files, start=True)
        assert wait_until(port_open, timeout=60), "the service did not open 127.0.0.1:47890"
        assert ping() == (200, "text/plain; charset=utf-8", allowed_digest().encode())
        settings = config(wine)
        assert settings["path"] == '"' + install.value("Executable") + '"'
        assert settings["type"] == "16"   # SERVICE_WIN32_OWN_PROCESS
        assert settings["start"] == "3"   # SERVICE_DEMAND_START
        assert settings["account"] == "LocalSystem"
        assert settings["display"] == install.value("DisplayName")
        assert settings["description"] == install.value("Description")
        if not settings["failure_actions"].startswith("error"):  # Wine may not keep them
            assert settings["failure_actions"] == "0"

        run_uninstall(wine, uninstall, running=True)
        assert not service_exists(wine)
        assert not linux_path(wine, install.value("InstallDirectory")).exists()
    finally:
        clean_up(wine, install)


def test_install_without_start_starts_nothing(wine, package, install, uninstall):
    files = package[1]
    try:
        run_install(wine, install, files, start=False)
        state, _ = ServiceControl(wine).query()
        assert state == 1  # SERVICE_STOPPED
        assert not port_open()
        run_uninstall(wine, uninstall, running=False)
        assert not service_exists(wine)
    finally:
        clean_up(wine, install)
