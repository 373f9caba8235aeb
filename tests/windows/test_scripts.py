"""Command scripts (.bat, .cmd) as the allowed program: run through cmd.exe
with an argument the interpreter cannot misread, checked with a real script
that echoes its first argument to standard error (scripts/echo_args.bat)."""
import shutil

import pytest

from conftest import SOURCE_DIR, Service, program, wait_until, windows_path

SCRIPT = SOURCE_DIR / "tests" / "windows" / "scripts" / "echo_args.bat"
END = "end of arguments"
INVALID = "batch file arguments are invalid"


class ScriptService:
    """The script service, with the log entries each start adds."""

    def __init__(self, wine):
        self.wine = wine
        self.service = None

    def fresh(self):
        """A service whose log buffer has room for the entries of one more run."""
        if self.service is not None and len(self.service.log_lines()) <= 80:
            return self.service
        if self.service is not None:
            self.service.stop_and_remove()
        self.service = Service(self.wine, program("helper-windows-script-service.exe"))
        self.service.install_and_start()
        return self.service

    def run(self, path, arg):
        """Starts the script; (response body, the lines it added to the logs,
        without the space that echo leaves before a redirection)."""
        service = self.fresh()
        before = len(service.log_lines())

        def added():
            return [line.rstrip(" ") for line in service.log_lines()[before:]]

        body = service.start(path, arg)
        if body == "":
            assert wait_until(lambda: END in added(), timeout=60), service.logs()
        return body, added()


@pytest.fixture(scope="module")
def scripts(wine):
    runner = ScriptService(wine)
    yield runner
    if runner.service is not None:
        runner.service.stop_and_remove()


@pytest.fixture(scope="module")
def script_dir(tmp_path_factory):
    directory = tmp_path_factory.mktemp("scripts")
    shutil.copy(SCRIPT, directory / "echo_args.bat")
    return directory


# Each argument, and what the script's `echo [%1]` shows of it: the argument
# as one quoted token, quotes doubled, with nothing run, redirected or
# expanded. An argument with % is not in this table: Wine's cmd (unlike
# Windows') expands variables again inside the text of %1 when the script
# uses it, whatever the command line said; the % escaping is proven through
# the script path below.
ECHOED = [
    ("plain", "[plain]"),
    ("C:\\dir\\file.txt", "[C:\\dir\\file.txt]"),
    ("", '[""]'),
    ("two words", '["two words"]'),
    ("a&echo INJECTED", '["a&echo INJECTED"]'),
    ("a|echo INJECTED", '["a|echo INJECTED"]'),
    ("x^y", '["x^y"]'),
    ("(x)", '["(x)"]'),
    ("<in >out", '["<in >out"]'),
    ("!PATH!", '["!PATH!"]'),
    ('" & echo INJECTED & "', '[""" & echo INJECTED & """]'),
    ('\\" & echo INJECTED & \\"', '["\\\\"" & echo INJECTED & \\\\"""]'),
    ('a"b', '["a""b"]'),
    ("dir\\", '["dir\\\\"]'),
    ("a,b;c=d", '["a,b;c=d"]'),
]


@pytest.mark.parametrize("arg,echoed", ECHOED, ids=range(len(ECHOED)))
def test_script_receives_the_argument_as_one_inert_token(scripts, script_dir, arg, echoed):
    body, lines = scripts.run(script_dir / "echo_args.bat", arg)
    assert body == ""
    assert lines == [echoed, END]


@pytest.mark.parametrize("arg", ["a\r\nb", "a\nb", "a\rb", "bell\x07"])
def test_argument_the_interpreter_cannot_receive_is_refused(scripts, script_dir, arg):
    body, lines = scripts.run(script_dir / "echo_args.bat", arg)
    assert body == INVALID
    assert lines == [INVALID]


@pytest.mark.parametrize("name,on_disk", [
    ("ECHO_ARGS.BAT", "ECHO_ARGS.BAT"),
    ("echo_args.CmD", "echo_args.CmD"),
    ("echo_args.bat.", "echo_args.bat"),
    ("echo_args.bat. .", "echo_args.bat"),
])
def test_script_names_windows_treats_as_scripts_run_through_the_interpreter(
        scripts, script_dir, name, on_disk):
    shutil.copy(SCRIPT, script_dir / on_disk)
    body, lines = scripts.run(windows_path(script_dir) + "\\" + name, "a&echo INJECTED")
    assert body == ""
    assert lines == ['["a&echo INJECTED"]', END]


def test_script_path_with_percent_and_ampersand_runs_that_script(scripts, tmp_path):
    # Unescaped, cmd would expand %PATH% in the path and look elsewhere, and
    # "&" would end the command.
    directory = tmp_path / "100%PATH% & more"
    directory.mkdir()
    shutil.copy(SCRIPT, directory / "echo_args.bat")
    body, lines = scripts.run(directory / "echo_args.bat", "x")
    assert body == ""
    assert lines == ["[x]", END]
