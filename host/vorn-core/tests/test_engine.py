"""The masking engine: rules, errors, limits, offsets and pattern syntax."""

from __future__ import annotations

import dataclasses
import pickle
import re
import sys
import threading

import pytest

import vorn_core.masking as masking
from vorn_core.masking import (
    BuiltInMaskingRule,
    CompiledMaskingRule,
    MaskingRule,
    MaskingRuleError,
    mask_text,
)
from vorn_core.masking import rules as rules_module
from vorn_core.masking import text as text_module

import reference_engine as ref
from masking_corpus import PROVIDER_ORDER

BUILT_INS = [
    "PRIVATE_KEY_BLOCK", "AUTHORIZATION_HEADER", "BEARER_TOKEN", "BASIC_CREDENTIALS", "CONN_STRING_CREDS",
    "AWS_SIGV4_QS", "E2B_KEY", "OPENAI_KEY", "ANTHROPIC_KEY", "OPENROUTER_KEY", "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_KEY", "GITHUB_PAT_CLASSIC", "GITHUB_PAT_FINE", "GOOGLE_API_KEY", "HUGGINGFACE_TOKEN",
    "SLACK_TOKEN", "JWT", "GENERIC_CREDENTIAL_KV", "EMAIL",
]  # fmt: skip


def _compile(pattern: str, name: str = "OWN") -> CompiledMaskingRule:
    return CompiledMaskingRule.from_masking_rule(MaskingRule(name=name, pattern=pattern))


def test_public_surface():
    assert sorted(masking.__all__) == sorted(
        ["BuiltInMaskingRule", "CompiledMaskingRule", "MaskingRule", "MaskingRuleError", "mask_text", "placeholder"]
    )
    assert rules_module.__all__ == ["BuiltInMaskingRule", "CompiledMaskingRule", "MaskingRule", "placeholder"]
    assert text_module.__all__ == ["MaskingRuleError", "mask_text"]
    assert text_module.MaskingRuleError is MaskingRuleError
    assert issubclass(MaskingRuleError, ValueError)


def test_built_in_rules_are_exactly_the_twenty():
    assert [member.name for member in BuiltInMaskingRule] == BUILT_INS


@pytest.mark.parametrize("member", list(BuiltInMaskingRule), ids=lambda m: m.name)
def test_built_in_rules_compile_in_both_engines_with_jit(member):
    compiled = CompiledMaskingRule.from_masking_rule(member)
    assert (compiled.name, compiled.pattern, compiled.replacement) == (
        member.name, member.pattern, f"[MASKED {member.name}]",
    )  # fmt: skip
    assert compiled.jit
    re.compile(member.pattern)


def test_masking_rule_is_a_frozen_record_and_compiled_rule_is_immutable():
    rule = MaskingRule(name="MY_RULE", pattern="x+")
    with pytest.raises(dataclasses.FrozenInstanceError):
        rule.name = "OTHER"  # type: ignore[misc]
    compiled = CompiledMaskingRule.from_masking_rule(rule)
    with pytest.raises(AttributeError):
        compiled.pattern = "y"  # type: ignore[misc]
    assert mask_text("axxb", [compiled]) == "a[MASKED MY_RULE]b"
    copied = pickle.loads(pickle.dumps(compiled))
    assert (copied.name, copied.pattern) == ("MY_RULE", "x+")
    assert mask_text("axxb", [copied]) == "a[MASKED MY_RULE]b"


@pytest.mark.parametrize(
    ("kwargs", "error", "fragment"),
    [
        ({"name": "", "pattern": "x"}, MaskingRuleError, "rule name"),
        ({"name": "has space", "pattern": "x"}, MaskingRuleError, "rule name"),
        ({"name": "OK", "pattern": ""}, MaskingRuleError, "must not be empty"),
        ({"name": 3, "pattern": "x"}, TypeError, "rule name must be str"),
        ({"name": "OK", "pattern": b"x"}, TypeError, "rule pattern must be str"),
    ],
)
def test_bad_rule_records_are_refused(kwargs, error, fragment):
    with pytest.raises(error, match=fragment):
        MaskingRule(**kwargs)


