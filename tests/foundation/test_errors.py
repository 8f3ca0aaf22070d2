"""Stages and the stage-attributed error hierarchy."""

from __future__ import annotations

import copy
import json
import pickle
from collections.abc import Callable

import pytest

from tests.foundation.conftest import run_python
from vorn_tools.code_interpreter.code_sandbox.base_sandbox import BaseSandbox
from vorn_tools.code_interpreter.errors import (
    CodeInterpreterError,
    SandboxExecutionError,
    SandboxNotInitializedError,
    SandboxStartError,
    SandboxTerminateError,
    Stage,
    TemplateBuildError,
    _cause_chain,
)
from vorn_tools.code_interpreter.redaction import register_secret

ALL_ERRORS = [
    TemplateBuildError,
    SandboxStartError,
    SandboxExecutionError,
    SandboxTerminateError,
    SandboxNotInitializedError,
]


def _raised_from(error: CodeInterpreterError, *causes: BaseException) -> CodeInterpreterError:
    """Link ``error`` to ``causes`` (outermost first) as ``raise ... from`` does."""
    link: BaseException = error
    for cause in causes:
        link.__cause__ = cause
        link = cause
    return error


def is_timeout(exc: BaseException) -> bool:
    """A picklable, module-level classifier."""
    return isinstance(exc, TimeoutError)


# --- Stage ------------------------------------------------------------------


def test_stage_members_in_order() -> None:
    assert [m.value for m in Stage] == [
        "snapshot_resolve",
        "create",
        "get_info",
        "execd_probe",
        "jupyter_probe",
        "interpreter_init",
        "session_start",
        "process_start",
        "template_build",
        "package_install",
        "execution",
        "terminate",
        "download",
        "not_initialized",
    ]
    assert [m.name for m in Stage] == [m.value.upper() for m in Stage]


def test_stage_is_its_value_as_text() -> None:
    assert Stage.CREATE == "create"
    assert f"{Stage.CREATE}" == str(Stage.CREATE) == "create"
    assert "stage=%s" % Stage.CREATE == "stage=create"
    assert json.dumps({"error_code": Stage.TERMINATE}) == '{"error_code": "terminate"}'
    assert Stage("not_initialized") is Stage.NOT_INITIALIZED
    with pytest.raises(ValueError):
        Stage("CREATE")


# --- construction -----------------------------------------------------------


@pytest.mark.parametrize("cls", ALL_ERRORS)
def test_every_error_is_a_runtime_error_with_a_stage(cls: type[CodeInterpreterError]) -> None:
    error = cls("boom", stage=Stage.EXECUTION)
    assert isinstance(error, CodeInterpreterError)
    assert isinstance(error, RuntimeError)
    assert str(error) == "boom"
    assert error.args == ("boom",)
    assert repr(error) == f"{cls.__name__}('boom')"
    expected = Stage.NOT_INITIALIZED if cls is SandboxNotInitializedError else Stage.EXECUTION
    assert error.stage is expected


def test_message_is_masked_at_construction() -> None:
    register_secret("e2b_team_key_0042")
    error = SandboxStartError(
        "create failed for e2b_team_key_0042 via https://bot:pa55word@api.example.com",
        stage=Stage.CREATE,
    )
    for view in (str(error), error.args[0], repr(error)):
        assert "e2b_team_key_0042" not in view
        assert "pa55word" not in view
        assert "create failed for [SECRET] via https://" in view


@pytest.mark.parametrize(
    "call",
    [
        lambda: SandboxStartError("no stage"),
        lambda: SandboxStartError("positional stage", Stage.CREATE),
        lambda: CodeInterpreterError(stage=Stage.CREATE),
        lambda: SandboxNotInitializedError(unknown=1),
    ],
    ids=["missing-stage", "positional-stage", "missing-message", "unknown-keyword"],
)
def test_constructor_misuse_is_a_type_error(call: Callable[[], object]) -> None:
    with pytest.raises(TypeError):
        call()


