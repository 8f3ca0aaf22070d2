"""Stages and the stage-attributed error hierarchy."""

from __future__ import annotations

import copy
import json
import pickle
from collections.abc import Callable

import pytest

from tests.foundation.conftest import run_python
from vorn_tools.code_interpreter.errors import (
    CodeInterpreterError, SandboxExecutionError, SandboxNotInitializedError, SandboxStartError, SandboxTerminateError,
    Stage, TemplateBuildError, _cause_chain,
)  # fmt: skip
from vorn_tools.code_interpreter.redaction import register_secret

ALL_ERRORS = [
    TemplateBuildError, SandboxStartError, SandboxExecutionError, SandboxTerminateError, SandboxNotInitializedError,
]  # fmt: skip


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


def test_stage_values_are_the_stable_log_vocabulary() -> None:
    # The values are queried as error codes in JSON logs: order and text are fixed.
    assert list(Stage) == [
        "snapshot_resolve", "create", "get_info", "execd_probe", "jupyter_probe", "interpreter_init",
        "session_start", "process_start", "template_build", "package_install", "execution", "terminate",
        "download", "not_initialized",
    ]  # fmt: skip
    assert all(member.name == member.value.upper() for member in Stage)
    assert f"{Stage.CREATE}|{Stage.CREATE!s}|{'%s' % Stage.CREATE}" == "create|create|create"
    assert json.dumps({"error_code": Stage.TERMINATE}) == '{"error_code": "terminate"}'
    assert Stage("not_initialized") is Stage.NOT_INITIALIZED


# --- construction -----------------------------------------------------------


@pytest.mark.parametrize("cls", ALL_ERRORS)
def test_every_error_is_a_runtime_error_with_a_stage(cls: type[CodeInterpreterError]) -> None:
    error = cls("boom", stage=Stage.EXECUTION)
    assert isinstance(error, CodeInterpreterError) and isinstance(error, RuntimeError)
    assert (str(error), error.args, repr(error)) == ("boom", ("boom",), f"{cls.__name__}('boom')")
    assert error.stage is (Stage.NOT_INITIALIZED if cls is SandboxNotInitializedError else Stage.EXECUTION)


def test_message_is_masked_at_construction() -> None:
    register_secret("e2b_team_key_0042")
    error = SandboxStartError("failed for e2b_team_key_0042 via https://bot:pa55word@h.example", stage=Stage.CREATE)
    assert error.args == (str(error),)
    for view in (str(error), repr(error)):
        assert "e2b_team_key_0042" not in view and "pa55word" not in view
        assert "failed for [SECRET] via https://" in view
    # An exception passed as the message is rendered, then masked.
    cause = ValueError("upstream said e2b_team_key_0042")
    wrapped = SandboxExecutionError(cause, stage=Stage.EXECUTION)  # type: ignore[arg-type]
    assert wrapped.args == ("upstream said [SECRET]",)


@pytest.mark.parametrize(
    "call",
    [lambda: SandboxStartError("no stage"), lambda: SandboxStartError("positional", Stage.CREATE),
     lambda: CodeInterpreterError(stage=Stage.CREATE), lambda: SandboxNotInitializedError(unknown=1)],
)  # fmt: skip
def test_constructor_misuse_is_a_type_error(call: Callable[[], object]) -> None:
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    ("args", "kwargs", "message", "transient"),
    [
        ((), {}, "Sandbox is not initialized", False),
        (("call create() first",), {}, "call create() first", False),
        ((), {"stage": Stage.CREATE}, "Sandbox is not initialized", False),
        ((), {"message": "custom"}, "custom", False),
        ((), {"classifier": lambda exc: isinstance(exc, RuntimeError)}, "Sandbox is not initialized", True),
    ],
)
def test_not_initialized_error(args: tuple[str, ...], kwargs: dict[str, object], message: str, transient: bool) -> None:
    error = SandboxNotInitializedError(*args, **kwargs)
    assert (str(error), error.stage, error.transient) == (message, Stage.NOT_INITIALIZED, transient)


# --- transient ----------------------------------------------------------------


def test_base_sandbox_is_imported_only_when_the_default_classifier_runs() -> None:
    proc = run_python(
        """
        import sys
        import vorn_tools.code_interpreter  # the package itself loads none of its modules
        assert not [m for m in sys.modules if m.startswith("vorn_tools.code_interpreter.")]
        from vorn_tools.code_interpreter import errors
        base = "vorn_tools.code_interpreter.code_sandbox.base_sandbox"
        error = errors.SandboxStartError("x", stage=errors.Stage.CREATE)
        error.__cause__ = TimeoutError()
        assert base not in sys.modules
        assert error.transient is True
        assert base in sys.modules
        print("LAZY-OK")
        """
    )
    assert (proc.returncode, proc.stdout.strip()) == (0, "LAZY-OK"), proc.stderr