@pytest.mark.parametrize(
    ("pattern", "reason", "offset"),
    [
        ("ab(c", "missing closing parenthesis", 4),
        ("x{2,1}", "numbers out of order in {} quantifier", 5),
        ("(?<=a+)b", "lookbehind assertion is not fixed length", 0),
        ("a\\", "\\ at end of pattern", 2),
        ("[\\s", "missing terminating ] for character class", 3),
    ],
)
def test_bad_pattern_names_rule_message_and_offset(pattern, reason, offset):
    with pytest.raises(MaskingRuleError) as info:
        _compile(pattern, "BROKEN")
    err = info.value
    assert (err.rule, err.reason, err.offset) == ("BROKEN", reason, offset)
    assert "BROKEN" in str(err) and reason in str(err)
    assert pickle.loads(pickle.dumps(err)).args == err.args


@pytest.mark.parametrize("bad", [None, "RULE", re.compile("x")])
def test_from_masking_rule_refuses_non_rules(bad):
    with pytest.raises(TypeError, match="MaskingRule or BuiltInMaskingRule"):
        CompiledMaskingRule.from_masking_rule(bad)


def test_mask_text_refuses_bad_arguments():
    with pytest.raises(TypeError, match="text must be str, not NoneType"):
        mask_text(None, [])  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="CompiledMaskingRule"):
        mask_text("x", [MaskingRule(name="R", pattern="x")])  # type: ignore[list-item]


def test_unchanged_text_is_returned_as_is():
    text = "nothing to see here " * 10
    assert mask_text(text, [_compile("zzz")]) is text
    assert mask_text("", [_compile("a*")]) == ""


@pytest.mark.parametrize(
    ("pattern", "text", "expected"),
    [
        # Each rule runs on the result of the previous one.
        ("ab", "xaby", "x[MASKED OWN]y"),
        # Empty matches mask nothing, and matching still makes progress.
        ("a*", "baab", "b[MASKED OWN]b"),
        ("(?=x)", "xxx", "xxx"),
        # Only the secret group is replaced when it took part in the match.
        ("key=(?P<secret>\\w+)|tok(?P<other>\\d)", "key=abc tok1", "key=[MASKED OWN] [MASKED OWN]"),
        ("k(?P<secret>x?)=", "k= kx=", "k= k[MASKED OWN]="),
    ],
)
def test_replacement_semantics(pattern, text, expected):
    rule = _compile(pattern)
    assert mask_text(text, [rule]) == expected
    assert ref.mask_text(text, [ref.ReferenceRule("OWN", pattern)]) == expected


def test_rules_apply_in_order_on_previous_result():
    first, second = _compile("abc", "FIRST"), _compile("\\[MASKED FIRST\\]d", "SECOND")
    assert mask_text("abcd", [first, second]) == "[MASKED SECOND]"
    assert mask_text("abcd", [second, first]) == "[MASKED FIRST]d"


@pytest.mark.parametrize(
    "text",
    [
        "\ud800",
        "a\udfffb sk-abcdefgh \ud83d",
        "\udc00passport \ud800x y",
        "mixed \U0001f600 \ud800\udc00 é ж 数 " * 50,
    ],
)
def test_lone_surrogates_are_accepted_and_kept(text):
    rules = [CompiledMaskingRule.from_masking_rule(r) for r in PROVIDER_ORDER]
    rules.append(_compile(r"(?<=[\ud800-\udfff])\w"))
    masked = mask_text(text, rules)
    assert masked == ref.mask_text(text, [ref.ReferenceRule.from_masking_rule(r) for r in PROVIDER_ORDER] + [
        ref.ReferenceRule("OWN", r"(?<=[\ud800-\udfff])\w")
    ])
    # Every surrogate outside a replaced span survives.
    assert [c for c in masked if "\ud800" <= c <= "\udfff"] == [
        c for c in text if "\ud800" <= c <= "\udfff"
    ]


def test_offsets_are_code_points_and_unmatched_text_is_kept_exactly():
    pieces = ["\U0001f600", "é", "\ud800", "ж", "\x00", "\u3000", "数"]
    text = "".join(p * 3 + "SECRET" + str(i) for i, p in enumerate(pieces))
    masked = mask_text(text, [_compile("SECRET\\d")])
    assert masked == "".join(p * 3 + "[MASKED OWN]" for p in pieces)


