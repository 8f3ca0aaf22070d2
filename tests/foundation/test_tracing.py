"""Tracing spans, recorded through the OpenTelemetry SDK's in-memory exporter."""

from __future__ import annotations

import asyncio
import inspect
from typing import Any

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode

from tests.foundation.conftest import run_python
from vorn_tools.code_interpreter.observability import SpanAttr, SpanName, set_current_span_attributes, traced
from vorn_tools.code_interpreter.redaction import register_secret


def _only_span(spans: InMemorySpanExporter) -> Any:
    finished = spans.get_finished_spans()
    assert len(finished) == 1, [s.name for s in finished]
    return finished[0]


class _Backend:
    @traced(SpanName.EXECUTE_CODE, **{SpanAttr.BACKEND: "fake", SpanAttr.TEMPLATE_ID: None})
    async def execute_code(self, code: str, *, timeout: int = 30) -> str:
        """Run code."""
        await asyncio.sleep(0)
        set_current_span_attributes(**{SpanAttr.SANDBOX_ID: "sbx-1", SpanAttr.STATUS: "success", "n": 0})
        set_current_span_attributes(**{SpanAttr.STATUS: "error", "flag": False, "empty": "", "none": None})
        return f"{code}:{timeout}"

    @traced(SpanName.DOWNLOAD, **{SpanAttr.BACKEND: "fake"})
    def download(self, path: str) -> bytes:
        """Download a file."""
        set_current_span_attributes(**{SpanAttr.FILE_PATH: path})
        return b"data"


async def test_span_carries_static_and_body_attributes(spans: InMemorySpanExporter) -> None:
    assert await _Backend().execute_code("print(1)", timeout=5) == "print(1):5"
    span = _only_span(spans)
    assert span.name == "zib_sandbox.execute_code"
    # None is skipped, False / 0 / "" are set, and a later value wins.
    assert dict(span.attributes) == {
        "zib_sandbox.backend": "fake", "zib_sandbox.sandbox_id": "sbx-1", "zib_sandbox.status": "error",
        "n": 0, "flag": False, "empty": "",
    }  # fmt: skip
    assert (span.status.status_code, span.events) == (StatusCode.UNSET, ())

    spans.clear()
    assert _Backend().download("/files/out.csv") == b"data"
    span = _only_span(spans)
    assert span.name == "zib_sandbox.file.download"
    assert dict(span.attributes) == {"zib_sandbox.backend": "fake", "zib_sandbox.file_path": "/files/out.csv"}


def test_wrappers_keep_the_wrapped_function_identity() -> None:
    method = _Backend.execute_code
    assert (method.__name__, method.__qualname__) == ("execute_code", "_Backend.execute_code")
    assert method.__doc__ == "Run code."
    assert inspect.iscoroutinefunction(method) and not inspect.iscoroutinefunction(_Backend.download)
    assert _Backend.download.__wrapped__.__name__ == "download"


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_failure_is_recorded_masked_and_reraised_unchanged(spans: InMemorySpanExporter, kind: str) -> None:
    secret = "registered-key-9f8e7d6c"
    register_secret(secret)
    raised = ValueError(f"bad key {secret} for https://bot:pa55w0rd@api.example.com")

    def op() -> None:
        raise raised

    async def aop() -> None:
        raise raised

    with pytest.raises(ValueError) as caught:
        asyncio.run(traced(SpanName.UPLOAD)(op if kind == "sync" else aop)())  # sync raises before asyncio.run
    assert caught.value is raised

    span = _only_span(spans)
    assert (span.status.status_code, span.status.description) == (StatusCode.ERROR, "builtins.ValueError")
    (event,) = span.events
    attrs = dict(event.attributes)
    assert (event.name, list(attrs)) == ("exception", ["exception.type", "exception.message", "exception.stacktrace"])
    assert attrs["exception.type"] == "builtins.ValueError"
    assert attrs["exception.message"].startswith("bad key [SECRET] for https://")
    assert attrs["exception.stacktrace"].startswith("Traceback (most recent call last):")
    assert "ValueError: bad key [SECRET]" in attrs["exception.stacktrace"]
    assert not any(raw in value for value in attrs.values() for raw in (secret, "pa55w0rd"))


class _UnprintableError(Exception):
    def __str__(self) -> str:
        raise RuntimeError("__str__ is broken")


def test_unrenderable_exception_still_reaches_the_caller(spans: InMemorySpanExporter) -> None:
    def op() -> None:
        raise _UnprintableError()

    with pytest.raises(_UnprintableError):
        traced(SpanName.TERMINATE)(op)()
    span = _only_span(spans)
    type_name = f"{__name__}._UnprintableError"
    attrs = dict(span.events[0].attributes)
    assert span.status.description == attrs["exception.type"] == attrs["exception.message"] == type_name
    assert attrs["exception.stacktrace"].startswith("Traceback (most recent call last):")


