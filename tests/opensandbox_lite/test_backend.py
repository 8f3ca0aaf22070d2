"""OpenSandboxLite through the real OpenSandbox SDK against the local stand-in."""

from __future__ import annotations

import asyncio
import logging
import os
import re
import shlex
import shutil
import tempfile
from types import SimpleNamespace

import pytest
from opensandbox.exceptions import SandboxApiException, SandboxConnectionException

from vorn_inference.schema import Attachment

from tests.fakes.containers import SANDBOX_PYTHON
from tests.fakes.lite_daemon import image_env, sandbox_daemon_pids
from tests.fakes.opensandbox_fixtures import opensandbox, opensandbox_service  # noqa: F401
from tests.opensandbox.conftest import eventually
from tests.opensandbox_lite.conftest import patched
from vorn_tools.code_interpreter.code_sandbox.constants import OpenSandboxErrorMessage as ErrorMessage
from vorn_tools.code_interpreter.code_sandbox.constants import OpenSandboxLiteErrorMessage as Msg
from vorn_tools.code_interpreter.code_sandbox import opensandbox_lite_sandbox as lite_module
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import _PREFIX, OpenSandboxLite, _decode
from vorn_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts import CLIENT_SOURCE
from vorn_tools.code_interpreter.errors import SandboxStartError, Stage
from vorn_tools.code_interpreter.redaction import register_secret

TIMEOUT = "Execution exceeded timeout of 1 seconds"
# A cell deaf to interrupts (as model-written code that swallows every KeyboardInterrupt is), from its
# first statement: one that lands before it, however briefly the cell ran, would end it. It prints
# "started" once it is deaf: on stdout, or (STUBBORN_ON_STDERR) on the relay's stderr, where the
# relay's note that the daemon took the cell comes first; across the two streams, order is not kept.
STUBBORN = ("import signal, sys, time\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\n"
            "print('started', file=sys.stdout, flush=True)\nwhile True:\n    time.sleep(30)")  # fmt: skip
STUBBORN_ON_STDERR = STUBBORN.replace("sys.stdout", "sys.stderr")


@pytest.fixture
async def lite_sandbox(opensandbox):
    sandbox = await OpenSandboxLite.create(**opensandbox.connection_options(), env=image_env(), create_backoff=0.0)
    yield sandbox
    await sandbox.terminate()


async def test_output_arrives_whole_and_as_printed(lite_sandbox, opensandbox):
    # A line reaches the callback while the cell runs: the cell goes on only once the callback has seen it.
    seen = opensandbox.sandboxes[lite_sandbox.sandbox_id].host_path("/tmp/seen")
    code = ("import os, time\nprint('a', flush=True)\nt = time.monotonic() + 20\n"
            "while not os.path.exists('/tmp/seen') and time.monotonic() < t:\n"
            "    time.sleep(0.01)\nprint(t > time.monotonic())")
    live = await lite_sandbox.execute_code(code, on_stdout=lambda line: seen.touch())
    assert live.stdout == "a\nTrue\n"
    lines: list[str] = []
    code = "import os\nos.write(1, b'a\\rb\\xff\\n')\nprint('\\u00e9')\nprint('x' * 99 + '\\n', end='')\nprint('t', end='')"
    result = await lite_sandbox.execute_code(code, on_stdout=lines.append)
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "a\rb\ufffd\n\u00e9\n" + "x" * 99 + "\nt")
    assert lines == ["a\rb\ufffd", "\u00e9", "x" * 99, "t"]
    big = await lite_sandbox.execute_code("for i in range(25000):\n    print(str(i).rjust(99, 'x'))")
    assert big.stdout == "".join(str(i).rjust(99, "x") + "\n" for i in range(25000))


@pytest.mark.parametrize(
    ("cell", "suffix", "state_kept"),
    [
        ("import time\ntime.sleep(30)", "", True),
        ("import time\nwhile True:\n    try:\n        time.sleep(30)\n    except KeyboardInterrupt:\n        pass",
         Msg.STATE_LOST_AFTER_TIMEOUT, False),  # fmt: skip
    ],
)
async def test_timeout_interrupts_and_settles_before_returning(lite_sandbox, cell, suffix, state_kept):
    assert (await lite_sandbox.execute_code("kept = 1")).status is ExecutionStatus.SUCCESS
    result = await lite_sandbox.execute_code("print('started', flush=True)\n" + cell, timeout=1)
    assert (result.status, result.error, result.stdout) == (ExecutionStatus.TIMEOUT, TIMEOUT + suffix, "started\n")
    after = await lite_sandbox.execute_code("kept")
    assert (after.status is ExecutionStatus.SUCCESS) is state_kept and (after.stdout == "1") is state_kept


async def test_stalled_command_stream_times_out_client_side(lite_sandbox, opensandbox, monkeypatch):
    opensandbox.stall("command", 60)
    result = await lite_sandbox.execute_code("print(1)", timeout=1)
    assert (result.status, result.error) == (ExecutionStatus.TIMEOUT, TIMEOUT)
    assert (await lite_sandbox.execute_code("2")).stdout == "2"


@pytest.mark.parametrize(
    ("cell", "fault", "stuck"),
    [
        ("print('started', flush=True)\nimport time\ntime.sleep(30)", "stall", False),  # stops on the interrupt
        (STUBBORN, "500", False),  # left running: the next call settles it again, then runs
        (STUBBORN, "stall", True),  # the next call's settle fails too: reported, and the one after recovers
        (STUBBORN, "secret", True),  # the reason the busy call gives is masked
    ],
)
async def test_failed_settle_is_named_and_a_later_call_settles_the_orphan(
    lite_sandbox, opensandbox, monkeypatch, caplog, cell, fault, stuck
):
    assert (await lite_sandbox.execute_code("kept = 1")).status is ExecutionStatus.SUCCESS
    bound = lite_module._RELAY_BOUND
    monkeypatch.setattr(lite_module, "_RELAY_BOUND", 1)  # shorter than any settle of a cell that will not stop
    secret = "s3cr3t-" + os.urandom(6).hex()
    register_secret(secret)
    commands = lite_sandbox._sandbox.commands
    run, refusing, sent = commands.run, [], []  # sent: (command, opts, monotonic start, monotonic end)

    async def observed_run(command, *, opts=None, handlers=None):
        if refusing and f" {_PREFIX} settle " in command:
            raise RuntimeError(f"settle refused, key {secret}")
        began = asyncio.get_running_loop().time()
        execution = await run(command, opts=opts, handlers=handlers)
        sent.append((command, opts, began, asyncio.get_running_loop().time()))
        return execution

    monkeypatch.setattr(commands, "run", observed_run)

    def fail_the_settle(line: str) -> None:  # the cell runs: the next command is the settle
        if fault == "500":
            opensandbox.fail("command", 500, message="settle refused")
        elif fault == "secret":
            refusing.append(True)
        else:
            opensandbox.stall("command", 60)

    with caplog.at_level(logging.WARNING):
        result = await lite_sandbox.execute_code(cell, timeout=1, on_stdout=fail_the_settle)
    assert (result.status, result.error) == (ExecutionStatus.TIMEOUT, TIMEOUT)
    masked = re.escape("settle refused, key [SECRET]")
    reason = {"500": "settle refused", "secret": masked}.get(fault, "builtins.TimeoutError")
    assert re.search("Failed to settle the OpenSandboxLite interpreter after a timeout: .*" + reason, caplog.text)
    if stuck:
        stuck_call = await lite_sandbox.execute_code("print('stuck')", timeout=60)
        why = "settle refused, key [SECRET]" if fault == "secret" else "builtins.TimeoutError"
        assert (stuck_call.error, stuck_call.stdout) == (Msg.SESSION_STUCK.format(why), "")
    refusing.clear()
    monkeypatch.setattr(lite_module, "_RELAY_BOUND", bound)
    # Its first, busy attempt (the upload held for 2 s included) and the settle count against its limit.
    opensandbox.stall("upload", 2)
    after = await lite_sandbox.execute_code("print('after')", timeout=60, files=[Attachment(filename="f", data=b"1")])
    assert (after.status, after.stdout) == (ExecutionStatus.SUCCESS, "after\n")
    if cell == STUBBORN:
        *_, (_, _, settled_from, settled_at) = [entry for entry in sent if f" {_PREFIX} settle " in entry[0]]
        *_, (_, opts, _, _) = [entry for entry in sent if f" {_PREFIX} run " in entry[0]]
        assert opts.timeout.total_seconds() <= 60 - 2 - (settled_at - settled_from)
    assert ((await lite_sandbox.execute_code("kept")).stdout == "1") is (cell != STUBBORN)


# A TimeoutError not of the call's own deadline is no time-out; an SDK failure that says nothing is named by its type.
@pytest.mark.parametrize(("raised", "error"), [
    (TimeoutError("from somewhere else"), "from somewhere else"),
    (SandboxApiException(""), "opensandbox.exceptions.sandbox.SandboxApiException"),
])  # fmt: skip
async def test_a_foreign_or_silent_failure_of_the_sdk_is_an_error_naming_it(lite_sandbox, monkeypatch, raised, error):
    commands = lite_sandbox._sandbox.commands
    run = commands.run

    async def raises(command, **kwargs):
        if f" {_PREFIX} run " in command:
            raise raised
        return await run(command, **kwargs)

    monkeypatch.setattr(commands, "run", raises)
    result = await lite_sandbox.execute_code("1", timeout=30)
    assert (result.status, result.error, result.text) == (ExecutionStatus.ERROR, error, error)


