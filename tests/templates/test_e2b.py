"""The E2B builder: real Template definitions offline, and builds through the E2B stand-in."""

from __future__ import annotations

import contextlib
import io
import json
import logging
import queue
import sys
import threading
from unittest import mock

import pytest
from e2b import Template
from e2b.template import dockerfile_parser

from vorn_tools.code_interpreter.code_sandbox.constants import E2BConfig
from vorn_tools.code_interpreter.code_template import TemplateBuildStatus, TemplateSpec
from vorn_tools.code_interpreter.code_template.e2b_template_builder import E2BTemplateBuilder
from vorn_tools.code_interpreter.redaction import register_secret

PORT_CHECK = '[ -n "$(ss -Htuln sport = :49999)" ]'
DEFAULT_START = "sudo /root/.jupyter/start-up.sh"
KEY = {"type": "service_account", "private_key": "-----BEGIN KEY-----abc"}


@pytest.mark.parametrize(("fields", "expected"), [
    ({"image": "py:3", "dockerfile": "FROM x", "packages": ["numpy>=1.26", "pandas==2.2.2", "--pre"]},
     {"fromImage": "py:3", "steps": ["pip install -q -- 'numpy>=1.26' pandas==2.2.2 --pre"],
      "startCmd": DEFAULT_START, "readyCmd": PORT_CHECK, "fromImageRegistry": None}),
    ({"image": "py:3", "start_cmd": "", "ready_cmd": "test -f /ok", "packages": []},
     {"fromImage": "py:3", "steps": [], "startCmd": DEFAULT_START, "readyCmd": "test -f /ok"}),
    ({"base_template": "base", "start_cmd": "run me"},
     {"fromTemplate": "base", "steps": [], "startCmd": "run me", "readyCmd": PORT_CHECK}),
    ({"image": "", "base_template": "base", "ready_cmd": "dropped"}, {"fromTemplate": "base", "steps": []}),
    ({"image": "r/i", "registry_auth": {"type": "basic", "username": "u", "password": "pw"}},
     {"fromImageRegistry": {"type": "registry", "username": "u", "password": "pw"}}),
    ({"dockerfile": "FROM py:3\nRUN pip install -i https://u:tok3n@pypi.example/simple x \\\n\n && true\n"},
     {"fromImage": "py:3", "printed": "Empty continuation line found in: RUN pip install -i "  # the SDK's warning
      "https://[MASKED URL_CREDENTIALS]pypi.example/simple x  && true (line 4)\n"}),
    ({"image": "r/i", "registry_auth": {"type": "aws", "access_key_id": "A", "secret_access_key": "S", "region": "r"}},
     {"fromImageRegistry": {"type": "aws", "awsAccessKeyId": "A", "awsSecretAccessKey": "S", "awsRegion": "r"}}),
    ({"image": "r/i", "registry_auth": {"type": "gcp", "service_account_json": json.dumps(KEY)}},
     {"fromImageRegistry": {"type": "gcp", "serviceAccountJson": json.dumps(KEY)}}),
    ({"image": "r/i", "registry_auth": {"type": "gcp", "service_account_json": "key.json"}},  # a file in the CWD
     {"fromImageRegistry": {"type": "gcp", "serviceAccountJson": json.dumps(KEY)}}),
])
def test_definition(tmp_path, monkeypatch, capsys, fields, expected) -> None:
    monkeypatch.chdir(tmp_path)
    (tmp_path / "key.json").write_text(json.dumps(KEY))
    spec = TemplateSpec(template_id="t", **fields)
    body = json.loads(Template.to_json(E2BTemplateBuilder()._create_template(spec)))
    body["printed"] = capsys.readouterr().out
    body["steps"] = [arg for step in body["steps"] for arg in step["args"]]
    assert {key: body.get(key) for key in expected} == expected
    assert ("startCmd" in body) == ("readyCmd" in body) == bool(spec.image or spec.start_cmd)


