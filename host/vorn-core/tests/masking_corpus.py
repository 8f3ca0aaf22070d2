"""Realistic fake credentials in provider error texts, and near misses.

Every credential here is made up; each has the published shape of its kind.
"""

from __future__ import annotations

import base64
import random

from vorn_core.masking.rules import BuiltInMaskingRule as B
from vorn_core.masking.rules import MaskingRule

_rng = random.Random(20240611)
_ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
_HEX = "0123456789abcdef"
_B64 = _ALNUM + "+/"
_B64URL = _ALNUM + "-_"


def _rand(alphabet: str, n: int) -> str:
    return "".join(_rng.choice(alphabet) for _ in range(n))


def _pem(kind: str, lines: int = 8, headers: str = "") -> str:
    label = f"{kind} PRIVATE KEY" if kind else "PRIVATE KEY"
    body = "\n".join(_rand(_B64, 64) for _ in range(lines)) + "\n" + _rand(_B64, 20) + "=="
    return f"-----BEGIN {label}-----\n{headers}{body}\n-----END {label}-----"


def _jwt() -> str:
    header = base64.urlsafe_b64encode(b'{"alg":"HS256","typ":"JWT"}').rstrip(b"=").decode()
    payload = base64.urlsafe_b64encode(b'{"sub":"1234567890","name":"Jo","iat":1516239022}').rstrip(b"=").decode()
    return f"{header}.{payload}.{_rand(_B64URL, 43)}"


def _basic(user: str, password: str) -> str:
    return base64.b64encode(f"{user}:{password}".encode()).decode()


# (rule, secret, text containing the secret). The secret is what must vanish.
CASES: list[tuple[B, str, str]] = []


def _case(rule: B, secret: str, *templates: str) -> None:
    for template in templates:
        CASES.append((rule, secret, template.replace("{s}", secret)))


for _kind in ("RSA", "EC", "OPENSSH", "ENCRYPTED", "DSA", ""):
    _key = _pem(_kind)
    CASES.append((
        B.PRIVATE_KEY_BLOCK,
        _key.split("\n")[3],
        f"ValueError: Could not deserialize key data. The data was:\n{_key}\n(end)",
    ))
_key = _pem("RSA", headers="Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,3F2504E04F8911D39A0C0305E82C3301\n\n")
CASES.append((B.PRIVATE_KEY_BLOCK, _key.split("\n")[5], f"ssh: failed to load key {_key} "))
_truncated = _pem("OPENSSH").rsplit("\n", 4)[0]
CASES.append((B.PRIVATE_KEY_BLOCK, _truncated.split("\n")[2], f"config: {{'key': \"{_truncated}... (truncated)"))

_tok = _rand(_ALNUM, 40)
_case(
    B.AUTHORIZATION_HEADER,
    _tok,
    "httpx.HTTPStatusError: 401 Unauthorized\nrequest headers: {'Authorization': 'Bearer {s}', 'Accept': '*/*'}",
    'GET /v1/models HTTP/1.1\r\nHost: api.example.com\r\nAuthorization: Token {s}\r\n\r\n',
    '{"headers": {"authorization": "{s}"}}',
    "Proxy-Authorization: Basic {s}",
)
_sigv4 = "Credential=AKIAIOSFODNN7EXAMPLE/20240611/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-date, Signature=" + _rand(_HEX, 64)
_case(B.AUTHORIZATION_HEADER, _sigv4, "botocore request: Authorization: AWS4-HMAC-SHA256 {s}\nnext line")

_case(
    B.BEARER_TOKEN,
    (_t := _rand(_ALNUM + "-._~", 32) + "9"),
    "curl -H 'X-Token: Bearer {s}' https://api.example.com/v1",
    "openai.AuthenticationError: invalid credentials (bearer {s})",
)
_case(B.BEARER_TOKEN, _rand(_B64, 30) + "7==", "token used: Bearer {s} was rejected")

for _u, _p in (("admin", "s3cr3t!pass"), ("svc-deploy", "Zq9#xx81_pw"), ("root", "toor2024")):
    _case(B.BASIC_CREDENTIALS, _basic(_u, _p), "request failed; sent header basic {s}, got 403")

