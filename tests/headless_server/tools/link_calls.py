#!/usr/bin/env python3
"""Calls on the real nolm-serve's WebSocket link, one after the other, as an
interface client makes them.

link_calls.py PORT TOKEN PLAN: PLAN is a file holding a JSON list of steps
{"name", "cmd", "args", "turn": optional bool}. A step with "turn" waits,
after its answer, until the turn it began has ended: the turn of the
session its answer names ("ok" → "sessionId"), else of its "sessionId"
argument. A step with "keep" (a list of event names) also answers, under
name + "_events", the payloads of those events sent while it ran.
Two steps call nothing: {"name", "write": PATH, "text"} writes a file, and
{"name", "await": EVENT, "payload": P} waits for the event with that payload
and answers the payloads of every EVENT sent since the last await, the
match last. Prints one JSON object: each step's answer under its name and,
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
        seen = 0  # where the next await starts looking
        for step in plan:
            mark = len(link.events)
            if "write" in step:
                with open(step["write"], "w") as f:
                    f.write(step["text"])
                continue
            if "await" in step:
                seen = await awaited(link, step, seen)
                continue
            answer = await link.call(step["cmd"], step.get("args"))
            out[step["name"]] = answer
            if step.get("turn"):
                ok = answer.get("ok")
                session = ok.get("sessionId") if isinstance(ok, dict) else None
                link.session = session or step["args"]["sessionId"]
                at, done = await link.agent_event("turn_completed", mark)
                await link.settled(at)
                out[step["name"] + "_turn"] = done
            if "keep" in step:
                out[step["name"] + "_events"] = [
                    e.get("payload") for e in link.events[mark:] if e.get("event") in step["keep"]]


async def awaited(link, step, start, timeout=60):
    """Waits for step's event with its payload; answers where to look next."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while True:
        payloads = []
        for i in range(start, len(link.events)):
            e = link.events[i]
            if e.get("event") != step["await"]:
                continue
            payloads.append(e.get("payload"))
            if e.get("payload") == step["payload"]:
                out[step["name"]] = payloads
                return i + 1
        await link.frame(max(0.1, end - loop.time()))


try:
    asyncio.run(drive())
except Exception as e:  # the test reports it, with the steps done so far
    out["error"] = f"{type(e).__name__}: {e}"
print(json.dumps(out), flush=True)