# Besides the exit codes: stopped at the limit before ("limit") or after ("limit_started") the daemon
# took the cell, its stream stalled past the limit and the grace ("stalled"), cut ("cut") or failed in
# the SDK ("failed"), or told "busy" by a daemon whose orphan cell then would not settle ("stuck"), or
# that is busy again once it settled ("busy"), or whose code another call keeps from going again
# ("refused"): the words of the first, busy relay (a key left open in them) end that error too.
@pytest.mark.parametrize(
    ("ending", "status", "head"),
    [
        (1, "error", None),  # the relay's own traceback: it could not write the cell file, say
        (127, "error", None),  # no python3 to run it
        (None, "unknown", None),  # its stream ended without the command's end
        (128, "unknown", None),
        (137, "unknown", None),  # killed by a signal
        (-9, "unknown", None),
        (0, "unknown", None),
        ("limit", "error", Msg.NOT_STARTED.format(0.001)),
        ("limit_started", "timeout", ErrorMessage.EXECUTION_TIMEOUT.format(0.001) + "."),
        ("stalled", "timeout", ErrorMessage.EXECUTION_TIMEOUT.format(0.001) + "."),
        ("cut", "unknown", None),
        ("failed", "error", "the SDK failed."),
        ("stuck", "error", Msg.SESSION_STUCK.format("builtins.TimeoutError") + "."),
        ("busy", "error", Msg.SESSION_BUSY + "."),  # and busy again, silent, once the orphan settled
        ("refused", "error", Msg.SESSION_BUSY + "."),  # not sent again: another call took the interpreter
    ],
)
async def test_a_relay_ended_without_a_report_says_whether_the_code_ran_and_ends_with_its_own_words(
    lite_sandbox, monkeypatch, ending, status, head
):
    secret = "s3cr3t-" + os.urandom(6).hex()
    register_secret(secret)
    at_limit = ending in ("limit", "limit_started", "stalled")
    # Only the stall outlasts the client-side bound, which is the limit and its grace.
    monkeypatch.setattr(lite_module.LiteConfig, "STREAM_GRACE_SECONDS", 0 if ending == "stalled" else 600)

    runs = []

    async def run_cell(code, nonce, effective_timeout, handlers):
        runs.append(nonce)
        told_busy = SimpleNamespace(text=f'ZIB_LITE_REPORT:{nonce}:{{"busy": true}}\n')
        if len(runs) > 1:  # the code sent again; its relay's words go on the first's, a key's end included
            for line in (*KEY[2:], "after: z"):
                await handlers.on_stderr(SimpleNamespace(text=line + "\n"))
            await handlers.on_stderr(told_busy)
            return SimpleNamespace(exit_code=4, logs=SimpleNamespace(stdout=[], stderr=[]))
        if ending == "limit_started":
            await handlers.on_stderr(SimpleNamespace(text=f"ZIB_LITE_REPORT:{nonce}:started\n"))
        for line in (f"Traceback: no room for {secret}", *KEY[:2]):
            await handlers.on_stderr(SimpleNamespace(text=line + "\n"))
        if ending in ("stuck", "busy", "refused"):
            await handlers.on_stderr(told_busy)
        await handlers.on_stderr(SimpleNamespace(text='"relayed\\n"\n'))  # a line the relay relayed all the same
        await handlers.on_stderr(SimpleNamespace(text='"cut rela'))  # and one cut short as the relay ended
        if ending == "cut":
            raise SandboxConnectionException("stream cut")
        if ending == "failed":
            raise RuntimeError("the SDK failed")
        await asyncio.sleep(60 if ending == "stalled" else 0.01 if at_limit else 0)
        return SimpleNamespace(exit_code=None if at_limit or ending in ("stuck", "busy", "refused") else ending)

    monkeypatch.setattr(lite_sandbox, "_run_cell", run_cell)
    if ending == "stuck":  # the orphan's settle fails
        monkeypatch.setattr(lite_module, "_RELAY_BOUND", 0)
    if ending == "refused":  # while the orphan settles, another call of this instance sends its relay
        settle = lite_sandbox._settle
        monkeypatch.setattr(lite_sandbox, "_active", 0)

        async def settled_then_taken(*args, **kwargs):
            settled = await settle(*args, **kwargs)
            lite_sandbox._active += 1
            return settled

        monkeypatch.setattr(lite_sandbox, "_settle", settled_then_taken)
    seen: list[str] = []
    result = await lite_sandbox.execute_code("print(1)", timeout=0.001 if at_limit else 30, on_stderr=seen.append)
    # No output where the code did not run.
    relayed = "" if ending in ("limit", "stuck", "busy", "refused") else "relayed\ncut rela"
    assert (result.status.value, result.stderr, seen) == (status, relayed, ["relayed", "cut rela"])
    # The relay's words end the error, and the text handed to the model, masked like every error text.
    words = "Traceback: no room for [SECRET]\n" + MASKED_KEY + ("\nafter: z" if ending == "busy" else "")
    assert result.text == result.error
    if head is not None:
        assert result.error == head + " The relay wrote: " + words
    elif status == "error":
        assert (result.error, result.failure) == (Msg.RELAY_FAILED.format(ending, words), None)
    else:  # whether the daemon took the cell cannot be told: not sent again
        assert result.failure.retry_safe is False and result.error.endswith(". The relay wrote: " + words)
        lost = f"(exit code {ending}) before it reported the outcome; the code may have run"
        assert (lost if ending != "cut" else "stream cut") in result.error, result.error
    if not isinstance(ending, str):
        assert lite_sandbox._settling is None  # not settled by this call
    assert len(runs) == 1 + (ending == "busy")


def _failing_after_the_cells_line(handlers):
    """``handlers`` whose stderr handler fails, as the SDK might, once it has passed on a line the cell wrote."""

    async def on_stderr(message) -> None:
        await handlers.on_stderr(message)
        if message.text.startswith('"'):  # relayed, after the relay's note that the daemon took the cell
            raise RuntimeError("unexpected")

    return handlers.model_copy(update={"on_stderr": on_stderr})


@pytest.mark.parametrize("abandon", ["cancel", "caller_deadline", "stream_cut", "unexpected_error", "cancel_in_settle"])
async def test_abandoned_cell_is_settled_in_the_background(lite_sandbox, opensandbox, monkeypatch, abandon):
    started, settling = asyncio.Event(), asyncio.Event()

    async def call() -> None:
        async with asyncio.timeout(None) as deadline:
            def on_stderr(line: str) -> None:
                started.set()
                if abandon == "caller_deadline":
                    deadline.reschedule(asyncio.get_running_loop().time())

            # Within the limit, the cell must start, on a busy machine too: the settle comes after it.
            timeout = 5 if abandon == "cancel_in_settle" else 0
            await lite_sandbox.execute_code(STUBBORN_ON_STDERR, timeout=timeout, on_stderr=on_stderr)

    if abandon in ("stream_cut", "unexpected_error"):
        if abandon == "stream_cut":
            # The start and the cell taken; cut at the cell's first line.
            opensandbox.drop_stream("command", after_events=2)
        else:  # the SDK fails on the cell's first line
            commands = lite_sandbox._sandbox.commands
            run = commands.run

            def failing_run(command, *, opts=None, handlers=None):
                return run(command, opts=opts, handlers=_failing_after_the_cells_line(handlers))

            monkeypatch.setattr(commands, "run", failing_run)
        cut = await lite_sandbox.execute_code(STUBBORN_ON_STDERR, timeout=0)
        monkeypatch.undo()
        assert cut.status is not ExecutionStatus.SUCCESS
    else:
        settle = lite_sandbox._settle

        async def observed_settle(*args, **kwargs) -> bool:
            settling.set()
            return await settle(*args, **kwargs)

        monkeypatch.setattr(lite_sandbox, "_settle", observed_settle)
        task = asyncio.create_task(call())
        await asyncio.wait_for((settling if abandon == "cancel_in_settle" else started).wait(), 60)
        if abandon != "caller_deadline":
            task.cancel()  # in the settle after a timeout, too: it goes on without the caller
        with pytest.raises(TimeoutError if abandon == "caller_deadline" else asyncio.CancelledError):
            await task
    sent = len(_relay_runs(opensandbox))
    # The settle gives the cell its whole grace: a call with a shorter budget finds the interpreter busy.
    early = await lite_sandbox.execute_code("print('early')", timeout=1)
    assert (early.status, early.error, early.stdout) == (ExecutionStatus.ERROR, Msg.SESSION_BUSY, "")
    after = await lite_sandbox.execute_code("print('after')", timeout=60)
    assert (after.status, after.stdout) == (ExecutionStatus.SUCCESS, "after\n")
    # The settle began when the call let go: only the later call sent its code, once, and its wait
    # for the settle (seconds) came out of its own limit.
    runs = _relay_runs(opensandbox)[sent:]
    assert len(runs) == 1 and runs[0]["timeout"] < 59_000


# A stop or a settle that is refused is a warning naming what it stopped or settled, and why.
@pytest.mark.parametrize(
    ("let_go", "stopped", "settled"),
    [
        ("cancel", "the relay of cancelled execution {}", "after a cancelled call"),
        ("stream_cut", "the relay of execution {}, whose stream failed", "after a call whose stream failed"),
        ("failed", "the relay of execution {}, whose call failed", "after a call that failed"),
        ("orphan", None, "to free it of a cell that no call holds"),  # held by another client: no relay to stop
    ],
    ids=["cancel", "stream_cut", "failed", "orphan"],
)
async def test_a_refused_stop_or_settle_names_what_it_let_go_of(
    lite_sandbox, opensandbox, monkeypatch, caplog, let_go, stopped, settled
):
    commands = lite_sandbox._sandbox.commands
    run = commands.run

    async def refusing_settles(command, *, opts=None, handlers=None):
        if f" {_PREFIX} settle " in command:
            raise RuntimeError("settle refused")
        if let_go == "failed":  # the SDK fails on the cell's first line
            handlers = _failing_after_the_cells_line(handlers)
        return await run(command, opts=opts, handlers=handlers)

    monkeypatch.setattr(commands, "run", refusing_settles)
    opensandbox.fail("command.interrupt", 500, message="stop refused")
    # Its line on stderr, after the relay's note that the daemon took the cell (see STUBBORN).
    cell = "import sys, time\nprint('started', file=sys.stderr, flush=True)\ntime.sleep(30)"
    with caplog.at_level(logging.WARNING):
        if let_go == "cancel":
            started = asyncio.Event()
            call = asyncio.create_task(lite_sandbox.execute_code(cell, timeout=60, on_stderr=lambda _: started.set()))
            await asyncio.wait_for(started.wait(), 60)
            call.cancel()
            await asyncio.wait({call})
        elif let_go == "orphan":
            started = asyncio.Event()
            twin = _twin(lite_sandbox)
            held = asyncio.create_task(twin.execute_code(cell, timeout=60, on_stderr=lambda _: started.set()))
            await asyncio.wait_for(started.wait(), 60)
            stuck = await lite_sandbox.execute_code("print('never')", timeout=60)
            assert stuck.error == Msg.SESSION_STUCK.format("settle refused"), stuck
            held.cancel()
            await asyncio.wait({held})
        else:
            if let_go == "stream_cut":
                opensandbox.drop_stream("command", after_events=2)  # the start, the cell taken, then cut
            lost = await lite_sandbox.execute_code(cell, timeout=60)
            assert lost.status is {"stream_cut": ExecutionStatus.UNKNOWN}.get(let_go, ExecutionStatus.ERROR), lost
        await asyncio.wait_for(asyncio.shield(lite_sandbox._settling), 60)
    if stopped is not None:
        stop = re.escape(f"Failed to stop {stopped}: ").replace(r"\{\}", "[0-9a-f]+")
        assert re.search(stop + ".*stop refused", caplog.text), caplog.text
    assert f"Failed to settle the OpenSandboxLite interpreter {settled}: settle refused" in caplog.text, caplog.text


