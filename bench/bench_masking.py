"""Masking throughput of ``redact``: the PCRE2 engine against the pure-Python reference.

Prints numbers only. Run with ``.venv/bin/python bench/bench_masking.py``.

* ``redact`` against the exact chain (every rule over the whole text, every
  registered form replaced in turn, as the engine worked before its literal
  scan), on 1 KB and 1 MB of log text without credentials, with a few, and
  dense with them, beside the floor: one pass over the text;
* throughput (MB/s of UTF-8 input) of ``redaction.redact`` with the 23 provider
  rules and 10 registered secrets, on 1 KB, 64 KB and 1 MB provider-like texts,
  once with the C++ engine and once with the reference engine from
  ``host/vorn-core/tests/reference_engine.py`` swapped in;
* per rule, the worst time over a set of hostile 1 MB inputs, and the
  private-key rule's time on key-shaped hostile texts of 0.5, 1 and 2 MB;
* the time for a pathological own rule to fail instead of hanging;
* the private-key rule's share: ``mask_text`` with the provider rules against
  the same rules without ``PRIVATE_KEY_BLOCK`` on 1 KB, 64 KB and 1 MB (no
  credentials, a few, dense), which path each set takes (ASCII texts run on
  8-bit code only when every rule has it), the rule's compile time, and the
  import time of ``vorn_tools.code_interpreter.redaction`` with the peak
  resident memory (VmHWM) of a fresh interpreter that imports it, beside a
  bare interpreter's.
"""

from __future__ import annotations

import importlib.util
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from bench._quick import brief, sizes  # noqa: E402
from vorn_core.masking import CompiledMaskingRule, MaskingRule, MaskingRuleError, mask_text  # noqa: E402
from vorn_tools.code_interpreter import redaction  # noqa: E402


