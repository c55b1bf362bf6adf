#!/usr/bin/env python3
"""Calls on the real nolm-serve's WebSocket link, one after the other, as an
interface client makes them.

link_calls.py PORT TOKEN PLAN: PLAN is a file holding a JSON list of steps
{"name", "cmd", "args", "turn": optional bool}. A step with "turn" waits,
after its answer, until the turn it began has ended: the turn of the
session its answer names ("ok" → "sessionId"), else of its "sessionId"
argument. Prints one JSON object: each step's answer under its name and,
for a turn, its turn_completed event under name + "_turn".
"""
import asyncio
import json
import sys

from session_link import opened

PORT, TOKEN, PLAN = int(sys.argv[1]), sys.argv[2], sys.argv[3]

out = {}


async def drive():
    with open(PLAN) as f:
        plan = json.load(f)
    async with opened(PORT, TOKEN, None) as link:
        for step in plan:
            mark = len(link.events)
            answer = await link.call(step["cmd"], step.get("args"))
            out[step["name"]] = answer
            if not step.get("turn"):
                continue
            ok = answer.get("ok")
            session = ok.get("sessionId") if isinstance(ok, dict) else None
            link.session = session or step["args"]["sessionId"]
            at, done = await link.agent_event("turn_completed", mark)
            await link.settled(at)
            out[step["name"] + "_turn"] = done


try:
    asyncio.run(drive())
except Exception as e:  # the test reports it, with the steps done so far
    out["error"] = f"{type(e).__name__}: {e}"
print(json.dumps(out), flush=True)
