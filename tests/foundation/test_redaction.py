"""Secret registry, ``redact`` and the library's own masking rules."""

import json
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import quote, quote_plus

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from vorn_core.masking.rules import CompiledMaskingRule
from vorn_core.masking.text import mask_text

from vorn_tools.code_interpreter import redaction
from vorn_tools.code_interpreter.redaction import redact, register_secret

E2B_KEY = "e2b_0123456789abcdef0123456789abcdef01234567"


def test_registry_keeps_real_values_once_longest_first_and_replaces_them_exactly(
    fresh_registry: redaction._SecretRegistry,
) -> None:
    for value in (None, "", "7-chars", " " * 12, "\t\n" * 5, "abcdefgh", " padded key ", "abcdefghij", "abcdefgh"):
        register_secret(value)
    register_secret(E2B_KEY)
    assert fresh_registry.values == (E2B_KEY, " padded key ", "abcdefghij", "abcdefgh")  # stored unchanged
    # Exact and case-sensitive; a longer value containing a shorter one is replaced whole.
    assert redact("key=abcdefghij; short abcdefgh, ABCDEFGH.") == "key=[SECRET]; short [SECRET], ABCDEFGH."
    # Registered values go first: the key-shape rules see only the placeholder.
    assert redact(f"401: invalid key {E2B_KEY} for team") == "401: invalid key [SECRET] for team"


SPECIAL = 'p@ss"wo\\rd/é\n1'


@pytest.mark.parametrize(
    "encode",
    [json.dumps, repr, lambda v: repr(f"it's {v}"), ascii, lambda v: quote(v, safe=""), quote, quote_plus,
     lambda v: quote(v).lower()],
)  # fmt: skip
def test_registered_secret_is_masked_in_its_encoded_forms(
    fresh_registry: redaction._SecretRegistry, encode: object
) -> None:
    register_secret(SPECIAL)
    masked = redact(f"<{encode(SPECIAL)}>")  # type: ignore[operator]
    assert masked.count("[SECRET]") == 1 and "ss" not in masked and "rd" not in masked


@pytest.mark.parametrize(("call", "bad"), [(register_secret, b"bytes-secret-value"), (redact, None)])
def test_non_strings_are_refused(fresh_registry: redaction._SecretRegistry, call: object, bad: object) -> None:
    # A registered non-string would make every later redact() in the process raise.
    with pytest.raises(TypeError, match=rf"{call.__name__}\(\) expects a str"):  # type: ignore[attr-defined]
        call(bad)  # type: ignore[operator]
    assert fresh_registry.values == ()


def test_concurrent_registrations_and_redactions(fresh_registry: redaction._SecretRegistry) -> None:
    # Writers lose nothing; a reader always sees a whole snapshot, so a value
    # registered before it started is always masked.
    register_secret("baseline-secret-0001")
    done = threading.Event()

    def write(worker: int) -> None:
        for i in range(100):
            register_secret(f"secret-{worker:02d}-{i:04d}" + "x" * (i % 7))

    def read() -> list[str]:
        outs = (redact("a baseline-secret-0001 b") for _ in iter(lambda: done.is_set(), True))
        return [out for out in outs if out != "a [SECRET] b"]

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads often so that unguarded races show up
    try:
        with ThreadPoolExecutor(max_workers=12) as pool:
            readers = [pool.submit(read) for _ in range(4)]
            try:
                list(pool.map(write, range(8), timeout=60))
            finally:
                done.set()
            assert [reader.result(timeout=60) for reader in readers] == [[]] * 4
    finally:
        sys.setswitchinterval(interval)
    assert len(set(fresh_registry.values)) == len(fresh_registry.values) == 8 * 100 + 1


# --- the library's own rules, each run alone through the engine ---------------

URL, SK, KV = redaction._URL_CREDENTIALS, redaction._SK_STYLE_KEY, redaction._SINGLE_QUOTED_CREDENTIAL_KV


@pytest.mark.parametrize(
    ("rule", "text", "credential"),
    [
        (URL, "https://alice:s3cr3t@example.com/path", "alice:s3cr3t@"),
        (URL, "postgres://svc:p%40ss@10.0.0.5:5432/db", "svc:p%40ss@"),
        (SK, "key sk-abc_-9Z rejected", "sk-abc_-9Z"),
        (KV, "{'API_KEY' : 'abc123', 'region': 'eu'}", "'API_KEY' : 'abc123'"),
        (KV, "{'x-refresh-Token':'abc123'}", "'x-refresh-Token':'abc123'"),
        (KV, "{'Client_Secret': 'abc123'}", "'Client_Secret': 'abc123'"),
        # Near misses stay untouched.
        (URL, "https://example.com/path?q=1", None),
        (URL, "see user:pw@host without scheme", None),
        (SK, "key sk-abc12 rejected", None),  # five characters only
        (SK, "key task-abcdefgh rejected", None),  # no word boundary before "sk-"
        (KV, "'tokenizer': 'abc123'", None),
        (KV, "'api_keys_list': 'abc123'", None),
        (KV, '"api_key": "abc123"', None),
    ],
)
def test_own_rule_masks_exactly_the_credential(rule: redaction.MaskingRule, text: str, credential: str | None) -> None:
    expected = text.replace(credential, f"[MASKED {rule.name}]") if credential else text
    assert mask_text(text, (CompiledMaskingRule.from_masking_rule(rule),)) == expected


def test_provider_rules_run_ascii_texts_on_8_bit_code() -> None:
    # One rule without 8-bit code puts the whole list on 32-bit code for every text.
    assert [rule.name for rule in redaction._PROVIDER_ERROR_RULES if not rule.ascii] == []


# --- registered secrets and the rules, against replacing every form in turn ----

_PIECES = ["sk-", "e2b_", "AKIA", "password=", "@", "://", "[SECRET]", "\\u00e9", "%2F", "'", '"', "\\", "é", " "]


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    st.lists(st.text(st.sampled_from("ab/=@'\"\\é\ud800%-_K\u212a"), min_size=8, max_size=14), max_size=5),
    st.lists(st.one_of(st.sampled_from(_PIECES), st.text("ab/=@'\\é\ud800%-_ k", max_size=10)), max_size=30),
)
def test_secrets_and_rules_in_one_scan_agree_with_replacing_in_turn(values: list[str], pieces: list[str]) -> None:
    registry = redaction._SecretRegistry()
    for value in values:
        registry.add(value)
    # Registered values also show up inside the text, raw and encoded.
    text = "".join(pieces) + "".join(json.dumps(v) + repr(v) + v for v in values[:2]) + "".join(pieces[:3])
    expected = text
    for form in sorted(registry._forms, key=redaction._longest_first):
        expected = expected.replace(form, redaction.SECRET_PLACEHOLDER)
    replacer = registry.replacer()
    masked = replacer.replace(text) if replacer else text
    rules = redaction._PROVIDER_ERROR_RULES
    assert mask_text(masked, rules) == mask_text(expected, rules, exact=True)
