"""Secret registry, ``redact`` and the library's own masking rules."""

from __future__ import annotations

import threading

import pytest
from vorn_core.masking.rules import CompiledMaskingRule
from vorn_core.masking.text import mask_text

from vorn_tools.code_interpreter import redaction
from vorn_tools.code_interpreter.redaction import redact, register_secret

# --- registry -------------------------------------------------------------


@pytest.mark.parametrize(
    "value", [None, "", "7-chars", " " * 12, "\t\n" * 5], ids=["none", "empty", "seven", "spaces", "blanks"]
)
def test_register_secret_ignores_missing_and_short_values(
    fresh_registry: redaction._SecretRegistry, value: str | None
) -> None:
    register_secret(value)
    assert fresh_registry.values == ()


def test_register_secret_stores_values_unchanged_once(fresh_registry: redaction._SecretRegistry) -> None:
    register_secret("8-chars!")
    register_secret(" padded secret ")
    register_secret("8-chars!")
    assert sorted(fresh_registry.values) == sorted(["8-chars!", " padded secret "])


@pytest.mark.parametrize("order", [("abcdefgh", "abcdefghij"), ("abcdefghij", "abcdefgh")])
def test_longer_value_is_replaced_whole_whatever_the_registration_order(
    fresh_registry: redaction._SecretRegistry, order: tuple[str, str]
) -> None:
    for value in order:
        register_secret(value)
    assert fresh_registry.values == ("abcdefghij", "abcdefgh")
    assert redact("key=abcdefghij; short abcdefgh.") == "key=[SECRET]; short [SECRET]."


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("nothing to see here, status 500", "nothing to see here, status 500"),
        (
            "upstream rejected Zq81LmXp3 twice: Zq81LmXp3!",
            "upstream rejected [SECRET] twice: [SECRET]!",
        ),
        # The registry step is exact and case-sensitive.
        ("upstream rejected zQ81lMxP3", "upstream rejected zQ81lMxP3"),
        ("", ""),
    ],
)
def test_registered_values_are_replaced_exactly(text: str, expected: str) -> None:
    register_secret("Zq81LmXp3")
    assert redact(text) == expected


@pytest.mark.parametrize("bad", [b"bytes-secret-value", 12345678, ["list", "of", "values"]])
def test_register_secret_refuses_non_strings(fresh_registry: redaction._SecretRegistry, bad: object) -> None:
    # A registered non-string would make every later redact() raise.
    with pytest.raises(TypeError, match="register_secret"):
        register_secret(bad)  # type: ignore[arg-type]
    assert fresh_registry.values == ()
    assert redact("still works") == "still works"


def test_concurrent_registrations_lose_nothing(fresh_registry: redaction._SecretRegistry) -> None:
    threads_count, per_thread = 16, 50
    start = threading.Barrier(threads_count)

    def register_many(worker: int) -> None:
        start.wait(timeout=10)
        for i in range(per_thread):
            register_secret(f"secret-{worker:02d}-{i:04d}" + "x" * (i % 7))

    threads = [threading.Thread(target=register_many, args=(n,)) for n in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert not any(thread.is_alive() for thread in threads)

    values = fresh_registry.values
    assert len(values) == threads_count * per_thread
    assert len(set(values)) == len(values)
    assert [len(v) for v in values] == sorted((len(v) for v in values), reverse=True)


def test_redaction_racing_registrations_sees_a_whole_snapshot(fresh_registry: redaction._SecretRegistry) -> None:
    # Every reader result must be fully masked for the values registered
    # before it started, whatever registrations race with it.
    register_secret("baseline-secret-0001")
    errors: list[str] = []
    stop = threading.Event()

    def writer() -> None:
        for i in range(300):
            register_secret(f"racing-secret-{i:05d}")
        stop.set()

    def reader() -> None:
        while not stop.is_set():
            out = redact("a baseline-secret-0001 b")
            if out != "a [SECRET] b":
                errors.append(out)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    assert len(fresh_registry.values) == 301


# --- redact ---------------------------------------------------------------


@pytest.mark.usefixtures("failing_engine")
@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [({}, "[REDACTION FAILED]"), ({"fallback": "<masked>"}, "<masked>")],
)
def test_rule_failure_returns_the_fallback_never_the_text(kwargs: dict[str, str], expected: str) -> None:
    register_secret("registered-secret")
    assert redact("raw registered-secret sk-live-abcdef123456", **kwargs) == expected


