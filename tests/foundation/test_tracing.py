"""Tracing spans, recorded through the OpenTelemetry SDK's in-memory exporter."""

from __future__ import annotations

import asyncio
import inspect
import textwrap
from typing import Any

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode

from tests.foundation.conftest import run_python
from vorn_tools.code_interpreter import observability
from vorn_tools.code_interpreter.observability import (
    SpanAttr,
    SpanName,
    set_current_span_attributes,
    traced,
)
from vorn_tools.code_interpreter.redaction import register_secret

def _only_span(spans: InMemorySpanExporter) -> Any:
    finished = spans.get_finished_spans()
    assert len(finished) == 1, [s.name for s in finished]
    return finished[0]


# --- names and attributes ---------------------------------------------------


class _Backend:
    @traced(SpanName.EXECUTE_CODE, **{SpanAttr.BACKEND: "fake", SpanAttr.TEMPLATE_ID: None})
    async def execute_code(self, code: str, *, timeout: int = 30) -> str:
        """Run code."""
        await asyncio.sleep(0)
        set_current_span_attributes(
            **{
                SpanAttr.SANDBOX_ID: "sbx-1",
                SpanAttr.STATUS: "success",
                SpanAttr.FILE_COUNT: 0,
                SpanAttr.FILE_PATH: "",
                SpanAttr.TOTAL_BYTES: None,
            }
        )
        set_current_span_attributes(**{SpanAttr.STATUS: "error", "flag": False})
        return f"{code}:{timeout}"

    @traced(SpanName.DOWNLOAD, **{SpanAttr.BACKEND: "fake"})
    def download(self, path: str) -> bytes:
        """Download a file."""
        set_current_span_attributes(**{SpanAttr.FILE_PATH: path})
        return b"data"


async def test_async_span_carries_static_and_body_attributes(spans: InMemorySpanExporter) -> None:
    assert await _Backend().execute_code("print(1)", timeout=5) == "print(1):5"
    span = _only_span(spans)
    assert span.name == "zib_sandbox.execute_code"
    assert dict(span.attributes) == {
        "zib_sandbox.backend": "fake",
        "zib_sandbox.sandbox_id": "sbx-1",
        "zib_sandbox.status": "error",  # the later value wins
        "zib_sandbox.file_count": 0,
        "zib_sandbox.file_path": "",
        "flag": False,
    }
    assert span.status.status_code is StatusCode.UNSET
    assert span.events == ()


def test_sync_span_carries_static_and_body_attributes(spans: InMemorySpanExporter) -> None:
    assert _Backend().download("/files/out.csv") == b"data"
    span = _only_span(spans)
    assert span.name == "zib_sandbox.file.download"
    assert dict(span.attributes) == {
        "zib_sandbox.backend": "fake",
        "zib_sandbox.file_path": "/files/out.csv",
    }


def test_traced_class_method_with_traced_applied_first(spans: InMemorySpanExporter) -> None:
    class Sandbox:
        @classmethod
        @traced(SpanName.CREATE, **{SpanAttr.BACKEND: "fake"})
        async def create(cls) -> type:
            return cls

    assert asyncio.run(Sandbox.create()) is Sandbox
    assert _only_span(spans).name == "zib_sandbox.sandbox.create"


# --- failures -----------------------------------------------------------------


SECRET = "registered-key-9f8e7d6c"


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_failure_is_recorded_masked_and_reraised_unchanged(spans: InMemorySpanExporter, kind: str) -> None:
    register_secret(SECRET)
    raised = ValueError(f"bad key {SECRET} for https://bot:pa55w0rd@api.example.com")

    if kind == "sync":

        @traced(SpanName.UPLOAD)
        def op() -> None:
            raise raised

        call = op
    else:

        @traced(SpanName.UPLOAD)
        async def aop() -> None:
            raise raised

        def call() -> None:
            asyncio.run(aop())

    with pytest.raises(ValueError) as caught:
        call()
    assert caught.value is raised

    span = _only_span(spans)
    assert span.status.status_code is StatusCode.ERROR
    assert span.status.description == "builtins.ValueError"
    (event,) = span.events
    assert event.name == "exception"
    attrs = dict(event.attributes)
    assert list(attrs) == ["exception.type", "exception.message", "exception.stacktrace"]
    assert attrs["exception.type"] == "builtins.ValueError"
    assert attrs["exception.message"].startswith("bad key [SECRET] for https://")
    assert attrs["exception.stacktrace"].startswith("Traceback (most recent call last):")
    assert "ValueError: bad key [SECRET]" in attrs["exception.stacktrace"]
    for value in attrs.values():
        assert SECRET not in value
        assert "pa55w0rd" not in value


class _UnprintableError(Exception):
    def __str__(self) -> str:
        raise RuntimeError("__str__ is broken")


def test_unrenderable_exception_still_reaches_the_caller(spans: InMemorySpanExporter) -> None:
    @traced(SpanName.TERMINATE)
    def op() -> None:
        raise _UnprintableError()

    with pytest.raises(_UnprintableError):
        op()
    span = _only_span(spans)
    type_name = f"{__name__}._UnprintableError"
    assert span.status.description == type_name
    assert dict(span.events[0].attributes) == {
        "exception.type": type_name,
        "exception.message": type_name,
        "exception.stacktrace": type_name,
    }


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
    assert span.status.status_code is StatusCode.UNSET
    assert span.events == ()


