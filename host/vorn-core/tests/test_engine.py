"""The masking engine: rules, errors, limits, offsets and pattern syntax."""

from __future__ import annotations

import pickle
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from vorn_core.masking import BuiltInMaskingRule, CompiledMaskingRule, MaskingRule, MaskingRuleError, mask_text

from conftest import run_isolated
from masking_corpus import PROVIDER_ORDER
from reference_engine import ReferenceRule
from reference_engine import mask_text as reference_mask_text

PROVIDER = [CompiledMaskingRule.from_masking_rule(r) for r in PROVIDER_ORDER]


def _compile(pattern: str, name: str = "OWN") -> CompiledMaskingRule:
    return CompiledMaskingRule.from_masking_rule(MaskingRule(name=name, pattern=pattern))


def _agree(text: str, *patterns: str) -> str:
    """Mask with one own rule per pattern in both engines; return the common result."""
    masked = mask_text(text, [_compile(p) for p in patterns])
    assert masked == reference_mask_text(text, [ReferenceRule("OWN", p) for p in patterns]), patterns
    return masked


def test_the_twenty_built_in_rules_compile_with_jit_and_survive_pickle():
    assert " ".join(member.name for member in BuiltInMaskingRule) == (
        "PRIVATE_KEY_BLOCK AUTHORIZATION_HEADER BEARER_TOKEN BASIC_CREDENTIALS CONN_STRING_CREDS AWS_SIGV4_QS E2B_KEY "
        "OPENAI_KEY ANTHROPIC_KEY OPENROUTER_KEY AWS_ACCESS_KEY_ID AWS_SECRET_KEY GITHUB_PAT_CLASSIC GITHUB_PAT_FINE "
        "GOOGLE_API_KEY HUGGINGFACE_TOKEN SLACK_TOKEN JWT GENERIC_CREDENTIAL_KV EMAIL"
    )
    for member in BuiltInMaskingRule:
        compiled = CompiledMaskingRule.from_masking_rule(member)
        assert (compiled.name, compiled.pattern, compiled.jit) == (member.name, member.pattern, True)
    copied = pickle.loads(pickle.dumps(_compile("x+", "MY_RULE")))
    assert mask_text("axxb", [copied]) == "a[MASKED MY_RULE]b"


@pytest.mark.parametrize(
    ("pattern", "reason", "offset"),
    [
        ("ab(c", "missing closing parenthesis", 4),
        ("(?<=a+)b", "lookbehind assertion is not fixed length", 0),
        ("é\\", "\\ at end of pattern", 2),  # offsets count code points, not UTF-8 bytes
    ],
)
def test_bad_pattern_names_rule_reason_and_offset(pattern, reason, offset):
    with pytest.raises(MaskingRuleError) as info:
        _compile(pattern, "BROKEN")
    assert (info.value.rule, info.value.reason, info.value.offset) == ("BROKEN", reason, offset)
    assert "BROKEN" in str(info.value) and pickle.loads(pickle.dumps(info.value)).args == info.value.args


@pytest.mark.parametrize(
    ("pattern", "text", "expected"),
    [
        ("ab", "xaby", "x[MASKED OWN]y"),
        # Empty matches mask nothing, and matching still makes progress.
        ("a*", "baab", "b[MASKED OWN]b"),
        ("(?=x)", "xxx", "xxx"),
        ("a*", "", ""),
        # Only the secret group is replaced when it took part in the match.
        ("key=(?P<secret>\\w+)|tok(?P<other>\\d)", "key=abc tok1", "key=[MASKED OWN] [MASKED OWN]"),
        ("k(?P<secret>x?)=", "k= kx=", "k= k[MASKED OWN]="),
    ],
)
def test_replacement_semantics(pattern, text, expected):
    assert _agree(text, pattern) == expected


@pytest.mark.parametrize("text", ["\ud800", "a\udfffb sk-abcdefgh \ud83d", "mixed \U0001f600 \ud800\udc00 é ж 数 " * 50])
def test_lone_surrogates_are_accepted_and_kept(text):
    rules = [*PROVIDER, _compile(r"(?<=[\ud800-\udfff])\w")]
    masked = mask_text(text, rules)
    reference = ReferenceRule.of(PROVIDER_ORDER) + [ReferenceRule("OWN", r"(?<=[\ud800-\udfff])\w")]
    assert masked == reference_mask_text(text, reference)
    # Every surrogate outside a replaced span survives.
    assert [c for c in masked if "\ud800" <= c <= "\udfff"] == [c for c in text if "\ud800" <= c <= "\udfff"]