_case(
    B.CONN_STRING_CREDS,
    "app_user:Pa55w0rd-xyz",
    "sqlalchemy.exc.OperationalError: could not connect to postgresql://{s}@db.internal:5432/app",
    "MongoServerSelectionError while connecting to mongodb+srv://{s}@cluster0.ab1cd.mongodb.net/?retryWrites=true",
    "redis.exceptions.ConnectionError: mysql+pymysql://{s}@localhost/db",
)
_case(B.CONN_STRING_CREDS, ":r3d1s-pass", "Error 111 connecting to rediss://{s}@cache:6380/0")
_case(
    B.CONN_STRING_CREDS,
    "Sup3r S3cret",
    "SqlException: Login failed. Server=tcp:sql.example.net,1433;Database=app;User Id=sa;Password={s};Encrypt=True",
    "odbc: Driver={ODBC Driver 18};Server=db;Uid=sa; Pwd={s};",
)

_sig = _rand(_HEX, 64)
_case(
    B.AWS_SIGV4_QS,
    _sig,
    "403 Forbidden for url https://bucket.s3.amazonaws.com/out.csv?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Date=20240611T120000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature={s}",
)
_case(B.AWS_SIGV4_QS, "ASIAXYZ%2F20240611%2Fus-east-1%2Fs3%2Faws4_request", "GET ...?X-Amz-Credential={s}&X-Amz-Date=20240611T120000Z")
_case(B.AWS_SIGV4_QS, "IQoJb3JpZ2luX2VjEJr" + _rand(_ALNUM, 60), "presigned: https://x.s3.amazonaws.com/k?X-Amz-Security-Token={s}&x=1")

for _ in range(3):
    _case(
        B.E2B_KEY,
        "e2b_" + _rand(_HEX, 40),
        "e2b.exceptions.AuthenticationException: Invalid API key {s}",
        "SandboxException: 401: {'message': 'Invalid API key: {s}'}",
    )

_case(B.OPENAI_KEY, "sk-" + _rand(_ALNUM, 20) + "T3BlbkFJ" + _rand(_ALNUM, 20),
      "openai.AuthenticationError: Error code: 401 - {'error': {'message': 'Incorrect API key provided: {s}.'}}")
_case(B.OPENAI_KEY, "sk-proj-" + _rand(_ALNUM + "_-", 120), "Incorrect API key provided: {s}. You can find your API key at https://platform.openai.com")
_case(B.OPENAI_KEY, "sk-svcacct-" + _rand(_ALNUM + "_-", 80), "OPENAI_API_KEY={s}")

_case(B.ANTHROPIC_KEY, "sk-ant-api03-" + _rand(_ALNUM + "_-", 93) + "AA",
      "anthropic.AuthenticationError: Error code: 401 - {'type': 'error', 'error': {'type': 'authentication_error', 'message': 'invalid x-api-key {s}'}}")
_case(B.ANTHROPIC_KEY, "sk-ant-admin01-" + _rand(_ALNUM + "_-", 93) + "AA", "key={s}")

for _ in range(2):
    _case(B.OPENROUTER_KEY, "sk-or-v1-" + _rand(_HEX, 64), 'OpenRouter 401: {"error":{"message":"No auth credentials found for {s}","code":401}}')

