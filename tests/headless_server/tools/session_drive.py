#!/usr/bin/env python3
"""Drives one session of the real nolm-serve over its WebSocket link, as an
interface client would, reacting to the events it is sent.

session_drive.py PORT TOKEN REPO SESSION: prints one JSON object with every answer
and the events the test looks at, keyed by step name.
"""
import asyncio
import json
import sys

from session_link import opened

PORT, TOKEN, REPO, SESSION = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


def send_args(prompt, fresh):
    return {"sessionId": SESSION, "prompt": prompt, "attachmentPaths": [],
            "harness": "claude_code", "model": "sonnet", "permissionMode": "manual",
            "fast": False, "cwd": REPO, "useWorktree": False, "isNewSession": fresh}


out = {}


async def drive():
    async with opened(PORT, TOKEN, SESSION) as link:
        out["add_project"] = await link.call("add_project", {"path": REPO})
        out["head_tree"] = await link.call("head_tree", {"cwd": REPO})
        baseline = out["head_tree"].get("ok")

        out["send_new"] = await link.call("send_msg", send_args("WRITE the file", True))
        at, card = await link.agent_event("permission_requested", 0)
        out["permission_card"] = card
        out["live_asking"] = await link.call("live_state", None)
        out["respond_permission"] = await link.call(
            "respond_permission",
            {"sessionId": SESSION, "requestId": card["requestId"], "optionId": "once"})
        at, done = await link.agent_event("turn_completed", at)
        out["first_turn"] = done
        out["changes_since"] = await link.call("changes_since", {"cwd": REPO, "baseline": baseline})
        head = (out["changes_since"].get("ok") or {}).get("head")
        out["file_change"] = await link.call(
            "file_change", {"cwd": REPO, "base": baseline, "head": head, "path": "notes.txt"})

        out["send_ask"] = await link.call("send_msg", send_args("ASK me", False))
        at, questions = await link.agent_event("questions_asked", at)
        out["questions_card"] = questions
        out["answer_questions"] = await link.call(
            "answer_questions", {"sessionId": SESSION, "requestId": questions["requestId"],
                                 "answers": {"Which colour?": "Blue"}})
        at, done = await link.agent_event("turn_completed", at)
        out["second_turn"] = done

        out["full"] = await link.call("get_session_by_id", {"sessionId": SESSION})
        out["lite"] = await link.call("get_session_by_id", {"sessionId": SESSION, "lite": True})
        out["bot"] = await link.call("get_session_by_id", {"sessionId": SESSION, "bot": True})
        # A page asked for and cancelled at once: either it never answers or
        # it had already answered; the link goes on either way.
        page_id = await link.send("get_session_page",
                                  {"sessionId": SESSION, "before": 1 << 40, "turns": 1})
        await link.ws.send(json.dumps({"cancel": page_id}))
        out["after_cancel"] = await link.call("live_state", {})
        out["page"] = link.answers.get(page_id)
        out["rename"] = await link.call("rename_session", {"sessionId": SESSION, "title": "Edited"})
        out["mark_read"] = await link.call("mark_session_read", {"sessionId": SESSION, "read": True})
        out["live_idle"] = await link.call("live_state", None)
        mark = len(link.events)
        out["delete"] = await link.call("delete_session", {"sessionId": SESSION})
        await asyncio.sleep(0.5)
        try:
            while True:
                await link.frame(0.5)
        except asyncio.TimeoutError:
            pass
        out["events_after_delete"] = [e.get("event") for e in link.events[mark:]]
        out["deleted_payloads"] = [e.get("payload") for e in link.events[mark:]
                                   if e.get("event") == "session_deleted"]
        out["gone"] = await link.call("get_session_by_id", {"sessionId": SESSION})
        out["event_names"] = sorted({e.get("event") or "" for e in link.events})


try:
    asyncio.run(drive())
except Exception as e:  # the test reports it, with the steps done so far
    out["error"] = f"{type(e).__name__}: {e}"
print(json.dumps(out), flush=True)
