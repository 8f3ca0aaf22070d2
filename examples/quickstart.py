"""vorn-tools quickstart: secret masking, the code interpreter and the MCP client, end to end.

Run from a checkout after `bash scripts/setup.sh`:

    .venv/bin/python examples/quickstart.py

Stand-ins take the place of services this example cannot reach: a scripted model replays
prepared answers instead of calling a language model, a local sandbox runs the code in a local
Python process instead of a provider's sandbox, and local E2B and OpenSandbox stand-ins answer the real
provider SDKs on 127.0.0.1. The last two are test fakes from `tests/fakes`, not shipped in the package. The MCP part starts the real example server `examples/mcp_server.py` over stdio.
"""

from __future__ import annotations

import asyncio
import logging
import re
import sys
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO_ROOT))  # for tests.fakes.local_sandbox

from tests.fakes.e2b_server import E2BStandIn  # noqa: E402
from tests.fakes.local_sandbox import LocalSandbox  # noqa: E402
from tests.fakes.opensandbox_server import OpenSandboxStandIn  # noqa: E402
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker  # noqa: E402
from vorn_inference.schema import Attachment, LMOutput, Role, ToolCall  # noqa: E402

from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import (  # noqa: E402
    SandboxCodeInterpreter,
)
from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox  # noqa: E402
from vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox  # noqa: E402
from vorn_tools.code_interpreter.errors import SandboxStartError, Stage  # noqa: E402
from vorn_tools.code_interpreter.redaction import get_redacting_logger, register_secret  # noqa: E402
from vorn_tools.mcp.client.langchain import LangchainMCPClient  # noqa: E402


def banner(title: str) -> None:
    print(f"\n=== {title} " + "=" * max(0, 60 - len(title)))


# --- 1. Masking: a provider error logged through a redacting logger ----------------------------


def masking_demo() -> None:
    banner("secret masking")
    print(
        "A provider error staged on purpose: the ERROR record and the two tracebacks below are expected.\n"
        "Look at what they quote: [SECRET] where the registered API key was, [MASKED URL_CREDENTIALS]\n"
        "over the proxy's user name and password and [MASKED QUOTED_CREDENTIAL_KV] over the request's key.\n"
    )
    # A provider API key enters the library: register it once, it is masked everywhere.
    api_key = "e2b_5f3c9a7d1b2e4f6a8c0d1e3f5a7b9c2d4e6f8a0b"
    register_secret(api_key)

    logger = get_redacting_logger("quickstart")
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("%(levelname)s [%(error_code)s] %(message)s"))
    logger.addHandler(handler)
    logger.propagate = False

    try:
        try:
            # What a provider SDK might raise: the key echoed back, plus a credential-shaped
            # proxy URL and a printed request mapping.
            raise ConnectionError(
                f"401 Unauthorized: API key {api_key} rejected "
                "(proxy https://bot:hunter2@proxy.local:3128, "
                "request {'api_key': 'sk-proj-Xb7Qm2Lk9Pz4Rt6Yw1Nc8Vd3Hs5Jf0Ga', 'region': 'eu'})"
            )
        except ConnectionError as exc:
            raise SandboxStartError(f"Failed to create sandbox: {exc}", stage=Stage.CREATE) from exc
    except SandboxStartError as error:
        logger.error(
            "sandbox start failed (transient=%s)",
            error.transient,
            exc_info=error,
            extra={"error_code": error.stage},
        )


# --- 2. Code interpreter: a scripted model and a local sandbox ---------------------------------


class ScriptedModel(BaseLMInvoker):
    """A 'model' that answers each invocation with the next prepared step."""

    def __init__(self, steps):
        super().__init__()
        self.steps = list(steps)

    async def _invoke(self, messages, **kwargs):
        return self.steps.pop(0)(messages)


def answer(text="", code=None, call_id=None) -> LMOutput:
    out = LMOutput()
    if text:
        out.add_text(text)
    if code:
        out.add_tool_call(ToolCall(id=call_id, name="execute_code_tool", args={"code": code}))
    return out


def csv_path(messages) -> str:
    """The system message tells the model where the sandbox put sales.csv."""
    return re.search(r"- sales\.csv \[file_path: (.+)\]", messages[0].text).group(1)


