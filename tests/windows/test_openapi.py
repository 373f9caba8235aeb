"""docs/openapi.yaml against helper.exe under Wine: each text a launch fails
with on Windows is given by the running service and fits the alternative of
the document that names it. (tests/e2e/test_openapi.py sends the document's
requests to the Linux service and checks the Linux texts.)"""
import shutil

import jsonschema
import yaml

from conftest import SOURCE_DIR, Service, program, wait_until, windows_path

DOCUMENT = yaml.safe_load((SOURCE_DIR / "docs" / "openapi.yaml").read_text())
CHILD = "helper-child-probe.exe"
SCRIPT = SOURCE_DIR / "tests" / "windows" / "scripts" / "echo_args.bat"

# The Windows texts that no request can bring about under Wine, and why.
NOT_GIVEN_UNDER_WINE = {
    # The Linux suite gets this form from a real launch; Wine starts a file
    # whatever its Unix mode, and no other failure of CreateProcessW follows
    # a digest that matched.
    "system error",
    # Only for a code the system has no message for.
    "system error without a message",
    # Only to a start that races the service's end (the Linux suite's race).
    "service stopping",
    # A path that the file's own handle names never ends in `\` nor holds `"`.
    "script path",
}


def launch_failures():
    """{title: schema} of the texts a launch can fail with."""
    (media,) = DOCUMENT["paths"]["/start"]["post"]["responses"]["200"]["content"].values()
    (launch,) = [a for a in media["schema"]["anyOf"] if a["title"] == "launch failed"]
    return {alternative["title"]: alternative for alternative in launch["anyOf"]}


def kinds(text):
    return {title for title, schema in launch_failures().items()
            if jsonschema.Draft202012Validator(schema).is_valid(text)}


def given_text(service, path, arg):
    """The start's answer, which must also be the newest log entry."""
    text = service.start(path, arg)
    assert text != "" and not text.startswith("The SHA256 hash"), text
    assert wait_until(lambda: service.log_lines()[-1:] == [text], timeout=60), service.logs()
    return text


def test_every_windows_launch_failure_text_is_documented(wine, workdir):
    given = []
    service = Service(wine, program("helper-windows-test-service.exe"))
    service.install_and_start()
    try:
        given.append(given_text(service, program(CHILD), "a\0b"))
        # The allowed program under a name Win32 reads as the NUL device.
        names = workdir / "names"
        names.mkdir()
        shutil.copy(program(CHILD), names / "nul.txt")
        given.append(given_text(service, "\\\\?\\" + windows_path(names / "nul.txt"), "x"))
    finally:
        service.stop_and_remove()
    scripts = Service(wine, program("helper-windows-script-service.exe"))
    scripts.install_and_start()
    try:
        shutil.copy(SCRIPT, workdir / "echo_args.bat")
        given.append(given_text(scripts, workdir / "echo_args.bat", "a\nb"))
    finally:
        scripts.stop_and_remove()

    found = {}
    for text in given:
        (kind,) = kinds(text) or {None}
        assert kind is not None, f"{text!r} fits no launch failure alternative"
        assert "windows" in launch_failures()[kind]["x-systems"], kind
        found[kind] = text
    windows = {title for title, schema in launch_failures().items() if "windows" in schema["x-systems"]}
    assert set(found) | NOT_GIVEN_UNDER_WINE == windows, found
    assert not set(found) & NOT_GIVEN_UNDER_WINE, found
