#!/usr/bin/env python3
"""Starts one turn of the real nolm-serve over its WebSocket link and returns
once it is sent, leaving it running.

stop_drive.py PORT TOKEN REPO SESSION HARNESS MODEL PROMPT: prints one JSON
object with the answers, or "error".
"""
import asyncio
import json
import sys

from session_link import opened

PORT, TOKEN, REPO, SESSION, HARNESS, MODEL, PROMPT = sys.argv[1:8]
PORT = int(PORT)

out = {}


async def drive():
    async with opened(PORT, TOKEN, SESSION) as link:
        out["add_project"] = await link.call("add_project", {"path": REPO})
        out["send"] = await link.call("send_msg", {
            "sessionId": SESSION, "prompt": PROMPT, "attachmentPaths": [],
            "harness": HARNESS, "model": MODEL, "permissionMode": "manual", "fast": False,
            "cwd": REPO, "useWorktree": False, "isNewSession": True})


try:
    asyncio.run(drive())
except Exception as e:  # the test reports it
    out["error"] = f"{type(e).__name__}: {e}"
print(json.dumps(out), flush=True)
