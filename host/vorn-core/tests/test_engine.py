"""The masking engine: rules, errors, limits, offsets and pattern syntax."""

from __future__ import annotations

import pickle
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from vorn_core.masking import BuiltInMaskingRule as B
from vorn_core.masking import CompiledMaskingRule, MaskingRule, MaskingRuleError, mask_text, placeholder

from masking_corpus import CASES, NEAR_MISSES, PROVIDER_ORDER
from reference_engine import ReferenceRule
from reference_engine import mask_text as reference_mask_text
from reference_engine import untrusted

PROVIDER = [CompiledMaskingRule.from_masking_rule(r) for r in PROVIDER_ORDER]


def _records(rules) -> list[MaskingRule | B]:
    return [MaskingRule(name="OWN", pattern=r) if isinstance(r, str) else r for r in rules]


def _agree(text: str, *rules: str | B) -> str:
    """Mask with the rules (own patterns or built-ins) in both engines; return the common result.

    Where this interpreter's ``re`` cannot be trusted with one of the rules the
    reference is not asked: the caller's own assertions still run, then
    ``_skip_if_uncompared`` says why the comparison was left out.
    """
    records = _records(rules)
    masked = mask_text(text, [CompiledMaskingRule.from_masking_rule(r) for r in records])
    reference = ReferenceRule.of(records)
    if untrusted(reference) is None:
        assert masked == reference_mask_text(text, reference), rules
    return masked


def _skip_if_uncompared(*rules: str | B) -> None:
    if reason := untrusted(ReferenceRule.of(_records(rules))):
        pytest.skip(reason)


@pytest.mark.parametrize("case", CASES, ids=lambda case: case[0].name)
def test_each_rule_alone_masks_its_credentials(case):
    rule, secret, text = case
    assert secret in text
    masked = _agree(text, rule)
    assert secret not in masked and placeholder(rule.name) in masked
    _skip_if_uncompared(rule)


def test_provider_order_masks_the_whole_corpus_to_a_fixed_point():
    masked = _agree(text := "\n---\n".join(case[2] for case in CASES), *PROVIDER_ORDER)
    assert [secret for _, secret, _ in CASES if secret in masked] == [] and mask_text(masked, PROVIDER) == masked
    _skip_if_uncompared(*PROVIDER_ORDER)


def test_built_in_rules_compile_with_jit_anchors_and_8_bit_code_and_rules_survive_pickle():
    built_in = [CompiledMaskingRule.from_masking_rule(member) for member in B]
    # Without anchors a rule would run over every whole text: correct, but slow.
    # Without 8-bit code it would put every rule listed with it on 32-bit code.
    assert [rule.name for rule in built_in if not (rule.jit and rule.ascii and rule._native.anchors)] == []
    # A pattern UTF-8 cannot hold, or one too large for 8-bit code, has 32-bit code only.
    assert [CompiledMaskingRule("OWN", p).ascii for p in ("\ud800", "(?:ab|c){0,32768}", "x+")] == [False, False, True]
    copied = pickle.loads(pickle.dumps(CompiledMaskingRule("MY_RULE", "x+")))
    assert mask_text("axxb", [copied]) == "a[MASKED MY_RULE]b"


@pytest.mark.parametrize(
    ("name", "pattern", "error", "reason", "offset"),
    [
        ("BROKEN", "ab(c", MaskingRuleError, "missing closing parenthesis", 4),
        ("BROKEN", "(?<=a+)b", MaskingRuleError, "lookbehind assertion is not fixed length", 0),
        ("BROKEN", "é\\", MaskingRuleError, "\\ at end of pattern", 2),  # offsets count code points
        ("BROKEN", "", MaskingRuleError, "pattern must not be empty", None),
        ("MY-RULE", "x", MaskingRuleError, "rule name must start with a letter and hold only letters, digits and '_'", None),
        ("1RULE", "x", MaskingRuleError, "rule name must start with a letter and hold only letters, digits and '_'", None),
        (b"RULE", "x", TypeError, None, None),
    ],
)  # fmt: skip
def test_bad_rules_name_rule_reason_and_offset(name, pattern, error, reason, offset):
    with pytest.raises(error) as info:
        CompiledMaskingRule(name, pattern)
    if error is MaskingRuleError:
        assert (info.value.rule, info.value.reason, info.value.offset) == (name, reason, offset)
        assert name in str(info.value) and pickle.loads(pickle.dumps(info.value)).args == info.value.args


