"""Stages and the stage-attributed error hierarchy."""

from __future__ import annotations

import copy
import pickle
from collections.abc import Callable

import pytest

from vorn_tools.code_interpreter.errors import (
    CodeInterpreterError, SandboxNotInitializedError, SandboxStartError, SandboxTerminateError, Stage, _cause_chain,
)  # fmt: skip
from vorn_tools.code_interpreter.redaction import register_secret


def _raised_from(error: CodeInterpreterError, *causes: BaseException) -> CodeInterpreterError:
    """Link ``error`` to ``causes`` (outermost first) as ``raise ... from`` does."""
    link: BaseException = error
    for cause in causes:
        link.__cause__ = cause
        link = cause
    return error


def _pickled(error: CodeInterpreterError) -> CodeInterpreterError:
    return pickle.loads(pickle.dumps(error))


def _provider_classifier(exc: BaseException) -> bool:
    """A backend's own, picklable predicate (here: its SDK signals a timeout with a LookupError)."""
    return isinstance(exc, LookupError)


def test_message_is_masked_at_construction_and_the_stage_formats_as_its_value() -> None:
    register_secret("e2b_team_key_0042")
    cause = ValueError("failed for e2b_team_key_0042 via https://bot:pa55word@h.example")
    error = SandboxStartError(cause, stage=Stage.CREATE)  # type: ignore[arg-type]
    assert error.args == (str(error),)
    assert "e2b_team_key_0042" not in repr(error) and "pa55word" not in repr(error)
    assert str(error).startswith("failed for [SECRET] via https://")
    assert isinstance(error, RuntimeError) and f"{error.stage}|{'%s' % error.stage}" == "create|create"
    assert SandboxNotInitializedError(stage=Stage.CREATE).stage is Stage.NOT_INITIALIZED


@pytest.mark.parametrize(
    ("causes", "classifier", "expected"),
    [
        ((), None, False),
        ((RuntimeError("wrapped"), ConnectionResetError("reset")), None, True),
        ((ValueError("bad request"),), None, False),
        ((RuntimeError("x"), KeyError("timeout")), _provider_classifier, True),
        ((TimeoutError(),), _provider_classifier, False),  # a backend's classifier replaces the default
    ],
)
def test_transient_walks_only_explicit_causes(
    causes: tuple[BaseException, ...], classifier: Callable[[BaseException], bool] | None, expected: bool
) -> None:
    error = _raised_from(SandboxStartError("x", stage=Stage.CREATE, classifier=classifier), *causes)
    error.__context__ = TimeoutError("slow")  # an implicit context never counts
    assert error.transient is expected


def test_cyclic_cause_chains_terminate_and_pickle() -> None:
    first, second = SandboxStartError("1", stage=Stage.CREATE), SandboxTerminateError("2", stage=Stage.TERMINATE)
    first.__cause__, second.__cause__ = second, first
    assert list(_cause_chain(first)) == [first, second] and first.transient is False
    clone = _pickled(first)  # the loop pickles as a back reference, not a recursion
    assert [(type(e), e.stage) for e in _cause_chain(clone)] == [(type(e), e.stage) for e in (first, second)]


@pytest.mark.parametrize("copier", [_pickled, copy.copy, copy.deepcopy], ids=["pickle", "copy", "deepcopy"])
@pytest.mark.parametrize("cls", [SandboxStartError, SandboxNotInitializedError])
def test_errors_survive_pickle_and_copy(
    copier: Callable[[CodeInterpreterError], CodeInterpreterError], cls: type[CodeInterpreterError]
) -> None:
    error = _raised_from(cls("failed [details]", stage=Stage.TERMINATE, classifier=_provider_classifier), KeyError("t"))
    error.add_note("attempt 3/3")
    register_secret("[details]")  # a copy must not run the constructor (and mask) again
    clone = copier(error)
    assert clone is not error and type(clone) is cls
    assert (clone.args, clone.stage, clone._classifier) == (error.args, error.stage, _provider_classifier)
    assert clone.__notes__ == ["attempt 3/3"] and type(clone.__cause__) is KeyError
    assert clone.transient is True


class _NeedsKeyword(Exception):
    def __init__(self, message: str, *, code: int) -> None:
        super().__init__(message)


def test_pickle_drops_what_cannot_travel() -> None:
    # A cause that cannot round trip ends the carried chain there, even with picklable links
    # beneath it; a lambda classifier becomes the default.
    error = _raised_from(
        SandboxStartError("x", stage=Stage.CREATE, classifier=lambda exc: False),
        ValueError("wrapped"), _NeedsKeyword("sdk", code=7), ConnectionResetError("reset"),
    )  # fmt: skip
    assert error.transient is False
    clone = _pickled(error)
    assert [type(link) for link in _cause_chain(clone)] == [SandboxStartError, ValueError]
    assert (clone._classifier, clone.transient) == (None, False)
    assert copy.deepcopy(error)._classifier is error._classifier  # copies stay in process