def test_non_string_message_is_rendered_and_masked() -> None:
    register_secret("leaky-secret-value")
    cause = ValueError("upstream said leaky-secret-value")
    error = SandboxExecutionError(cause, stage=Stage.EXECUTION)  # type: ignore[arg-type]
    assert error.args == ("upstream said [SECRET]",)


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, "Sandbox is not initialized"),
        (("call create() first",), {}, "call create() first"),
        ((), {"stage": Stage.CREATE}, "Sandbox is not initialized"),
        ((), {"message": "custom"}, "custom"),
    ],
)
def test_not_initialized_error(args: tuple[str, ...], kwargs: dict[str, object], message: str) -> None:
    error = SandboxNotInitializedError(*args, **kwargs)
    assert str(error) == message
    assert error.stage is Stage.NOT_INITIALIZED


def test_not_initialized_error_uses_a_given_classifier() -> None:
    error = SandboxNotInitializedError(classifier=lambda exc: exc.__class__ is SandboxNotInitializedError)
    assert error.transient is True


# --- transient ----------------------------------------------------------------


def test_base_sandbox_is_imported_only_when_the_default_classifier_runs() -> None:
    proc = run_python(
        """
        import sys
        import vorn_tools.code_interpreter
        assert not [m for m in sys.modules if m.startswith("vorn_tools.code_interpreter.")]
        from vorn_tools.code_interpreter import errors
        base = "vorn_tools.code_interpreter.code_sandbox.base_sandbox"
        assert base not in sys.modules
        error = errors.SandboxStartError("x", stage=errors.Stage.CREATE)
        error.__cause__ = TimeoutError()
        assert base not in sys.modules
        assert error.transient is True
        assert base in sys.modules
        print("LAZY-OK")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "LAZY-OK"


class _ProviderTimeout(Exception):
    pass


class _Sandbox(BaseSandbox):
    @classmethod
    def _is_transient_create_error(cls, exc: BaseException) -> bool:
        return isinstance(exc, _ProviderTimeout)

    async def terminate(self, *, timeout: float = 10) -> None:
        return None

    async def download_file(self, file_path: str, *, timeout: float = 30) -> bytes | None:
        return None


@pytest.mark.parametrize(
    ("causes", "classifier", "expected"),
    [
        ((), None, False),
        ((TimeoutError("slow"),), None, True),
        ((RuntimeError("wrapped"), ConnectionResetError("reset")), None, True),
        ((ValueError("bad request"),), None, False),
        # A backend's override is not consulted by the default classifier.
        ((_ProviderTimeout(),), None, False),
        ((_ProviderTimeout(),), _Sandbox._is_transient_create_error, True),
        ((RuntimeError("x"), _ProviderTimeout()), _Sandbox._is_transient_create_error, True),
        ((TimeoutError(),), _Sandbox._is_transient_create_error, False),
    ],
    ids=[
        "no-cause",
        "timeout-cause",
        "connection-two-down",
        "value-error",
        "override-not-default",
        "backend-classifier",
        "backend-classifier-deep",
        "backend-classifier-rejects-builtin",
    ],
)
def test_transient_walks_explicit_causes(
    causes: tuple[BaseException, ...], classifier: Callable[[BaseException], bool] | None, expected: bool
) -> None:
    error = _raised_from(SandboxStartError("x", stage=Stage.CREATE, classifier=classifier), *causes)
    assert error.transient is expected


def test_implicit_context_is_not_followed() -> None:
    try:
        try:
            raise TimeoutError("slow")
        except TimeoutError:
            raise SandboxStartError("create failed", stage=Stage.CREATE)  # noqa: B904
    except SandboxStartError as error:
        assert isinstance(error.__context__, TimeoutError)
        assert error.transient is False


def test_transient_is_recomputed_on_every_read() -> None:
    error = SandboxStartError("x", stage=Stage.CREATE)
    assert error.transient is False
    error.__cause__ = ConnectionAbortedError()
    assert error.transient is True


@pytest.mark.parametrize("cycle", ["self", "pair"])
def test_cyclic_cause_chains_terminate(cycle: str) -> None:
    error = SandboxStartError("x", stage=Stage.CREATE)
    if cycle == "self":
        error.__cause__ = error
        expected = [error]
    else:
        other = RuntimeError("other")
        error.__cause__, other.__cause__ = other, error
        expected = [error, other]
    assert list(_cause_chain(error)) == expected
    assert error.transient is False


def test_classifier_stops_at_the_first_transient_link() -> None:
    seen: list[BaseException] = []

    def classifier(exc: BaseException) -> bool:
        seen.append(exc)
        return True

    error = _raised_from(SandboxStartError("x", stage=Stage.CREATE, classifier=classifier), TimeoutError())
    assert error.transient is True
    assert seen == [error]


def test_classifier_result_is_a_bool_and_its_failure_propagates() -> None:
    truthy = SandboxStartError("x", stage=Stage.CREATE, classifier=lambda exc: "yes")  # type: ignore[arg-type,return-value]
    assert truthy.transient is True

    def broken(exc: BaseException) -> bool:
        raise LookupError("classifier broke")

    with pytest.raises(LookupError, match="classifier broke"):
        SandboxStartError("x", stage=Stage.CREATE, classifier=broken).transient  # noqa: B018


# --- pickle and copy ------------------------------------------------------------


def _round_trip_pickle(error: CodeInterpreterError) -> CodeInterpreterError:
    return pickle.loads(pickle.dumps(error))


COPIERS = [_round_trip_pickle, copy.copy, copy.deepcopy]


@pytest.mark.parametrize("copier", COPIERS, ids=["pickle", "copy", "deepcopy"])
@pytest.mark.parametrize("cls", ALL_ERRORS)
def test_errors_survive_pickle_and_copy(
    copier: Callable[[CodeInterpreterError], CodeInterpreterError], cls: type[CodeInterpreterError]
) -> None:
    error = _raised_from(cls("failed [details]", stage=Stage.TERMINATE, classifier=is_timeout), TimeoutError("t"))
    error.add_note("attempt 3/3")
    clone = copier(error)
    assert clone is not error
    assert type(clone) is cls
    assert clone.args == error.args
    assert clone.stage is error.stage
    assert clone._classifier is is_timeout
    assert clone.__notes__ == ["attempt 3/3"]
    assert clone.transient is True


def test_pickle_keeps_the_explicit_chain_and_the_verdict() -> None:
    error = _raised_from(
        SandboxStartError("create failed", stage=Stage.CREATE),
        RuntimeError("provider wrapper"),
        ConnectionRefusedError("refused"),
    )
    clone = _round_trip_pickle(error)
    chain = list(_cause_chain(clone))
    assert [type(link) for link in chain] == [SandboxStartError, RuntimeError, ConnectionRefusedError]
    assert clone.__suppress_context__ is True
    assert clone.transient is True


class _NeedsKeyword(Exception):
    def __init__(self, message: str, *, code: int) -> None:
        super().__init__(message)
        self.code = code


def test_pickle_stops_the_chain_at_a_link_that_cannot_round_trip() -> None:
    error = _raised_from(
        SandboxStartError("x", stage=Stage.CREATE),
        RuntimeError("wrapper"),
        _NeedsKeyword("sdk", code=7),
    )
    clone = _round_trip_pickle(error)
    assert [type(link) for link in _cause_chain(clone)] == [SandboxStartError, RuntimeError]


def test_pickle_of_a_cause_chain_that_loops_back_terminates() -> None:
    first = SandboxStartError("first", stage=Stage.CREATE)
    second = SandboxTerminateError("second", stage=Stage.TERMINATE)
    first.__cause__, second.__cause__ = second, first
    clone = _round_trip_pickle(first)
    assert isinstance(clone.__cause__, SandboxTerminateError)
    assert clone.__cause__.stage is Stage.TERMINATE
    assert clone.__cause__.__cause__ is clone
    assert clone.transient is False


def test_unpicklable_classifier_falls_back_to_the_default_when_pickled() -> None:
    error = _raised_from(
        SandboxStartError("x", stage=Stage.CREATE, classifier=lambda exc: False), ConnectionResetError()
    )
    assert error.transient is False
    clone = _round_trip_pickle(error)
    assert clone._classifier is None
    assert clone.transient is True  # judged by the default predicate now
    # Copies stay in process and keep the very same classifier.
    assert copy.deepcopy(error)._classifier is error._classifier
    assert copy.copy(error).transient is False


def test_copies_share_the_chain_and_do_not_remask() -> None:
    error = _raised_from(SandboxExecutionError("upload failed", stage=Stage.EXECUTION), OSError("disk"))
    register_secret("upload failed")  # registered after construction
    for clone in (copy.copy(error), copy.deepcopy(error), _round_trip_pickle(error)):
        assert clone.args == ("upload failed",)
    assert copy.copy(error).__cause__ is error.__cause__
    assert copy.deepcopy(error).__cause__ is error.__cause__
