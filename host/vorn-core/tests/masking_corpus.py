"""Realistic fake credentials in provider error texts, and near misses.

Every credential here is made up, with the published shape of its kind,
except a few private keys that the tools on this machine make afresh.
"""

from __future__ import annotations

import base64
import io
import json
import os
import pprint
import random
import shutil
import subprocess
import tempfile
import textwrap

from vorn_core.masking.rules import BuiltInMaskingRule as B
from vorn_core.masking.rules import MaskingRule

_rng = random.Random(20240611)
A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
H, B32, B64 = "0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", A + "+/"


def _r(alphabet: str, n: int) -> str:
    return "".join(_rng.choice(alphabet) for _ in range(n))


def _pem(kind: str, headers: str = "") -> str:
    label = f"{kind} PRIVATE KEY".strip()
    body = "\n".join(_r(B64, 64) for _ in range(8)) + "\n" + _r(B64, 20) + "=="
    return f"-----BEGIN {label}-----\n{headers}{body}\n-----END {label}-----"


def _b64url(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


# (rule, secret, text containing the secret). The secret is what must vanish.
CASES: list[tuple[B, str, str]] = []


def _case(rule: B, secret: str, *templates: str) -> None:
    CASES.extend((rule, secret, template.replace("{s}", secret)) for template in templates)


# A private key's secret is a body line; the blocks are whole, PEM-encrypted or cut off by a repr.
for _key, _text in (
    (_pem(""), "ValueError: Could not deserialize key data. The data was:\n{k}\n(end)"),
    (_pem("RSA"), "paramiko.ssh_exception.SSHException: not a valid RSA private key file\n{k}"),
    (_pem("RSA", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,3F2504E04F8911D39A0C0305E82C3301\n\n"), "ssh: {k} "),
    (_pem("OPENSSH").rsplit("\n", 4)[0], "config: {{'key': \"{k}... (truncated)"),
):
    CASES.append((B.PRIVATE_KEY_BLOCK, _key.split("\n")[-3], _text.format(k=_key)))
# Quoted in JSON (a service-account key) its line breaks are "\n" escapes; an
# error that echoes a request carrying that JSON as a string doubles them;
# some encoders also write "/" as "\/".
_key = _pem("RSA", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,3F2504E04F8911D39A0C0305E82C3301\n\n")
for _text in (
    json.dumps({"type": "service_account", "private_key": _key + "\n", "client_email": "svc@p.iam.example"}),
    "422: " + json.dumps({"fromImageRegistry": {"serviceAccountJson": json.dumps({"private_key": _key})}}),
):
    CASES.append((B.PRIVATE_KEY_BLOCK, _key.split("\n")[-3], _text))
_escaped = json.dumps({"key": _key}).replace("/", "\\/")
_lines = _escaped.split("\\n")
CASES.append((B.PRIVATE_KEY_BLOCK, next(b for a, b in zip(_lines, _lines[1:]) if "\\/" in a), _escaped))
# A request body holding a JSON config that holds the key file, logged with
# %r: its line breaks carry 8 backslashes. A key saved with CRLF line ends is
# quoted with "\r\n" escapes. Either is masked whole, not up to its first break.
_deep = json.dumps({"config": json.dumps({"serviceAccountJson": json.dumps({"private_key": _key})})})
CASES.append((B.PRIVATE_KEY_BLOCK, _key.split("\n")[-3], f"ClientError: body={_deep!r}"))
CASES.append((B.PRIVATE_KEY_BLOCK, _key.split("\n")[-3], json.dumps({"private_key": _key.replace("\n", "\r\n")})))

def _tool(argv: list[str], **kwargs) -> str | None:
    """What a key-making tool prints, or None when it is missing or fails."""
    if shutil.which(argv[0]) is None:
        return None
    try:
        return subprocess.run(argv, capture_output=True, text=True, check=True, timeout=120, **kwargs).stdout
    except (OSError, subprocess.SubprocessError):
        return None


def _pgp_export(count: int) -> str | None:
    """An armored export of ``count`` fresh PGP secret keys (ed25519, no passphrase)."""
    if shutil.which("gpg") is None:
        return None
    home = tempfile.mkdtemp(prefix="gpg")  # short: the agent's sockets live there
    env = {**os.environ, "GNUPGHOME": home}
    params = "".join(
        f"Key-Type: eddsa\nKey-Curve: ed25519\nName-Real: Corpus {i}\nName-Email: corpus{i}@example.invalid\n"
        "Expire-Date: 0\n%no-protection\n%commit\n"
        for i in range(count)
    )
    try:
        if _tool(["gpg", "--batch", "--quiet", "--generate-key"], input=params, env=env) is None:
            return None
        return _tool(["gpg", "--batch", "--armor", "--export-secret-keys"], env=env)
    finally:
        _tool(["gpgconf", "--kill", "all"], env=env)  # the agent gpg started for this home
        shutil.rmtree(home, ignore_errors=True)


def _armor(raw: bytes) -> str:
    body = base64.b64encode(raw).decode()
    lines = "\n".join(body[i : i + 64] for i in range(0, len(body), 64))
    return f"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n{lines}\n={_r(B64, 4)}\n-----END PGP PRIVATE KEY BLOCK-----\n"


# Real keys made afresh by the tools on this machine (a made-up key of the same
# shape where a tool is missing): a traditional RSA key in PEM encryption, an
# OpenSSH key, and an armored export of many PGP keys, longer than 32768
# characters.
_ENCRYPTED = _tool(["openssl", "genrsa", "-traditional", "-aes128", "-passout", "pass:corpus", "2048"]) or _pem(
    "RSA", f"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,{_r(H, 32).upper()}\n\n"
) + "\n"
with tempfile.TemporaryDirectory() as _dir:
    _made = _tool(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", f"{_dir}/id"]) is not None
    _OPENSSH = open(f"{_dir}/id").read() if _made else _pem("OPENSSH") + "\n"
_PGP = _pgp_export(100) or _armor(_rng.randbytes(27_000))


def _body(key: str) -> list[str]:
    return [line for line in key.splitlines() if line and "-----" not in line and ": " not in line and line[0] != "="]


assert len(_PGP) > 32_768 and "Proc-Type: 4,ENCRYPTED\nDEK-Info: " in _ENCRYPTED
assert "+" in "".join(_body(_ENCRYPTED)[:-1])

# Forms that once let key material through: a PEM-encrypted key indented in a
# YAML block or a log's continuation lines (the indented headers ended the
# mask), key material past the 32768th character, JSON that writes "+", "/"
# and "=" as \uXXXX escapes, and a key file printed as the list of its lines.
# Each secret is the key's last line, after the point where the mask stopped.
for _key, _text in (
    (_ENCRYPTED, "config.yaml:\ntls:\n  key: |\n" + textwrap.indent(_ENCRYPTED, "    ") + "  cert: x\n"),
    (_ENCRYPTED, "ERROR could not load key:\n" + textwrap.indent(_ENCRYPTED, "\t") + "INFO next"),
    (_PGP, "gpg --export-secret-keys --armor:\n" + _PGP),
    (_PGP, json.dumps({"armored_keys": _PGP})),
    *((_k, _form(io.StringIO(_k).readlines())) for _k in (_ENCRYPTED, _OPENSSH)
      for _form in (str, pprint.pformat, json.dumps)),
    (_OPENSSH, str(io.BytesIO(_OPENSSH.encode()).readlines())),
):
    CASES.append((B.PRIVATE_KEY_BLOCK, _body(_key)[-1], _text))
for _escapes in ({"+": "\\u002B"}, {"+": "\\u002B", "/": "\\u002f", "=": "\\u003d"}):
    _secret, _text = _body(_ENCRYPTED)[-1], json.dumps({"private_key": _ENCRYPTED})
    for _plain, _escape in _escapes.items():
        _secret, _text = _secret.replace(_plain, _escape), _text.replace(_plain, _escape)
    CASES.append((B.PRIVATE_KEY_BLOCK, _secret, _text))
# Forms printers give a key: ``pprint`` splits a long string into adjacent
# literals (a header at its blank when nested deep, bytes anywhere) and a JSON
# log line quotes that output; YAML folds a line at a blank (after a "\" in
# double quotes, also between the "\r" and "\n" of a CRLF key) and doubles the
# line breaks in single quotes, in a mapping or a sequence of lines; ``print`` of
# each line read adds a blank line; deep indentation; a list of lines quoted
# twice.
_nested = pprint.pformat({"tls": {"server": {"private": {"key": _ENCRYPTED}}}})
_bytes = pprint.pformat({"body": _OPENSSH.encode()})
assert "'DEK-Info: '\n" in _nested and not _bytes.splitlines()[0].endswith("\\n'")
for _key, _secret, _text in (
    (_ENCRYPTED, None, _nested),
    (_ENCRYPTED, None, json.dumps({"msg": _nested})),
    (_OPENSSH, _bytes.splitlines()[-2].strip()[2:18], _bytes),
    (_ENCRYPTED, None, 'key: "' + _ENCRYPTED.translate({32: "\\\n    \\ ", 10: "\\n\\\n    "}) + '"\nnext: 1'),
    (_ENCRYPTED, None, "key: '" + _ENCRYPTED.translate({32: "\n    ", 10: "\n\n    "}) + "'\nnext: 1"),
    (_ENCRYPTED, None, "".join(f"{line}\n\n" for line in _ENCRYPTED.splitlines())),
    (_ENCRYPTED, None, textwrap.indent(_ENCRYPTED, " " * 80)),
    (_OPENSSH, None, json.dumps(json.dumps(io.StringIO(_OPENSSH).readlines()))),
    (_ENCRYPTED, None, 'key: "' + _ENCRYPTED.replace("\n", "\r\n").translate({13: "\\r\\\n    ", 10: "\\n"}) + '"'),
    (_ENCRYPTED, None, "".join(f'- "{line}\\n"\n' for line in _ENCRYPTED.splitlines())),
    (_ENCRYPTED, None, "".join(f"- '{line}\n\n  '\n" for line in _ENCRYPTED.splitlines())),
):
    CASES.append((B.PRIVATE_KEY_BLOCK, _secret or _body(_key)[-1], _text))
# A PuTTY key file (made up: no tool here writes one): its private lines.
_PUTTY = (
    "PuTTY-User-Key-File-3: ssh-rsa\nEncryption: none\nComment: rsa-key-20240611\nPublic-Lines: 2\n"
    f"AAAAB3NzaC1yc2EAAAADAQAB{_r(B64, 40)}\n{_r(B64, 20)}\nPrivate-Lines: 3\n"
    f"{_r(B64, 64)}\n{_r(B64, 64)}\n{_r(B64, 28)}==\nPrivate-MAC: {_r(H, 64)}\n"
)
for _text in (f"loaded {_PUTTY}", json.dumps({"ppk": _PUTTY}), str(io.StringIO(_PUTTY).readlines())):
    CASES.append((B.PRIVATE_KEY_BLOCK, _PUTTY.split("\n")[-3][:-2], _text))
# A backslash in a header value (a path) is part of the value, raw or escaped in JSON.
_key = _pem("RSA", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,C:\\keys\\x\n\n")
CASES.append((B.PRIVATE_KEY_BLOCK, _key.split("\n")[-3], f"loaded {_key}"))
CASES.append((B.PRIVATE_KEY_BLOCK, _key.split("\n")[-3], json.dumps({"pem": _key})))


_SIGV4 = f"Credential=AKIAIOSFODNN7EXAMPLE/20240611/us-east-1/s3/aws4_request, SignedHeaders=host, Signature={_r(H, 64)}"
_case(B.AUTHORIZATION_HEADER, _r(A, 40), "HTTPStatusError: 401\nrequest headers: {'Authorization': 'Bearer {s}', 'Accept': '*/*'}",
      "GET /v1/models HTTP/1.1\r\nHost: api.example.com\r\nAuthorization: Token {s}\r\n\r\n",
      '{"headers": {"authorization": "{s}"}}')
_case(B.AUTHORIZATION_HEADER, _SIGV4, "botocore request: Authorization: AWS4-HMAC-SHA256 {s}\nnext line")
_case(B.BEARER_TOKEN, _r(A + "-._~", 32) + "9", "curl -H 'X-Token: Bearer {s}' https://api.example.com/v1")
_case(B.BEARER_TOKEN, _r(B64, 30) + "7==", "openai.AuthenticationError: invalid credentials (bearer {s})")
_case(B.BASIC_CREDENTIALS, base64.b64encode(b"svc-deploy:Zq9#xx81_pw").decode(), "request failed; sent header basic {s}, got 403")
_case(B.CONN_STRING_CREDS, "app_user:Pa55w0rd-xyz", "OperationalError: cannot connect to postgresql://{s}@db.internal:5432/app",
      "MongoServerSelectionError while connecting to mongodb+srv://{s}@cluster0.ab1cd.mongodb.net/?retryWrites=true")
_case(B.CONN_STRING_CREDS, ":r3d1s-pass", "Error 111 connecting to rediss://{s}@cache:6380/0")
_case(B.CONN_STRING_CREDS, "Sup3r S3cret", "SqlException: Login failed. Server=tcp:db;User Id=sa;Password={s};Encrypt=True",
      "odbc: Driver={ODBC Driver 18};Server=db;Uid=sa; Pwd={s};")
_case(B.AWS_SIGV4_QS, _r(H, 64), "403 for url https://b.s3.amazonaws.com/o.csv?X-Amz-Date=20240611T120000Z&X-Amz-Signature={s}")
_case(B.AWS_SIGV4_QS, "ASIAXYZ%2F20240611%2Fus-east-1%2Fs3%2Faws4_request", "GET ...?X-Amz-Credential={s}&X-Amz-Date=2")
_case(B.AWS_SIGV4_QS, "IQoJb3JpZ2luX2VjEJr" + _r(A, 60), "https://x.s3.amazonaws.com/k?X-Amz-Security-Token={s}&x=1")
_case(B.E2B_KEY, "e2b_" + _r(H, 40), "e2b.exceptions.AuthenticationException: Invalid API key {s}")
_case(B.E2B_KEY, "e2b_" + _r(H, 40), "GET /auth?api_key%3D{s}%26x=1", "API密钥e2b是{s}。")
_case(B.OPENAI_KEY, f"sk-{_r(A, 20)}T3BlbkFJ{_r(A, 20)}",
      "AuthenticationError: 401 - {'error': {'message': 'Incorrect API key provided: {s}.'}}")
_case(B.OPENAI_KEY, "sk-proj-" + _r(A + "_-", 120), "Incorrect API key provided: {s}. You can find your API key at ...")
_case(B.OPENAI_KEY, "sk-svcacct-" + _r(A + "_-", 80), "OPENAI_API_KEY={s}")
# Right after a literal escape of JSON text, a percent-encoded separator or
# characters of a script written without spaces, a key still stands apart.
_case(B.OPENAI_KEY, "sk-proj-" + _r(A, 40), '{"log": "401\\n{s}"}', "Authorization: Bearer%20{s}", "密钥{s}无效")
_case(B.ANTHROPIC_KEY, f"sk-ant-api03-{_r(A + '_-', 93)}AA",
      "AuthenticationError: 401 - {'type': 'error', 'error': {'message': 'invalid x-api-key {s}'}}")
_case(B.ANTHROPIC_KEY, f"sk-ant-admin01-{_r(A + '_-', 93)}AA", "key={s}")
_case(B.OPENROUTER_KEY, "sk-or-v1-" + _r(H, 64), 'OpenRouter 401: {"error":{"message":"No auth credentials found for {s}"}}')
_case(B.AWS_ACCESS_KEY_ID, "AKIA" + _r(B32, 16), "ClientError: (InvalidAccessKeyId): The AWS Access Key Id {s} does not exist")
_case(B.AWS_ACCESS_KEY_ID, "ASIA" + _r(B32, 16), "aws_access_key_id = {s}\n")
_case(B.AWS_SECRET_KEY, _r(B64, 40), "[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = {s}\n",
      '{"Credentials": {"AccessKeyId": "ASIA...", "SecretAccessKey": "{s}", "Expiration": "2024-06-11"}}')
_case(B.AWS_SECRET_KEY, _r(B64, 40), "creds AKIAIOSFODNN7EXAMPL2:{s} rejected")
for _prefix in "pousr":
    _case(B.GITHUB_PAT_CLASSIC, f"gh{_prefix}_{_r(A, 36)}", '401 {"message": "Bad credentials"} token={s}')
_case(B.GITHUB_PAT_CLASSIC, "ghp_" + _r(A, 36), "fatal: Authentication failed for 'https://oauth2:{s}@github.com/o/r.git/'")
_case(B.GITHUB_PAT_FINE, f"github_pat_{_r(A, 22)}_{_r(A, 59)}", "GITHUB_TOKEN={s} gh auth status failed")
_case(B.GOOGLE_API_KEY, "AIza" + _r(A + "_-", 35), "PermissionDenied: 403 API key not valid. key={s}; Please pass a valid key.",
      "https://generativelanguage.googleapis.com/v1beta/models?key={s}")
_case(B.HUGGINGFACE_TOKEN, "hf_" + _r(A[:52], 34), "HfHubHTTPError: 401 Client Error: Unauthorized (token {s} is invalid)")
_case(B.SLACK_TOKEN, f"xoxb-123456789012-1234567890123-{_r(A, 24)}", "SlackApiError: invalid_auth (token {s})")
_case(B.SLACK_TOKEN, f"xoxp-123456789012-123456789012-123456789012-{_r(H, 32)}", "SLACK_USER_TOKEN={s}")
_case(B.SLACK_TOKEN, f"xapp-1-A0123ABCD-1234567890123-{_r(H, 64)}", "socket mode failed for {s}")
_JWT_HEADER = _b64url(b'{"alg":"HS256","typ":"JWT"}')
_JWT_CLAIMS = _b64url(b'{"sub":"1234567890","iat":1516239022}')
_case(B.JWT, f"{_JWT_HEADER}.{_JWT_CLAIMS}.{_r(A + '-_', 43)}",
      "jwt.exceptions.ExpiredSignatureError: Signature has expired: {s}", '{"detail": "token expired:\\t{s}"}')
_case(B.GENERIC_CREDENTIAL_KV, "hunter2-pw", "psycopg.OperationalError: connection failed: password={s} host=db")
_case(B.GENERIC_CREDENTIAL_KV, '"correct horse battery staple"', 'payload: {"username": "jo", "password": {s}}')
_case(B.GENERIC_CREDENTIAL_KV, "abc123SECRET", "CLIENT_SECRET={s}", "api_key: {s}\n", "smtp_passwd := {s}")
for _address in ("jane.doe@example.com", "ops+alerts@mail.example.co.uk", "a_b-c@sub-domain.example.io"):
    _case(B.EMAIL, _address, "smtplib.SMTPRecipientsRefused: {'{s}': (550, b'User unknown')}", "notify <{s}> failed")


# Texts no rule of the provider list may touch: shapes one character short,
# keys without values, and words that merely contain a rule's keyword.
NEAR_MISSES: list[str] = [
    "sk-abc is too short to be a key",
    "access key AKIA" + "ABCDEFGHIJ23456" + " has 15 characters",
    "e2b_" + "a" * 39 + " / ghp_" + "A" * 35 + " / AIza" + "B" * 34 + " / hf_" + "c" * 33 + " are too short",
    "GET https://api.example.com/v1/models?limit=10 returned 200 for numpy==1.26.4, torch 2.3.0+cu121, v1.2.3-beta.4",
    'WWW-Authenticate: Bearer realm="api", error="invalid_token"',
    "basic authentication is disabled for this endpoint; password reset required",
    "request used max_tokens=4096 and token_count=12",
    "header eyJhbGciOiJIUzI1NiJ9 alone is not a token; xoxb-123 is truncated",
    "mail to user@localhost bounced; could not connect to postgres://db.internal:5432/app",
    "X-Amz-Date=20240611T120000Z&X-Amz-SignedHeaders=host; Server=db;Database=app;Trusted_Connection=True;",
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUXK\n-----END CERTIFICATE-----",
    "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----",
    "PuTTY-User-Key-File-3: ssh-ed25519\nPublic-Lines: 2\nAAAAC3NzaC1lZDI1NTE5AAAAIGZvbw\n; Private-Lines: 12 in the report",
    "secretary: Jane Doe; credentialsProvider: default chain; Authorization failed for request 42",
    'Traceback (most recent call last):\n  File "/app/main.py", line 3, in <module>\nKeyError: \'model\'',
    "Ünïcödé tëxt, 数据, данные and emoji \U0001f600 stay as they are",
    # Latin words that merely contain a key's prefix.
    "risk-" + "a" * 30 + " task-" + "b" * 30 + " résumésk-" + "c" * 30 + " snakeyJ" + "d" * 20 + ".e" + "f" * 20 + ".g",
]


# Rules as a host application lists them for provider error text: the
# built-in rules plus three own ones, in this order.
URL_CREDENTIALS = MaskingRule(name="URL_CREDENTIALS", pattern=r"(?<=://)[^/\s:@]+:[^@\s/]+@")
SK_STYLE_KEY = MaskingRule(name="API_KEY", pattern=r"\bsk-[A-Za-z0-9_-]{6,}")
SINGLE_QUOTED_CREDENTIAL_KV = MaskingRule(
    name="QUOTED_CREDENTIAL_KV",
    pattern=r"(?i)'[\w-]*(?:api[_-]?key|client_secret|secret|password|passwd|token|credential)'\s*:\s*'[^']+'",
)
PROVIDER_ORDER = (
    B.PRIVATE_KEY_BLOCK, B.AUTHORIZATION_HEADER, B.BEARER_TOKEN, B.BASIC_CREDENTIALS, B.CONN_STRING_CREDS,
    URL_CREDENTIALS, B.AWS_SIGV4_QS, B.E2B_KEY, B.OPENAI_KEY, B.ANTHROPIC_KEY, B.OPENROUTER_KEY,
    B.AWS_ACCESS_KEY_ID, B.AWS_SECRET_KEY, B.GITHUB_PAT_CLASSIC, B.GITHUB_PAT_FINE, B.GOOGLE_API_KEY,
    B.HUGGINGFACE_TOKEN, B.SLACK_TOKEN, B.JWT, SK_STYLE_KEY, SINGLE_QUOTED_CREDENTIAL_KV,
    B.GENERIC_CREDENTIAL_KV, B.EMAIL,
)  # fmt: skip
