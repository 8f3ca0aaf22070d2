"""Exception renderers and redacting loggers."""

from __future__ import annotations

import logging
import sys

import pytest

from tests.foundation.conftest import ENGINE_FAILURES, Unprintable
from vorn_tools.code_interpreter import redaction
from vorn_tools.code_interpreter.errors import SandboxStartError, Stage
from vorn_tools.code_interpreter.redaction import (
    format_error_chain, redacted_chain, redacted_message, redacted_traceback, register_secret,
)  # fmt: skip

KEY = "e2b_live_7Hq2Zr9LmX4pW1sK"
PASSWORD = "Tr0ub4dor-and-3"


class ProviderAPIError(Exception):
    class Unauthorized(Exception):
        pass


def _provider_failure() -> SandboxStartError:
    """A provider failure wrapped twice, the way a backend re-raises it."""
    provider = ProviderAPIError(f"401 Unauthorized for key {KEY}")
    provider.__cause__ = ConnectionRefusedError(f"proxy https://svc:{PASSWORD}@proxy.internal:3128 refused")
    try:
        raise SandboxStartError(f"Failed to create sandbox: {provider}", stage=Stage.CREATE) from provider
    except SandboxStartError as error:
        return error


def test_provider_failure_is_masked_in_every_rendering_and_in_handler_output(caplog: pytest.LogCaptureFixture) -> None:
    logger = redaction.get_redacting_logger("tests.foundation.end_to_end")
    caplog.set_level(logging.DEBUG, logger=logger.name)
    register_secret(KEY)
    error = _provider_failure()
    logger.error("Creation failed for key %s", KEY, exc_info=error, extra={"error_code": error.stage})
    message, chain, tb = redacted_message(error), redacted_chain(error), redacted_traceback(error)
    assert not [text for text in (caplog.text, message, chain, tb) if KEY in text or PASSWORD in text]
    assert message == "Failed to create sandbox: 401 Unauthorized for key [SECRET]"
    # The failure stays diagnosable: every link of the chain and the hosts remain.
    assert chain.count("\ncaused by ") == 2 and "proxy.internal:3128" in chain
    assert "Traceback (most recent call last):" in tb and not tb.endswith("\n")
    assert "Creation failed for key [SECRET]" in caplog.text and "The above exception was the direct cause" in caplog.text
    (record,) = caplog.records
    # The stage is kept as is; a handler cannot reach the live exception or the raw arguments.
    assert (record.error_code, record.exc_info, record.args) == (Stage.CREATE, None, None)


@pytest.mark.parametrize(
    ("msg", "args", "expected"),
    [
        ("token %s at %d%%", ("arg-secret-123", 50), "token [SECRET] at 50%"),
        # Logging never raises into the caller: not for arguments that do not fit the format,
        # nor for a message object or an exception whose __str__ fails.
        ("to %s: %s", ("arg-secret-123",), "to %s: %s [log arguments could not be merged: builtins.TypeError]"),
        (Unprintable(), None, "[unprintable log message of type tests.foundation.conftest.Unprintable]"),
    ],
)
def test_filter_merges_and_masks_arguments_then_clears_them(msg: object, args: tuple[object, ...], expected: str) -> None:
    register_secret("arg-secret-123")
    try:
        raise Unprintable()
    except Unprintable:
        record = logging.LogRecord("t", logging.WARNING, __file__, 1, msg, args, sys.exc_info())
    assert redaction.RedactingFilter().filter(record) is True
    assert (record.msg, record.args, record.getMessage()) == (expected, None, expected)
    assert record.exc_text.endswith("Unprintable: <exception str() failed>") and record.exc_info is None


@ENGINE_FAILURES
@pytest.mark.usefixtures("failing_engine")
def test_masking_failures_yield_fallbacks_never_raw_text() -> None:
    error = ProviderAPIError.Unauthorized("raw")
    record = logging.LogRecord("t", logging.WARNING, __file__, 1, "raw %s", ("message",), (None, error, None))
    redaction.RedactingFilter().filter(record)
    fallback = f"{__name__}.ProviderAPIError.Unauthorized"
    assert (record.msg, record.exc_text, record.exc_info) == ("[REDACTION FAILED]", fallback, None)
    assert {render(error) for render in (redacted_message, redacted_chain, redacted_traceback)} == {fallback}


def _link(outer: BaseException, *, cause: BaseException | None = None, context: BaseException | None = None,
          suppress: bool = False) -> BaseException:  # fmt: skip
    outer.__cause__, outer.__context__, outer.__suppress_context__ = cause, context, suppress
    return outer


@pytest.mark.parametrize(
    ("error", "expected"),
    [
        # An explicit cause wins over the context; without one the context is followed.
        (_link(OSError("o"), cause=ValueError("c"), context=KeyError("x")), "OSError: o\ncaused by ValueError: c"),
        (_link(OSError("o"), context=KeyError("ctx")), "OSError: o\ncaused by KeyError: 'ctx'"),
        (_link(OSError("alone"), context=KeyError("hidden"), suppress=True), "OSError: alone"),
        (_link(_a := OSError("a"), cause=_link(TypeError("b"), cause=_a)), "OSError: a\ncaused by TypeError: b"),
        (ProviderAPIError.Unauthorized("  lead kept \n"), "ProviderAPIError.Unauthorized:   lead kept"),
        (_link(OSError("o"), cause=_link(Unprintable(), cause=KeyError("k"))),
         "OSError: o\ncaused by Unprintable: <exception str() failed>\ncaused by KeyError: 'k'"),
    ],
)  # fmt: skip
def test_format_error_chain(error: BaseException, expected: str) -> None:
    assert format_error_chain(error) == expected
