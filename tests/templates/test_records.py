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


@pytest.mark.parametrize(("provider", "kind"), [
    ("e2b", "basic"), ("e2b", "gcp"), ("e2b", "aws"), ("opensandbox", "basic"), ("opensandbox", "gcp"),
    ("opensandbox", "aws"),  # the password of the ECR login, "opaque-after-colon", is what the server gets
])
def test_credentials_a_refusing_service_echoes_stay_masked(request, caplog, provider, kind) -> None:
    password = f'{provider}-Reg"istry-pa55/wörd'  # one per builder: registration is process-wide
    key = "-----BEGIN PRIVATE KEY-----\n" + "\n".join(PEM_LINES) + "\n-----END PRIVATE KEY-----\n"
    auth, secrets = {
        "basic": ({"type": "basic", "username": "robot", "password": password}, [password[:16], password[-10:]]),
        "gcp": ({"type": "gcp", "service_account_json": json.dumps({"type": "service_account", "private_key": key})},
                PEM_LINES),
        "aws": ({"type": "aws", "access_key_id": "AKIDTEST", "secret_access_key": password, "region": "eu-west-3"},
                [password[:16], password[-10:], "opaque-after-colon"]),
    }[kind]
    if provider == "e2b":
        service, route, builder = request.getfixturevalue("e2b"), "template.start", request.getfixturevalue("e2b_builder")
    else:
        service, route, builder = request.getfixturevalue("opensandbox"), "create", request.getfixturevalue("os_builder")()
    service.echo(route, 422)
    with caplog.at_level(logging.WARNING):
        result = builder.build(TemplateSpec(template_id="t", image="reg/private:1", registry_auth=auth))
    ours = [r.getMessage() for r in caplog.records if r.name.startswith("vorn_tools")]
    assert result.status is TemplateBuildStatus.FAILED and "422" in result.detail and ours
    assert [secret for secret in secrets if secret in "\n".join([result.detail, *ours])] == []