@pytest.mark.parametrize(
    ("causes", "classifier", "expected"),
    [
        ((), None, False),
        ((TimeoutError("slow"),), None, True),
        ((RuntimeError("wrapped"), ConnectionResetError("reset")), None, True),
        ((ValueError("bad request"),), None, False),
        ((KeyError("timeout"),), None, False),
        ((KeyError("timeout"),), _provider_classifier, True),
        ((RuntimeError("x"), KeyError("timeout")), _provider_classifier, True),
        ((TimeoutError(),), _provider_classifier, False),
        ((TimeoutError(),), lambda exc: "yes" if isinstance(exc, TimeoutError) else "", True),  # truthy -> bool
    ],
)
def test_transient_walks_explicit_causes(
    causes: tuple[BaseException, ...], classifier: Callable[[BaseException], bool] | None, expected: bool
) -> None:
    error = _raised_from(SandboxStartError("x", stage=Stage.CREATE, classifier=classifier), *causes)
    assert error.transient is expected


def test_transient_ignores_the_implicit_context_and_is_recomputed_on_every_read() -> None:
    try:
        try:
            raise TimeoutError("slow")
        except TimeoutError:
            raise SandboxStartError("create failed", stage=Stage.CREATE)  # noqa: B904
    except SandboxStartError as error:
        assert isinstance(error.__context__, TimeoutError)
        assert error.transient is False
        error.__cause__ = ConnectionAbortedError()
        assert error.transient is True


@pytest.mark.parametrize("pair", [False, True], ids=["own-cause", "mutual-causes"])
def test_cyclic_cause_chains_terminate(pair: bool) -> None:
    first = SandboxStartError("first", stage=Stage.CREATE)
    second = SandboxTerminateError("second", stage=Stage.TERMINATE) if pair else first
    first.__cause__, second.__cause__ = second, first
    expected = [first, second] if pair else [first]
    assert list(_cause_chain(first)) == expected
    assert first.transient is False
    clone = _pickled(first)  # the loop pickles as a back reference, not a recursion
    assert [(type(link), link.stage) for link in _cause_chain(clone)] == [(type(e), e.stage) for e in expected]


def test_classifier_stops_at_the_first_transient_link_and_its_failure_propagates() -> None:
    seen: list[BaseException] = []
    error = _raised_from(SandboxStartError("x", stage=Stage.CREATE, classifier=lambda e: not seen.append(e)), OSError())
    assert error.transient is True
    assert seen == [error]

    def broken(exc: BaseException) -> bool:
        raise LookupError("classifier broke")

    with pytest.raises(LookupError, match="classifier broke"):
        SandboxStartError("x", stage=Stage.CREATE, classifier=broken).transient  # noqa: B018


# --- pickle and copy ------------------------------------------------------------


@pytest.mark.parametrize("copier", [_pickled, copy.copy, copy.deepcopy], ids=["pickle", "copy", "deepcopy"])
@pytest.mark.parametrize("cls", ALL_ERRORS)
def test_errors_survive_pickle_and_copy(
    copier: Callable[[CodeInterpreterError], CodeInterpreterError], cls: type[CodeInterpreterError]
) -> None:
    error = _raised_from(cls("failed [details]", stage=Stage.TERMINATE, classifier=_provider_classifier), KeyError("t"))
    error.add_note("attempt 3/3")
    register_secret("[details]")  # a copy must not run the constructor (and mask) again
    clone = copier(error)
    assert clone is not error and type(clone) is cls
    assert (clone.args, clone.stage, clone._classifier) == (error.args, error.stage, _provider_classifier)
    assert clone.__notes__ == ["attempt 3/3"]
    assert type(clone.__cause__) is KeyError
    assert clone.transient is True


class _NeedsKeyword(Exception):
    def __init__(self, message: str, *, code: int) -> None:
        super().__init__(message)
        self.code = code


@pytest.mark.parametrize(
    ("causes", "kept"),
    [
        ((RuntimeError("provider wrapper"), ConnectionRefusedError("refused")), [RuntimeError, ConnectionRefusedError]),
        ((RuntimeError("wrapper"), _NeedsKeyword("sdk", code=7)), [RuntimeError]),  # cannot round trip: chain ends
    ],
)
def test_pickle_carries_the_explicit_chain(causes: tuple[BaseException, ...], kept: list[type]) -> None:
    clone = _pickled(_raised_from(SandboxStartError("create failed", stage=Stage.CREATE), *causes))
    assert [type(link) for link in _cause_chain(clone)] == [SandboxStartError, *kept]
    assert clone.__suppress_context__ is True
    assert clone.transient is (ConnectionRefusedError in kept)


def test_unpicklable_classifier_falls_back_to_the_default_when_pickled() -> None:
    error = SandboxStartError("x", stage=Stage.CREATE, classifier=lambda exc: False)
    error.__cause__ = ConnectionResetError()
    assert error.transient is False
    clone = _pickled(error)
    assert (clone._classifier, clone.transient) == (None, True)  # judged by the default predicate now
    # Copies stay in process and keep the very same classifier.
    assert copy.deepcopy(error)._classifier is error._classifier
    assert copy.copy(error).transient is False
