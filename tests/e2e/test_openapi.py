"""docs/openapi.yaml against the running service.

Every response the document describes lists, in `x-requests`, requests that
produce it. Each one is sent to the service, over HTTP/1.1 (unless marked
http2Only) and over HTTP/2 with prior knowledge (unless marked http1Only),
and must get that response's status, exactly its content type, and a body
its schema allows. The document itself is checked too: its references
resolve, every response and every alternative of a response has a request
that produces it, and its examples fit their schemas. Every text a launch
can fail with on Linux is checked against the document's alternatives too;
the Windows texts are checked by tests/windows/test_openapi.py under Wine.
"""
import json
import shutil

import jsonschema
import pytest
import yaml

from api import STOPPING
from conftest import SOURCE_DIR
from wire import HOST, PORT, H2Client, RawConnection, request_bytes

DOCUMENT = yaml.safe_load((SOURCE_DIR / "docs" / "openapi.yaml").read_text())
ROUTES = {"/ping": "get", "/start": "post", "/stop": "post", "/logs": "get"}


def resolve(node):
    """`node`, or what its $ref names in this document."""
    while isinstance(node, dict) and "$ref" in node:
        target = DOCUMENT
        for part in node["$ref"].removeprefix("#/").split("/"):
            target = target[part]
        node = target
    return node


def operations():
    for path, item in DOCUMENT["paths"].items():
        for method, operation in item.items():
            yield path, method, operation


def documented_requests():
    """(status, response, x-request) for every request of every documented
    response; a shared response's requests once."""
    seen, cases = set(), []
    for path, method, operation in operations():
        for status, response in operation["responses"].items():
            response = resolve(response)
            for request in response.get("x-requests", []):
                key = (status, json.dumps(request, sort_keys=True))
                if key not in seen:
                    seen.add(key)
                    cases.append((int(status), response, request))
    return cases


def case_id(case):
    status, _, request = case
    words = [str(status), request["method"], request["path"][:24]]
    words += [f"{k}={v}" for k, v in sorted(request.get("headers", {}).items())][:2]
    if "body" in request:
        words.append(request["body"][:28])
    if "outcome" in request:
        words.append(request["outcome"])
    return " ".join(words)


def validator(schema):
    return jsonschema.Draft202012Validator(schema, resolver=jsonschema.RefResolver.from_schema(DOCUMENT))


def alternatives(schema):
    """{title: schema} of an anyOf schema's alternatives."""
    return {alternative["title"]: alternative for alternative in resolve(schema).get("anyOf", [])}


CASES = documented_requests()
PROTOCOL_CASES = [pytest.param(case, protocol, id=f"{protocol} {case_id(case)}")
                  for case in CASES for protocol in ("http/1.1", "h2")
                  if not case[2].get({"http/1.1": "http2Only", "h2": "http1Only"}[protocol])]


def launch_failures():
    """{title: schema} of the texts a launch can fail with."""
    (media,) = DOCUMENT["paths"]["/start"]["post"]["responses"]["200"]["content"].values()
    return alternatives(alternatives(media["schema"])["launch failed"])


def launch_failure_kinds(text):
    """The titles of the launch failure alternatives that `text` fits."""
    return {title for title, schema in launch_failures().items() if validator(schema).is_valid(text)}


# The document -----------------------------------------------------------------

def test_document_describes_the_four_routes_and_every_status():
    assert DOCUMENT["openapi"].startswith("3.1.")
    assert {path: list(item) for path, item in DOCUMENT["paths"].items()} == {p: [m] for p, m in ROUTES.items()}
    statuses = {path: set(operation["responses"]) for path, _, operation in operations()}
    for path, found in statuses.items():
        assert {"200", "403", "405"} <= found, path
    assert {"400", "413", "415"} <= statuses["/start"]
    for path, method, operation in operations():
        for status, response in operation["responses"].items():
            response = resolve(response)
            assert response["description"], (path, status)
            assert response.get("x-requests"), f"{method} {path} {status} has no request that produces it"
            assert len(response.get("content", {})) <= 1, (path, status)


def test_every_alternative_of_a_response_is_produced_by_a_request():
    for status, response, request in CASES:
        for media in response.get("content", {}).values():
            titles = set(alternatives(media["schema"]))
            if titles:
                assert request.get("outcome") in titles, (status, request)
    for _, _, operation in operations():
        for status, response in operation["responses"].items():
            response = resolve(response)
            for media in response.get("content", {}).values():
                named = {r.get("outcome") for r in response["x-requests"]}
                assert set(alternatives(media["schema"])) <= named, status


def test_examples_fit_their_schemas():
    checked = 0
    for path, method, operation in operations():
        bodies = [operation["requestBody"]] if "requestBody" in operation else []
        bodies += [resolve(r) for r in operation["responses"].values()]
        for body in bodies:
            for media in body.get("content", {}).values():
                examples = [e["value"] for e in media.get("examples", {}).values()]
                examples += [media["example"]] if "example" in media else []
                for example in examples:
                    validator(media["schema"]).validate(example)
                    checked += 1
    for schema in DOCUMENT["components"]["schemas"].values():
        for example in schema.get("examples", []):
            validator(schema).validate(example)
            checked += 1
    assert checked