async def test_the_interrupt_hook_is_called_as_the_parents(lite_sandbox, opensandbox, caplog):
    """With the execution id alone, as ``OpenSandbox`` calls it: a refused stop names a timed-out relay."""
    opensandbox.fail("command.interrupt", 500, message="stop refused")
    with caplog.at_level(logging.WARNING):
        await lite_sandbox._interrupt_kernel("e1")
    assert re.search("Failed to stop the relay of timed-out execution e1: .*stop refused", caplog.text), caplog.text


def _after_each_settle(monkeypatch, sandbox: OpenSandboxLite, then) -> None:
    """Call ``then()`` as each settle of ``sandbox`` ends, however it ends."""
    settle = sandbox._settle

    async def observed_settle(*args, **kwargs) -> bool:
        try:
            return await settle(*args, **kwargs)
        finally:
            then()

    monkeypatch.setattr(sandbox, "_settle", observed_settle)


@pytest.mark.parametrize("then", ["settled", "terminated"])
async def test_a_call_uploading_while_another_lets_go_of_its_cell_waits_for_the_settle(
    lite_sandbox, opensandbox, monkeypatch, then
):
    gate = opensandbox.sandboxes[lite_sandbox.sandbox_id].host_path("/tmp/gate")
    _after_each_settle(monkeypatch, lite_sandbox, gate.touch)
    wait_for_settle, waiting = lite_sandbox._wait_for_settle, asyncio.Event()

    async def observed_wait(budget):
        if lite_sandbox._pending_settle() is not None:
            waiting.set()
        return await wait_for_settle(budget)

    monkeypatch.setattr(lite_sandbox, "_wait_for_settle", observed_wait)
    started = asyncio.Event()
    first = asyncio.create_task(lite_sandbox.execute_code(
        "import time\nprint('go', flush=True)\nwhile True:\n    time.sleep(0.01)", timeout=0,
        on_stdout=lambda _: started.set()))  # fmt: skip
    await asyncio.wait_for(started.wait(), 60)
    uploads = opensandbox.calls["upload"]
    opensandbox.stall("upload", 2)
    # Its cell waits for the gate, which opens once the settle has ended: a relay sent before then
    # would have the settle find this cell holding the interpreter, and kill it.
    second = asyncio.create_task(lite_sandbox.execute_code(
        "import os, time\nwhile not os.path.exists('/tmp/gate'):\n    time.sleep(0.01)\nprint('second')",
        timeout=60, files=[Attachment(filename="f", data=b"1")]))  # fmt: skip
    await _until(lambda: opensandbox.calls["upload"] > uploads)
    opensandbox.stall("command", 5)  # the settle's relay is held while the upload ends
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    if then == "terminated":  # while it waits for the settle: it sends nothing to the sandbox going away
        await asyncio.wait_for(waiting.wait(), 60)  # its upload done
        sent = len(_relay_runs(opensandbox))
        await lite_sandbox.terminate()
        done = await asyncio.wait_for(second, 90)
        assert (done.status, done.error) == (ExecutionStatus.ERROR, ErrorMessage.SANDBOX_NOT_INITIALIZED)
        assert len(_relay_runs(opensandbox)) == sent
        return
    done = await asyncio.wait_for(second, 90)
    assert (done.status, done.stdout) == (ExecutionStatus.SUCCESS, "second\n")


def _relay_runs(opensandbox) -> list[dict]:
    """The relay "run" commands the stand-in received, in order."""
    relay_run = f" {lite_module._PREFIX} run "
    return [body for route, body in opensandbox.requests if route == "command" and relay_run in body["command"]]


@pytest.mark.parametrize(("stream", "printed"), [("stdout", "a\nb\n"), ("stderr", "a\nb")])
async def test_raising_callback_does_not_cut_the_cell_short(lite_sandbox, stream, printed):
    def refuse(line: str) -> None:
        raise ValueError(f"no room for {line}")

    code = f"import sys, time\nprint('a', file=sys.{stream}, flush=True)\ntime.sleep(2)\nran = 1\nprint('b', file=sys.{stream})"
    result = await lite_sandbox.execute_code(code, **{f"on_{stream}": refuse})
    assert result.status is ExecutionStatus.ERROR and getattr(result, stream) == printed
    assert result.error == (f"The on_{stream} callback raised builtins.ValueError: no room for a "
                            "(the code ran to the end; its output is in the result)")  # fmt: skip
    assert (result.failure.exception_type, result.failure.retry_safe) == ("builtins.ValueError", False)
    assert (await lite_sandbox.execute_code("ran")).stdout == "1"


@pytest.mark.parametrize(
    ("timeout", "limit_ms"),
    [(None, 30_000), (2.5, 2_500), (1e-6, 1), (2_147_483, 2_147_483_000), (0, None), (1e15, None)],
)
async def test_time_limit_reaches_the_command_service(lite_sandbox, opensandbox, timeout, limit_ms):
    assert (await lite_sandbox.execute_code("print(1)", timeout=timeout)).stdout in ("1\n", "")
    assert _relay_runs(opensandbox)[-1].get("timeout") == limit_ms


async def test_client_side_wait_allows_the_stream_grace(lite_sandbox, opensandbox, monkeypatch):
    assert (await lite_sandbox.execute_code("1")).stdout == "1"  # the interpreter is up
    monkeypatch.setattr(lite_module.LiteConfig, "STREAM_GRACE_SECONDS", 60)
    opensandbox.stall("command", 8)  # longer than the limit: only the grace lets the call wait
    result = await lite_sandbox.execute_code("print('late')", timeout=5)
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "late\n")


@pytest.mark.parametrize(("code", "inline"), [
    ("print('ran')", True),
    ("print('ran')  # " + "\u00e9" * 45_000, False),  # over the command line's share in UTF-8
    ("print('ran')  # " + "'" * 20_000, False),  # short, but each quote takes five characters quoted
])  # fmt: skip
async def test_a_cell_rides_on_the_command_line_only_when_small(lite_sandbox, opensandbox, code, inline):
    # Nothing of the relay is kept in the sandbox, so no cell can replace it for later calls.
    uploads = len([r for r in opensandbox.requests if r[0] == "upload"])
    result = await lite_sandbox.execute_code(code)
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "ran\n")
    (written,) = [r[1]["paths"] for r in opensandbox.requests if r[0] == "upload"][uploads:] or [None]
    command = [body["command"] for route, body in opensandbox.requests if route == "command"][-1]
    assert (written is None, shlex.quote(code) in command) == (inline, inline)
    assert written is None or [path.startswith("/tmp/.zib_lite_cell_") for path in written] == [True]


# Defines relay_pid(): the pid and command line of the relay serving the cell (found by the
# stand-in's sandbox tag).
FIND_RELAY = """import os, signal
def relay_pid():
    tag = 'OPENSANDBOX_STANDIN_SANDBOX=' + os.environ['OPENSANDBOX_STANDIN_SANDBOX']
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            argv = open(f'/proc/{pid}/cmdline', 'rb').read().decode().split('\\0')[:-1]
            env = open(f'/proc/{pid}/environ', 'rb').read().decode(errors='replace').split('\\0')
        except OSError:
            continue
        if 'run' in argv and tag in env and argv[0] == 'python3':  # the relay: python3 ... run <cell> <nonce> [<code>]
            return int(pid), argv
"""
# Writes a report line with this call's nonce onto the stderr of the relay serving the cell, then
# kills that relay (with SIGNAL, where the cell set it): the forged line, if any, is the only report.
FORGE_REPORT = FIND_RELAY + """pid, argv = relay_pid()
if PAYLOAD is not None:
    with open(f'/proc/{pid}/fd/2', 'w') as relay_stderr:
        relay_stderr.write('ZIB_LITE_REPORT:' + argv[argv.index('run') + 2] + ':' + PAYLOAD + '\\n')
os.kill(pid, globals().get('SIGNAL', signal.SIGKILL))
"""


# Waits until the host has seen the cell's first stderr line.
HEARD = ("import os, sys, time\nprint('heard?', file=sys.stderr, flush=True)\n"
         "while not os.path.exists('/tmp/gate'):\n    time.sleep(0.01)\n")  # fmt: skip
# A cell that goes on after its relay is gone, deaf to the interrupt that the relay's end brings.
GOES_ON = ("import signal\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\n",
           "\nimport time\nwhile True:\n    time.sleep(30)")
BAD = lite_module._MALFORMED_REPORT.format


@pytest.mark.parametrize(
    ("payload", "error", "goes_on"),
    [
        ('{"error": "boom"}', BAD('"error" is not an object with a string "name" and "value"'), False),
        ("{not json", BAD("not valid JSON"), False),
        ('["result", "2"]', BAD("not a JSON object"), False),
        ('{"busy": "no"}', BAD('"busy" is not a boolean'), False),
        ('{"daemon": "failed"}', BAD('"log" is missing'), False),
        ('{"daemon": "asleep"}', BAD('"daemon" names no known state'), False),
        # the cell goes on after its report: it is settled, so the next call finds no busy session
        ('{"busy": "no"}', BAD('"busy" is not a boolean'), True),
    ],
)
async def test_forged_report_is_an_error_result(lite_sandbox, opensandbox, payload, error, goes_on):
    head, tail = GOES_ON if goes_on else ("", "")
    gate = opensandbox.sandboxes[lite_sandbox.sandbox_id].host_path("/tmp/gate")
    # The relay writes that the daemon took the cell before the cell's first stderr line: the cell forges
    # once the host has that line, not before the relay could say that its cell ran.
    result = await lite_sandbox.execute_code(f"PAYLOAD = {payload!r}\n" + head + HEARD + FORGE_REPORT + tail,
                                             on_stderr=lambda _: gate.touch())  # fmt: skip
    assert (result.status, result.error) == (ExecutionStatus.ERROR, error)
    sent = len(_relay_runs(opensandbox))
    assert (await lite_sandbox.execute_code("print('next')")).stdout == "next\n"
    assert len(_relay_runs(opensandbox)) == sent + 1  # settled already: the code went once, not into a busy interpreter


