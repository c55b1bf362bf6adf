#!/usr/bin/env python3
"""A stand-in for Chromium on the DevTools pipe (descriptors 3 in, 4 out).

It answers the few browser methods the launcher sends, opens "pages" that
attach with a session of their own, and takes test methods that write raw
bytes. Environment:
  FAKE_LOG     a file that gets one line per start ("start <args>") and per
               request ("<method> <params>")
  FAKE_ROOT    refuse to run without --no-sandbox, as Chromium does as root;
               "late": the DevTools pipe ends at once and the refusal reaches
               stderr half a second later, from a process of its own that
               outlives the browser's group
  FAKE_STDERR  text written to stderr at start
  FAKE_HANG    answer nothing
  FAKE_SETUP   "null": answer every request with a null result; "garbage":
               answer each with bytes that are no message
  FAKE_APP_WINDOW  the --app window opened with the browser: it attaches
               unpaused once auto-attach is asked for, and a script that reads
               document.readyState gets FAKE_LOADED ("true" by default: the
               page loaded before anyone attached); its title is "Loaded page"
  FAKE_SAVE_AT_START  a file of this name that the --app page saves as the
               browser starts, before the pipe is read: where the profile's
               preferences say, as Chromium does (none when downloads are
               restricted), else into $HOME/Downloads
"""
import json
import os
import sys
import time

log_path = os.environ.get("FAKE_LOG")


def log(line):
    if log_path:
        with open(log_path, "a") as out:
            out.write(line + "\n")


def write(data):
    view = memoryview(data)
    while view:
        n = os.write(4, view)
        view = view[n:]


def send(message, end=b"\0"):
    write(json.dumps(message, separators=(",", ":")).encode() + end)


log("start " + " ".join(sys.argv[1:]))
if os.environ.get("FAKE_STDERR"):
    sys.stderr.write(os.environ["FAKE_STDERR"])
    sys.stderr.flush()
if os.environ.get("FAKE_ROOT") and "--no-sandbox" not in sys.argv:
    refusal = ("[1:1:ERROR:zygote_host_impl_linux.cc(100)] Running as root without "
               "--no-sandbox is not supported. See https://crbug.com/638180.")
    if os.environ["FAKE_ROOT"] == "late":
        # The writer leaves the browser's group before the pipe ends, so the
        # end of the start does not take it along; its command line names no
        # profile, or it would be ended as an orphaned Chromium.
        out_of_group, told = os.pipe()
        if os.fork() == 0:
            os.close(3)
            os.close(4)
            os.setsid()
            os.write(told, b"x")
            os.execv("/bin/sh", ["sh", "-c", 'sleep 0.5; echo "$0" >&2', refusal])
        os.close(told)
        os.read(out_of_group, 1)
        os._exit(1)
    sys.stderr.write(refusal + "\n")
    sys.exit(1)
hang = bool(os.environ.get("FAKE_HANG"))
setup = os.environ.get("FAKE_SETUP")
app_url = next((a[len("--app="):] for a in sys.argv[1:] if a.startswith("--app=")), None)
if os.environ.get("FAKE_SAVE_AT_START") and app_url is not None:
    profile = next((a[len("--user-data-dir="):] for a in sys.argv[1:]
                    if a.startswith("--user-data-dir=")), "")
    try:
        with open(os.path.join(profile, "Default", "Preferences")) as prefs_file:
            prefs = json.load(prefs_file)
    except (OSError, ValueError):
        prefs = {}
    download = prefs.get("download", {})
    folder = download.get("default_directory")
    if not folder or download.get("prompt_for_download", True):
        folder = os.path.join(os.environ["HOME"], "Downloads")
    if prefs.get("download_restrictions") != 3:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, os.environ["FAKE_SAVE_AT_START"]), "w") as saved:
            saved.write("saved at start")
app_window = bool(os.environ.get("FAKE_APP_WINDOW")) and app_url is not None

pages = 0
held = []
buffer = b""
while True:
    chunk = os.read(3, 65536)
    if not chunk:
        break
    buffer += chunk
    while b"\0" in buffer:
        raw, buffer = buffer.split(b"\0", 1)
        request = json.loads(raw)
        method = request.get("method")
        params = request.get("params")
        log(method + " " + json.dumps(params, separators=(",", ":"), sort_keys=True))
        rid = request["id"]
        if hang or method == "Test.silent":
            continue
        if setup == "garbage":
            write(b"\x01\x02 not an answer {\0")
            continue
        if setup == "null":
            send({"id": rid, "result": None})
            continue
        if method == "Test.write":
            # The test's bytes, in the pieces given, then the answer.
            for piece in params["pieces"]:
                write(piece.encode())
                time.sleep(params.get("pause", 0))
            if params.get("exit"):
                sys.exit(0)
            send({"id": rid, "result": {}})
        elif method == "Test.pair":
            held.append(rid)
            if len(held) == 2:
                write(b"".join(json.dumps({"id": i, "result": {"n": i}}).encode() + b"\0"
                               for i in held))
                held = []
        elif method == "Test.refuse":
            send({"id": rid, "error": {"code": -32000}})
        elif method == "Test.error":
            send({"id": rid, "error": {"code": -32000, "message": params["message"]}})
        elif method == "Test.tab":
            # An answer for the automation layer, addressed by session.
            send({"id": params["id"], "sessionId": params["session"],
                  "result": {"tab": True}})
            send({"id": rid, "result": {}})
        elif method == "Target.setAutoAttach" and app_window:
            send({"id": rid, "result": {}})
            send({"method": "Target.attachedToTarget", "params": {
                "sessionId": "S0", "waitingForDebugger": False,
                "targetInfo": {"type": "page", "targetId": "P0", "url": app_url, "title": ""}}})
        elif method == "Runtime.evaluate" and app_window and \
                "document.readyState" in params.get("expression", ""):
            send({"id": rid, "sessionId": request.get("sessionId"), "result": {"result": {
                "type": "boolean", "value": os.environ.get("FAKE_LOADED", "true") == "true"}}})
        elif method == "Target.getTargetInfo" and app_window:
            send({"id": rid, "result": {"targetInfo": {
                "type": "page", "targetId": params["targetId"], "url": app_url,
                "title": "Loaded page"}}})
        elif method == "Browser.close" and app_window:
            send({"id": rid, "result": {}})
            sys.exit(0)
        elif method == "Browser.getVersion":
            send({"id": rid, "result": {"product": "Fake/1"}})
        elif method == "Target.getTargets":
            send({"id": rid, "result": {"targetInfos": [
                {"type": "browser_ui", "targetId": "U1"},
                {"type": "page", "targetId": "P0"}]}})
        elif method == "Target.createTarget":
            pages += 1
            target = "T%d" % pages
            send({"id": rid, "result": {"targetId": target}})
            send({"method": "Target.attachedToTarget", "params": {
                "sessionId": "S%d" % pages, "waitingForDebugger": True,
                "targetInfo": {"type": "page", "targetId": target, "url": params["url"],
                               "title": ""}}})
        else:
            send({"id": rid, "sessionId": request.get("sessionId"), "result": {}}
                 if "sessionId" in request else {"id": rid, "result": {}})
