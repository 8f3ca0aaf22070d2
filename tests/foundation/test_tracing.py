"""Tracing spans, recorded through the OpenTelemetry SDK's in-memory exporter."""

from __future__ import annotations

import asyncio
import inspect
from typing import Any

import pytest
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode

from tests.foundation.conftest import run_python
from vorn_tools.code_interpreter.observability import SpanAttr, SpanName, set_current_span_attributes, traced
from vorn_tools.code_interpreter.redaction import qualified_type, register_secret


def _only_span(spans: InMemorySpanExporter) -> Any:
    finished = spans.get_finished_spans()
    assert len(finished) == 1, [s.name for s in finished]
    return finished[0]


async def test_span_carries_static_and_body_attributes(spans: InMemorySpanExporter) -> None:
    @traced(SpanName.EXECUTE_CODE, **{SpanAttr.BACKEND: "fake", SpanAttr.TEMPLATE_ID: None})
    async def execute_code(code: str, *, timeout: int = 30) -> str:
        """Run code."""
        await asyncio.sleep(0)
        set_current_span_attributes(**{SpanAttr.SANDBOX_ID: "sbx-1", SpanAttr.STATUS: "success", "n": 0})
        set_current_span_attributes(**{SpanAttr.STATUS: "error", "flag": False, "none": None})
        return f"{code}:{timeout}"

    assert inspect.iscoroutinefunction(execute_code) and execute_code.__doc__ == "Run code."
    assert await execute_code("print(1)", timeout=5) == "print(1):5"
    span = _only_span(spans)
    assert span.name == "zib_sandbox.execute_code"
    # None is skipped, False and 0 are set, and a later value wins.
    assert dict(span.attributes) == {
        "zib_sandbox.backend": "fake", "zib_sandbox.sandbox_id": "sbx-1", "zib_sandbox.status": "error",
        "n": 0, "flag": False,
    }  # fmt: skip
    assert (span.status.status_code, span.events) == (StatusCode.UNSET, ())


class _UnprintableError(Exception):
    def __str__(self) -> str:
        raise RuntimeError("__str__ is broken")


@pytest.mark.parametrize("kind", ["sync", "async", "unprintable"])
def test_failure_is_recorded_masked_and_reraised_unchanged(spans: InMemorySpanExporter, kind: str) -> None:
    register_secret("registered-key-9f8e7d6c")
    raised = ValueError("bad key registered-key-9f8e7d6c for https://bot:pa55w0rd@api.example.com")
    raised = _UnprintableError() if kind == "unprintable" else raised

    def op() -> None:
        raise raised

    async def aop() -> None:
        op()

    with pytest.raises(type(raised)) as caught:
        asyncio.run(traced(SpanName.UPLOAD)(aop)()) if kind == "async" else traced(SpanName.UPLOAD)(op)()
    assert caught.value is raised
    span, type_name = _only_span(spans), qualified_type(raised)
    (event,) = span.events
    attrs = dict(event.attributes)
    assert (span.status.status_code, span.status.description, event.name) == (StatusCode.ERROR, type_name, "exception")
    assert attrs["exception.type"] == type_name
    assert attrs["exception.stacktrace"].startswith("Traceback (most recent call last):")
    # What cannot be rendered is replaced by the type name; nothing raw reaches the span.
    masked = "bad key [SECRET] for https://[MASKED URL_CREDENTIALS]api.example.com"
    assert attrs["exception.message"] == (type_name if kind == "unprintable" else masked)
    assert not any(raw in value for value in attrs.values() for raw in ("registered-key", "pa55w0rd"))


async def test_cancellation_is_not_recorded_as_an_error(spans: InMemorySpanExporter) -> None:
    task = asyncio.create_task(traced(SpanName.EXECUTE_CODE)(asyncio.sleep)(3600))
    await asyncio.sleep(0)  # the task starts and opens its span
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    span = _only_span(spans)
    assert span.end_time is not None and (span.status.status_code, span.events) == (StatusCode.UNSET, ())


async def test_concurrent_nested_spans_keep_their_own_attributes(spans: InMemorySpanExporter) -> None:
    @traced(SpanName.EXECUTE_CODE)
    async def inner(sandbox_id: str) -> None:
        await asyncio.sleep(0)
        set_current_span_attributes(**{SpanAttr.SANDBOX_ID: sandbox_id})

    @traced("outer")
    async def outer() -> None:
        await asyncio.gather(*(inner(f"sbx-{i}") for i in range(3)))
        set_current_span_attributes(after="inner")  # the outer span is current again

    await outer()
    set_current_span_attributes(stray="x")  # outside every span: nothing happens
    (root,) = [s for s in spans.get_finished_spans() if s.name == "outer"]
    inners = [s for s in spans.get_finished_spans() if s.name == SpanName.EXECUTE_CODE]
    assert dict(root.attributes) == {"after": "inner"}
    assert sorted(dict(s.attributes)[SpanAttr.SANDBOX_ID] for s in inners) == ["sbx-0", "sbx-1", "sbx-2"]
    assert all(len(s.attributes) == 1 and s.parent.span_id == root.context.span_id for s in inners)


# --- tracing absent or broken, in a fresh interpreter -------------------------------

_BLOCK_IMPORT = """
import importlib.abc, sys
class _Block(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "opentelemetry":
            raise {error}("opentelemetry blocked for this test")
sys.meta_path.insert(0, _Block())
"""
_BROKEN_GET_TRACER = "import opentelemetry.trace\nopentelemetry.trace.get_tracer = lambda *a, **k: 1 / 0\n"
_CHECK = """
import asyncio
from vorn_tools.code_interpreter import observability as obs
assert obs._TRACING_AVAILABLE is False
own = KeyError("own")

@obs.traced(obs.SpanName.EXECUTE_CODE, **{obs.SpanAttr.BACKEND: "x"})
async def run(v):
    obs.set_current_span_attributes(**{obs.SpanAttr.STATUS: "ok"})
    if v is None:
        raise own
    return v * 2

assert asyncio.run(run(21)) == 42
assert obs.traced(obs.SpanName.DOWNLOAD)(lambda v: v + 1)(1) == 2
try:
    asyncio.run(run(None))
except KeyError as exc:
    print("TRACING-OFF-OK" if exc is own else "wrong exception")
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
