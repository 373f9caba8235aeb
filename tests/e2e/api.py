"""What the control API answers, as the end-to-end suites check it: its fixed
texts, the refusal of a program, and the case tables that the unit tests read
too (tests/cases/)."""
import json
from pathlib import Path

UTF8 = "text/plain; charset=utf-8"
TEXT_PLAIN = "text/plain"
MISSING = "/nonexistent/program"
START_BODY = json.dumps({"path": MISSING, "arg": ""})
BODY_LIMIT = 1024 * 1024
NOT_ALLOWED = b"HTTP method not allowed"
UNSUPPORTED = b"The request's content-type is not supported"
TOO_LARGE = b"Request body too large: the limit is 1048576 bytes"
DESERIALIZE = b"Request body deserialize error: "
STOPPING = b"the service is stopping; no program can be started"
# The refusal of a file that cannot be opened or read: an empty digest.
REFUSAL_PREFIX = b"The SHA256 hash of the program requesting execution is: . The helper"

CASES_DIR = Path(__file__).resolve().parents[1] / "cases"


def refusal(digest, allowed):
    """The start answer for a file whose digest is `digest` ("" when unreadable)."""
    return ("The SHA256 hash of the program requesting execution is: " + digest +
            ". The helper program only allows execution of applications with the SHA256 hash: " +
            allowed + ".").encode()


def cases(name):
    """The shared table tests/cases/<name>.json, without the cases that cannot
    be sent as they are (marked "wire": false)."""
    with open(CASES_DIR / f"{name}.json") as f:
        return [c for c in json.load(f) if c.get("wire", True)]
