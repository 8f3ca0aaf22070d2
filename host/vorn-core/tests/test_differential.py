"""Differential tests: the engine (prefiltered and exact) against the pure-Python reference."""

from __future__ import annotations

import re

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from vorn_core.masking import BuiltInMaskingRule, CompiledMaskingRule, MaskingRule, _masking, mask_text
from vorn_core.masking.text import LiteralSet

from masking_corpus import CASES, PROVIDER_ORDER
from reference_engine import ReferenceRule
from reference_engine import mask_text as reference_mask_text
from reference_engine import untrusted

PROVIDER = [CompiledMaskingRule.from_masking_rule(r) for r in PROVIDER_ORDER]
BUILT_IN_ORDER = [CompiledMaskingRule.from_masking_rule(r) for r in BuiltInMaskingRule]

# Credential-ish ASCII, separators, \w / \s boundary cases (U+001C..U+001F and
# U+0085 are whitespace to Python, U+180E is not; combining marks and U+203F
# are not word characters), non-ASCII letters and digits, case-folding
# oddities, astral characters and lone surrogates.
ALPHABET = (
    "abcdefkxyzABCDEFKXYZ0123456789-_.:/@=+;,'\"[]{}()<>?&%#~ \t\n\r"
    "\x1c\x1f\x85\xa0\u180e\u2028\u3000\u200b"
    "éßЖж数٣²\u0301\u203f\u017f\u212a"
    "\U0001f600\ud800\udbff\udc00\udfff"
)
FRAGMENTS = [
    "sk-", "sk-proj-", "sk-ant-api03-", "sk-or-v1-", "AKIA", "ASIA", "ghp_", "github_pat_", "AIza", "hf_",
    "xoxb-", "e2b_", "eyJ", ".eyJ", "Bearer ", "Basic ", "Authorization: ", "authorization=", "password=",
    "Password=", ";Pwd=", "api_key: ", "'token': '", '"secret": "', "://", "postgres://", "mongodb+srv://",
    "@", "@example.com", "X-Amz-Signature=", "X-Amz-Credential=", "aws_secret_access_key = ",
    "-----BEGIN RSA PRIVATE KEY-----\n", "\n-----END RSA PRIVATE KEY-----", "[SECRET]", "[MASKED API_KEY]",
    "0123456789abcdef" * 3, "ABCDEFGHIJKLMNOP", "dXNlcjpwYXNz", "==",
]  # fmt: skip


texts = st.lists(st.one_of(st.text(alphabet=ALPHABET, max_size=12), st.sampled_from(FRAGMENTS)), max_size=24).map("".join)
# The same, now and then inside a long text, where candidates are sparse and
# a placeholder's anchors have to be carried a long way.
# ASCII texts take a path of their own (matched in place, one byte a character).
ascii_texts = texts.map(lambda t: t.encode("ascii", "ignore").decode())
long_texts = st.one_of(
    texts,
    ascii_texts,
    st.tuples(texts, texts, st.integers(1, 3000)).map(lambda p: p[0] + "log line: ok é " * p[2] + p[1]),
    st.tuples(ascii_texts, ascii_texts, st.integers(1, 3000)).map(lambda p: p[0] + "log line: ok " * p[2] + p[1]),
)
# The caller's own QUOTED_CREDENTIAL_KV rule takes any quoted value, a
# placeholder included, so a contrived run such as "'token': ''token': 'v'"
# is masked once more on a second pass: no fixed point is asked of that fragment.
corpus_or_texts = st.one_of(long_texts, st.sampled_from([c[2] for c in CASES]))


@pytest.mark.parametrize(
    ("rules", "reference"),
    [(PROVIDER, ReferenceRule.of(PROVIDER_ORDER)), (BUILT_IN_ORDER, ReferenceRule.of(BuiltInMaskingRule))],
    ids=["provider-order", "declaration-order"],
)
def test_rules_agree_with_reference_reach_a_fixed_point_and_keep_unmatched_text(rules, reference):
    # Where this interpreter's re cannot be trusted with a rule, the engine's own checks still run.
    uncompared = untrusted(reference)

    @settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(text=corpus_or_texts)
    def check(text):
        masked = mask_text(text, rules)
        assert masked == mask_text(text, rules, exact=True)
        assert uncompared or masked == reference_mask_text(text, reference)
        assert mask_text(masked, rules) == masked or "'token': '" in text
        # Whatever is not a placeholder comes from the input, in order.
        rest = re.sub(r"\[MASKED [A-Z0-9_]+\]", "", masked)
        it = iter(text)
        assert all(ch in it for ch in rest)

    check()
    if uncompared:
        pytest.skip(uncompared)


