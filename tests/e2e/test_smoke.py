"""The service answers ping over HTTP/1.1 and HTTP/2, and starts its allowed program."""
import subprocess

from conftest import HOST, PORT


def test_ping_over_both_protocols(service):
    status, headers, body = service.request("GET", "/ping")
    assert status == 200 and len(body) == 64
    h2 = subprocess.run(["curl", "-s", "--http2-prior-knowledge", f"http://{HOST}:{PORT}/ping"],
                        capture_output=True, check=True)
    assert h2.stdout == body


def test_start_runs_the_allowed_program(service, test_child):
    status, _, body = service.start(test_child, "hello")
    assert (status, body) == (200, b"")
    record = next(iter(service.wait_for_record().values()))
    assert record["argv"] == [str(test_child), "hello"]
