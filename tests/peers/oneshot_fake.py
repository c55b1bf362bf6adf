"""The one-shot runs of the fake agents (claude -p, codex exec, fx ask):
a cheap model's answer without any model service.

Each run appends one JSON line to $FAKE_ONESHOT_LOG, when set: the program,
its arguments, working folder and the variables PATH, FX_MODEL and FX_SOUND
(absent ones left out). What it answers comes from the JSON file named by
$FAKE_ONESHOT, every key optional:
  "answer": text        the answer (default "BOT")
  "stdout": text        printed as it is instead of the answer
  "stdout_hex": hex     these bytes printed instead of the answer
  "stderr": text        written to standard error
  "exit": n             the exit status (default 0)
  "hang": true          sleeps instead, with a sleeping child of its own
                        whose pid goes to "hang_pid" (a file path) when given
  claude only: "is_error", "usage", "total_cost_usd" in its JSON result
  "title": text         a session's title run (claude -p with its prompt
                        among the arguments) answers it; without the key
                        such a run answers nothing and is not logged
"""
import json
import os
import subprocess
import sys
import time


def read_config():
    path = os.environ.get("FAKE_ONESHOT")
    if path and os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    return {}


def run_title(args):
    config = read_config()
    if "title" not in config:
        return 0
    log(program="claude-title", args=args)
    sys.stdout.write(config["title"] + "\n")
    sys.stdout.flush()
    return 0


def log(program, args):
    path = os.environ.get("FAKE_ONESHOT_LOG")
    if path:
        env = {k: os.environ[k] for k in ("PATH", "FX_MODEL", "FX_SOUND") if k in os.environ}
        with open(path, "a") as f:
            f.write(json.dumps({"program": program, "argv": args, "cwd": os.getcwd(),
                                "env": env}) + "\n")


def run(program, args):
    log(program, args)
    config = read_config()
    if config.get("hang"):
        child = subprocess.Popen(["sleep", "600"])
        if config.get("hang_pid"):
            with open(config["hang_pid"], "w") as f:
                f.write(str(child.pid))
        time.sleep(600)
        return 0
    if "stderr" in config:
        sys.stderr.write(config["stderr"])
        sys.stderr.flush()
    answer = config.get("answer", "BOT")
    if "stdout_hex" in config:
        sys.stdout.flush()
        sys.stdout.buffer.write(bytes.fromhex(config["stdout_hex"]))
    elif "stdout" in config:
        sys.stdout.write(config["stdout"])
    elif program == "claude":
        result = {"type": "result", "subtype": "success",
                  "is_error": bool(config.get("is_error", False)), "result": answer,
                  "session_id": "oneshot"}
        if "usage" in config:
            result["usage"] = config["usage"]
        if "total_cost_usd" in config:
            result["total_cost_usd"] = config["total_cost_usd"]
        sys.stdout.write("warming up\n" + json.dumps(result) + "\n")
    else:
        sys.stdout.write(answer + "\n")
    sys.stdout.flush()
    return int(config.get("exit", 0))