@pytest.mark.parametrize(
    ("rules", "text", "expected"),
    [
        (["ab"], "xaby", "x[MASKED OWN]y"),
        # Near misses, and values that are already placeholders, stay untouched.
        *((PROVIDER_ORDER, text, text) for text in [
            *NEAR_MISSES, "password=[SECRET] token: [MASKED API_KEY] Authorization: Bearer [SECRET]",
            'secret="[MASKED EMAIL]" Password=[SECRET]; X-Amz-Signature=[SECRET]',
            "Authorization := [MASKED AUTHORIZATION_HEADER] and api_key =>  [SECRET]"]),
        # Empty matches mask nothing, and matching still makes progress.
        (["a*"], "baab", "b[MASKED OWN]b"),
        (["(?=x)"], "xxx", "xxx"),
        (["a*"], "", ""),
        # Only the secret group is replaced when it took part in the match,
        # and never where an earlier replacement already stands.
        (["key=(?P<secret>\\w+)|tok(?P<other>\\d)"], "key=abc tok1", "key=[MASKED OWN] [MASKED OWN]"),
        (["k(?P<secret>x?)="], "k= kx=", "k= k[MASKED OWN]="),
        (["(?=(?P<secret>aa))a"], "aaa", "[MASKED OWN]a"),
        # Each rule sees what the one before left.
        (["sk-\\w+", "\\[MASKED OWN\\] \\w+"], "sk-abc def", "[MASKED OWN]"),
        # Built-in rules keep keys and context visible.
        ([B.AUTHORIZATION_HEADER], "{'Authorization': 'Bearer abc123def456', 'Accept': 'json'}",
         "{'Authorization': 'Bearer [MASKED AUTHORIZATION_HEADER]', 'Accept': 'json'}"),
        ([B.CONN_STRING_CREDS], "postgresql://app:pw@db:5432/x", "postgresql://[MASKED CONN_STRING_CREDS]@db:5432/x"),
        ([B.CONN_STRING_CREDS], "Server=db;User Id=sa;Password=p w;Encrypt=True",
         "Server=db;User Id=sa;Password=[MASKED CONN_STRING_CREDS];Encrypt=True"),
        ([B.GENERIC_CREDENTIAL_KV], 'x {"api_key": "a b", "n": 1} DB_PASSWORD = secret9;',
         'x {"api_key": [MASKED GENERIC_CREDENTIAL_KV], "n": 1} DB_PASSWORD = [MASKED GENERIC_CREDENTIAL_KV];'),
        ([B.AWS_SIGV4_QS], "u?X-Amz-Date=20240101T000000Z&X-Amz-Signature=abc123&x=1",
         "u?X-Amz-Date=20240101T000000Z&X-Amz-Signature=[MASKED AWS_SIGV4_QS]&x=1"),
    ],
)  # fmt: skip
def test_replacement_semantics(rules, text, expected):
    assert _agree(text, *rules) == expected
    _skip_if_uncompared(*rules)


@pytest.mark.parametrize(
    "text", ["\ud800", "a\udfffb sk-abcdefgh \ud83d", "mixed \U0001f600 \ud800\udc00 é ж 数 SECRET1 " * 50]
)
def test_code_points_and_lone_surrogates_are_kept_exactly(text):
    masked = _agree(text, *PROVIDER_ORDER, r"(?<=[\ud800-\udfff])\w", r"SECRET\d")
    # Every surrogate outside a replaced span survives.
    assert [c for c in masked if "\ud800" <= c <= "\udfff"] == [c for c in text if "\ud800" <= c <= "\udfff"]
    _skip_if_uncompared(*PROVIDER_ORDER)


@pytest.mark.parametrize(
    ("pattern", "text"),
    [
        *((p, "".join(map(chr, range(sys.maxunicode + 1)))) for p in (r"\s", r"\S+", r"[\s]", r"[^\S]", r"[^\s]+")),
        (r"\w+", "abc_123 éß Жж 数据 ٣ ² \u0301 \ufe4f x‿y"), (r"\bword\b", "word words sword word_ word-word éword"),
        (r"(?i)straße", "STRASSE Straße STRAßE"), (r"(?i)k", "k K \u212a"),
        (r"end\Z", "end\n end\n"), (r"end$", "x end\n"), (r"(?m)^a", "a\nb\na"), (r"a.c", "a\nc abc a\rc"),
        (r"\u00e9\U0001F600", "é\U0001f600"), (r"x{,2}y", "xxxy y"), (r"[]a]+", "]a]b"), (r"[[:]+", "[:alpha:] abc"),
        (r"(?P<n>a)(?P=n)", "aa ab"), (r"[a-c-]+(?#comment)", "x-b-a y"), (r"(?#[ a comment)\s+", "a \x1c\t b"),
    ],
)  # fmt: skip
@pytest.mark.filterwarnings("ignore:Possible nested set:FutureWarning")
def test_python_pattern_syntax_is_honoured(pattern, text):
    _agree(text, pattern)


