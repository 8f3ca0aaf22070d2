"""Tracing spans, recorded through the OpenTelemetry SDK's in-memory exporter."""

from __future__ import annotations

import asyncio
import inspect

import pytest
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode

from tests.foundation.conftest import Unprintable, run_python
from vorn_tools.code_interpreter.observability import SpanAttr, SpanName, set_current_span_attributes, traced
from vorn_tools.code_interpreter.redaction import qualified_type, register_secret


async def test_span_carries_static_and_body_attributes(spans: InMemorySpanExporter) -> None:
    @traced(SpanName.EXECUTE_CODE, **{SpanAttr.BACKEND: "fake", SpanAttr.TEMPLATE_ID: None})
    async def execute_code(code: str, *, timeout: int = 30) -> str:
        """Run code."""
        await asyncio.sleep(0)
        set_current_span_attributes(**{SpanAttr.STATUS: "success", "n": 0, "none": None})
        set_current_span_attributes(**{SpanAttr.STATUS: "error", "flag": False})
        return f"{code}:{timeout}"

    assert inspect.iscoroutinefunction(execute_code) and execute_code.__doc__ == "Run code."
    assert await execute_code("print(1)", timeout=5) == "print(1):5"
    (span,) = spans.get_finished_spans()
    # None is skipped, False and 0 are set, and a later value wins.
    assert (span.name, dict(span.attributes)) == (
        "zib_sandbox.execute_code", {"zib_sandbox.backend": "fake", "zib_sandbox.status": "error", "n": 0, "flag": False}
    )  # fmt: skip
    assert (span.status.status_code, span.events) == (StatusCode.UNSET, ())


@pytest.mark.parametrize("kind", ["sync", "async", "unprintable"])
def test_failure_is_recorded_masked_and_reraised_unchanged(spans: InMemorySpanExporter, kind: str) -> None:
    register_secret("registered-key-9f8e7d6c")
    raised = ValueError("bad key registered-key-9f8e7d6c for https://bot:pa55w0rd@api.example.com")
    raised = Unprintable() if kind == "unprintable" else raised

    def op() -> None:
        raise raised

    async def aop() -> None:
        op()

    with pytest.raises(type(raised)) as caught:
        asyncio.run(traced(SpanName.UPLOAD)(aop)()) if kind == "async" else traced(SpanName.UPLOAD)(op)()
    assert caught.value is raised
    (span,), type_name = spans.get_finished_spans(), qualified_type(raised)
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
    (span,) = spans.get_finished_spans()
    assert span.end_time is not None and (span.status.status_code, span.events) == (StatusCode.UNSET, ())


_CHECK = """
import asyncio
from vorn_tools.code_interpreter import observability as obs
assert obs._TRACING_AVAILABLE is False
@obs.traced(obs.SpanName.EXECUTE_CODE, **{obs.SpanAttr.BACKEND: "x"})
async def run(v):
    obs.set_current_span_attributes(**{obs.SpanAttr.STATUS: "ok"})
    return 1 / v
assert asyncio.run(run(0.5)) == 2 and obs.traced("sync")(lambda v: v + 1)(1) == 2
try:
    asyncio.run(run(0))
except ZeroDivisionError:
    print("TRACING-OFF-OK")
"""


@pytest.mark.parametrize(
    "prelude",
    [
        # Any failure of the probe, not only a missing package, switches tracing off.
        "import sys\nsys.modules['opentelemetry'] = None  # import raises ImportError\n",
        "import opentelemetry.trace\nopentelemetry.trace.get_tracer = lambda *a, **k: 1 / 0\n",
    ],
    ids=["missing-package", "get-tracer-raises"],
)
def test_tracing_degrades_to_pass_through(prelude: str) -> None:
    proc = run_python(prelude + _CHECK)
    # A failed probe is silent: nothing on stderr.
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "TRACING-OFF-OK", "")