def last_reply(messages) -> str:
    """What the last execute_code_tool call printed."""
    return [m for m in messages if m.role == Role.USER][-1].contents[0].output


LOAD = """import csv
totals = {{}}
for row in csv.DictReader(open({path!r})):
    totals[row["region"]] = totals.get(row["region"], 0) + int(row["amount"])
print(totals)"""

CHART = """import os
path = os.path.join(os.path.dirname({path!r}), "chart.svg")
bars = "".join(f'<rect x="{{i * 40}}" y="{{100 - v}}" width="30" height="{{v}}"/>'
               for i, v in enumerate(totals.values()))  # `totals` is still there
open(path, "w").write(f'<svg xmlns="http://www.w3.org/2000/svg">{{bars}}</svg>')
print(path)"""


async def code_interpreter_demo() -> None:
    banner("code interpreter (scripted model, local sandbox)")
    model = ScriptedModel(
        [
            lambda m: answer("Reading the data.", LOAD.format(path=csv_path(m)), "call-1"),
            lambda m: answer("", CHART.format(path=csv_path(m)), "call-2"),
            lambda m: answer(f"North sold 40, south 20. [Download chart.svg](sandbox:{last_reply(m)})"),
        ]
    )
    sandbox = await LocalSandbox.create()
    try:
        interpreter = SandboxCodeInterpreter(sandbox, model)
        sales = Attachment.from_bytes(
            bytes=b"region,amount\nnorth,10\nsouth,20\nnorth,30\n", filename="sales.csv"
        )
        result = await interpreter.execute("Chart the sales per region.", [sales])
    finally:
        await sandbox.terminate()
    print("answer:", result.text)
    for record in result.code_exec_results:
        texts = [o.strip() for o in record.output if isinstance(o, str)]
        files = [o.filename for o in record.output if isinstance(o, Attachment)]
        print(f"record {record.id}: output={texts} attachments={files}")
    print("attachments:", [a.filename for a in result.attachments])


# --- 3. E2B backend, against the local E2B stand-in --------------------------------------------


async def e2b_demo() -> None:
    banner("E2B backend (local E2B stand-in)")
    service = E2BStandIn()  # against the real service, pass your E2B API key instead
    service.start()
    try:
        sandbox = await E2BSandbox.create(**service.connection_options())
        try:
            result = await sandbox.execute_code("total = sum(range(10))\nprint(total)")
            print("execute_code:", result.status.value, result.stdout.strip())
            command = await sandbox.execute_command("echo hello from bash")
            print("execute_command:", command.status.value, command.stdout.strip())
        finally:
            await sandbox.terminate()
    finally:
        service.stop()


# --- 3b. OpenSandbox backend, against the local OpenSandbox stand-in --------------------------


async def opensandbox_demo() -> None:
    banner("OpenSandbox backend (local OpenSandbox stand-in)")
    service = OpenSandboxStandIn()  # against a real server, pass its api_key and domain instead
    service.start()
    try:
        sandbox = await OpenSandbox.create(**service.connection_options())
        try:
            files = [Attachment.from_bytes(bytes=b"3\n4\n", filename="numbers.txt")]
            code = "total = sum(int(x) for x in open('/tmp/files/numbers.txt'))\nprint(total)"
            result = await sandbox.execute_code(code, files=files)
            print("execute_code:", result.status.value, result.stdout.strip())
            command = await sandbox.execute_command("echo $GREETING from bash", env={"GREETING": "hello"})
            print("execute_command:", command.status.value, command.stdout.strip())
        finally:
            await sandbox.terminate()
    finally:
        service.stop()


# --- 4. MCP: the example server over stdio, through the LangChain adapter ---------------------


async def mcp_demo() -> None:
    banner("MCP client (stdio)")
    server = {"command": sys.executable, "args": [str(Path(__file__).with_name("mcp_server.py"))]}
    client = LangchainMCPClient({"example": server})
    tools = {tool.name: tool for tool in await client.get_tools()}
    print("MCP tools:", sorted(tools))
    print("add(2, 40) ->", await tools["add"].ainvoke({"a": 2, "b": 40}))


async def main() -> None:
    masking_demo()
    await code_interpreter_demo()
    await e2b_demo()
    await opensandbox_demo()
    await mcp_demo()


if __name__ == "__main__":
    asyncio.run(main())