# Each check runs in a child process: a time budget that fails to fire would
# hang inside PCRE2, and a bad pointer would crash, where no timeout or
# exception handler of this process could stop it.
_MASK_OWN = """
    from vorn_core.masking import CompiledMaskingRule, MaskingRuleError, mask_text
    try:
        mask_text({text}, [CompiledMaskingRule("SLOW", {pattern!r})])
    except MaskingRuleError as exc:
        print(exc.rule, exc.offset)
"""
_NATIVE = """
    from vorn_core.masking._masking import mask
    try:
        {call}
    except TypeError:
        print("TypeError")
"""


@pytest.mark.parametrize(
    ("code", "expected"),
    [
        *((_MASK_OWN.format(pattern=p, text=t), "SLOW None") for p, t in [
            (r"(a+)+$", '"a" * 100_000 + "b"'), (r"(\w+\s?)+$", '"a" * 5_000 + "!"'),
            (r"a*a*a*a*b", '"a" * 1_000_000'), (r"\w+@", '"a" * 3_000_000'), (r"(?:a|b)*c", '"ab" * 500_000')]),
        *((_NATIVE.format(call=call), "TypeError")
          for call in ["mask('x', [None])", "mask('x', [object()])", "mask('x', None)", "mask(None, [])"]),
    ],
    ids=["exponential", "nested-classes", "polynomial", "quadratic", "deep",
         "none-rule", "object-rule", "none-rules", "none-text"],
)  # fmt: skip
def test_pathological_rules_raise_and_bad_arguments_are_refused(code, expected):
    argv = [sys.executable, "-c", textwrap.dedent(code)]
    result = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout.strip()) == (0, expected), result.stderr


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "text",
    ["a" * 100_000, "-----BEGIN PRIVATE KEY-----" * 4_000, "authorization: " * 7_000, "password=" * 11_000,
     "a@" * 50_000, "eyJ" + "a" * 100_000, "postgres://" + "a:" * 50_000, ("Basic " + "A" * 100) * 1_000,
     "-eyJ" * 25_000 + ".", "\\neyJ-" * 17_000 + ".", "\\nsk-" * 20_000, "Bearer%20" * 11_000,
     "-----BEGIN PRIVATE KEY-----" + "\\\\r\\\\n" * 17_000, ("-----BEGIN PRIVATE KEY-----\\nA: " + "x\\" * 120) * 350,
     "-----BEGIN PRIVATE KEY-----" + "A\\n', '" * 14_000, "-----BEGIN PRIVATE KEY-----" + "A\\u002B\\r\\n" * 9_000,
     ("-----BEGIN PRIVATE KEY-----\n" + "\t" * 64 + "A: " + "\\\\" * 100 + "\n") * 300,
     "-----BEGIN PRIVATE KEY-----" + "\\\\\\n" * 400_000, "-----BEGIN PRIVATE KEY-----" + "A\\n', '" * 500_000,
     "-----BEGIN PRIVATE KEY-----" + "\\r\\n" * 1_000_000,
     ("-----BEGIN '" + " " * 50) * 2_000, "Private-Lines: 12 " * 6_000 + "Private-Lines: 1\n" * 6_000,
     ("-----BEGIN PRIVATE KEY-----\\nA:\\\n  \\ " + "x" * 50 + "\\n'\n b'") * 1_000],
)  # fmt: skip
def test_built_in_rules_finish_on_hostile_inputs(text):
    # A rule gone quadratic overruns its time budget on 100k code points by far and
    # raises MaskingRuleError; a linear one stays far inside it, even on a busy machine.
    # A key rule that spends its match limit on every escape of a long body raises
    # on the texts of a few MB.
    masked = mask_text(text, PROVIDER)
    assert mask_text(masked, PROVIDER) == masked


def test_concurrent_masking_from_threads_agrees_with_serial_result():
    texts = [f"user{i}@example.com password=pw{i} sk-{'a' * 20}{i} " * 200 for i in range(8)]
    expected = [mask_text(t, PROVIDER) for t in texts] * 20
    with ThreadPoolExecutor(max_workers=8) as pool:
        assert list(pool.map(lambda t: mask_text(t, PROVIDER), texts * 20, timeout=60)) == expected
