"""Exception renderers and redacting loggers."""

from __future__ import annotations

import logging
import sys

import pytest

from tests.foundation.conftest import CapturedLog
from vorn_tools.code_interpreter import redaction
from vorn_tools.code_interpreter.errors import SandboxStartError, Stage
from vorn_tools.code_interpreter.redaction import (
    format_error_chain,
    qualified_type,
    redacted_chain,
    redacted_message,
    redacted_traceback,
    register_secret,
)

REGISTERED_KEY = "e2b_live_7Hq2Zr9LmX4pW1sK"
OPENAI_KEY = "sk-proj-Xb7Qm2Lk9Pz4Rt6Yw1Nc8Vd3Hs5Jf0Ga"
URL_PASSWORD = "Tr0ub4dor-and-3"
QUOTED_TOKEN = "ya29.a0AfH6SMBx-quoted"


class ProviderAPIError(Exception):
    class Unauthorized(Exception):
        pass


def _chained_provider_failure() -> SandboxStartError:
    """A provider failure wrapped twice, the way a backend re-raises it."""
    try:
        try:
            try:
                raise ConnectionRefusedError(f"proxy https://svc:{URL_PASSWORD}@proxy.internal:3128 refused")
            except ConnectionRefusedError as transport:
                raise ProviderAPIError(
                    f"401 Unauthorized for key {REGISTERED_KEY}; "
                    f"request={{'access_token': '{QUOTED_TOKEN}', 'model': 'x'}} "
                    f"fallback key {OPENAI_KEY}"
                ) from transport
        except ProviderAPIError as provider:
            raise SandboxStartError(f"Failed to create sandbox: {provider}", stage=Stage.CREATE) from provider
    except SandboxStartError as error:
        return error


def _assert_clean(text: str) -> None:
    for raw in (REGISTERED_KEY, OPENAI_KEY, URL_PASSWORD, QUOTED_TOKEN, "Xb7Qm2Lk9Pz4"):
        assert raw not in text


# --- end to end -------------------------------------------------------------


def test_chained_provider_failure_is_masked_in_handler_output(captured_log: CapturedLog) -> None:
    register_secret(REGISTERED_KEY)
    error = _chained_provider_failure()
    assert error.__cause__ is not None and error.__cause__.__cause__ is not None

    captured_log.logger.error(
        "Sandbox creation failed for key %s: %s",
        REGISTERED_KEY,
        error.__cause__,
        exc_info=(type(error), error, error.__traceback__),
        extra={"error_code": error.stage},
    )

    out = captured_log.text
    _assert_clean(out)
    # The failure stays diagnosable: every link of the chain and the hosts remain.
    for fragment in (
        "ERROR",
        "[create]",
        "Sandbox creation failed for key [SECRET]",
        "ConnectionRefusedError",
        "ProviderAPIError",
        "SandboxStartError",
        "proxy.internal:3128",
        "The above exception was the direct cause",
        "'model': 'x'",
    ):
        assert fragment in out
    (record,) = captured_log.records
    assert record.error_code is Stage.CREATE
    assert record.exc_info is None
    assert record.args is None


def test_logger_exception_inside_handler_is_masked(captured_log: CapturedLog) -> None:
    register_secret(REGISTERED_KEY)
    try:
        raise _chained_provider_failure()
    except SandboxStartError as error:
        captured_log.logger.exception("create failed", extra={"error_code": error.stage})
    _assert_clean(captured_log.text)
    assert "create failed" in captured_log.text
    assert "[create]" in captured_log.text


# --- the filter -------------------------------------------------------------


def _record(msg: str, args: tuple[object, ...] | None = None, exc_info: object = None) -> logging.LogRecord:
    return logging.LogRecord("t", logging.WARNING, __file__, 1, msg, args, exc_info)  # type: ignore[arg-type]


def test_filter_merges_and_masks_arguments_then_clears_them() -> None:
    register_secret("arg-secret-123")
    record = _record("token %s at %d%%", ("arg-secret-123", 50))
    assert redaction.RedactingFilter().filter(record) is True
    assert record.msg == "token [SECRET] at 50%"
    assert record.args is None
    assert record.getMessage() == "token [SECRET] at 50%"


def test_arguments_that_do_not_fit_the_format_do_not_raise_into_the_caller(captured_log: CapturedLog) -> None:
    register_secret("mismatch-secret-1")
    captured_log.logger.warning("upload to %s failed: %s", "mismatch-secret-1")
    (record,) = captured_log.records
    assert record.args is None
    assert record.msg == "upload to %s failed: %s [log arguments could not be merged: builtins.TypeError]"
    assert "mismatch-secret-1" not in captured_log.text


@pytest.mark.parametrize("exc_info", [None, (None, None, None)], ids=["none", "empty-triple"])
def test_filter_without_an_exception_changes_only_the_message(exc_info: object) -> None:
    record = _record("plain %s", ("text",), exc_info)
    record.error_code = Stage.DOWNLOAD
    before = dict(record.__dict__)
    redaction.RedactingFilter().filter(record)
    changed = {k for k in record.__dict__ if record.__dict__[k] != before.get(k)}
    assert changed == {"msg", "args"}
    assert record.exc_info == exc_info
    assert record.exc_text is None
    assert record.error_code is Stage.DOWNLOAD


