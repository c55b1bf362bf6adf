#!/usr/bin/env python3
"""The agent mode of the fake grok: `grok agent --no-leader [--model M]
[--reasoning-effort E] stdio`, speaking JSON-RPC 2.0 lines with integer ids
on its standard streams, as the Nolm harness expects of grok. It never
reaches the network.

Environment:
  FAKE_GROK_SCRIPT  a JSON file saying what it does (below); none: defaults.
  FAKE_GROK_LOG     every line it reads is appended here (one JSON per line).
  FAKE_GROK_REPORT  written on start: {"argv", "cwd", "env"} (NOLM_*, GROK_*),
                    "pid" and "child" (the pid of the child, when one runs).
  GROK_HOME         its store: sessions/<percent-encoded cwd>/<conversation id>,
                    one JSON line {"user": text} per prompt the conversation
                    took. session/resume refuses a conversation not filed there;
                    the fork refuses an unknown source and copies its entry.

The script (every key optional):
  "handshake": "ok" | "silent" (never answers "initialize") | "noisy"
      (notifications and stray lines before the answer) | "error"
  "models": the model state, sent as "/_meta/modelState" of "initialize"
      and as "models" of session/new, session/resume and the fork
  "image": the image capability of "initialize" (default true)
  "open_id": the id session/new and the fork answer with (default: the id sent)
  "child": start a "sleep 60" child at once (its pid goes in the report)
  "refuse_interject": an error message for every "_x.ai/interject"
  "task_kill": the result of every "_x.ai/task/kill" (default
      {"result": {"outcome": "killed"}}); "_x.ai/subagent/cancel" answers {}
  "commands": published as an "available_commands_update" right after
      session/new answered
  "turns": a list of step lists, one per "session/prompt" in order; past
      the end, a turn echoes the prompt's text and ends with "end_turn".
Steps:
  {"text": "..."} / {"thought": "..."}   one chunk of the answer or reasoning
  {"update": {...}, "session": id}       any update (session: another id)
  {"line": "..."}                        a raw output line
  {"notify": method, "params": {...}}    a notification as it is
  {"permission": {...params}, "write": {"path": p, "text": t}}
      asks; the file is written in the working folder when an allow option
      ("allow_once"/"allow_always" kind) is selected
  {"plan": "plan text"} / {"question": [...questions]}   asks and waits
  {"request": method, "params": {...}}   any request; waits for its answer
  {"wait_cancel": true}                  waits for "session/cancel", then
                                         ends the turn with "cancelled"
  {"wait_interject": n}                  waits until n interjections came
  {"end": {"stopReason": ..., "_meta": {...}}}   the prompt's answer
  {"fail": {"message": ..., "data": ...}}        the prompt's error answer
  {"exit": code}                         exits at once
"""
import json
import os
import subprocess
import sys
import urllib.parse

script = {}
if os.environ.get("FAKE_GROK_SCRIPT"):
    with open(os.environ["FAKE_GROK_SCRIPT"]) as f:
        script = json.load(f)
log_path = os.environ.get("FAKE_GROK_LOG")
home = os.environ.get("GROK_HOME") or os.path.join(os.path.expanduser("~"), ".grok")

state = {"next_id": 1000, "cancelled": False, "interjections": 0, "turn": 0,
         "session": None, "cwd": os.getcwd(), "options": {}}
backlog = []


def out(value):
    sys.stdout.write(value if isinstance(value, str) else json.dumps(value))
    sys.stdout.write("\n")
    sys.stdout.flush()


def read():
    raw = sys.stdin.readline()
    if not raw:
        sys.exit(0)
    raw = raw.strip()
    if not raw:
        return None
    if log_path:
        with open(log_path, "a") as f:
            f.write(raw + "\n")
    return json.loads(raw)


def models():
    return script.get("models", {
        "currentModelId": "grok-fake",
        "availableModels": [{"modelId": "grok-fake", "name": "Grok Fake",
                             "_meta": {"totalContextTokens": 131072}}]})