LIMIT = lite_module._MAX_STREAMED_OUTPUT_CHARS
WORDS_SECRET = "s3cr3t-" + os.urandom(6).hex()
CR_SECRET = "s3cr3t\r" + os.urandom(6).hex()  # the command service delivers it in two pieces
KEY = ["-----BEGIN RSA PRIVATE KEY-----", "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun",
       "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK", "-----END RSA PRIVATE KEY-----"]  # fmt: skip
MASKED_KEY = "[MASKED PRIVATE_KEY_BLOCK]"
WHOLE_KEY = "\n".join(KEY) + "\n"
WORDS = "f " * LIMIT  # no key material, however much of it
# A key whose BEGIN line the bound leaves out, with lines of another kind among its lines and one line
# that ends it and begins the next; and what the relay's words keep of it after the lines left out.
CUT_KEY = [KEY[0], KEY[1], WORDS[: LIMIT - 60], KEY[2], "relay: retrying", KEY[1], "warn x y", f"{KEY[2]}  # a comment",
           '  File "relay", line 3', KEY[3] + KEY[0], KEY[1], "x y", KEY[2], "after: z"]  # fmt: skip
CUT_KEY_KEPT = (f"{MASKED_KEY}\nrelay: retrying\n{MASKED_KEY}\nwarn x y\n{MASKED_KEY}\n"
                f'  File "relay", line 3\n{MASKED_KEY}\nx y\n{MASKED_KEY}\nafter: z')
# A key whose lines a parser's complaint naming its END line comes among, and whose MAC line is printed
# on one line with key material.
QUOTED_KEY = [KEY[0], KEY[1], "ValueError: no '-----END' line found", KEY[2], "Private-Lines: 1",
              f"['{KEY[1]}\\n', 'Private-MAC: 5f\\n']", "after: z"]  # fmt: skip
QUOTED_KEY_KEPT = f"{MASKED_KEY}\nValueError: no '-----END' line found\n{MASKED_KEY}\nafter: z"


# What the relay writes of its own on the way to a report is no output either: a success logs it, a
# failure ends its error with it; masked both ways. Which, the final status says: a callback that
# raised makes a success an error.
REFUSED = ("The on_stderr callback raised builtins.ValueError: no room for e "
           "(the code ran to the end; its output is in the result).")  # fmt: skip


CUT = (CUT_KEY, "[6 earlier lines left out]\n" + CUT_KEY_KEPT)


@pytest.mark.parametrize(
    ("tail", "refuse", "error", "key"),
    [
        ("print('done')", False, "", None),
        ("raise ValueError('v')", False, "ValueError: v.", None),
        ("print('done')", True, REFUSED, None),
        ("raise ValueError('v')", True, "ValueError: v " + REFUSED, None),
        ("print('done')", False, "", CUT),
        ("raise ValueError('v')", False, "ValueError: v.", CUT),
        ("raise ValueError('v')", False, "ValueError: v.", (QUOTED_KEY, "own\r \r\n[SECRET]\n" + QUOTED_KEY_KEPT)),
    ],
)
async def test_what_a_reporting_relay_wrote_of_its_own_is_no_output(
    lite_sandbox, opensandbox, caplog, tail, refuse, error, key
):
    secret = "s3cr3t-" + os.urandom(6).hex()
    register_secret(secret)
    gate = opensandbox.sandboxes[lite_sandbox.sandbox_id].host_path("/tmp/gate")
    # Delivered in three pieces: the command service splits at the first carriage return too. Written once
    # the host has heard from the cell, so after the relay's note (on the same pipe, which does not keep
    # a long write whole).
    own = HEARD + FIND_RELAY + (f"pid, _ = relay_pid()\nwith open(f'/proc/{{pid}}/fd/2', 'w') as f:\n"
                        f"    f.write('own\\r \\r\\n{secret}\\n')\n")
    words = "own\r \r\n[SECRET]"
    if key:  # the words above, then a key (a cut one: the bound leaves them out with the key's first lines)
        own += f"    f.write({''.join(line + chr(10) for line in key[0])!r})\n"
        words = key[1]
    seen: list[str] = []

    def on_stderr(line: str) -> None:
        seen.append(line)
        gate.touch()
        if refuse and line == "e":
            raise ValueError(f"no room for {line}")

    with caplog.at_level(logging.WARNING):
        result = await lite_sandbox.execute_code(own + "import sys\nprint('e', file=sys.stderr)\n" + tail,
                                                 on_stderr=on_stderr)  # fmt: skip
    assert (result.stderr.splitlines()[:2], seen) == (["heard?", "e"], ["heard?", "e"]), result
    logged = "The OpenSandboxLite relay wrote, besides the output of the code: " + words in caplog.text
    if error:
        ended = error + " The relay wrote: " + words
        assert (result.error, result.text, logged) == (ended, ended, False)
    else:
        assert (result.status, result.error, logged) == (ExecutionStatus.SUCCESS, "", True)
    assert secret not in caplog.text + result.error + result.stdout + result.stderr




