#!/usr/bin/env python3
"""Watches the real nolm-serve's stall scan over its WebSocket link.

stall_drive.py PORT TOKEN STATE_FILE STATE TASK: once connected, puts STATE
(a JSON text) in place as STATE_FILE, the fake GitHub host's state, in one
rename so that the host never reads half of it; waits for the first
"bot_stalls_changed" whose rows hold the session TASK, then asks
"bot_stalls". Prints one JSON object: "pushed" (every bot_stalls_changed
payload seen, in order), "answer" (bot_stalls' answer) or "error".
"""
import asyncio
import json
import os
import sys

from session_link import opened

PORT, TOKEN, STATE_FILE, STATE, TASK = sys.argv[1:6]
PORT = int(PORT)

out = {"pushed": []}


def pushed(link):
    return [e["payload"] for e in link.events if e.get("event") == "bot_stalls_changed"]


async def drive():
    async with opened(PORT, TOKEN, "") as link:
        with open(STATE_FILE + ".tmp", "w") as f:
            f.write(STATE)
        os.replace(STATE_FILE + ".tmp", STATE_FILE)
        loop = asyncio.get_running_loop()
        end = loop.time() + 120
        while not any(r["item"]["sessionId"] == TASK for p in pushed(link) for r in p["rows"]):
            await link.frame(max(0.1, end - loop.time()))
        out["pushed"] = pushed(link)
        out["answer"] = await link.call("bot_stalls", {})


try:
    asyncio.run(drive())
except Exception as e:  # the test reports it
    out["error"] = f"{type(e).__name__}: {e}"
print(json.dumps(out), flush=True)