def session_file(cwd, sid):
    return os.path.join(home, "sessions", urllib.parse.quote(cwd, safe=""), sid)


def filed_session(sid):
    """The entry of a conversation filed under any working folder, or None."""
    root = os.path.join(home, "sessions")
    for folder in (os.listdir(root) if os.path.isdir(root) else []):
        path = os.path.join(root, folder, sid)
        if os.path.isfile(path):
            return path
    return None


def file_session(cwd, sid, history=""):
    """Files a conversation; its entry holds one line per prompt it took."""
    path = session_file(cwd, sid)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(history)


def note_prompt(prompt):
    path = filed_session(state["session"] or "")
    if path:
        text = "".join(b.get("text", "") for b in prompt if b.get("type") == "text")
        with open(path, "a") as f:
            f.write(json.dumps({"user": text}) + "\n")


def answer(mid, result):
    out({"jsonrpc": "2.0", "id": mid, "result": result})


def error(mid, message, code=-32000, data=None):
    err = {"code": code, "message": message}
    if data is not None:
        err["data"] = data
    out({"jsonrpc": "2.0", "id": mid, "error": err})


def update(body, session=None):
    out({"jsonrpc": "2.0", "method": "session/update",
         "params": {"sessionId": session or state["session"], "update": body}})


def handle_side(msg):
    """What is answered at any time, also inside a turn; True when handled."""
    method = msg.get("method")
    if method == "session/cancel":
        state["cancelled"] = True
        return True
    if method == "_x.ai/interject":
        state["interjections"] += 1
        if script.get("refuse_interject"):
            error(msg["id"], script["refuse_interject"])
        else:
            answer(msg["id"], {})
        return True
    if method == "_x.ai/task/kill":
        answer(msg["id"], script.get("task_kill", {"result": {"outcome": "killed"}}))
        return True
    if method == "_x.ai/subagent/cancel":
        answer(msg["id"], {})
        return True
    if method == "session/set_config_option":
        answer(msg["id"], {"configOptions": []})
        return True
    return False


def wait(predicate):
    """Reads until a message matches; side messages are served meanwhile,
    anything else waits in the backlog for the main loop."""
    while True:
        msg = read()
        if msg is None:
            continue
        if predicate(msg):
            return msg
        if not handle_side(msg):
            backlog.append(msg)