# --- nesting, concurrency, laziness -----------------------------------------------


async def test_nested_spans_and_current_span_attributes(spans: InMemorySpanExporter) -> None:
    @traced("inner")
    async def inner() -> None:
        set_current_span_attributes(where="inner")

    @traced("outer")
    async def outer() -> None:
        await inner()
        set_current_span_attributes(after="outer")

    await outer()
    by_name = {s.name: s for s in spans.get_finished_spans()}
    assert by_name["inner"].parent.span_id == by_name["outer"].context.span_id
    assert dict(by_name["inner"].attributes) == {"where": "inner"}
    assert dict(by_name["outer"].attributes) == {"after": "outer"}


async def test_concurrent_tasks_get_their_own_spans(spans: InMemorySpanExporter) -> None:
    @traced(SpanName.EXECUTE_CODE)
    async def op(sandbox_id: str) -> str:
        await asyncio.sleep(0)
        set_current_span_attributes(**{SpanAttr.SANDBOX_ID: sandbox_id})
        await asyncio.sleep(0)
        return sandbox_id

    results = await asyncio.gather(*(op(f"sbx-{i}") for i in range(5)))
    assert results == [f"sbx-{i}" for i in range(5)]
    finished = spans.get_finished_spans()
    assert sorted(s.attributes[SpanAttr.SANDBOX_ID] for s in finished) == results
    assert all(s.parent is None for s in finished)


def test_set_current_span_attributes_outside_any_span(spans: InMemorySpanExporter) -> None:
    assert not trace.get_current_span().is_recording()
    assert set_current_span_attributes(**{SpanAttr.STATUS: "success"}) is None
    assert spans.get_finished_spans() == ()


async def test_sync_function_returning_a_coroutine_spans_only_the_call(spans: InMemorySpanExporter) -> None:
    async def body() -> int:
        set_current_span_attributes(late="yes")
        return 7

    @traced("maker")
    def make() -> Any:
        return body()

    coro = make()
    assert len(spans.get_finished_spans()) == 1  # ended before the coroutine runs
    assert await coro == 7
    assert "late" not in dict(_only_span(spans).attributes)


async def test_unawaited_coroutine_opens_no_span(spans: InMemorySpanExporter) -> None:
    @traced("never")
    async def op() -> None:
        return None

    coro = op()
    coro.close()
    assert spans.get_finished_spans() == ()


def test_wrappers_keep_the_wrapped_function_identity() -> None:
    method = _Backend.execute_code
    assert method.__name__ == "execute_code"
    assert method.__qualname__ == "_Backend.execute_code"
    assert method.__doc__ == "Run code."
    assert inspect.iscoroutinefunction(method)
    assert inspect.iscoroutinefunction(method.__wrapped__)
    assert not inspect.iscoroutinefunction(_Backend.download)
    assert _Backend.download.__wrapped__.__name__ == "download"


# --- tracing absent or broken, in a fresh interpreter -------------------------------

_BLOCK_IMPORT = """
import importlib.abc, sys
class _Block(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "opentelemetry" or name.startswith("opentelemetry."):
            raise {error}("opentelemetry blocked for this test")
        return None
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
assert obs._TRACING_AVAILABLE is False
assert obs.trace is None and obs._tracer is None
for name in [n for n in sys.modules if n.startswith("opentelemetry")]:
    del sys.modules[name]
sys.meta_path[:] = [f for f in sys.meta_path if type(f).__name__ != "_Block"]
import opentelemetry.trace  # importable again, but the verdict holds

@obs.traced(obs.SpanName.EXECUTE_CODE, **{obs.SpanAttr.BACKEND: "x"})
async def run(v):
    assert obs.set_current_span_attributes(**{obs.SpanAttr.STATUS: "ok"}) is None
    return v * 2

@obs.traced(obs.SpanName.DOWNLOAD)
def fetch(v):
    return v + 1

@obs.traced(obs.SpanName.TERMINATE)
async def fail():
    raise KeyError("own")

assert asyncio.run(run(21)) == 42
assert fetch(1) == 2
try:
    asyncio.run(fail())
except KeyError as exc:
    assert exc.args == ("own",)
else:
    raise AssertionError("exception swallowed")
assert obs._TRACING_AVAILABLE is False
print("TRACING-OFF-OK")
"""


@pytest.mark.parametrize(
    "prelude",
    [
        _BLOCK_IMPORT.format(error="ImportError"),
        _BLOCK_IMPORT.format(error="RuntimeError"),
        _BROKEN_GET_TRACER,
    ],
    ids=["missing-package", "import-raises-non-import-error", "get-tracer-raises"],
)
def test_tracing_degrades_to_pass_through(prelude: str) -> None:
    proc = run_python(textwrap.dedent(prelude) + textwrap.dedent(_CHECK))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "TRACING-OFF-OK"
    assert proc.stderr == ""  # a failed probe is silent


def test_tracing_is_available_in_this_process() -> None:
    assert observability._TRACING_AVAILABLE is True
    assert observability.trace is trace
