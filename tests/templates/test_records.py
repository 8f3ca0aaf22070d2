"""Template records and registry credentials: validation, secrets, deprecated fields."""

from __future__ import annotations

import json
import logging
import warnings

import pytest
from pydantic import ValidationError

from vorn_tools.code_interpreter.code_template import TemplateBuildResult, TemplateBuildStatus, TemplateSpec
from vorn_tools.code_interpreter.code_template.bedrock_template_builder import BedrockTemplateBuilder
from vorn_tools.code_interpreter.code_template.e2b_template_builder import E2BTemplateBuilder
from vorn_tools.code_interpreter.code_template.models import GcpAuth
from vorn_tools.code_interpreter.redaction import register_secret

AWS = {"type": "aws", "access_key_id": "AKID", "secret_access_key": "s3cret-key", "region": "eu-west-1"}


@pytest.mark.parametrize(("fields", "error"), [
    ({"memory_mb": 127}, "greater than or equal"),
    ({"image": "i", "registry_auth": {k: v for k, v in AWS.items() if k != "region"}}, "region"),
    ({"image": "i", "registry_auth": {"username": "u", "password": "p"}}, "discriminator"),
    ({"base_template": "b", "registry_auth": AWS}, "registry_auth requires 'image'"),
])
def test_invalid_specs_are_refused(fields, error) -> None:
    with pytest.raises(ValidationError, match=error):
        TemplateSpec(template_id="t", **fields)


def test_secrets_stay_wrapped_and_details_masked() -> None:
    spec = TemplateSpec(template_id="t", image="", registry_auth=AWS)
    assert "s3cret" not in repr(spec) + spec.model_dump_json() and spec.registry_auth.reveal_secret_key() == "s3cret-key"
    register_secret("template-secret-123")
    result = TemplateBuildResult(status="failed", detail="no template-secret-123", logs="template-secret-123")
    assert (result.detail, result.logs) == ("no [SECRET]", "template-secret-123")


def test_deprecated_fields_warn_for_the_host_only() -> None:
    spec = TemplateSpec(template_id="t", dockerfile="FROM x")  # construction does not warn
    with pytest.warns(DeprecationWarning, match="use 'image'"):
        assert spec.base_template is None
    with warnings.catch_warnings():  # the library's own reads: fine under warnings as errors
        warnings.simplefilter("error")
        legacy = TemplateSpec(template_id="t", dockerfile="FROM python:3.12", base_template="b")
        assert E2BTemplateBuilder()._create_template(legacy) is not None
        assert BedrockTemplateBuilder().ensure(legacy).status is TemplateBuildStatus.UNSUPPORTED


@pytest.mark.parametrize(("kind", "expected"), [
    ("file", '{"a": 1}\n{"b": 2}\n'), ("inline", '{"inline": true}'), ("missing", "missing"),
    ("directory", "directory"), ("empty", ""), ("latin1", UnicodeDecodeError),
])
def test_service_account_json_resolution(tmp_path, monkeypatch, kind, expected) -> None:
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file").write_bytes(b'{"a": 1}\r\n{"b": 2}\r\n')
    (tmp_path / "latin1").write_bytes(b"\xff\xfe")
    (tmp_path / "directory").mkdir()
    auth = GcpAuth(service_account_json={"inline": '{"inline": true}', "empty": ""}.get(kind, kind))
    if expected is UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            auth.resolved_service_account_json()
    else:
        assert auth.resolved_service_account_json() == expected


PEM_LINES = ["MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7", "q3Zk0VhJ9cW2x/F+u8T1bN4mYp7LrS6dGoE5aHiK"]


@pytest.mark.parametrize("refusal", ["echo", "pull"])  # the request quoted as JSON; the login quoted as sent
@pytest.mark.parametrize(("provider", "kind"), [
    ("e2b", "basic"), ("e2b", "gcp"), ("e2b", "aws"), ("opensandbox", "basic"), ("opensandbox", "gcp"),
    ("opensandbox", "aws"),  # the password of the ECR login, "opaque-after-colon", is what the server gets
])
def test_credentials_a_refusing_service_echoes_stay_masked(request, caplog, capsys, monkeypatch, provider, kind,
                                                           refusal) -> None:
    password = f'{provider}-Reg"is\\try-pa55/wörd'  # one per builder: registration is process-wide
    key = "-----BEGIN PRIVATE KEY-----\n" + "\n".join(PEM_LINES) + "\n-----END PRIVATE KEY-----\n"
    account = json.dumps({"type": "service_account", "private_key_id": f"{provider}-key-id-0f3a", "private_key": key})
    auth, login, secrets = {
        "basic": ({"type": "basic", "username": "robot", "password": password}, f"robot:{password}",
                  [password[:16], password[-10:]]),
        "gcp": ({"type": "gcp", "service_account_json": account}, f"_json_key:{account}",
                [*PEM_LINES, f"{provider}-key-id"]),
        "aws": ({"type": "aws", "access_key_id": "AKIDTEST", "secret_access_key": password, "region": "eu-west-3"},
                "AWS:ecr-login:opaque-after-colon", [password[:16], password[-10:], "opaque-after-colon"]),
    }[kind]
    if provider == "e2b":
        service, builder = request.getfixturevalue("e2b"), request.getfixturevalue("e2b_builder")
        service.echo("template.start", 422) if refusal == "echo" else service.fail_next_pull()
    else:
        service, builder = request.getfixturevalue("opensandbox"), request.getfixturevalue("os_builder")()
        if kind == "aws":  # the credential the stand-in's ECR login takes
            monkeypatch.setattr(service, "ecr_credentials", {"aws_access_key_id": auth["access_key_id"],
                                                             "aws_secret_access_key": password})
        if refusal == "echo":
            service.echo("create", 422)
        else:
            service.fail("create", 500, message=f"pulling reg/private:1: login {login}@reg refused: unauthorized")
    with caplog.at_level(logging.WARNING):
        result = builder.build(TemplateSpec(template_id="t", image="reg/private:1", registry_auth=auth))
    ours = [r.getMessage() for r in caplog.records if r.name.startswith("vorn_tools")]
    printed = " ".join(capsys.readouterr().out.split())  # the build log, as the SDK's printer wraps it
    assert result.status is TemplateBuildStatus.FAILED and ours
    assert ("422" if refusal == "echo" else "refused: unauthorized") in result.detail
    assert [secret for secret in secrets if secret in "\n".join([result.detail, *ours, printed])] == []
    if (provider, refusal) == ("e2b", "pull"):  # the log line itself is kept
        assert "ERROR pulling reg/private:1: login " in printed and "@reg refused: unauthorized" in printed
