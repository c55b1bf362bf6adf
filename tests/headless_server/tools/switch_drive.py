#!/usr/bin/env python3
"""Moves one session of the real nolm-serve between two agents over its
WebSocket link, as the interface's agent picker does: a turn on the first
agent, a switch while idle, two turns on the second, a switch back and two
turns on the first again.

switch_drive.py PORT TOKEN REPO SESSION FIRST FIRST_MODEL SECOND SECOND_MODEL:
prints one JSON object with the answers, each turn's end and the switch
events, keyed by step name.
"""
import asyncio
import json
import sys

from session_link import opened

PORT, TOKEN, REPO, SESSION = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
FIRST, FIRST_MODEL, SECOND, SECOND_MODEL = sys.argv[5:9]


out = {}


async def drive():
    async with opened(PORT, TOKEN, SESSION) as link:
        out["add_project"] = await link.call("add_project", {"path": REPO})

        async def turn(step, harness, model, prompt, fresh=False):
            mark = len(link.events)
            out[step + "_send"] = await link.call("send_msg", {
                "sessionId": SESSION, "prompt": prompt, "attachmentPaths": [],
                "harness": harness, "model": model, "permissionMode": "manual", "fast": False,
                "cwd": REPO, "useWorktree": False, "isNewSession": fresh})
            at, done = await link.agent_event("turn_completed", mark)
            out[step] = done
            # The picker moves a session once its status says the turn is over.
            await link.settled(at)

        async def switch(step, harness, model):
            mark = len(link.events)
            out[step] = await link.call("switch_agent", {
                "sessionId": SESSION, "harness": harness, "model": model, "effort": None,
                "permissionMode": "manual", "fast": False})
            _, moved = await link.agent_event("agent_switched", mark)
            out[step + "_event"] = moved

        await turn("first", FIRST, FIRST_MODEL, "first on the first agent", fresh=True)
        await switch("switch", SECOND, SECOND_MODEL)
        await turn("second", SECOND, SECOND_MODEL, "first on the second agent")
        await turn("third", SECOND, SECOND_MODEL, "again on the second agent")
        await switch("switch_back", FIRST, FIRST_MODEL)
        await turn("back", FIRST, FIRST_MODEL, "back on the first agent")
        await turn("after", FIRST, FIRST_MODEL, "once more on the first agent")


try:
    asyncio.run(drive())
except Exception as e:  # the test reports it, with the steps done so far
    out["error"] = f"{type(e).__name__}: {e}"
print(json.dumps(out), flush=True)
