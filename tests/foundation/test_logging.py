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
    assert not [raw for raw in (REGISTERED_KEY, OPENAI_KEY, URL_PASSWORD, QUOTED_TOKEN, "Xb7Qm2Lk9Pz4") if raw in text]


def test_chained_provider_failure_is_masked_in_handler_output(caplog: pytest.LogCaptureFixture) -> None:
    logger = redaction.get_redacting_logger("tests.foundation.end_to_end")
    caplog.set_level(logging.DEBUG, logger=logger.name)
    register_secret(REGISTERED_KEY)
    error = _chained_provider_failure()
    exc_info = (type(error), error, error.__traceback__)
    logger.error("Creation failed for key %s: %s", REGISTERED_KEY, error.__cause__, exc_info=exc_info,
                 extra={"error_code": error.stage})  # fmt: skip
    out = caplog.text  # the formatted output of a real handler
    _assert_clean(out)
    # The failure stays diagnosable: every link of the chain and the hosts remain.
    fragments = ("Creation failed for key [SECRET]", "ConnectionRefusedError", "ProviderAPIError", "SandboxStartError",
                 "proxy.internal:3128", "The above exception was the direct cause", "'model': 'x'")  # fmt: skip
    assert [fragment for fragment in fragments if fragment not in out] == []
    (record,) = caplog.records
    assert record.error_code is Stage.CREATE
    assert (record.exc_info, record.args) == (None, None)  # a handler cannot reach the live exception


def _record(msg: str, args: tuple[object, ...] | None = None, exc_info: object = None) -> logging.LogRecord:
    return logging.LogRecord("t", logging.WARNING, __file__, 1, msg, args, exc_info)  # type: ignore[arg-type]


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
        record = _record(msg, args, sys.exc_info())  # type: ignore[arg-type]
    assert redaction.RedactingFilter().filter(record) is True
    assert (record.msg, record.args, record.getMessage()) == (expected, None, expected)
    assert record.exc_text.endswith("Unprintable: <exception str() failed>") and record.exc_info is None


@ENGINE_FAILURES
@pytest.mark.usefixtures("failing_engine")
def test_filter_on_rule_failure_writes_fallbacks() -> None:
    try:
        raise ValueError("raw provider text")
    except ValueError:
        record = _record("raw %s", ("message",), sys.exc_info())
    redaction.RedactingFilter().filter(record)
    assert (record.msg, record.exc_text, record.exc_info) == ("[REDACTION FAILED]", "builtins.ValueError", None)


# --- renderers --------------------------------------------------------------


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
)
def test_format_error_chain(error: BaseException, expected: str) -> None:
    assert format_error_chain(error) == expected


def test_masked_renderings() -> None:
    register_secret(REGISTERED_KEY)
    error = _chained_provider_failure()
    message, chain, tb = redacted_message(error), redacted_chain(error), redacted_traceback(error)
    _assert_clean(message + chain + tb)
    assert message.startswith("Failed to create sandbox: 401 Unauthorized for key [SECRET]")
    assert chain.count("\ncaused by ") == 2 and "proxy.internal:3128" in chain
    assert tb.startswith("Traceback (most recent call last):") and not tb.endswith("\n")


@ENGINE_FAILURES
@pytest.mark.usefixtures("failing_engine")
@pytest.mark.parametrize("render", [redacted_message, redacted_chain, redacted_traceback])
def test_renderers_fall_back_to_the_qualified_type(render) -> None:  # type: ignore[no-untyped-def]
    assert render(ProviderAPIError.Unauthorized("raw")) == f"{__name__}.ProviderAPIError.Unauthorized"
