#!/usr/bin/env python3
"""Calls on the real nolm-serve's WebSocket link, each followed by the agent
events it leads to in one session, as the bot chat's interface sees them.

lesson_drive.py PORT TOKEN PLAN: PLAN is a file holding a JSON list of steps
{"name", "cmd", "args", "turn", "events", "then_turn"}. After a step's answer
the session is the answer's "sessionId", else its "sessionId" argument.
"turn": waits for the turn the call began (its turn_completed under
name + "_turn"); "events": then waits, in order, for one agent event of each
listed type, each after the one before (under name + "_" + type); "then_turn":
then waits for a turn that ends after those (under name + "_then_turn").
A step that waited for a turn waits until the session is settled. Prints one
JSON object of everything kept.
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
            name = step["name"]
            mark = len(link.events)
            answer = await link.call(step["cmd"], step.get("args"))
            out[name] = answer
            ok = answer.get("ok")
            session = ok.get("sessionId") if isinstance(ok, dict) else None
            link.session = session or (step.get("args") or {}).get("sessionId")
            at = ended = mark
            if step.get("turn"):
                at, out[name + "_turn"] = await link.agent_event("turn_completed", mark)
                ended = at
            for kind in step.get("events", []):
                at, out[name + "_" + kind] = await link.agent_event(kind, at)
            if step.get("then_turn"):
                at, out[name + "_then_turn"] = await link.agent_event("turn_completed", at)
                ended = at
            # The status that follows the last turn's end; events recorded
            # after a turn (a "learned" one) may come after that status.
            if step.get("turn") or step.get("then_turn"):
                await link.settled(ended)


try:
    asyncio.run(drive())
except Exception as e:  # the test reports it, with the steps done so far
    out["error"] = f"{type(e).__name__}: {e}"
print(json.dumps(out), flush=True)