def ask(method, params):
    state["next_id"] += 1
    rid = state["next_id"]
    out({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
    return wait(lambda m: m.get("id") == rid and "method" not in m)


def run_turn(pid, prompt):
    steps = None
    turns = script.get("turns", [])
    if state["turn"] < len(turns):
        steps = turns[state["turn"]]
    state["turn"] += 1
    state["cancelled"] = False
    if steps is None:
        text = "".join(b.get("text", "") for b in prompt if b.get("type") == "text")
        steps = [{"text": "echo: " + text}, {"end": {"stopReason": "end_turn"}}]
    for step in steps:
        if "text" in step:
            update({"sessionUpdate": "agent_message_chunk",
                    "content": {"type": "text", "text": step["text"]}})
        elif "thought" in step:
            update({"sessionUpdate": "agent_thought_chunk",
                    "content": {"type": "text", "text": step["thought"]}})
        elif "update" in step:
            update(step["update"], step.get("session"))
        elif "line" in step:
            out(step["line"])
        elif "notify" in step:
            out({"jsonrpc": "2.0", "method": step["notify"], "params": step.get("params", {})})
        elif "permission" in step:
            params = dict(step["permission"])
            params.setdefault("sessionId", state["session"])
            reply = ask("session/request_permission", params)
            outcome = (reply.get("result") or {}).get("outcome") or {}
            chosen = outcome.get("optionId")
            kinds = {o.get("optionId"): o.get("kind") for o in params.get("options", [])}
            if outcome.get("outcome") == "selected" and \
                    kinds.get(chosen) in ("allow_once", "allow_always") and "write" in step:
                with open(os.path.join(state["cwd"], step["write"]["path"]), "w") as f:
                    f.write(step["write"]["text"])
        elif "plan" in step:
            ask("_x.ai/exit_plan_mode", {"sessionId": state["session"],
                                         "toolCallId": "plan-1", "planContent": step["plan"]})
        elif "question" in step:
            ask("_x.ai/ask_user_question", {"sessionId": state["session"],
                                            "toolCallId": "ask-1", "questions": step["question"]})
        elif "request" in step:
            ask(step["request"], step.get("params", {}))
        elif "wait_cancel" in step:
            while not state["cancelled"]:
                msg = read()
                if msg is not None and not handle_side(msg):
                    backlog.append(msg)
            answer(pid, {"stopReason": "cancelled"})
            return
        elif "wait_interject" in step:
            while state["interjections"] < step["wait_interject"]:
                msg = read()
                if msg is not None and not handle_side(msg):
                    backlog.append(msg)
        elif "end" in step:
            answer(pid, step["end"])
            return
        elif "fail" in step:
            f = step["fail"]
            error(pid, f.get("message"), data=f.get("data"))
            return
        elif "exit" in step:
            sys.exit(step["exit"])
    answer(pid, {"stopReason": "end_turn"})


def serve(msg):
    method = msg.get("method")
    mid = msg.get("id")
    params = msg.get("params") or {}
    if handle_side(msg):
        return
    if method == "initialize":
        mode = script.get("handshake", "ok")
        if mode == "silent":
            return
        if mode == "error":
            error(mid, "not now")
            return
        if mode == "noisy":
            out("grok is starting")
            out({"jsonrpc": "2.0", "method": "_x.ai/models/update", "params": {}})
            out({"jsonrpc": "2.0", "id": "1", "result": {}})
        answer(mid, {"protocolVersion": 1,
                     "agentCapabilities": {"promptCapabilities": {"image": script.get("image", True)}},
                     "_meta": {"modelState": models()}})
    elif method == "session/new":
        sid = script.get("open_id", params.get("sessionId"))
        state["session"], state["cwd"] = params.get("sessionId"), params.get("cwd", os.getcwd())
        file_session(state["cwd"], state["session"])
        answer(mid, {"sessionId": sid, "models": models()})
        if "commands" in script:
            update({"sessionUpdate": "available_commands_update",
                    "availableCommands": script["commands"]}, sid)
    elif method == "session/resume":
        # As grok does: only a conversation it filed can be resumed.
        if not filed_session(params.get("sessionId") or ""):
            error(mid, "Session not found: %s" % params.get("sessionId"))
            return
        state["session"], state["cwd"] = params.get("sessionId"), params.get("cwd", os.getcwd())
        answer(mid, {"models": models()})
    elif method == "_x.ai/session/fork":
        source = session_file(params.get("sourceCwd") or "", params.get("sourceSessionId") or "")
        if not os.path.isfile(source):
            error(mid, "Session not found: %s" % params.get("sourceSessionId"))
            return
        sid = script.get("open_id", params.get("newSessionId"))
        with open(source) as f:
            history = f.read()
        file_session(params.get("newCwd", os.getcwd()), params.get("newSessionId"), history)
        answer(mid, {"newSessionId": sid, "models": models()})
    elif method == "session/prompt":
        note_prompt(params.get("prompt", []))
        run_turn(mid, params.get("prompt", []))
    elif mid is not None:
        error(mid, "unknown method " + str(method), code=-32601)


def main():
    child = None
    if script.get("child"):
        child = subprocess.Popen(["sleep", "60"]).pid
    report = os.environ.get("FAKE_GROK_REPORT")
    if report:
        with open(report, "w") as f:
            json.dump({"argv": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getpid(),
                       "child": child,
                       "env": {k: v for k, v in os.environ.items()
                               if k.startswith("NOLM_") or k.startswith("GROK_")}}, f)
    while True:
        msg = backlog.pop(0) if backlog else read()
        if msg is not None:
            serve(msg)


if __name__ == "__main__":
    main()