_case(B.AWS_ACCESS_KEY_ID, "AKIA" + _rand("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16),
      "botocore.exceptions.ClientError: An error occurred (InvalidAccessKeyId) when calling the ListBuckets operation: The AWS Access Key Id {s} does not exist in our records.")
_case(B.AWS_ACCESS_KEY_ID, "ASIA" + _rand("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16), "aws_access_key_id = {s}\n")

_secret40 = _rand(_ALNUM + "/+", 40)
_case(
    B.AWS_SECRET_KEY,
    _secret40,
    "[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = {s}\n",
    '{"Credentials": {"AccessKeyId": "ASIA...", "SecretAccessKey": "{s}", "Expiration": "2024-06-11"}}',
    "AWS_SECRET_ACCESS_KEY={s} aws s3 ls",
)
_case(B.AWS_SECRET_KEY, _rand(_ALNUM + "/+", 40), "creds AKIAIOSFODNN7EXAMPL2:{s} rejected")

for _p in "pousr":
    _case(B.GITHUB_PAT_CLASSIC, f"gh{_p}_" + _rand(_ALNUM, 36),
          "github.GithubException.BadCredentialsException: 401 {\"message\": \"Bad credentials\"} token={s}")
_case(B.GITHUB_PAT_CLASSIC, "ghp_" + _rand(_ALNUM, 36), "remote: Invalid username or password.\nfatal: Authentication failed for 'https://x-access-token:{s}@github.com/org/repo.git/'")

for _ in range(2):
    _case(B.GITHUB_PAT_FINE, "github_pat_" + _rand(_ALNUM, 22) + "_" + _rand(_ALNUM, 59),
          "GITHUB_TOKEN={s} gh auth status failed", "Bad credentials for {s}")

for _ in range(2):
    _case(B.GOOGLE_API_KEY, "AIza" + _rand(_ALNUM + "_-", 35),
          "google.api_core.exceptions.PermissionDenied: 403 API key not valid. key={s}; Please pass a valid API key.",
          "https://generativelanguage.googleapis.com/v1beta/models?key={s}")

for _ in range(2):
    _case(B.HUGGINGFACE_TOKEN, "hf_" + _rand("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 34),
          "huggingface_hub.errors.HfHubHTTPError: 401 Client Error: Unauthorized (token {s} is invalid)")

_case(B.SLACK_TOKEN, "xoxb-123456789012-1234567890123-" + _rand(_ALNUM, 24), "slack_sdk.errors.SlackApiError: invalid_auth (token {s})")
_case(B.SLACK_TOKEN, "xoxp-123456789012-123456789012-123456789012-" + _rand(_HEX, 32), "SLACK_USER_TOKEN={s}")
_case(B.SLACK_TOKEN, "xapp-1-A0123ABCD-1234567890123-" + _rand(_HEX, 64), "socket mode failed for {s}")

for _ in range(2):
    _case(B.JWT, _jwt(), "jwt.exceptions.ExpiredSignatureError: Signature has expired: {s}", "id_token {s} rejected")

_case(B.GENERIC_CREDENTIAL_KV, "hunter2-pw", "psycopg.OperationalError: connection failed: password={s} host=db")
_case(B.GENERIC_CREDENTIAL_KV, '"correct horse battery staple"', 'payload: {"username": "jo", "password": {s}}')
_case(B.GENERIC_CREDENTIAL_KV, "abc123SECRET", "CLIENT_SECRET={s}", "api_key: {s}\n", "smtp_passwd := {s}")
_case(B.GENERIC_CREDENTIAL_KV, '"tok_9f8e7d6c5b4a"', '{"access_token":{s},"expires_in":3600}')

for _addr in ("jane.doe@example.com", "ops+alerts@mail.example.co.uk", "a_b-c@sub-domain.example.io"):
    _case(B.EMAIL, _addr, "smtplib.SMTPRecipientsRefused: {'{s}': (550, b'User unknown')}", "notify <{s}> failed")


# Texts no rule of the provider list may touch.
NEAR_MISSES: list[str] = [
    "sk-abc is too short to be a key",
    "access key AKIA" + "ABCDEFGHIJ23456" + " has 15 characters",
    "GET https://api.example.com/v1/models?limit=10 returned 200",
    "the tokenizer failed to load its vocabulary",
    "numpy==1.26.4 and torch 2.3.0+cu121, version 1.2.3-beta.4",
    'WWW-Authenticate: Bearer realm="api", error="invalid_token"',
    "basic authentication is disabled for this endpoint",
    "password reset required for this account",
    "request used max_tokens=4096 and token_count=12",
    "e2b_" + "a" * 39 + " is not a key",
    "ghp_" + "A" * 35 + " too short",
    "AIza" + "B" * 34 + " too short",
    "hf_" + "c" * 33 + " too short",
    "header eyJhbGciOiJIUzI1NiJ9 alone is not a token",
    "mail to user@localhost bounced",
    "could not connect to postgres://db.internal:5432/app",
    "X-Amz-Date=20240611T120000Z&X-Amz-SignedHeaders=host",
    "xoxb-123 is truncated",
    "task-1234567890abcdefghijklmnop finished",
    "Server=db;Database=app;Trusted_Connection=True;",
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUXK\n-----END CERTIFICATE-----",
    "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----",
    "secretary: Jane Doe",
    "credentialsProvider: default chain",
    "Authorization failed for request 42",
    "Traceback (most recent call last):\n  File \"/app/main.py\", line 3, in <module>\nKeyError: 'model'",
    "Ünïcödé tëxt, 数据, данные and emoji \U0001f600 stay as they are",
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
)