def _load_reference():
    path = ROOT / "host" / "vorn-core" / "tests" / "reference_engine.py"
    spec = importlib.util.spec_from_file_location("vorn_core_reference_engine", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


REF = _load_reference()
REF_RULES = tuple(REF.ReferenceRule(rule.name, rule.pattern) for rule in redaction._PROVIDER_ERROR_RULES)

SECRETS = [f"registered-secret-{i:02d}-{'x' * (8 + i)}" for i in range(10)]

BLOCK = """Traceback (most recent call last):
  File "/srv/app/agent.py", line 88, in run
    result = await sandbox.execute_code(code)
  File "/srv/venv/lib/python3.13/site-packages/e2b/sandbox_async/main.py", line 412, in run_code
    raise AuthenticationException(message)
e2b.exceptions.AuthenticationException: 401: Invalid API key {secret}
httpx.HTTPStatusError: Client error '401 Unauthorized' for url 'https://api.e2b.dev/sandboxes'
request headers: {{'Authorization': 'Bearer tok9{n}abcdefghijklmnopqrstuv', 'User-Agent': 'e2b-python-sdk/2.6'}}
response body: {{"code": 401, "message": "Invalid API key e2b_0123456789abcdef0123456789abcdef0123{n:04x}", "requestId": "req_{n}"}}
openai.AuthenticationError: Error code: 401 - {{'error': {{'message': 'Incorrect API key provided: sk-proj-AbCdEf{n}GhIjKlMnOpQrStUvWxYz0123.', 'type': 'invalid_request_error'}}}}
sqlalchemy.exc.OperationalError: could not connect to postgresql://app:pw{n}@db.internal:5432/app (contact ops{n}@example.com)
botocore.exceptions.ClientError: An error occurred (InvalidAccessKeyId): The AWS Access Key Id AKIAIOSFODNN7EXAMPL{n:01d} does not exist
INFO sandbox {n} ready in 812 ms; executed cell 3, stdout: 'loss=0.0312 acc=0.9871', files=['/files/out.csv']
"""


LOG_LINES = [
    "2026-12-06 10:{m:02d}:{s:02d} INFO  worker-{n} executed cell {n} in {ms} ms; stdout: 'loss=0.0{n}12 acc=0.98{n}'",
    "2026-12-06 10:{m:02d}:{s:02d} DEBUG GET https://api.example.org/v1/sandboxes/sbx-{n}/files?path=/files/out{n}.csv 200",
    '  File "/srv/app/agent.py", line {ms}, in run_step\n    result = await sandbox.execute_code(code, timeout={n})',
    "2026-12-06 10:{m:02d}:{s:02d} WARN  retrying request {n} after ReadTimeout (attempt 2 of 3); files=['/files/plot{n}.png']",
]


def log_text(size: int, every: int = 0) -> str:
    """Ordinary log lines; with ``every``, a block of provider errors every ``every`` bytes."""
    parts, total, n, next_block = [], 0, 0, every
    while total < size:
        line = LOG_LINES[n % len(LOG_LINES)].format(m=n % 60, s=n * 7 % 60, n=n % 97, ms=n % 1000) + "\n"
        if every and total >= next_block:
            line += BLOCK.format(secret=SECRETS[n % len(SECRETS)], n=n % 10)
            next_block += every
        parts.append(line)
        total += len(line.encode())
        n += 1
    return "".join(parts)[:size]


def redact_exact(text: str) -> str:
    """``redact`` as it ran before the literal scan: forms in turn, every rule over the whole text."""
    for form in sorted(redaction._SECRETS._forms, key=redaction._longest_first):
        text = text.replace(form, redaction.SECRET_PLACEHOLDER)
    try:
        return mask_text(text, redaction._PROVIDER_ERROR_RULES, exact=True)
    except MaskingRuleError:
        return redaction.REDACTION_FAILED


def against_exact() -> None:
    print("redact() against the exact chain (23 rules, 10 registered secrets); times in ms")
    print(f"{'text':<24} {'exact':>9} {'redact':>9} {'speed-up':>9} {'floor':>8} {'x floor':>8}")
    texts = {
        "1 KB, none": log_text(1024),
        "1 KB, provider errors": provider_text(1024),
        "1 MB, none": log_text(1 << 20),
        "1 MB, a few (1 per 64K)": log_text(1 << 20, every=64 * 1024),
        "1 MB, dense": provider_text(1 << 20),
    }
    for label, text in sizes(*texts.items()):
        assert redaction.redact(text) == redact_exact(text), f"engines disagree on {label}"
        exact = best_time(redact_exact, text)
        fast = best_time(redaction.redact, text)
        floor = best_time(lambda t: t.count("\x00"), text)
        print(f"{label:<24} {exact * 1e3:9.3f} {fast * 1e3:9.3f} {exact / fast:8.1f}x {floor * 1e3:8.3f} {fast / floor:7.1f}x")
    print()


def provider_text(size: int) -> str:
    parts, total, n = [], 0, 0
    while total < size:
        block = BLOCK.format(secret=SECRETS[n % len(SECRETS)], n=n % 10)
        parts.append(block)
        total += len(block.encode())
        n += 1
    return "".join(parts)[:size]


def best_time(func, text: str, min_total: float = 0.5, min_runs: int = 3) -> float:
    runs: list[float] = []
    started = time.perf_counter()
    while len(runs) < brief(min_runs, 1) or time.perf_counter() - started < brief(min_total, 0.0):
        t0 = time.perf_counter()
        func(text)
        runs.append(time.perf_counter() - t0)
        if len(runs) >= 200:
            break
    return min(runs)


def redact_with_reference(text: str) -> str:
    saved = redaction.mask_text, redaction._PROVIDER_ERROR_RULES
    redaction.mask_text, redaction._PROVIDER_ERROR_RULES = REF.mask_text, REF_RULES
    try:
        return redaction.redact(text)
    finally:
        redaction.mask_text, redaction._PROVIDER_ERROR_RULES = saved


def throughput() -> None:
    print("redact() throughput, 23 provider rules + 10 registered secrets")
    print(f"{'size':>8} {'C++ MB/s':>10} {'ref MB/s':>10} {'speed-up':>9}")
    for label, size in sizes(("1 KB", 1024), ("64 KB", 64 * 1024), ("1 MB", 1024 * 1024)):
        text = provider_text(size)
        assert redaction.redact(text) == redact_with_reference(text), "engines disagree"
        mb = len(text.encode()) / 1e6
        native = best_time(redaction.redact, text)
        reference = best_time(redact_with_reference, text)
        print(f"{label:>8} {mb / native:10.1f} {mb / reference:10.1f} {reference / native:8.1f}x")


HOSTILE = {
    "letters": "a" * 1_000_000,
    "word-runs": ("abcdefgh" * 8 + " ") * 15_000,
    "pem-begins": "-----BEGIN PRIVATE KEY-----" * 37_000,
    "auth-keys": "authorization: " * 66_000,
    "kv-keys": "password=" * 111_000,
    "at-signs": "a@" * 500_000,
    "jwt-ish": "eyJ" + "a" * 1_000_000,
    "url-ish": "postgres://" + "a:" * 500_000,
    "basic-ish": ("Basic " + "A" * 100) * 9_500,
    "sk-runs": ("sk-" + "a" * 61 + " ") * 15_600,
    "quotes": "'" + "a" * 1_000_000,
}


def per_rule() -> None:
    print()
    print("per rule, worst of the hostile 1 MB inputs (ms)")
    worst_overall = 0.0
    for rule in redaction._PROVIDER_ERROR_RULES:
        worst, worst_name = 0.0, ""
        for name, text in sizes(*HOSTILE.items()):
            elapsed = best_time(lambda t, r=rule: mask_text(t, [r]), text, min_total=0.0, min_runs=3)
            if elapsed > worst:
                worst, worst_name = elapsed, name
        worst_overall = max(worst_overall, worst)
        print(f"  {rule.name:<22} {worst * 1e3:8.2f}  ({worst_name})")
    print(f"  worst rule on any hostile input: {worst_overall * 1e3:.2f} ms")
    big = max(HOSTILE.values(), key=len)
    t0 = time.perf_counter()
    redaction.redact(big)
    print(f"  redact() of the largest hostile input ({len(big)} chars): {(time.perf_counter() - t0) * 1e3:.2f} ms")


# Key-shaped hostile texts for the private-key rule, by size in bytes: one
# BEGIN line and a body as long as the text, or BEGIN lines over and over.
_INDENTED_HEADER = "-----BEGIN PRIVATE KEY-----\n" + "\t" * 60 + "A: " + "\\" * 200 + "\n"
PEM_HOSTILE = {
    "long body": lambda n: "-----BEGIN PRIVATE KEY-----\n" + "A" * n,
    "escaped breaks": lambda n: "-----BEGIN PRIVATE KEY-----" + "A\\r\\n" * (n // 5),
    "list items": lambda n: "-----BEGIN PRIVATE KEY-----" + "A\\n', '" * (n // 8),
    "\\u002B escapes": lambda n: "-----BEGIN PRIVATE KEY-----" + "A\\u002B" * (n // 7),
    "indented headers": lambda n: _INDENTED_HEADER * (n // len(_INDENTED_HEADER)),
    "begin lines": lambda n: "-----BEGIN RSA PRIVATE KEY-----\n" * (n // 32),
}


def private_key_growth() -> None:
    """The private-key rule alone on hostile texts of 0.5, 1 and 2 MB: linear work shows as doubling times."""
    rule = next(rule for rule in redaction._PROVIDER_ERROR_RULES if rule.name == "PRIVATE_KEY_BLOCK")
    print()
    print("private-key rule alone on hostile texts (ms)")
    print(f"{'text':<18} {'0.5 MB':>8} {'1 MB':>8} {'2 MB':>8} {'2 MB / 0.5 MB':>14}")
    for name, make in sizes(*PEM_HOSTILE.items()):
        lengths = (1 << 19, 1 << 20, 1 << 21)
        times = [best_time(lambda t: mask_text(t, [rule]), make(size), min_total=0.0) for size in lengths]
        print(f"{name:<18} " + " ".join(f"{t * 1e3:8.2f}" for t in times) + f" {times[2] / times[0]:13.1f}x")


def pathological() -> None:
    print()
    print("pathological own rules: time until MaskingRuleError (ms)")
    cases = [
        ("(a+)+$", "a" * 100_000 + "b"),
        (r"(\w+\s?)+$", "a" * 5_000 + "!"),
        ("a*a*a*a*b", "a" * 1_000_000),
        (r"\w+@", "a" * 1_000_000),
    ]
    for pattern, text in sizes(*cases):
        rule = CompiledMaskingRule.from_masking_rule(MaskingRule(name="SLOW", pattern=pattern))
        t0 = time.perf_counter()
        try:
            mask_text(text, [rule])
            outcome = "finished"
        except MaskingRuleError as exc:
            outcome = exc.reason
        print(f"  {pattern:<14} on {len(text):>9} chars: {(time.perf_counter() - t0) * 1e3:8.2f}  ({outcome})")


# Run in a fresh interpreter: its own peak resident memory in MB. VmHWM is the
# high-water mark of the address space exec gave the child; ru_maxrss is not
# (Linux carries the parent's peak at the fork over into it, so it grows with
# the parent). Where /proc is missing, ru_maxrss is the best there is.
_PEAK_MB = """
import resource, sys
def peak_mb():
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / (1 << 20 if sys.platform == "darwin" else 1024)
"""


def _import_figures() -> tuple[float, float, float]:
    """Import time (ms, cumulative, from -X importtime) of ``vorn_tools.code_interpreter.redaction``,
    and the peak resident memory (MB) of a fresh interpreter with it imported and of a bare one."""
    code = _PEAK_MB + "import vorn_tools.code_interpreter.redaction\nprint(peak_mb())"
    argv = [sys.executable, "-X", "importtime", "-c", code]
    run = subprocess.run(argv, capture_output=True, text=True, check=True, timeout=120)
    line = next(x for x in run.stderr.splitlines() if x.rstrip().endswith("| vorn_tools.code_interpreter.redaction"))
    argv = [sys.executable, "-c", _PEAK_MB + "print(peak_mb())"]
    bare = subprocess.run(argv, capture_output=True, text=True, check=True, timeout=120)
    return int(line.split("|")[1]) / 1e3, float(run.stdout), float(bare.stdout)


def private_key_share(rules=None) -> None:
    """The provider rules against the same rules without the private-key rule."""
    full = tuple(rules or redaction._PROVIDER_ERROR_RULES)
    without = tuple(rule for rule in full if rule.name != "PRIVATE_KEY_BLOCK")
    pem = next(rule for rule in full if rule.name == "PRIVATE_KEY_BLOCK")
    print()
    print("the private-key rule's share: mask_text() with the provider rules, with and without it (ms)")
    print(f"  ASCII path: with {all(r.ascii for r in full)}, without {all(r.ascii for r in without)}")
    print(f"{'text':<24} {'with':>9} {'without':>9} {'ratio':>7}")
    for label, size in sizes(("1 KB", 1024), ("64 KB", 64 * 1024), ("1 MB", 1 << 20)):
        texts = {
            "none": log_text(size),
            "few": log_text(size, every=min(64 * 1024, size // 2)),
            "dense": provider_text(size),
        }
        for kind, text in texts.items():
            with_rule = best_time(lambda t: mask_text(t, full), text)
            without_rule = best_time(lambda t: mask_text(t, without), text)
            print(f"{label + ', ' + kind:<24} {with_rule * 1e3:9.3f} {without_rule * 1e3:9.3f} {with_rule / without_rule:6.2f}x")
    compile_times = []
    for _ in range(20):
        t0 = time.perf_counter()
        CompiledMaskingRule(pem.name, pem.pattern)
        compile_times.append(time.perf_counter() - t0)
    print(f"  compiling PRIVATE_KEY_BLOCK: {min(compile_times) * 1e3:.2f} ms")
    figures = [_import_figures() for _ in range(brief(5, 1))]
    peak, bare = min(f[1] for f in figures), min(f[2] for f in figures)
    print(
        f"  import of vorn_tools.code_interpreter.redaction: {min(f[0] for f in figures):.1f} ms, "
        f"peak RSS of the importing interpreter {peak:.1f} MB "
        f"(a bare one: {bare:.1f} MB, so the import adds {peak - bare:.1f} MB)"
    )


def main() -> None:
    for secret in SECRETS:
        redaction.register_secret(secret)
    against_exact()
    throughput()
    per_rule()
    private_key_growth()
    pathological()
    private_key_share()


if __name__ == "__main__":
    main()
