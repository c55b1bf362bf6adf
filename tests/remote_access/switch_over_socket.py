#!/usr/bin/python3
"""Switches remote access on through the command socket while a WebSocket
link of the same server listens, as the command-line client and an open
interface do together. Prints one JSON object: the socket's answer and the
"remote_access_changed" payloads the link was sent, up to the first with an
address.

switch_over_socket.py PORT TOKEN SOCKET
"""
import asyncio
import json
import socket
import sys
import zlib

import websockets

PORT, TOKEN, SOCKET = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def ask(line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(SOCKET)
        s.sendall((json.dumps(line) + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            part = s.recv(65536)
            if not part:
                break
            answer += part
    return json.loads(answer)


async def main():
    async with websockets.connect(f"ws://127.0.0.1:{PORT}/", compression=None, max_size=None,
                                  ping_interval=None, close_timeout=2) as ws:
        async def frame(timeout):
            message = await asyncio.wait_for(ws.recv(), timeout)
            if isinstance(message, bytes):
                message = zlib.decompress(message, -15).decode()
            return json.loads(message)

        await ws.send(json.dumps({"v": 1, "token": TOKEN}))
        await frame(60)
        await frame(60)
        loop = asyncio.get_running_loop()
        answer = await loop.run_in_executor(
            None, ask, {"v": 6, "cmd": "set_remote_access", "on": True})
        changes = []
        # Upper bound only: the relay attaches within seconds here.
        while not changes or changes[-1].get("address") is None:
            record = await frame(120)
            if record.get("event") == "remote_access_changed":
                changes.append(record.get("payload"))
        print(json.dumps({"answer": answer, "changes": changes}), flush=True)


asyncio.run(main())