async def test_cancellation_is_not_recorded_as_an_error(spans: InMemorySpanExporter) -> None:
    started = asyncio.Event()

    @traced(SpanName.EXECUTE_CODE)
    async def op() -> None:
        started.set()
        await asyncio.Event().wait()

    task = asyncio.create_task(op())
    await asyncio.wait_for(started.wait(), timeout=5)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    span = _only_span(spans)
    assert span.end_time is not None
    assert (span.status.status_code, span.events) == (StatusCode.UNSET, ())


async def test_nested_and_concurrent_spans_keep_their_own_attributes(spans: InMemorySpanExporter) -> None:
    @traced(SpanName.EXECUTE_CODE)
    async def inner(sandbox_id: str) -> str:
        await asyncio.sleep(0)
        set_current_span_attributes(**{SpanAttr.SANDBOX_ID: sandbox_id})
        await asyncio.sleep(0)
        return sandbox_id

    @traced("outer")
    async def outer() -> list[str]:
        results = await asyncio.gather(*(inner(f"sbx-{i}") for i in range(3)))
        set_current_span_attributes(after="inner")  # the outer span is current again
        return results

    assert await outer() == ["sbx-0", "sbx-1", "sbx-2"]
    # Outside every span the current span does not record: nothing happens.
    assert not trace.get_current_span().is_recording()
    assert set_current_span_attributes(stray="x") is None
    (root,) = [s for s in spans.get_finished_spans() if s.name == "outer"]
    inners = [s for s in spans.get_finished_spans() if s.name == SpanName.EXECUTE_CODE]
    assert dict(root.attributes) == {"after": "inner"}
    assert sorted(dict(s.attributes)[SpanAttr.SANDBOX_ID] for s in inners) == ["sbx-0", "sbx-1", "sbx-2"]
    assert all(len(s.attributes) == 1 and s.parent.span_id == root.context.span_id for s in inners)


async def test_spans_follow_the_call_not_a_returned_coroutine(spans: InMemorySpanExporter) -> None:
    async def body() -> int:
        set_current_span_attributes(late="yes")
        return 7

    traced("never")(body)().close()  # a coroutine that never runs opens no span
    assert spans.get_finished_spans() == ()
    coro = traced("maker")(lambda: body())()
    assert len(spans.get_finished_spans()) == 1  # ended before the coroutine runs
    assert await coro == 7
    assert "late" not in dict(_only_span(spans).attributes)


# --- tracing absent or broken, in a fresh interpreter -------------------------------

_BLOCK_IMPORT = """
import importlib.abc, sys
class _Block(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "opentelemetry":
            raise {error}("opentelemetry blocked for this test")
sys.meta_path.insert(0, _Block())
"""
_BROKEN_GET_TRACER = """
import opentelemetry.trace
def _boom(*args, **kwargs):
    raise RuntimeError("tracer provider exploded")
opentelemetry.trace.get_tracer = _boom
"""
_CHECK = """
import asyncio, sys
from vorn_tools.code_interpreter import observability as obs
assert (obs._TRACING_AVAILABLE, obs.trace, obs._tracer) == (False, None, None)
sys.meta_path[:] = [f for f in sys.meta_path if type(f).__name__ != "_Block"]
for name in [n for n in sys.modules if n.startswith("opentelemetry")]:
    del sys.modules[name]
import opentelemetry.trace  # importable again, but the verdict holds for the process
own = KeyError("own")

@obs.traced(obs.SpanName.EXECUTE_CODE, **{obs.SpanAttr.BACKEND: "x"})
async def run(v):
    assert obs.set_current_span_attributes(**{obs.SpanAttr.STATUS: "ok"}) is None
    if v is None:
        raise own
    return v * 2

assert asyncio.run(run(21)) == 42
assert obs.traced(obs.SpanName.DOWNLOAD)(lambda v: v + 1)(1) == 2
try:
    asyncio.run(run(None))
    raise AssertionError("exception swallowed")
except KeyError as exc:
    assert exc is own
assert obs._TRACING_AVAILABLE is False
print("TRACING-OFF-OK")
"""


@pytest.mark.parametrize(
    "prelude",
    [_BLOCK_IMPORT.format(error="ImportError"), _BLOCK_IMPORT.format(error="RuntimeError"), _BROKEN_GET_TRACER],
    ids=["missing-package", "import-raises-non-import-error", "get-tracer-raises"],
)
def test_tracing_degrades_to_pass_through(prelude: str) -> None:
    proc = run_python(prelude + _CHECK)
    # A failed probe is silent: nothing on stderr.
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "TRACING-OFF-OK", "")
