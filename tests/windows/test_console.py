"""helper.exe started from a console instead of by the service control manager."""
import re
import subprocess
import time

import pytest

from conftest import BUILD_DIR, port_open


@pytest.mark.parametrize("arguments", [[], ["--help", "start", "x y"]])
def test_console_start_fails_with_1063_and_opens_no_port(wine, arguments):
    helper = BUILD_DIR / "helper.exe"
    proc = wine.popen(helper, *arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Sampled for as long as the process lives: the port never opens.
    while proc.poll() is None:
        assert not port_open()
        time.sleep(0.01)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert out == b""
    text = err.decode("utf-8").replace("\r\n", "\n")
    # Exactly one line: "Error: ", the code and the system's message for it
    # (Wine's wording differs from Windows', so only its form is checked).
    assert text.count("\n") == 1 and text.endswith("\n"), text
    assert text.startswith("Error: "), text
    assert re.search(r"\b1063\b", text), text
    assert re.search(r'message: "[^"]+"', text), text