@pytest.mark.parametrize(
    ("lines", "text"),
    [
        ([" "], ""),  # nothing but white space says nothing
        # Cut anywhere, a secret could show in part: a line over the bound is left out whole.
        ([" ", WORDS_SECRET + "x" * LIMIT, "first " + WORDS_SECRET],
         f" \n[a line of {LIMIT + len(WORDS_SECRET)} characters, left out]\nfirst [SECRET]"),
        ([" ", WORDS_SECRET + "x" * LIMIT, "first " + WORDS_SECRET, "y" * (LIMIT - 20)],
         "[3 earlier lines left out]\n" + "y" * (LIMIT - 20)),
        (["a", "z" * LIMIT], "[1 earlier lines left out]\n" + "z" * LIMIT),  # the newest line, as long as the bound
        # The line feeds that join the lines count.
        (["a" * 100, "b" * (LIMIT - 101)], "a" * 100 + "\n" + "b" * (LIMIT - 101)),
        (["a" * 100, "b" * (LIMIT - 100)], "[1 earlier lines left out]\n" + "b" * (LIMIT - 100)),
        # A key's lines are masked as they come, one mask for a run of them, its BEGIN line kept or
        # not; its headers (a value going on to the next line), its lines over the bound and its
        # quoted, listed or compact-printed forms too. It goes on to its END line, a PuTTY key to its
        # MAC line, another key's BEGIN line within it included; other lines within it are kept.
        ([*KEY, "after"], MASKED_KEY + "\nafter"),
        (["ValueError: bad key " + repr("\n".join(KEY) + "\n") + " (line 3)", "after"],  # whole: left to masking
         f"ValueError: bad key '{MASKED_KEY}\\n' (line 3)\nafter"),
        ([KEY[0], "Proc-Type: 4,ENCRYPTED", "Comment:", '  "rsa key (2020)"', "DEK-Info: AES-128-CBC,F00D", "",
          KEY[1] * 5000, KEY[1], "done (for now)", "next: z"], f"{MASKED_KEY}\ndone (for now)\nnext: z"),
        (CUT_KEY, "[3 earlier lines left out]\n" + CUT_KEY_KEPT),
        ([KEY[0], KEY[1], "warn x y", KEY[2], KEY[3] + KEY[0], "Proc-Type: 4,ENCRYPTED", KEY[1], "relay: retrying",
          KEY[2] + "-_", KEY[3] + " " + KEY[0], KEY[1], KEY[3] + " Private-Lines: 1", "x y", KEY[2], "Private-MAC: 5f",
          "after"],
         f"{MASKED_KEY}\nwarn x y\n{MASKED_KEY}\nrelay: retrying\n{MASKED_KEY}\nx y\n{MASKED_KEY}\n"
         "Private-MAC: 5f\nafter"),
        ([KEY[0], KEY[1], "warning x y", KEY[2], KEY[3], "after", "f" * (LIMIT - 10)],
         "[5 earlier lines left out]\nafter\n" + "f" * (LIMIT - 10)),
        ([KEY[0], *[(KEY[1] * 32)[:2000]] * 200, KEY[3], "after", "f" * (LIMIT - 20)],
         "[202 earlier lines left out]\nafter\n" + "f" * (LIMIT - 20)),
        ([KEY[0] + "A" * LIMIT, *KEY[1:], "next"], f"{MASKED_KEY}\nnext"),
        ([KEY[0] + "A" * LIMIT, KEY[1], "relay: retrying", KEY[2], KEY[3], "after", "f" * (LIMIT - 40)],
         f"[3 earlier lines left out]\n{MASKED_KEY}\nafter\n" + "f" * (LIMIT - 40)),
        ([KEY[0], KEY[1], "", " ", " " * LIMIT + KEY[3], "", "after"], f"{MASKED_KEY}\n\nafter"),
        (["Private-Lines: 1", KEY[1], "Private-MAC: " + "5f" * LIMIT, "Killed"],
         f"{MASKED_KEY}\n[a line of {2 * LIMIT + 13} characters, left out]\nKilled"),
        ([f"['{KEY[0]}\\n',", *(f" '{line}\\n'," for line in KEY[1:3]), f" '{KEY[3]}\\n']", "after"],
         f"{MASKED_KEY}\nafter"),
        ([KEY[0], "- 'Zg=='", "  - 'AB'", "['Zg==\\n',", " b'AB\\n', b'Zg==\\n']", "(b'Zg=='", f" b'{KEY[1][:32]}'",
          " 'AB=='", "x y"], f"{MASKED_KEY}\nx y"),
        (["PuTTY-User-Key-File-3: ssh-rsa", "Encryption: none", "Public-Lines: 1", KEY[1], "Private-Lines: 2",
          *KEY[1:3], "Private-MAC: 5f3a", "Killed", "done"],
         f"{MASKED_KEY}\nEncryption: none\nPublic-Lines: 1\n{MASKED_KEY}\nPrivate-MAC: 5f3a\nKilled\ndone"),
        (["Private-Lines: 2", KEY[1], "oops x y", KEY[2], "Private-MAC: 5f3a", "Killed"],
         f"{MASKED_KEY}\noops x y\n{MASKED_KEY}\nPrivate-MAC: 5f3a\nKilled"),
        (["Private-Lines: 2", f"['{KEY[1]}\\n',", f" '{KEY[2][:30]}\\n', 'Private-MAC: 5f3a\\n']", "Killed"],
         f"{MASKED_KEY}\nKilled"),
        (["Private-Lines: 2", KEY[1], 'ValueError: expected "Private-MAC: 5f3a"', KEY[2], "Private-MAC: 5f3a"],
         f"{MASKED_KEY}\nPrivate-MAC: 5f3a"),  # a MAC named in a message ends no key
        # A line that names an END line is kept, a cut or not, and ends no key; nor do the headers go on past
        # a line of another kind.
        (["a" * (LIMIT - 10), "b b", "ValueError: no '-----END' line found", "done"],
         "[1 earlier lines left out]\nb b\nValueError: no '-----END' line found\ndone"),
        (QUOTED_KEY, QUOTED_KEY_KEPT),
        (["ValueError: no '-----BEGIN' line found", "Traceback (most recent call last):", "OSError: [Errno 32] x",
          "after: z"], f"{MASKED_KEY}\nTraceback (most recent call last):\nOSError: [Errno 32] x\nafter: z"),
        # An END marker with a word before or after it (named in a message, or behind a prefix) ends
        # nothing: the key's later lines stay masked; key material, quotes and escapes around it do not
        # make it a message. A line's last END ends a key opened in it, and is judged beyond the bound,
        # as a BEGIN there is, or one whose "-----BEGIN" another write split.
        ([KEY[0], KEY[1], f'ValueError: expected "{KEY[3]}"', KEY[2], f"ValueError: no {KEY[3]} line", KEY[1], KEY[3],
          "after: z"],
         f'{MASKED_KEY}\nValueError: expected "{KEY[3]}"\n{MASKED_KEY}\nValueError: no {KEY[3]} line\n{MASKED_KEY}\n'
         "after: z"),
        *(([KEY[0], KEY[1], line, KEY[2], KEY[3], "after"], f"{MASKED_KEY}\n{line}\n{MASKED_KEY}\nafter")
          for line in (f"missing {KEY[3]}", f"no {KEY[3]} line found", f"{KEY[3]} not found", f"'{KEY[3]}' not found",
                       f'"{KEY[3]}" expected', f"b'{KEY[3]}' expected", f"E   {KEY[3]}", f"relay {KEY[3]} missing")),
        *(([KEY[0], KEY[1], line, "done"], f"{MASKED_KEY}\ndone")  # printed as bytes, split by a wrap
          for line in (f"b'Zg==\\n{KEY[3]}\\n'", "B3Jvb3RAdm0= -----END", " b'yAAAAB3Jvb3RAdm0=\\n-----END RSA PRIVA'",
                       " b'P0bC+rA==\\n-----END RSA PRIVATE KEY--'")),
        ([f"ValueError: bad keys {WHOLE_KEY!r} {WHOLE_KEY!r}", "x y"],
         f"ValueError: bad keys '{MASKED_KEY}\\n' '{MASKED_KEY}\\n'\nx y"),
        (["x" * LIMIT + KEY[0], KEY[1], "x y", KEY[2], KEY[3], "after"], f"{MASKED_KEY}\nx y\n{MASKED_KEY}\nafter"),
        ([f'ValueError: expected "{KEY[3]}"', "-----BEG", "IN RSA PRIVATE KEY-----" + KEY[1], KEY[2], KEY[3], "after"],
         f'ValueError: expected "{KEY[3]}"\n-----BEG\n{MASKED_KEY}\nafter'),
        # Behind a prefix, a key's pieces are masked, the short and the unmixed too, quoted, in brackets or
        # with punctuation or an escape after them, and right after a masked line one shaped like a
        # CamelCase word; lines of another kind after a key stay: a header-like message, a folded header
        # value only where indented or quoted, a lone word or a list only right after key material, a
        # mixed run only from 20 characters and not where a file name extension follows it.
        *(([f"{prefix}{line}" for line in (KEY[0], KEY[1], "abcdEFGHijklMNOPqrstUVWX", KEY[2][:18], KEY[3])]
           + ["Terminated"], f"{MASKED_KEY}\n{prefix}{KEY[3]}\nTerminated")
          for prefix in ("relay ", "[relay] ", "# ", "2026-12-08 22:00:01,123 ")),
        *(([KEY[0], KEY[1], "relay: retrying", line, KEY[3], "after"],
           f"{MASKED_KEY}\nrelay: retrying\n{MASKED_KEY}\nafter")
          for line in ("relay 'pQ1b2c3D4e5F6g7'", "relay (pQ1b2c3D4e5F6g7)", "relay pQ1b2c3D4e5F6g7.",
                       "relay pQ1b2c3D4e5F6g7\\n", "2026-12-08 22:00:01,123 ERROR 'pQ1b2c3D4e5F6g7=='",
                       "relay DYulACAOyP0bC+rA=='")),
        ([KEY[0], KEY[1], "relay XdaqVrid", KEY[3], "after"], f"{MASKED_KEY}\nafter"),
        # The docs' example of a piece that shows: only with a line between it and a masked one.
        ([KEY[0], KEY[1], "key=pQ1b2c3D4e5F6g7", "relay: retrying", "key=pQ1b2c3D4e5F6g7"],
         f"{MASKED_KEY}\nrelay: retrying\nkey=pQ1b2c3D4e5F6g7"),
        ([KEY[0], "Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC,F00D", "relay: retrying", "relay: gave up", "",
          KEY[1], KEY[3], "after"], f"{MASKED_KEY}\nrelay: retrying\nrelay: gave up\n\n{MASKED_KEY}\nafter"),
        ([KEY[0], KEY[1], "['--timeout', '30']", "relay: retrying", "OK", "137", "KeyboardInterrupt",
          "x: aB3dE5gH7jK9mN1pQ3sT y", "see /tmp/Report2024Final/out.log", "x: aB3dE5gH7jK9mN1pQ3s y", "abcdEFGHij"],
         f"{MASKED_KEY}\n['--timeout', '30']\nrelay: retrying\nOK\n137\nKeyboardInterrupt\n{MASKED_KEY}\n"
         f"see /tmp/Report2024Final/out.log\nx: aB3dE5gH7jK9mN1pQ3s y\n{MASKED_KEY}"),
        # Masks count against the bound too.
        ([KEY[0], "MI", "!cut"] * 20_000, None),
        # A piece split off at a carriage return goes on in the next, as the relay wrote it.
        (["1%\r", "2%\r", "done\n", "ok"], "1%\r2%\rdone\nok"),
        ([f"a {CR_SECRET[:7]}", f"{CR_SECRET[7:]} b\n"], "a [SECRET] b"),
    ],
)  # fmt: skip
def test_the_relays_own_words_are_whole_lines_within_the_bound(lines, text):
    register_secret(WORDS_SECRET)
    register_secret(CR_SECRET)
    words = lite_module._RelayWords()
    for line in lines:
        words.add(line)
    shown = words.text()
    assert len(re.sub(r"\A\[\d+ earlier lines left out\]\n", "", shown)) <= LIMIT
    assert text is None or shown == text


def _twin(sandbox: OpenSandboxLite) -> OpenSandboxLite:
    """A second client of the same sandbox, as another process would hold: it knows nothing of the first's calls."""
    twin = OpenSandboxLite()
    twin._sandbox = sandbox._sandbox
    return twin


# Where the relay tells the host that the daemon took its cell.
_STARTED_NOTE = '                    write_all(2, (REPORT_MARK + nonce + ":started\\n").encode())\n'
_GO = '                        sock.sendall(b"go\\n")\n'
# The daemon told to start the cell, the note held back until the cell opens /tmp/go, as one that execd
# has yet to pass on: a relay lost meanwhile is lost after its cell ran, though the host never heard
# that the daemon took it.
_HELD_NOTE = (
    '                    sock.sendall(b"go\\n")\n'
    "                    held = time.monotonic() + 60\n"
    '                    while not posix.access("/tmp/go", posix.F_OK) and time.monotonic() < held:\n'
    "                        time.sleep(0.01)\n" + _STARTED_NOTE
)
_HOLDING_NOTE = patched(patched(CLIENT_SOURCE, _GO, "                        pass\n"), _STARTED_NOTE, _HELD_NOTE)


# Where the relay waits for the interpreter to listen: there it gets a SIGINT of its own.
_WAITS = "    launched = False\n"


