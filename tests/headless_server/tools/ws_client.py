#!/usr/bin/env python3
"""An independent WebSocket client for the server tests.

ws_client.py PORT PLAN_FILE: the file holds a JSON list of steps run in order:
  ["send", text]            a text frame
  ["send_binary", text]     a binary frame holding the text's bytes
  ["ping"]                  a ping (its pong is awaited)
  ["recv", n]               read n frames (5 s each)
  ["recv_answers", n, s]    read frames until n of them are answers (s seconds
                            each, 5 when left out)
  ["recv_for", seconds]     read frames until the time passes
  ["recv_raw_for", seconds] the same, binary frames shown as they came
  ["recv_until_close"]      read until the server closes (15 s)
  ["sleep", seconds]
  ["wait_file", path, seconds]  wait until the file exists (at most seconds)
  ["touch", path]           create the file: tells the test a step was reached
  ["close"]
Each received frame is printed as one JSON line: {"text": t}, or
{"binary": t} with the content inflated as raw DEFLATE ({"raw": t} as
it came for recv_raw_for); {"closed": true}
when the server closed; {"error": e} on a failure.
"""
import asyncio
import os
import json
import sys
import zlib

import websockets


def show(record):
    print(json.dumps(record), flush=True)


async def read_one(ws, timeout, raw=False):
    message = await asyncio.wait_for(ws.recv(), timeout)
    if isinstance(message, bytes) and raw:
        show({"raw": message.decode("latin-1")})
    elif isinstance(message, bytes):
        message = zlib.decompress(message, -15).decode()
        show({"binary": message})
    else:
        show({"text": message})
    return message


def is_answer(text):
    try:
        return isinstance(text, str) and "id" in json.loads(text)
    except ValueError:
        return False


async def run(port, plan):
    try:
        async with websockets.connect(f"ws://127.0.0.1:{port}/", compression=None,
                                      max_size=None, ping_interval=None,
                                      close_timeout=2) as ws:
            for step in plan:
                kind = step[0]
                if kind == "send":
                    await ws.send(step[1])
                elif kind == "send_binary":
                    await ws.send(step[1].encode())
                elif kind == "wait_file":
                    loop = asyncio.get_running_loop()
                    end = loop.time() + step[2]
                    while not os.path.exists(step[1]) and loop.time() < end:
                        await asyncio.sleep(0.02)
                elif kind == "touch":
                    open(step[1], "a").close()
                elif kind == "ping":
                    await asyncio.wait_for(await ws.ping(), 5)
                elif kind == "recv":
                    for _ in range(step[1]):
                        await read_one(ws, 5)
                elif kind == "recv_answers":
                    answers = 0
                    each = step[2] if len(step) > 2 else 5
                    while answers < step[1]:
                        if is_answer(await read_one(ws, each)):
                            answers += 1
                elif kind in ("recv_for", "recv_raw_for"):
                    loop = asyncio.get_running_loop()
                    end = loop.time() + step[1]
                    while True:
                        left = end - loop.time()
                        if left <= 0:
                            break
                        try:
                            await read_one(ws, left, kind == "recv_raw_for")
                        except asyncio.TimeoutError:
                            break
                elif kind == "recv_until_close":
                    while True:
                        await read_one(ws, 15)
                elif kind == "sleep":
                    await asyncio.sleep(step[1])
                elif kind == "close":
                    await ws.close()
    except websockets.exceptions.ConnectionClosed:
        show({"closed": True})
    except Exception as e:  # reported to the test, which decides
        show({"error": f"{type(e).__name__}: {e}"})


with open(sys.argv[2]) as f:
    asyncio.run(run(int(sys.argv[1]), json.load(f)))
