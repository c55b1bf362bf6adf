#!/usr/bin/env python3
"""Two bots of the real nolm-serve over its WebSocket link, as the interface
drives them: each started in manual mode, then Ada's auto-merge turned on
and Bea's left off; each chat is then sent at once the messages the
scripted model answers with a `gh pr merge` call. A card raised where none
should be is denied, so the turn still ends.

auto_merge_drive.py PORT TOKEN: prints one JSON object with every answer,
each turn's end and the permission cards raised, keyed by step name.
"""
import asyncio
import json
import sys

from session_link import opened

PORT, TOKEN = int(sys.argv[1]), sys.argv[2]

out = {}


async def drive():
    async with opened(PORT, TOKEN, None) as link:
        async def turn_end(session, mark):
            link.session = session
            at, done = await link.agent_event("turn_completed", mark)
            await link.settled(at)
            return done

        async def turn_end_denying(session, mark):
            link.session = session
            seen = mark
            while True:
                at, event = await link.agent_event_of(("turn_completed", "permission_requested"),
                                                      seen)
                seen = at + 1
                if event["type"] == "turn_completed":
                    await link.settled(at)
                    return event
                await link.call("respond_permission", {
                    "sessionId": session, "requestId": event["requestId"], "optionId": "deny"})

        def cards(session, mark):
            return [(e.get("payload") or {}).get("payload") for e in link.events[mark:]
                    if e.get("event") == "agent_event"
                    and (e.get("payload") or {}).get("sessionId") == session
                    and ((e.get("payload") or {}).get("payload") or {}).get("type")
                    == "permission_requested"]

        async def start(name, merge):
            made = await link.call("create_bot", {"name": name})
            out[name + "_made"] = made
            bot = made["ok"]["id"]
            mark = len(link.events)
            started = await link.call("start_bot", {
                "id": bot, "harness": "claude_code", "model": "sonnet", "effort": None,
                "permissionMode": "manual", "fast": False})
            out[name + "_started"] = started
            session = started["ok"]["sessionId"]
            await turn_end(session, mark)
            if merge:
                out[name + "_auto_merge"] = await link.call("set_bot_auto_merge",
                                                            {"id": bot, "on": True})
            return session, made["ok"]["path"]

        async def message(step, chat, prompt):
            session, folder = chat
            mark = len(link.events)
            out[step + "_send"] = await link.call("send_msg", {
                "sessionId": session, "prompt": prompt, "attachmentPaths": [],
                "harness": "claude_code", "model": "sonnet", "permissionMode": "manual",
                "fast": False, "cwd": folder, "useWorktree": False, "isNewSession": False})
            return mark

        ada = await start("Ada", True)
        for step, prompt in (("merge", "DO-MERGE-AUTO now"), ("admin", "DO-MERGE-ADMIN now")):
            mark = await message(step, ada, prompt)
            out[step] = await turn_end_denying(ada[0], mark)
            out[step + "_cards"] = cards(ada[0], mark)

        bea = await start("Bea", False)
        mark = await message("asked", bea, "DO-MERGE-ASK now")
        link.session = bea[0]
        _, card = await link.agent_event("permission_requested", mark)
        out["asked_card"] = card
        out["asked_answer"] = await link.call("respond_permission", {
            "sessionId": bea[0], "requestId": card["requestId"], "optionId": "deny"})
        out["asked"] = await turn_end(bea[0], mark)


try:
    asyncio.run(drive())
except Exception as e:  # the test reports it, with the steps done so far
    out["error"] = f"{type(e).__name__}: {e}"
print(json.dumps(out), flush=True)