@pytest.mark.usefixtures("failing_engine")
def test_filter_on_rule_failure_writes_fallbacks() -> None:
    try:
        raise ValueError("raw provider text")
    except ValueError:
        record = _record("raw %s", ("message",), sys.exc_info())
    redaction.RedactingFilter().filter(record)
    assert record.msg == "[REDACTION FAILED]"
    assert record.exc_text == "builtins.ValueError"
    assert record.exc_info is None


def test_get_redacting_logger_attaches_one_shared_filter() -> None:
    name = "tests.foundation.one_filter"
    first = redaction.get_redacting_logger(name)
    second = redaction.get_redacting_logger(name)
    try:
        assert first is second
        assert [f for f in first.filters if isinstance(f, redaction.RedactingFilter)] == [
            redaction._REDACTING_FILTER
        ]
    finally:
        first.removeFilter(redaction._REDACTING_FILTER)


def test_records_from_child_loggers_are_not_masked_by_the_parent(captured_log: CapturedLog) -> None:
    # Filters sit on the logger: a child's record reaches the parent's
    # handlers unfiltered. Modules must each take their own redacting logger.
    register_secret("child-secret-99")
    child = logging.getLogger(captured_log.logger.name + ".child")
    child.warning("child says child-secret-99")
    assert "child-secret-99" in captured_log.text
    redaction.get_redacting_logger(child.name).warning("child says child-secret-99")
    child.removeFilter(redaction._REDACTING_FILTER)
    assert "child says [SECRET]" in captured_log.text


# --- renderers --------------------------------------------------------------


@pytest.mark.parametrize(
    ("error", "expected"),
    [
        (KeyError("k"), "builtins.KeyError"),
        (ProviderAPIError.Unauthorized(), f"{__name__}.ProviderAPIError.Unauthorized"),
        (SandboxStartError("x", stage=Stage.CREATE), "vorn_tools.code_interpreter.errors.SandboxStartError"),
    ],
)
def test_qualified_type(error: BaseException, expected: str) -> None:
    assert qualified_type(error) == expected


def _cause_and_context() -> BaseException:
    try:
        try:
            raise KeyError("during")
        except KeyError:
            raise RuntimeError("outer") from ValueError("cause")
    except RuntimeError as exc:
        return exc


def _context_only() -> BaseException:
    try:
        try:
            raise KeyError("first")
        except KeyError:
            raise RuntimeError("second")  # noqa: B904 - the implicit context is the point
    except RuntimeError as exc:
        return exc


def _suppressed_context() -> BaseException:
    try:
        try:
            raise KeyError("hidden")
        except KeyError:
            raise RuntimeError("alone") from None
    except RuntimeError as exc:
        return exc


def _mutual_causes() -> BaseException:
    a, b = ValueError("a"), TypeError("b")
    a.__cause__, b.__cause__ = b, a
    return a


def _own_cause() -> BaseException:
    a = ValueError("self")
    a.__cause__ = a
    return a


@pytest.mark.parametrize(
    ("make", "expected"),
    [
        (lambda: ValueError("lonely"), "ValueError: lonely"),
        (_cause_and_context, "RuntimeError: outer\ncaused by ValueError: cause"),
        (_context_only, "RuntimeError: second\ncaused by KeyError: 'first'"),
        (_suppressed_context, "RuntimeError: alone"),
        (_mutual_causes, "ValueError: a\ncaused by TypeError: b"),
        (_own_cause, "ValueError: self"),
        (lambda: ValueError("  lead kept, trail dropped \n\n"), "ValueError:   lead kept, trail dropped"),
        (lambda: ValueError(""), "ValueError:"),
        (lambda: ValueError(" \n "), "ValueError:"),
        (lambda: ProviderAPIError.Unauthorized("no"), "ProviderAPIError.Unauthorized: no"),
    ],
    ids=[
        "single",
        "cause-wins-over-context",
        "context-followed",
        "suppressed-context",
        "mutual-causes",
        "own-cause",
        "whitespace",
        "empty",
        "blank",
        "nested-class",
    ],
)
def test_format_error_chain(make, expected: str) -> None:  # type: ignore[no-untyped-def]
    assert format_error_chain(make()) == expected


def test_masked_renderings() -> None:
    register_secret(REGISTERED_KEY)
    error = _chained_provider_failure()
    message, chain, tb = redacted_message(error), redacted_chain(error), redacted_traceback(error)
    for text in (message, chain, tb):
        _assert_clean(text)
    assert message.startswith("Failed to create sandbox: 401 Unauthorized for key [SECRET]")
    assert chain.count("\ncaused by ") == 2
    assert "proxy.internal:3128" in chain
    assert tb.startswith("Traceback (most recent call last):")
    assert not tb.endswith("\n")
    assert "The above exception was the direct cause of the following exception" in tb


@pytest.mark.usefixtures("failing_engine")
@pytest.mark.parametrize("render", [redacted_message, redacted_chain, redacted_traceback])
def test_renderers_fall_back_to_the_qualified_type(render) -> None:  # type: ignore[no-untyped-def]
    assert render(ProviderAPIError.Unauthorized("raw")) == f"{__name__}.ProviderAPIError.Unauthorized"
