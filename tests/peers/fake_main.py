#!/usr/bin/env python3
"""A stand-in for the main program's loopback server as the overlay meets it.

It writes "serve-port" into the data directory (unless given --port), checks
the first frame's token against "serve-token", answers the list requests and
other calls, and logs every connection and frame, one JSON object a line, to
--log. Lines on standard input steer it: {"push": text} sends text to every
accepted connection, {"big": n} sends a text of n bytes, "quit" exits at once
(the sockets close with the process), "hold" stops answering commands,
"welcome" lets a --hello late connection have its answer.
"""
import argparse
import asyncio
import json
import os
import sys

import websockets

parser = argparse.ArgumentParser()
parser.add_argument("--home", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--port-style", default="full", choices=["full", "crlf", "none"])
parser.add_argument("--hello", default="normal", choices=["normal", "ping-first", "late"])
parser.add_argument("--expect-token", help="the token it accepts (else serve-token's)")
parser.add_argument("--hold", action="store_true", help="leave commands unanswered")
parser.add_argument("--sessions", default="[]", help="the session list, as JSON")
parser.add_argument("--bots", default="[]", help="the bot list, as JSON")
args = parser.parse_args()

log_file = open(args.log, "a", buffering=1)
accepted = set()
hold = args.hold
count = 0
welcome = None


def log(conn, kind, text=None):
    entry = {"conn": conn, "kind": kind}
    if text is not None:
        entry["text"] = text
    log_file.write(json.dumps(entry) + "\n")


async def serve(ws, path="/"):
    global count
    count += 1
    conn = count
    log(conn, "open", path)
    try:
        first = await ws.recv()
        log(conn, "recv", first)
        if args.hello == "late":
            await welcome.wait()
        if args.hello == "ping-first":
            await ws.ping()
            await ws.send("this is not json")
        try:
            hello = json.loads(first)
        except ValueError:
            hello = None
        token = args.expect_token
        if token is None:
            with open(os.path.join(args.home, "serve-token")) as f:
                token = f.read().strip()
        if not isinstance(hello, dict) or hello.get("token") != token:
            await ws.send(json.dumps({"err": "wrong token"}))
            return
        await ws.send(json.dumps({"v": 1, "version": "fake", "os": "linux"}))
        accepted.add(ws)
        async for message in ws:
            log(conn, "recv", message)
            call = json.loads(message)
            cmd, cid = call.get("cmd"), call.get("id")
            if cmd == "list_session_index_items":
                await ws.send(json.dumps({"id": cid, "ok": json.loads(args.sessions)}))
            elif cmd == "list_bots":
                await ws.send(json.dumps({"id": cid, "ok": json.loads(args.bots)}))
            elif not hold:
                await ws.send(json.dumps({"id": cid, "ok": {"cmd": cmd, "args": call.get("args")}}))
    except websockets.ConnectionClosed:
        pass
    finally:
        accepted.discard(ws)
        # 1006: the peer dropped the socket without a closing handshake.
        log(conn, "close", str(ws.close_code))


async def control():
    global hold
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            os._exit(0)
        line = line.decode().strip()
        if line == "quit":
            log(0, "quit")
            os._exit(0)
        if line == "hold":
            hold = True
            continue
        if line == "welcome":
            welcome.set()
            continue
        order = json.loads(line)
        text = order["push"] if "push" in order else "x" * order["big"]
        for ws in list(accepted):
            try:
                await ws.send(text)
            except websockets.ConnectionClosed:
                pass
        log(0, "pushed", text[:200])


async def main():
    global welcome
    welcome = asyncio.Event()
    server = await websockets.serve(serve, "127.0.0.1", args.port, max_size=None, ping_interval=None)
    port = server.sockets[0].getsockname()[1]
    if args.port_style != "none":
        content = {"full": f"{port}\n12345\n{os.getpid()}\n",
                   "crlf": f"{port}\r\nanything on a second line\n"}[args.port_style]
        tmp = os.path.join(args.home, "serve-port.tmp")
        with open(tmp, "w") as f:
            f.write(content)
        os.rename(tmp, os.path.join(args.home, "serve-port"))
    log(0, "listening", str(port))
    await control()


asyncio.run(main())