ALL_CODE_POINTS = "".join(chr(c) for c in range(sys.maxunicode + 1))


@pytest.mark.parametrize("pattern", [r"\s", r"\S+", r"[\s]", r"[\S]+", r"[^\s]+", r"[^\S]"])
def test_whitespace_classes_match_python_on_every_code_point(pattern):
    rule = _compile(pattern)
    assert mask_text(ALL_CODE_POINTS, [rule]) == ref.mask_text(ALL_CODE_POINTS, [ref.ReferenceRule("OWN", pattern)])


@pytest.mark.parametrize(
    ("pattern", "text"),
    [
        (r"\w+", "abc_123 éß Жж 数据 ٣ ² \u0301 \ufe4f x‿y"),
        (r"\bword\b", "word words sword word_ word-word éword"),
        (r"\d+", "12 ٣٤ ² ૬ x"),
        (r"(?i)straße", "STRASSE Straße STRAßE"),
        (r"(?i)k", "k K \u212a"),
        (r"(?i:ж)x", "Жx жx ЖX"),
        (r"end\Z", "end\n end"),
        (r"end$", "x end\n"),
        (r"(?m)^a", "a\nb\na"),
        (r"a.c", "a\nc abc a\rc"),
        (r"\u00e9\U0001F600", "é\U0001f600"),
        (r"x{,2}y", "xxxy y"),
        (r"[]a]+", "]a]b"),
        (r"[[:]+", "[:alpha:] abc"),
        (r"(?P<n>a)(?P=n)", "aa ab"),
        (r"(?<!\w)ab(?=\W|$)", "ab xab ab. ab"),
        (r"[a-c-]+(?#comment)", "x-b-a y"),
        (r"(?#[ a comment)\s+", "a \x1c\t b"),
    ],
)
@pytest.mark.filterwarnings("ignore:Possible nested set:FutureWarning")
def test_python_pattern_syntax_is_honoured(pattern, text):
    assert mask_text(text, [_compile(pattern)]) == ref.mask_text(text, [ref.ReferenceRule("OWN", pattern)])


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    ("pattern", "text"),
    [
        (r"(a+)+$", "a" * 100_000 + "b"),
        (r"(x+x+)+[yz]", "x" * 5_000),
        (r"(\w+\s?)+$", "a" * 5_000 + "!"),
        (r"a*a*a*a*b", "a" * 1_000_000),
        (r"\w+@", "a" * 3_000_000),
        (r"(?:a|b)*c", "ab" * 500_000),
    ],
    ids=["exponential", "nested", "nested-classes", "polynomial", "quadratic", "deep"],
)
def test_pathological_rules_raise_instead_of_hanging(pattern, text):
    with pytest.raises(MaskingRuleError) as info:
        mask_text(text, [_compile(pattern, "SLOW")])
    assert info.value.rule == "SLOW"
    assert info.value.offset is None
    assert any(word in info.value.reason for word in ("limit", "budget"))


@pytest.mark.timeout(60)
def test_built_in_rules_finish_on_hostile_megabyte_inputs():
    hostile = [
        "a" * 1_000_000,
        "-----BEGIN PRIVATE KEY-----" * 40_000,
        "authorization: " * 70_000,
        "password=" * 110_000,
        "a@" * 500_000,
        "eyJ" + "a" * 1_000_000,
        "postgres://" + "a:" * 500_000,
        ("Basic " + "A" * 100) * 10_000,
    ]
    rules = [CompiledMaskingRule.from_masking_rule(r) for r in PROVIDER_ORDER]
    for text in hostile:
        masked = mask_text(text, rules)
        assert mask_text(masked, rules) == masked


def test_concurrent_masking_from_threads_agrees_with_serial_result():
    rules = [CompiledMaskingRule.from_masking_rule(r) for r in PROVIDER_ORDER]
    texts = [f"user{i}@example.com password=pw{i} sk-{'a' * 20}{i} " * 200 for i in range(8)]
    expected = [mask_text(t, rules) for t in texts]
    results: dict[int, list[str]] = {}
    errors: list[BaseException] = []

    def work(index: int) -> None:
        try:
            results[index] = [mask_text(texts[index], rules) for _ in range(20)]
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not errors
    assert all(results[i] == [expected[i]] * 20 for i in range(8))