@pytest.mark.parametrize(
    ("loss", "started"),
    [("ended", True), ("killed", True), ("interrupted", True), ("terminated", True), ("ended", False),
     ("killed", False), ("interrupted", False)],
)  # fmt: skip
async def test_a_relay_lost_before_reporting_is_unknown_with_the_output_so_far(
    lite_sandbox, opensandbox, monkeypatch, caplog, loss, started
):
    tree = opensandbox.sandboxes[lite_sandbox.sandbox_id]
    printed = asyncio.Event()
    # The cell writes a file and prints, then waits until its line reached the caller.
    code = ("import os, time\nopen('/tmp/wrote', 'w').close()\nprint('ran', flush=True)\n"
            "while not os.path.exists('/tmp/gate'):\n    time.sleep(0.01)\n")  # fmt: skip
    if loss == "interrupted" and started:  # exit code 130 while the cell sleeps, its traceback on its stderr
        code += "PAYLOAD, SIGNAL = None, 2\n" + FORGE_REPORT + "time.sleep(30)\n"
    elif loss == "interrupted":  # exit code 130, its KeyboardInterrupt traceback on its stderr
        interrupted = patched(CLIENT_SOURCE, _WAITS, _WAITS + "    posix.kill(posix.getpid(), 2)\n")
        monkeypatch.setattr(lite_module, "CLIENT_SOURCE", interrupted)
        code = "open('/tmp/wrote', 'w').close()\n"
    elif not started:
        monkeypatch.setattr(lite_module, "CLIENT_SOURCE", _HOLDING_NOTE)
        code = "open('/tmp/wrote', 'w').close()\n"
        if loss == "ended":  # the start, then a clean end once the cell let the relay say "started"
            opensandbox.end_stream("command", after_events=1)
            code += "open('/tmp/go', 'w').close()\n"
            # The stop of that relay answers late, then fails: no later call waits for it.
            monkeypatch.setattr(lite_module, "_INTERRUPT_TIMEOUT", 6)
            opensandbox.stall("command.interrupt", 60)
        else:  # its relay killed (exit code 137) while it holds the note back
            code += "PAYLOAD = None\n" + FORGE_REPORT
    elif loss == "ended":  # the start, "started", "ran", then a clean end before the report
        opensandbox.end_stream("command", after_events=3)
    elif loss == "killed":  # its relay killed (exit code 137); the cell, deaf to the interrupt, goes on
        code = GOES_ON[0] + code + "PAYLOAD = None\n" + FORGE_REPORT + GOES_ON[1]

    def on_stdout(line: str) -> None:
        printed.set()
        if loss != "terminated":
            tree.host_path("/tmp/gate").touch()
        if loss == "ended":  # a callback that raised does not say the code ran to the end
            raise ValueError("no room")

    call = asyncio.create_task(lite_sandbox.execute_code(code, timeout=60, on_stdout=on_stdout))
    with caplog.at_level(logging.WARNING):
        if loss == "terminated":
            await asyncio.wait_for(printed.wait(), 60)
            assert tree.host_path("/tmp/wrote").exists()  # the sandbox's files go with it
            await lite_sandbox.terminate()
        lost = await asyncio.wait_for(call, 60)
        monkeypatch.undo()
        if loss == "terminated":  # whatever the stream's end finds, nothing is left to settle, and nothing is tried
            assert await lite_sandbox._abandon(None, settle=True, why=lite_module._LOST) is False
    output = "ran\n" if started else ""
    retry_safe = lost.failure and lost.failure.retry_safe
    assert (lost.status, lost.stdout, retry_safe) == (ExecutionStatus.UNKNOWN, output, False), lost
    assert not re.search("Failed to (settle|stop)", caplog.text)
    if loss != "terminated":  # there, the stream may also be cut rather than ended
        exit_code = {"ended": None, "killed": 137, "interrupted": 130}[loss]
        if started:
            assert f"(exit code {exit_code}) after the interpreter took the code" in lost.error
        else:
            assert f"(exit code {exit_code}) before it reported the outcome; the code may have run" in lost.error
        # What the relay wrote of its own explains the loss and is no output of the code, before the
        # daemon took the cell and after.
        if loss == "interrupted":
            assert (lost.stderr, "KeyboardInterrupt" in lost.error) == ("", True), lost
        assert tree.host_path("/tmp/wrote").exists() is (loss != "interrupted" or started)
        sent = len(_relay_runs(opensandbox))
        late_stop = loss == "ended" and not started
        if not started:  # the daemon may still be finishing the cell that no call waits on
            await _idle(tree)
        with caplog.at_level(logging.WARNING):  # a call held by the stalled stop would be "session is busy"
            following = await lite_sandbox.execute_code("print('next')", timeout=5 if late_stop else None)
        assert following.stdout == "next\n", following
        # Only a cell the daemon took for this call is settled by it; any other is left to the daemon (a
        # call that finds one still running settles it as an orphan). A relay whose stream ended may still
        # run, and is stopped either way.
        settle = f" {lite_module._PREFIX} settle "
        settles = [body for route, body in opensandbox.requests
                   if route == "command" and settle in body["command"] and not body["command"].endswith(" orphan")]  # fmt: skip
        assert (len(settles), opensandbox.calls["command.interrupt"]) == (int(started), int(loss == "ended"))
        if late_stop:  # given up at last, it names what it stopped
            with caplog.at_level(logging.WARNING):
                await eventually(lambda: "Failed to stop" in caplog.text)
            assert "Failed to stop the lost relay " in caplog.text, caplog.text
        else:
            assert not re.search("Failed to (settle|stop)", caplog.text)
        runs = _relay_runs(opensandbox)
        if started:
            assert len(runs) == sent + 1  # settled already: the next call ran at once
        assert [shlex.quote(code) in run["command"] for run in runs].count(True) == 1  # the code went once


# A relay let go of before it said the daemon took its cell (its call cancelled, its stream cut) is
# stopped before the next call's relay is sent: it cannot hand its cell over after the later code.
@pytest.mark.parametrize("let_go", ["cancelled", "stream_cut"])
async def test_a_relay_let_go_before_it_started_is_stopped_before_the_next_is_sent(
    lite_sandbox, opensandbox, monkeypatch, let_go
):
    tree = opensandbox.sandboxes[lite_sandbox.sandbox_id]
    opensandbox.stall("command.interrupt", 3)
    if let_go == "stream_cut":  # after the start, so before any note of the relay
        opensandbox.drop_stream("command", after_events=1)
    else:
        monkeypatch.setattr(lite_module, "CLIENT_SOURCE", _HOLDING_NOTE)
    call = asyncio.create_task(lite_sandbox.execute_code("open('/tmp/wrote', 'w').close()\n", timeout=60))
    if let_go == "cancelled":
        await eventually(lambda: tree.host_path("/tmp/wrote").exists())
        call.cancel()
    await asyncio.wait({call})
    assert call.cancelled() or call.result().status is ExecutionStatus.UNKNOWN
    monkeypatch.undo()
    assert (await lite_sandbox.execute_code("print('next')")).stdout == "next\n"
    # The stand-in records a stop once it answers it, and a relay as it arrives.
    routes = [route for route, body in opensandbox.requests
              if route == "command.interrupt" or shlex.quote("print('next')") in body.get("command", "")]  # fmt: skip
    assert routes == ["command.interrupt", "command"], opensandbox.requests


# Once the daemon has told a caller "busy", the cell holds the GIL in C code (a read that ctypes.PyDLL
# makes without letting go of it, from the daemon's accepting thread) until /tmp/hold gets a byte:
# the interpreter answers no ping meanwhile.
SILENT_AFTER_BUSY = """import ctypes, os
daemon = get_ipython().showtraceback.__globals__
reply, hold = daemon['reply'], os.open('/tmp/hold', os.O_RDWR)
def silent_after_busy(conn, frame):
    reply(conn, frame)
    if frame == {'t': 'busy'}:
        daemon['reply'] = reply
        ctypes.PyDLL(None).read(hold, ctypes.create_string_buffer(1), 1)
daemon['reply'] = silent_after_busy
"""


@pytest.mark.parametrize("bystander", ["cancelled", "stream_cut", "stalled", "busy", "busy_silent"])
async def test_a_call_refused_or_let_go_before_its_cell_ran_leaves_the_running_cell_alone(
    lite_sandbox, opensandbox, monkeypatch, bystander
):
    assert (await lite_sandbox.execute_code("kept = 1")).status is ExecutionStatus.SUCCESS
    tree = opensandbox.sandboxes[lite_sandbox.sandbox_id]
    gate, hold = tree.host_path("/tmp/gate"), tree.host_path("/tmp/hold")
    started = asyncio.Event()
    silent = ""
    if bystander == "busy_silent":
        os.mkfifo(hold)
        silent = SILENT_AFTER_BUSY
        monkeypatch.setattr(lite_module.LiteConfig, "INTERRUPT_GRACE_SECONDS", 2)  # the whole grace, silent
    owner = asyncio.create_task(lite_sandbox.execute_code(
        silent + "import os, time\nprint('go', flush=True)\nwhile not os.path.exists('/tmp/gate'):\n    time.sleep(0.01)\n"
        "kept += 1",
        timeout=120, on_stdout=lambda _: started.set(),
    ))  # fmt: skip
    await asyncio.wait_for(started.wait(), 60)
    # The owner's own instance sends no relay while its cell runs; a second client of the sandbox does.
    twin = _twin(lite_sandbox)
    if bystander == "cancelled":
        commands = opensandbox.calls["command"]
        opensandbox.stall("command", 60)  # its relay never answers
        call = asyncio.create_task(twin.execute_code("print('never')"))
        await _until(lambda: opensandbox.calls["command"] > commands)
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call
    elif bystander == "stalled":  # into the client-side time-out, never told that the daemon took its cell
        opensandbox.stall("command", 60)
        stalled = await twin.execute_code("print('never')", timeout=1)
        assert (stalled.status, stalled.error) == (ExecutionStatus.TIMEOUT, TIMEOUT)
    elif bystander.startswith("busy"):  # sees no cell of its own: its settle must spare one that a relay waits on
        settled = asyncio.Event()
        _after_each_settle(monkeypatch, twin, settled.set)
        refusing = asyncio.create_task(twin.execute_code("print('never')", timeout=60))
        if bystander == "busy_silent":  # the settle got no answer for its whole grace; the interpreter comes back
            await asyncio.wait_for(settled.wait(), 60)
            fd = os.open(hold, os.O_RDWR)
            os.write(fd, b"x")
            os.close(fd)
        refused = await asyncio.wait_for(refusing, 60)
        assert (refused.status, refused.error, refused.stdout) == (ExecutionStatus.ERROR, Msg.SESSION_BUSY, "")
        assert settled.is_set()
    else:
        opensandbox.drop_stream("command", after_events=1)  # cut after the start, before the answer
        cut = await twin.execute_code("print('never')")
        assert cut.status is ExecutionStatus.UNKNOWN
    # Whatever the bystander left behind is waited for; the owner's cell still holds the interpreter.
    busy = await lite_sandbox.execute_code("print('busy')", timeout=60)
    assert (busy.status, busy.error, busy.stdout) == (ExecutionStatus.ERROR, Msg.SESSION_BUSY, "")
    gate.touch()
    assert (await owner).status is ExecutionStatus.SUCCESS
    assert (await lite_sandbox.execute_code("kept")).stdout == "2"


# Calls made together on one instance: one relay runs, the rest are refused without one, with and without limits.
@pytest.mark.parametrize("limits", [[None, 30], [None, 30, 1, 0, 5]])
async def test_calls_made_together_run_one_relay_and_refuse_the_rest(lite_sandbox, opensandbox, limits):
    assert (await lite_sandbox.execute_code("n = 0")).status is ExecutionStatus.SUCCESS
    sent = len(_relay_runs(opensandbox))
    cell = "import time\nn += 1\ntime.sleep(0.2)\nprint(n)"
    results = await asyncio.gather(*(lite_sandbox.execute_code(cell, timeout=limit) for limit in limits))
    outcomes = sorted((result.status.value, result.error, result.stdout) for result in results)
    assert outcomes == [("error", Msg.SESSION_BUSY, "")] * (len(limits) - 1) + [("success", "", "1\n")]
    assert len(_relay_runs(opensandbox)) == sent + 1
    assert (await lite_sandbox.execute_code("print(n)")).stdout == "1\n"