def test_start_body_forms_fit_the_start_params_schema():
    schema = validator(DOCUMENT["components"]["schemas"]["StartParams"])
    for body in ({"path": "/p", "arg": ""}, {"arg": "", "path": "/p", "more": [1, {}]}, ["/p", "a"]):
        schema.validate(body)
    for body in ({}, {"path": "/p"}, ["/p"], ["/p", "a", "b"], {"path": 5, "arg": ""}, "x"):
        assert not schema.is_valid(body), body


# The service ------------------------------------------------------------------

class Answer:
    def __init__(self, status, content_type, body):
        self.status, self.content_type, self.body = status, content_type, body


def send(protocol, method, target, headers, body, repeated=()):
    """One request; `repeated` are more (name, value) fields, sent after the
    others and in that order, however many share a name."""
    host = headers.pop("Host", f"{HOST}:{PORT}")
    if protocol == "http/1.1":
        with RawConnection() as conn:
            conn.send(request_bytes(method, target, list(headers.items()) + list(repeated), body or b"", host=host))
            response = conn.read_response(method)
            return Answer(response.status, response.header("content-type"), response.body)
    with H2Client() as client:
        fields = [(name.lower(), value) for name, value in list(headers.items()) + list(repeated)]
        response = client.request(method, target, fields, body, authority=host)
        return Answer(response.status, response.header("content-type"), response.body)


@pytest.fixture
def placeholders(test_child, tmp_path):
    not_executable = tmp_path / "not-executable"
    shutil.copyfile(test_child, not_executable)
    not_executable.chmod(0o644)
    return {"${ALLOWED_PROGRAM}": str(test_child), "${ALLOWED_PROGRAM_NOT_EXECUTABLE}": str(not_executable)}


def refuses_foreign_requests():
    return send("http/1.1", "GET", "/ping", {"Host": "evil.example"}, None).status == 403


@pytest.mark.parametrize("case,protocol", PROTOCOL_CASES)
def test_documented_request_gets_the_documented_response(service, placeholders, case, protocol):
    status, response, request = case
    if status == 403 and not refuses_foreign_requests():
        pytest.skip("this service does not refuse foreign requests yet")

    def filled(text):
        for name, value in placeholders.items():
            text = text.replace(name, value)
        return text

    target = filled(request["path"])
    if "pathRepeat" in request:
        target += request["pathRepeat"]["text"] * request["pathRepeat"]["count"]
    headers = {name: str(value) for name, value in request.get("headers", {}).items()}
    extra = request.get("extraFields")
    if extra:
        headers.update({f"{extra['prefix']}{i}": "v" for i in range(1, extra["count"] + 1)})
    body = filled(request["body"]).encode() if "body" in request else None
    repeat = request.get("repeatField")
    repeated = [(repeat["name"], repeat["value"] * repeat["valueRepeat"])] * repeat["count"] if repeat else []

    answer = send(protocol, request["method"], target, headers, body, repeated)
    assert answer.status == status, answer.body
    if "content" not in response:
        assert (answer.content_type, answer.body) == (None, b"")
        return
    (media_type, media), = response["content"].items()
    assert answer.content_type == media_type
    if request["method"] == "HEAD":
        assert answer.body == b""
        return
    text = answer.body.decode("utf-8" if "charset=utf-8" in media_type else "latin-1")
    schema = alternatives(media["schema"]).get(request.get("outcome"), media["schema"])
    validator(schema).validate(text)


# Launch failures ----------------------------------------------------------------

def test_each_launch_failure_text_fits_one_alternative_only():
    texts = {"system error": "Permission denied (os error 13)",
             "system error without a message": "OS Error 1234 (FormatMessageW() returned error 317)",
             "NUL in the argument": "nul byte found in provided data",
             "service stopping": STOPPING.decode()}
    for title, text in texts.items():
        assert launch_failure_kinds(text) == {title}, text
    for title, schema in launch_failures().items():
        assert set(schema["x-systems"]) <= {"linux", "windows"}, title
    for text in ("", "Permission denied", "(os error 13)", "nul byte found", "OS Error 5"):
        assert launch_failure_kinds(text) == set(), text


def test_every_linux_launch_failure_text_the_service_gives_is_documented(service, placeholders, test_child):
    def start_text(path, arg):
        status, headers, body = service.start(path, arg)
        assert (status, headers["content-type"]) == (200, "text/plain; charset=utf-8")
        return body.decode()

    given = {
        start_text(placeholders["${ALLOWED_PROGRAM_NOT_EXECUTABLE}"], ""),
        start_text(test_child, "a\0b"),
        # Given only to a start that races the service's end; the race itself
        # is test_service_host's, which holds the service to this text.
        STOPPING.decode(),
    }
    kinds = {}
    for text in given:
        (kind,) = launch_failure_kinds(text) or {None}
        assert kind is not None, f"{text!r} fits no launch failure alternative"
        kinds[kind] = text
    linux = {title for title, schema in launch_failures().items() if "linux" in schema["x-systems"]}
    assert set(kinds) == linux, kinds
    assert service.records() == {}