def test_offsets_are_code_points_and_unmatched_text_is_kept_exactly():
    pieces = ["\U0001f600", "é", "\ud800", "ж", "\x00", "\u3000", "数"]
    text = "".join(p * 3 + "SECRET" + str(i) for i, p in enumerate(pieces))
    assert _agree(text, "SECRET\\d") == "".join(p * 3 + "[MASKED OWN]" for p in pieces)


@pytest.mark.parametrize("pattern", [r"\s", r"\S+", r"[\s]", r"[^\S]", r"[^\s]+"])
def test_whitespace_classes_match_python_on_every_code_point(pattern):
    _agree("".join(chr(c) for c in range(sys.maxunicode + 1)), pattern)


@pytest.mark.parametrize(
    ("pattern", "text"),
    [
        (r"\w+", "abc_123 éß Жж 数据 ٣ ² \u0301 \ufe4f x‿y"), (r"\bword\b", "word words sword word_ word-word éword"),
        (r"(?i)straße", "STRASSE Straße STRAßE"), (r"(?i)k", "k K \u212a"),
        (r"end\Z", "end\n end"), (r"end$", "x end\n"), (r"(?m)^a", "a\nb\na"), (r"a.c", "a\nc abc a\rc"),
        (r"\u00e9\U0001F600", "é\U0001f600"), (r"x{,2}y", "xxxy y"), (r"[]a]+", "]a]b"), (r"[[:]+", "[:alpha:] abc"),
        (r"(?P<n>a)(?P=n)", "aa ab"), (r"[a-c-]+(?#comment)", "x-b-a y"), (r"(?#[ a comment)\s+", "a \x1c\t b"),
    ],
)  # fmt: skip
@pytest.mark.filterwarnings("ignore:Possible nested set:FutureWarning")
def test_python_pattern_syntax_is_honoured(pattern, text):
    _agree(text, pattern)


@pytest.mark.parametrize(
    ("pattern", "text"),
    [(r"(a+)+$", '"a" * 100_000 + "b"'), (r"(\w+\s?)+$", '"a" * 5_000 + "!"'), (r"a*a*a*a*b", '"a" * 1_000_000'),
     (r"\w+@", '"a" * 3_000_000'), (r"(?:a|b)*c", '"ab" * 500_000')],
    ids=["exponential", "nested-classes", "polynomial", "quadratic", "deep"],
)  # fmt: skip
def test_pathological_rules_raise_instead_of_hanging(pattern, text):
    # In a child process: a budget that fails to fire would hang inside PCRE2,
    # where no timeout of this process can interrupt it.
    result = run_isolated(f"""
        from vorn_core.masking import CompiledMaskingRule, MaskingRule, MaskingRuleError, mask_text
        rule = CompiledMaskingRule.from_masking_rule(MaskingRule(name="SLOW", pattern={pattern!r}))
        try:
            mask_text({text}, [rule])
        except MaskingRuleError as exc:
            print(exc.rule, exc.offset)
    """, timeout=60)
    assert result.stdout.split() == ["SLOW", "None"], result.stderr


@pytest.mark.parametrize("call", ["mask('x', [None])", "mask('x', [object()])", "mask('x', None)", "mask(None, [])"])
def test_native_mask_refuses_anything_but_str_and_compiled_patterns(call):
    result = run_isolated(f"""
        from vorn_core.masking._masking import mask
        try:
            {call}
        except TypeError as exc:
            print("TypeError")
    """)
    assert (result.returncode, result.stdout.strip()) == (0, "TypeError"), result.stderr


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "text",
    ["a" * 1_000_000, "-----BEGIN PRIVATE KEY-----" * 40_000, "authorization: " * 70_000, "password=" * 110_000,
     "a@" * 500_000, "eyJ" + "a" * 1_000_000, "postgres://" + "a:" * 500_000, ("Basic " + "A" * 100) * 10_000,
     "-eyJ" * 250_000 + ".", "\\neyJ-" * 170_000 + ".", "\\nsk-" * 200_000, "Bearer%20" * 110_000],
)  # fmt: skip
def test_built_in_rules_finish_on_hostile_megabyte_inputs(text):
    masked = mask_text(text, PROVIDER)
    assert mask_text(masked, PROVIDER) == masked


def test_concurrent_masking_from_threads_agrees_with_serial_result():
    texts = [f"user{i}@example.com password=pw{i} sk-{'a' * 20}{i} " * 200 for i in range(8)]
    expected = [mask_text(t, PROVIDER) for t in texts] * 20
    with ThreadPoolExecutor(max_workers=8) as pool:
        assert list(pool.map(lambda t: mask_text(t, PROVIDER), texts * 20, timeout=60)) == expected