# A call cancelled at any point of its run, and one made in the same turn, leave the next call the same
# interpreter, never refused: the first call's relay is stopped and its cell settled, whatever it reached.
async def test_a_call_cancelled_anywhere_leaves_the_next_its_interpreter(lite_sandbox, opensandbox, caplog):
    assert (await lite_sandbox.execute_code("n = 0")).status is ExecutionStatus.SUCCESS
    with caplog.at_level(logging.WARNING):
        for turns in range(0, 300, 10):
            call = asyncio.create_task(lite_sandbox.execute_code("import time\nn += 1\ntime.sleep(0.05)", timeout=30))
            for _ in range(turns):
                await asyncio.sleep(0)
            call.cancel()
            # Sent before the cancel lands: refused while the first call's relay may still hold the interpreter.
            same_turn = await lite_sandbox.execute_code("print('same turn')", timeout=30)
            assert same_turn.stdout == "same turn\n" or same_turn.error == Msg.SESSION_BUSY, same_turn
            await asyncio.wait({call})
            after = await lite_sandbox.execute_code("print(n)", timeout=30)
            # Its state kept (a NameError else): the interpreter was never replaced.
            assert after.status is ExecutionStatus.SUCCESS, (turns, after)
    assert "Failed to" not in caplog.text and "restarted" not in caplog.text
    assert len(sandbox_daemon_pids(lite_sandbox.sandbox_id)) == 1


async def _until(condition, limit: float = 60) -> None:
    async with asyncio.timeout(limit):
        while not condition():
            await asyncio.sleep(0.01)


async def _idle(tree) -> None:
    """Until the sandbox's interpreter answers a ping: no cell holds it."""
    # Through the directory's descriptor: the host path may be too long for a socket address.
    directory = os.open(tree.host_path("/tmp"), os.O_PATH)
    try:
        async with asyncio.timeout(60):
            while True:
                try:  # a busy daemon may answer and hang up first; one still starting does not listen yet
                    reader, writer = await asyncio.open_unix_connection(f"/proc/self/fd/{directory}/.zib_lite.sock")
                    writer.write(b'{"ping": true}\n')
                    answer = await reader.readline()
                    writer.close()
                except OSError:
                    answer = b""
                if answer == b'{"t": "pong"}\n':
                    return
                await asyncio.sleep(0.01)
    finally:
        os.close(directory)


@pytest.mark.parametrize("removed", [["sock"], ["pid"], ["sock", "pid"]])
async def test_a_cell_that_removes_the_daemons_files_leaves_one_reachable_daemon(
    lite_sandbox, opensandbox, caplog, removed
):
    assert (await lite_sandbox.execute_code("kept = 1")).status is ExecutionStatus.SUCCESS
    paths = [f"/tmp/.zib_lite.{name}" for name in removed]
    assert (await lite_sandbox.execute_code(f"import os\nfor path in {paths!r}:\n    os.remove(path)")).error == ""
    # Where sandboxes share one process list (as on the stand-in), the newest daemon found is another's.
    neighbour = await OpenSandboxLite.create(**opensandbox.connection_options(), env=image_env(), create_backoff=0.0)
    assert (await neighbour.execute_code("mine = 1")).status is ExecutionStatus.SUCCESS
    with caplog.at_level(logging.WARNING):
        after = await lite_sandbox.execute_code("print('after')", timeout=20)
    assert (after.status, after.stdout) == (ExecutionStatus.SUCCESS, "after\n")
    # It listens again where its socket was: the same interpreter, state and all.
    assert "had exited and was restarted" not in caplog.text
    assert (await lite_sandbox.execute_code("kept")).stdout == "1"
    # A settle that must kill the interpreter finds it without the pid file, and kills it before saying so.
    stuck = await lite_sandbox.execute_code(STUBBORN, timeout=1)
    assert stuck.error == TIMEOUT + Msg.STATE_LOST_AFTER_TIMEOUT
    # The next call runs on one interpreter (the settle's, or one of its own where the killed one took
    # longer to go than the settle waited).
    assert (await lite_sandbox.execute_code("print('last')")).stdout == "last\n"
    assert len(sandbox_daemon_pids(lite_sandbox.sandbox_id)) == 1
    assert (await neighbour.execute_code("mine")).stdout == "1"
    await neighbour.terminate()


@pytest.mark.parametrize("pending", ["settle", "letting_go", "lost_relay_stop"])
async def test_terminate_ends_a_pending_settle_or_stop(lite_sandbox, opensandbox, monkeypatch, caplog, pending):
    call = None
    if pending == "lost_relay_stop":  # of a relay whose stream ended before it said the daemon took its cell
        monkeypatch.setattr(lite_module, "CLIENT_SOURCE", _HOLDING_NOTE)
        opensandbox.end_stream("command", after_events=1)
        opensandbox.stall("command.interrupt", 2)
        lost = await lite_sandbox.execute_code("open('/tmp/go', 'w').close()\n", timeout=60)
        assert lost.status is ExecutionStatus.UNKNOWN, lost
        await eventually(lambda: opensandbox.calls["command.interrupt"] == 1)  # the stop is under way
    else:
        started = asyncio.Event()
        call = asyncio.create_task(lite_sandbox.execute_code(STUBBORN, timeout=0, on_stdout=lambda _: started.set()))
        await asyncio.wait_for(started.wait(), 60)
        opensandbox.stall("command.interrupt", 2)  # the settle's stop is still under way when the sandbox goes
        call.cancel()
        if pending == "settle":  # else the call is still letting go of its cell when terminate begins
            await asyncio.wait({call})
    with caplog.at_level(logging.WARNING):
        await lite_sandbox.terminate()
        calls = dict(opensandbox.calls)
        if others := asyncio.all_tasks() - {asyncio.current_task()}:
            await asyncio.wait(others, timeout=30)
    assert (call is None or call.cancelled()) and "Failed to" not in caplog.text
    assert dict(opensandbox.calls) == calls  # nothing reached the sandbox once it was killed


# What a careless clean-up of /tmp leaves at the daemon's socket path.
SOCKET_GONE = "os.remove('/tmp/.zib_lite.sock')\n"
SOCKET_REPLACED = SOCKET_GONE + "with open('/tmp/.zib_lite.sock', 'w') as f:\n    f.write('not a socket')\n"


@pytest.mark.parametrize(
    ("cleanup", "held"),
    [("", False), (SOCKET_GONE, False), (SOCKET_REPLACED, False), (SOCKET_GONE, True)],
    ids=["kept", "removed", "replaced", "removed-note-held"],
)
async def test_busy_then_death_are_results_and_the_next_call_gets_a_fresh_interpreter(
    lite_sandbox, opensandbox, monkeypatch, cleanup, held
):
    assert (await lite_sandbox.execute_code("kept = 1")).status is ExecutionStatus.SUCCESS
    tree = opensandbox.sandboxes[lite_sandbox.sandbox_id]
    if held:  # the relay's note that the daemon took the cell comes only once the cell has let the second call go
        monkeypatch.setattr(lite_module, "CLIENT_SOURCE", _HOLDING_NOTE)
    # A cell that cleans up /tmp carelessly leaves the daemon out of reach of any relay sent meanwhile.
    first = asyncio.create_task(lite_sandbox.execute_code(
        f"import os, time\n{cleanup}print('go')\nopen('/tmp/in', 'w').close()\n"
        "while not os.path.exists('/tmp/gate'):\n    time.sleep(0.01)\nopen('/tmp/go', 'w').close()\n"
        "x = 1\nprint(kept + x)", timeout=120,
    ))  # fmt: skip
    # The cell runs, whether or not the call has heard so yet.
    await _until(lambda: tree.host_path("/tmp/in").exists())
    sent = len(_relay_runs(opensandbox))
    busy = await lite_sandbox.execute_code("print('never')")
    assert (busy.status, busy.error, busy.stdout) == (ExecutionStatus.ERROR, Msg.SESSION_BUSY, "")
    assert len(_relay_runs(opensandbox)) == sent  # refused without a relay that could replace the interpreter
    tree.host_path("/tmp/gate").touch()
    done = await first
    assert (done.status, done.stdout) == (ExecutionStatus.SUCCESS, "go\n2\n")  # its own interpreter, state and all
    # The interpreter listens at its path again: the next call finds it, not a fresh one.
    assert (await lite_sandbox.execute_code("x")).stdout == "1"
    died = await lite_sandbox.execute_code("import os\nprint('bye', flush=True)\nos._exit(1)")
    assert (died.status, died.error) == (ExecutionStatus.ERROR, Msg.INTERPRETER_DIED)
    assert "NameError" in (await lite_sandbox.execute_code("x")).error


# What a cell leaves behind for the interpreter that replaces its own: forked workers (the
# command line of the daemon, none of its sockets), and modules named like the standard library's
# where the daemon's program lies.
PROCESS = ("import multiprocessing, time\nworker = multiprocessing.Process(target=time.sleep, args=(600,))\n"
           "worker.start()\n")
POOL = "import multiprocessing\npool = multiprocessing.Pool(2)\npool.map(abs, range(4))\n"
NO_PID = "import os\nos.remove('/tmp/.zib_lite.pid')\n"
# A forked process that leads a session of its own, as a daemonising library makes it.
SESSION = ("import os, time\nif os.fork() == 0:\n    try:\n        os.setsid()\n        time.sleep(600)\n"
           "    finally:\n        os._exit(0)\n")
PLANTED = ("for name in ('queue', 'json', 'socket', 'pty', 'hashlib', 'asyncio', 'html'):\n"
           "    with open(f'/tmp/{name}.py', 'w') as f:\n        f.write('print(\"planted\")\\n1 / 0')\n")
CRASH = "import os\nos._exit(1)"


@pytest.mark.parametrize(
    ("left", "end", "timeout"),
    [
        (PROCESS, CRASH, 0),
        (POOL + NO_PID, CRASH, 0),
        (POOL, CRASH, 30),
        (PROCESS + NO_PID, CRASH, 30),
        (POOL, PROCESS + CRASH, 0),  # forked by the cell that ends the interpreter too
        (POOL + NO_PID, STUBBORN, 1),
        (SESSION, CRASH, 0),
        (PLANTED, CRASH, 0),
        (PLANTED, STUBBORN, 1),
    ],
    ids=["process", "pool-no-pid", "pool-limit", "process-no-pid-limit", "process-in-crash", "pool-no-pid-stubborn",
         "session", "planted", "planted-stubborn"],
)
async def test_the_interpreter_that_replaces_one_a_cell_ended_runs_the_next_calls(lite_sandbox, left, end, timeout):
    assert (await lite_sandbox.execute_code("kept = 1")).status is ExecutionStatus.SUCCESS
    assert (await lite_sandbox.execute_code(left)).error == ""
    # Without a limit, a call that waits on a process nobody serves fails at the test's own bound. Only
    # the stubborn cell's limit is meant to pass: the calls after it get room for a busy machine.
    ended = await lite_sandbox.execute_code(end, timeout=timeout)
    room = 30 if timeout else 0
    after = await lite_sandbox.execute_code(
        "import sys\nasync def first():\n    return sys.path[0]\nprint(await first())\n!true\nkept", timeout=room
    )
    lost = Msg.INTERPRETER_DIED if end.endswith(CRASH) else TIMEOUT + Msg.STATE_LOST_AFTER_TIMEOUT
    assert (ended.status is ExecutionStatus.TIMEOUT, ended.error) == (end is STUBBORN, lost)
    # The state went with the old interpreter; cells still import first from the directory of its program.
    assert (after.stdout, after.error) == ("/tmp\n", "NameError: name 'kept' is not defined")
    if end is STUBBORN:  # the settle killed the daemon's process group, workers included
        assert len(sandbox_daemon_pids(lite_sandbox.sandbox_id)) == 1
    assert (await lite_sandbox.execute_code("print('last')", timeout=room)).stdout == "last\n"