# A small grammar of safe patterns: literals, classes, escapes, bounded
# quantifiers, groups, alternation, look-around (fixed-width look-behind),
# anchors and inline flags.
_ATOMS = st.sampled_from(
    ["a", "b", "k", "x", "é", "ж", "-", r"\.", "@", "=", ":", " ", r"\w", r"\W", r"\s", r"\S", r"\d", r"\D",
     ".", "[a-f0-9]", r"[^\s@]", r"[\w-]", "[A-Z]", r"[\S]", r"\ud800", "[\ud800-\udfff]", "\u212a", "[^\u017f]"]
)  # fmt: skip
_QUANT = st.sampled_from(["", "", "?", "*", "+", "{1,3}", "{2}", "{,2}", "+?", "*?"])
_ASSERT = st.sampled_from(["", "", r"\b", r"\B", "^", "$", r"\A", r"\Z", "(?<=a)", r"(?<!\w)", "(?<=:/)", "(?=[a-z])", r"(?!\d)"])


@st.composite
def patterns(draw, depth=0):
    parts = []
    for _ in range(draw(st.integers(1, 4))):
        if depth < 2 and draw(st.integers(0, 5)) == 0:
            kind = draw(st.sampled_from(["(?:{})", "({})", "(?i:{})", "(?:{}|{})"]))
            atom = kind.format(draw(patterns(depth + 1)), draw(patterns(depth + 1)))
            parts.append(atom + draw(st.sampled_from(["", "?", "{1,2}"])))
        else:
            parts.append(draw(_ASSERT) + draw(_ATOMS) + draw(_QUANT))
    body = "".join(parts)
    if depth == 0 and draw(st.booleans()):
        body = "(?i)" + body
    if depth == 0 and "(" in body and "(?" not in body and "((" not in body and draw(st.booleans()):
        body = body.replace("(", "(?P<secret>", 1)
    return body


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(patterns(), patterns(), st.one_of(texts, ascii_texts))
def test_own_patterns_agree_with_reference(first, second, text):
    # Own rules around built-in ones: each sees what the rule before it left.
    records = [MaskingRule(name="OWN", pattern=first), BuiltInMaskingRule.OPENAI_KEY, BuiltInMaskingRule.E2B_KEY,
               MaskingRule(name="KEY", pattern=second)]  # fmt: skip
    rules = [CompiledMaskingRule.from_masking_rule(r) for r in records]
    expected = reference_mask_text(text, ReferenceRule.of(records))
    assert mask_text(text, rules) == expected == mask_text(text, rules, exact=True), (first, second)


@pytest.mark.parametrize(
    ("patterns_", "anchored"),
    [([r"a\Kb", "x+"], [False, True]), ([r"(?x) a b", r"[ab]+", r"(a)\1"], [False, False, False])],
    ids=["one-rule", "whole-set"],
)
def test_rules_without_anchors_still_run_over_the_whole_text(patterns_, anchored):
    natives = [CompiledMaskingRule("OWN", p)._native for p in patterns_]
    rule_set = _masking.RuleSet(natives)
    assert [rule_set.prefiltered(i) for i in range(len(natives))] == anchored
    text = "ab xx aa yz " * 2000
    assert rule_set.mask(text) == _masking.mask(text, natives) != text


@settings(max_examples=300, deadline=None)
@given(st.lists(st.text(alphabet="abé]\ud800\u212ak", min_size=1, max_size=9), max_size=6),
       st.text(alphabet="abé]\ud800[ k\u212a", max_size=80))  # fmt: skip
# Look-alikes in the one-byte view the scan reads: KELVIN SIGN reads as "k",
# U+0169 as the byte of "é".
@example(["ak", "aé"], "a\u212a a\u0169 ak aé")
def test_literal_set_replaces_each_literal_in_turn(literals, text):
    expected = text
    for literal in literals:
        expected = expected.replace(literal, "[S]")
    assert LiteralSet(literals, "[S]").replace(text) == expected


# PCRE2 syntax that Python lacks passes through to the engine: the literal
# analysis must leave each alone or read it right (a quantifier after a
# comment repeats the item before it; a pattern's own callout; \C, which the
# JIT takes only on 32-bit code).
@pytest.mark.parametrize(
    "pattern",
    [r"(?C)=\w{1,3}?(?<!b)*+", r"(?C1)a+", r"a\t(?#c){,2}b", r"(?>[\]]*\C+?\C*(?<n>-{2}\s){1,2})+", r"x(?#c)?y", r"\Kab",
     r"(?i)\]ka"],  # a literal across a placeholder's edge, KELVIN SIGN for its "k"
)
@pytest.mark.parametrize("text", ["ab a\tb a=b =x xy -- A\r\nb @x.io\n" * 40 + "a\t\tb ay", "é ab a=b =x y -- " * 40 + "AB\u212aa"])
def test_pcre_only_syntax_masks_as_the_exact_chain(pattern, text):
    rules = [CompiledMaskingRule("A", r"\x41\C\R?+b*+"), CompiledMaskingRule.from_masking_rule(BuiltInMaskingRule.EMAIL),
             CompiledMaskingRule("OWN", pattern)]  # fmt: skip
    assert mask_text(text, rules) == mask_text(text, rules, exact=True)