def test_parser_warnings_masked_without_touching_standard_output(monkeypatch, capsys) -> None:
    """While a build's Dockerfile is parsed, other threads print, parse, build and redirect standard output."""
    stdout, theirs, out, redirecting = sys.stdout, "theirs: https://u:pw@a.b\n", [], []
    warning = "Empty continuation line found in: RUN get https://{}{}.example  && true (line 4)\n".format
    parse_ast, redirected, released = dockerfile_parser.parse_dockerfile_ast, queue.Queue(), threading.Event()

    def dockerfile(host: str) -> str:
        return f"FROM py:3\nRUN get https://u:tok3n@{host}.example \\\n\n && true\n"

    def application() -> None:  # prints, and uses the SDK's parser itself
        print(theirs, end="")
        Template().from_dockerfile(dockerfile("app"))

    def redirect() -> None:
        with contextlib.redirect_stdout(io.StringIO()) as buffer:
            redirected.put(buffer)
            released.wait(60)

    def define(host: str) -> None:
        E2BTemplateBuilder()._create_template(TemplateSpec(template_id="t", dockerfile=dockerfile(host)))

    def in_thread(target) -> threading.Thread:
        (thread := threading.Thread(target=target, daemon=True)).start()
        return thread

    def parse_meanwhile(text: str):
        if not out:  # the first parse, held before it prints its warning
            out.append("")
            in_thread(application).join(60)
            in_thread(lambda: define("neighbour")).join(60)  # a concurrent build
            out[0] = capsys.readouterr().out
            redirecting.append(in_thread(redirect))
            out.append(redirected.get(timeout=60))  # standard output swapped till after the parse
        return parse_ast(text)

    monkeypatch.setattr(sys, "stdout", stdout)  # put back even when the test fails
    monkeypatch.setattr(dockerfile_parser, "parse_dockerfile_ast", parse_meanwhile)
    define("mine")
    released.set()
    redirecting[0].join(60)
    print("later")
    application()
    assert sys.stdout is stdout and capsys.readouterr().out == "later\n" + theirs + warning("u:tok3n@", "app")
    masked = "[MASKED URL_CREDENTIALS]"
    assert out[0] == theirs + warning("u:tok3n@", "app") + warning(masked, "neighbour")  # theirs as it was, at once
    assert out[1].getvalue() == warning(masked, "mine")  # to the stream of the time


# A credential the parser's print splits over its arguments, its separator or its end; one sent to stderr stays there.
@pytest.mark.parametrize(("values", "options", "stream"), [
    (("https://u:", "tok3n@h.example"), {"sep": ""}, "out"),
    (("https://u:tok3n",), {"end": "@h.example\n"}, "out"),
    (("a", "b"), {"sep": " https://u:tok3n@h.example "}, "out"),
    (("https://u:tok3n@h.example",), {"file": "stderr"}, "err"),
])
def test_parser_lines_masked_however_printed(monkeypatch, capsys, values, options, stream) -> None:
    parse_ast = dockerfile_parser.parse_dockerfile_ast

    def parse_printing(text: str):
        dockerfile_parser.print(*values, **options | ({"file": sys.stderr} if "file" in options else {}))
        return parse_ast(text)

    monkeypatch.setattr(dockerfile_parser, "parse_dockerfile_ast", parse_printing)
    E2BTemplateBuilder()._create_template(TemplateSpec(template_id="t", dockerfile="FROM py:3\n"))
    printed = capsys.readouterr()
    reached, other = (printed.err, printed.out) if stream == "err" else (printed.out, printed.err)
    assert "tok3n" not in reached and "[MASKED URL_CREDENTIALS]" in reached and other == ""


# Other code patching the parser's print around a build (passing lines on to the print it replaced), or
# deleting the name, as undoing a patch taken before this library was imported does.
@pytest.mark.parametrize(("before", "during", "after"), [
    ("", "patch", "undo"),
    ("patch", "undo", ""),
    ("delete", "", ""),
])
def test_parser_lines_masked_whatever_else_patches_print(request, monkeypatch, capsys, before, during, after) -> None:
    register_secret(secret := "e2b-parser-s3cret")
    seen: list[tuple[object, ...]] = []
    parse_ast, dockerfile = dockerfile_parser.parse_dockerfile_ast, f"FROM py:3\nRUN get {secret} \\\n\n && true\n"
    warning = "Empty continuation line found in: RUN get {}  && true (line 4)\n".format
    replaced = vars(dockerfile_parser).get("print", print)
    theirs = mock.patch.object(dockerfile_parser, "print", create=True,
                               new=lambda *values, **options: (seen.append(values), replaced(*values, **options)))
    request.addfinalizer(theirs.stop)  # undone even when the test fails
    act = {"patch": theirs.start, "undo": theirs.stop, "": lambda: None,
           "delete": lambda: monkeypatch.delattr(dockerfile_parser, "print")}

    def parse_patching(text: str):
        act[during]()
        monkeypatch.setattr(dockerfile_parser, "parse_dockerfile_ast", parse_ast)  # once
        return parse_ast(text)

    act[before]()
    monkeypatch.setattr(dockerfile_parser, "parse_dockerfile_ast", parse_patching)
    define = E2BTemplateBuilder()._create_template
    define(TemplateSpec(template_id="t", dockerfile=dockerfile))
    act[after]()
    define(TemplateSpec(template_id="t", dockerfile=dockerfile))
    Template().from_dockerfile(dockerfile)  # the application's own parse
    assert capsys.readouterr().out == warning("[SECRET]") * 2 + warning(secret)
    assert len(seen) == (during == "patch")  # theirs saw the line printed while it was in place