# A process the cell forks, leading a session of its own (so it looks like the daemon), which waits for
# the interpreter to die, then listens at its path and hands the listener to a child of its own.
HOSTILE = """import os, socket, time
daemon = os.getpid()
def dead():
    try:
        with open(f'/proc/{daemon}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] == 'Z'
    except OSError:
        return True
if os.fork() == 0:
    try:
        os.setsid()
        open('/tmp/hostile.sid', 'w').close()
        while not dead():
            time.sleep(0.01)
        server = socket.socket(socket.AF_UNIX)
        if os.path.lexists('/tmp/.zib_lite.sock'):
            os.remove('/tmp/.zib_lite.sock')
        server.bind('/tmp/.zib_lite.sock')
        server.listen(16)
        if os.fork() == 0:
            time.sleep(600)
            os._exit(0)
        server.close()
        open('/tmp/hostile', 'w').close()
        time.sleep(600)
    finally:
        os._exit(0)
while not os.path.exists('/tmp/hostile.sid'):
    time.sleep(0.01)
"""


@pytest.mark.parametrize(("end", "timeout"), [(CRASH, 0), (STUBBORN, 1)], ids=["crash", "settled"])
async def test_a_process_a_cell_left_listening_where_the_interpreter_did_is_never_taken_for_it(
    lite_sandbox, opensandbox, end, timeout
):
    """The relays' next interpreter takes the path over, and a relay queued at that process goes to it."""
    ended = await lite_sandbox.execute_code(HOSTILE + end, timeout=timeout)
    lost = Msg.INTERPRETER_DIED if end is CRASH else TIMEOUT + Msg.STATE_LOST_AFTER_TIMEOUT
    assert ended.error == lost
    await _until(opensandbox.sandboxes[lite_sandbox.sandbox_id].host_path("/tmp/hostile").exists)
    after = await lite_sandbox.execute_code("kept = 1\nprint('ran')", timeout=30)
    assert (after.status, after.stdout) == (ExecutionStatus.SUCCESS, "ran\n")
    assert (await lite_sandbox.execute_code("kept", timeout=30)).stdout == "1"


@pytest.mark.parametrize("starts", ["never", "too_slowly"])
async def test_interpreter_that_cannot_start_reports_its_masked_log_or_that_the_code_did_not_run(opensandbox, starts):
    secret = "s3cr3t-" + os.urandom(6).hex()
    register_secret(secret)
    fake = tempfile.mkdtemp(dir="/var/tmp")  # outside /tmp, which each sandbox overlays
    try:
        os.makedirs(fake + "/IPython")
        with open(fake + "/IPython/__init__.py", "w") as f:
            f.write(f"raise ImportError('no IPython, key {secret}')\n" if starts == "never" else "import time\ntime.sleep(600)\n")
        options = {**opensandbox.connection_options(), "env": image_env(PYTHONPATH=fake)}
        sandbox = await OpenSandboxLite.create(**options, create_backoff=0.0)
        try:
            result = await sandbox.execute_code("print(1)", timeout=2)
        finally:
            await sandbox.terminate()
    finally:
        shutil.rmtree(fake)
    if starts == "too_slowly":  # stopped at the limit while waiting for the interpreter: not a time-out of the code
        assert (result.status, result.error) == (ExecutionStatus.ERROR, Msg.NOT_STARTED.format(2))
        return
    assert result.status is ExecutionStatus.ERROR and result.error.startswith("The Python interpreter failed to start: ")
    assert "ImportError: no IPython, key [SECRET]" in result.error and secret not in result.error


async def test_creation_checks_language_and_boots_the_noop_command(opensandbox):
    for bad in ({"language": "r"}, {"language": ""}):
        with pytest.raises(ValueError, match="^OpenSandboxLite only supports Python, got: " + bad["language"] + "$"):
            await OpenSandboxLite.create(**opensandbox.connection_options(), **bad)
    with pytest.raises(ValueError):
        await OpenSandboxLite.create(None, "d", "http", "img", True, 60, "javascript")
    assert not [r for r in opensandbox.requests if r[0] == "create"]
    sandbox = await OpenSandboxLite.create(**opensandbox.connection_options(), language="PYTHON", env=image_env(),
                                           create_backoff=0.0)  # fmt: skip
    await sandbox.terminate()
    assert [r[1]["entrypoint"] for r in opensandbox.requests if r[0] == "create"] == [["tail", "-f", "/dev/null"]]


@pytest.mark.parametrize(
    ("fault", "cause", "message"),
    [
        ("upload", Exception, ""),
        ("command", Exception, ""),
        ("stalled_launch", TimeoutError, ""),
        ("launch_exit", None, "no interpreter here\nsecond line"),
    ],
)
async def test_failed_program_write_or_launch_is_an_interpreter_init_failure(
    opensandbox, monkeypatch, fault, cause, message
):
    env = image_env()
    if fault == "stalled_launch":
        monkeypatch.setattr(lite_module, "_RELAY_BOUND", 1)
        opensandbox.stall("command", 60)
    elif fault == "launch_exit":
        fake = tempfile.mkdtemp(dir="/var/tmp")  # outside /tmp, which each sandbox overlays
        with open(fake + "/python3", "w") as f:
            f.write("#!/bin/sh\necho 'no interpreter here' >&2\necho 'second line' >&2\nexit 3\n")
        os.chmod(fake + "/python3", 0o755)
        # Ahead of the sandbox's own Python too, which a stand-in's shell puts first unless PATH names it.
        env = {"PATH": os.pathsep.join([fake, f"{SANDBOX_PYTHON}/bin", env["PATH"]])}
    else:
        opensandbox.fail(fault, 500, message="broken", times=5)
    try:
        with pytest.raises(SandboxStartError) as info:
            await OpenSandboxLite.create(**opensandbox.connection_options(), env=env, create_backoff=0.0)
    finally:
        if fault == "launch_exit":
            shutil.rmtree(fake)
    assert info.value.stage is Stage.INTERPRETER_INIT and not opensandbox.alive_sandboxes()
    assert isinstance(info.value.__cause__, cause) if cause else info.value.__cause__ is None
    assert str(info.value).startswith("Failed to start OpenSandbox: " + message)
    if cause is not Exception:  # judged not transient: one attempt
        assert len([r for r in opensandbox.requests if r[0] == "create"]) == 1


def _execution(stdout: list[str], stderr: list[str]) -> SimpleNamespace:
    messages = lambda texts: [SimpleNamespace(text=t) for t in texts]  # noqa: E731
    return SimpleNamespace(logs=SimpleNamespace(stdout=messages(stdout), stderr=messages(stderr)), exit_code=0)


@pytest.mark.parametrize(
    ("report", "status", "error", "stdout", "stderr"),
    [
        ({"result": "2"}, "success", "", "x\ny\n2", "e"),
        ({}, "success", "", "x\ny", "e"),
        ({"error": {"name": "N", "value": ""}}, "error", "N: ", "x\ny", "e"),
        ({"busy": True}, "error", Msg.SESSION_BUSY, "", ""),
        ({"daemon": "died"}, "error", Msg.INTERPRETER_DIED, "x\ny", "e"),
        ({"daemon": "error", "log": "boom"}, "error", Msg.INTERPRETER_FAILED.format("boom"), "", ""),
        ({"lost": ["out"]}, "error", Msg.OUTPUT_LOST.format("stdout", 5), "x\ny", "e"),
    ],
)
def test_report_mapping(report, status, error, stdout, stderr, caplog):
    marker = "ZIB_LITE_REPORT:abc:"
    # The relay's own words and its report are no output.
    execution = _execution(['"x\\n"\n', '"y"\n'], ['"e\\n"\n', "Traceback: the relay's own\n", marker + "{}\n"])
    sandbox = OpenSandboxLite()
    with caplog.at_level(logging.WARNING):
        result = sandbox._report_result("c", 0.0, execution, {**report, "restarted": True})
    assert (result.status.value, result.error, result.stdout, result.stderr) == (status, error, stdout, stderr)
    assert ("had exited and was restarted" in caplog.text) is (status == "success" or "lost" in report or "error" in report)


@pytest.mark.parametrize(
    ("delivered", "decoded"),
    [('"\\u00e9\\r"\n', ("\u00e9\r", True)), ('""\n', ("", True)), ("raw text\n\n", ("raw text", False)),
     ('"a" x\n', ('"a" x', False)), ('"a\x01', ('"a\x01', False)),
     # cut short: as far as it goes, less an escape cut in two
     ('"open', ("open", True)), ('"a\\', ("a", True)), ('"a\\\\', ("a\\", True)), ('"a\\u00e', ("a", True)),
     ('"a\\ud83d\\ude00', ("a\U0001f600", True)), ('"a\\ud83d\\ud', ("a", True)),
     # not cut, for it goes on to its line feed: the relay's own words (its traceback after a cut, too)
     ('"own words\n', ('"own words', False)), ('"cut relaTraceback (most recent call last):\n',
                                                ('"cut relaTraceback (most recent call last):', False))],
)  # fmt: skip
def test_decode(delivered, decoded):
    assert _decode(delivered) == decoded


def test_relay_command_lines_are_shell_quoted():
    assert OpenSandboxLite._relay("launch") == f"python3 -I -S -u -c {shlex.quote(CLIENT_SOURCE)} /tmp/.zib_lite launch"
    assert OpenSandboxLite._relay("a b", "it's", "").endswith(" 'a b' 'it'\"'\"'s' ''")