@pytest.mark.parametrize("bad", [None, b"raw bytes", 42])
def test_redact_refuses_non_strings_with_a_clear_error(bad: object) -> None:
    with pytest.raises(TypeError, match="redact\\(\\) expects a str"):
        redact(bad)  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("text", "kept", "gone"),
    [
        # URL credentials run before the e-mail rule: the host stays readable.
        (
            "connect failed: https://admin:hunter2-pw@db.internal.example.com:5432/app",
            ["connect failed: https://", "db.internal.example.com:5432/app"],
            ["admin", "hunter2-pw"],
        ),
        (
            "400 from provider: {'api_key': 'k-8f3a9c1d2e4b', 'model': 'gpt-x'}",
            ["400 from provider: {", "'model': 'gpt-x'}"],
            ["k-8f3a9c1d2e4b"],
        ),
        (
            "Incorrect API key provided: sk-proj-Xb7Qm2Lk9Pz4Rt6Yw1Nc8Vd3Hs5Jf0Ga.",
            ["Incorrect API key provided: "],
            ["Xb7Qm2Lk9Pz4Rt6Yw1Nc8Vd3Hs5Jf0Ga"],
        ),
    ],
)
def test_credential_shapes_are_masked_in_place(text: str, kept: list[str], gone: list[str]) -> None:
    out = redact(text)
    for fragment in kept:
        assert fragment in out
    for fragment in gone:
        assert fragment not in out


def test_placeholder_of_a_registered_value_survives_the_rules() -> None:
    register_secret("e2b_0123456789abcdef0123456789abcdef01234567")
    out = redact("401: invalid key e2b_0123456789abcdef0123456789abcdef01234567 for team")
    assert out == "401: invalid key [SECRET] for team"


# --- the library's own rules, each run alone through the engine -----------


def _mask_with(rule: redaction.MaskingRule, text: str) -> str:
    return mask_text(text, (CompiledMaskingRule.from_masking_rule(rule),))


@pytest.mark.parametrize(
    ("text", "prefix", "suffix", "hidden"),
    [
        ("https://alice:s3cr3t@example.com/path", "https://", "example.com/path", "alice:s3cr3t@"),
        ("postgres://svc_user:p%40ss@10.0.0.5:5432/db", "postgres://", "10.0.0.5:5432/db", "svc_user:p%40ss@"),
        ("redis://default:abc@cache:6379", "redis://", "cache:6379", "default:abc@"),
    ],
)
def test_url_credentials_rule_masks_exactly_the_user_information(
    text: str, prefix: str, suffix: str, hidden: str
) -> None:
    out = _mask_with(redaction._URL_CREDENTIALS, text)
    assert out.startswith(prefix)
    assert out.endswith(suffix)
    assert hidden not in out
    assert out != text


@pytest.mark.parametrize(
    "text",
    ["https://example.com/path?q=1", "mailto:user@example.com", "see user:pw@host without scheme"],
)
def test_url_credentials_rule_leaves_urls_without_user_information(text: str) -> None:
    assert _mask_with(redaction._URL_CREDENTIALS, text) == text


@pytest.mark.parametrize(
    "entry",
    [
        "'API_KEY': 'abc123'",
        "'api-key':'abc123'",
        "'apikey' : 'abc123'",
        "'Client_Secret': 'abc123'",
        "'CLIENT_SECRET': 'abc123'",
        "'access_token': 'abc123'",
        "'x-refresh-Token': 'abc123'",
        "'db_password': 'abc123'",
        "'aws_credential': 'abc123'",
    ],
)
def test_quoted_credential_rule_masks_key_and_value_together(entry: str) -> None:
    out = _mask_with(redaction._SINGLE_QUOTED_CREDENTIAL_KV, "{" + entry + ", 'region': 'eu'}")
    assert out.startswith("{")
    assert out.endswith(", 'region': 'eu'}")
    assert "abc123" not in out
    assert entry not in out


@pytest.mark.parametrize(
    "entry",
    ["'tokenizer': 'abc123'", "'api_keys_list': 'abc123'", '"api_key": "abc123"', "'api_key': ''"],
)
def test_quoted_credential_rule_leaves_other_entries(entry: str) -> None:
    assert _mask_with(redaction._SINGLE_QUOTED_CREDENTIAL_KV, entry) == entry


@pytest.mark.parametrize(
    ("text", "masked"),
    [
        ("key sk-abc123 rejected", True),
        ("key sk-abc_-9Z rejected", True),
        ("key sk-abc12 rejected", False),  # five characters only
        ("key task-abcdefgh rejected", False),  # no word boundary before "sk-"
    ],
)
def test_sk_style_rule(text: str, masked: bool) -> None:
    out = _mask_with(redaction._SK_STYLE_KEY, text)
    assert (out != text) is masked
    assert out.startswith("key ") and out.endswith(" rejected")