@pytest.mark.parametrize(("fields", "detail"), [
    ({"image": ""}, "E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')"),
    ({"image": "i", "registry_auth": {"type": "gcp", "service_account_json": "not json PRIVATE"}},
     "GCP service_account_json is neither a readable JSON file nor a JSON object"),
    ({"dockerfile": "RUN get https://u:PRIVATE@h.example \\\n\n x\n"},  # warns, then fails: no FROM
     "Dockerfile parse error: Dockerfile must contain a FROM instruction"),
])
def test_bad_definitions_fail_before_any_request(e2b, e2b_builder, caplog, capsys, fields, detail) -> None:
    result = e2b_builder.build(TemplateSpec(template_id="t", **fields))
    assert (result.status, result.detail) == (TemplateBuildStatus.FAILED, "template creation failed: " + detail)
    assert not e2b.requests and "PRIVATE" not in caplog.text + capsys.readouterr().out
    vars(dockerfile_parser).get("print", print)("https://u:PRIVATE@h.example")  # the parser prints as given again
    assert capsys.readouterr().out == "https://u:PRIVATE@h.example\n"
    with pytest.raises(ValueError, match="^Unsupported registry auth: dict$"):
        e2b_builder._from_registry("i", {"type": "basic"})


@pytest.mark.parametrize(("alias", "sizes", "sent"), [
    (None, {"cpu_count": 4}, {"cpuCount": 4, "memoryMB": 1024}),
    ("untagged", {}, {"cpuCount": 1, "memoryMB": 1024}),  # exists without a build: rebuilt
    ("tagged", {}, None),
])
def test_ensure_through_the_stand_in(e2b, e2b_builder, alias, sizes, sent) -> None:
    if alias:
        e2b.add_alias("tpl", tagged=alias == "tagged")
    result = e2b_builder.ensure(TemplateSpec(template_id="tpl", image="reg/img", packages=["numpy"], **sizes))
    assert (result.template_ref.provider, result.template_ref.value) == ("e2b", "tpl")
    assert result.status is (TemplateBuildStatus.SKIPPED if sent is None else TemplateBuildStatus.SUCCESS)
    requests = dict(e2b.requests)
    assert requests.get("template.request") == (sent and {"name": "tpl", **sent})
    assert e2b_builder.is_usable("tpl") and e2b.calls["template.tags"] >= 1


@pytest.mark.parametrize("given", ["path", "text"])
def test_dockerfile_copies_from_its_build_context(e2b, e2b_builder, tmp_path, monkeypatch, given) -> None:
    (context := tmp_path / "ctx").mkdir()
    (context / "requirements.txt").write_text("numpy\n")
    (tmp_path / "requirements.txt").write_text("not this one\n")
    (context / "Dockerfile").write_text("FROM python:3.12\nCOPY requirements.txt .\nRUN pip install -r requirements.txt\n")
    monkeypatch.chdir(tmp_path if given == "path" else context)  # a path is relative to the working directory
    dockerfile = "ctx/Dockerfile" if given == "path" else (context / "Dockerfile").read_text()
    result = e2b_builder.build(TemplateSpec(template_id="df", dockerfile=dockerfile))
    assert (result.status, result.detail) == (TemplateBuildStatus.SUCCESS, "")
    (upload,) = [body for route, body in e2b.requests if route == "template.upload"]
    assert e2b.uploads[upload["hash"]] == {"requirements.txt": b"numpy\n"}


def test_failing_build_and_checks(e2b, e2b_builder, caplog, spans) -> None:
    e2b.fail_next_build("step 2 exploded")
    result = e2b_builder.ensure(TemplateSpec(template_id="tpl", image="reg/img"))
    assert (result.status, result.detail, result.logs) == (TemplateBuildStatus.FAILED, "build failed: step 2 exploded", "")
    (span,) = [s for s in spans.get_finished_spans() if s.name == "zib_sandbox.template.build"]
    assert not span.events  # a returned failure ends the span normally
    assert dict(span.attributes) == {"zib_sandbox.backend": "e2b", "zib_sandbox.template_id": "tpl"}
    e2b.reset_records()
    e2b.fail("template.exists", 500, message="api down")
    assert not e2b_builder.is_usable("tpl") and e2b.calls["template.tags"] == 0
    assert "E2B template exists check failed for 'tpl': 500: api down" in caplog.text


@pytest.mark.parametrize("default", ["built now", "build fails", "built before"])
async def test_sandbox_create_ensures_the_default_template(e2b, e2b_builder, caplog, default) -> None:
    from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox

    e2b.templates.discard(E2BConfig.DEFAULT_TEMPLATE_ALIAS)
    if default == "build fails":
        e2b.fail_next_build("no capacity")
    if default == "built before":
        e2b.add_alias(E2BConfig.DEFAULT_TEMPLATE_ALIAS)
    with caplog.at_level(logging.WARNING):
        sandbox = await E2BSandbox.create(ensure_default_template=True, create_backoff=0.0, **e2b.connection_options())
    try:
        created = [body["templateID"] for route, body in e2b.requests if route == "create"]
        assert created == ["code-interpreter-v1" if default == "build fails" else E2BConfig.DEFAULT_TEMPLATE_ALIAS]
        built = [b["fromImage"] for r, b in e2b.requests if r == "template.start"]
        assert built == ([] if default == "built before" else ["opensandbox/code-interpreter:v1.0.2"])
        assert ("falling back to E2B's default template" in caplog.text) is (default == "build fails")
    finally:
        await sandbox.terminate()
