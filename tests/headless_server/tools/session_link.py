"""One session's view of the real nolm-serve's WebSocket link, as an
interface client has it: calls and their answers, and the events sent,
kept in order."""
import asyncio
import contextlib
import json
import zlib

import websockets


class Link:
    def __init__(self, ws, session):
        self.ws = ws
        self.session = session
        self.next_id = 0
        self.events = []  # every event frame, in order
        self.answers = {}

    async def frame(self, timeout):
        message = await asyncio.wait_for(self.ws.recv(), timeout)
        if isinstance(message, bytes):
            message = zlib.decompress(message, -15).decode()
        frame = json.loads(message)
        if "id" in frame:
            self.answers[frame["id"]] = frame
        else:
            self.events.append(frame)
        return frame

    async def send(self, cmd, args):
        self.next_id += 1
        await self.ws.send(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}))
        return self.next_id

    # Upper bounds only: an agent that starts slowly on a loaded machine
    # (OpenCode takes tens of seconds there) is waited for.
    async def call(self, cmd, args, timeout=120):
        call_id = await self.send(cmd, args)
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while call_id not in self.answers:
            await self.frame(max(0.1, end - loop.time()))
        return self.answers[call_id]

    async def settled(self, start, timeout=180):
        """The session's status event, at or after `start`, that says no turn runs."""
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while True:
            for e in self.events[start:]:
                p = e.get("payload") or {}
                if (e.get("event") == "session_status" and p.get("sessionId") == self.session
                        and p.get("status") != "in_progress"):
                    return
            await self.frame(max(0.1, end - loop.time()))

    async def agent_event(self, kind, start, timeout=180):
        """The first agent event of `kind` for the session at or after index `start`."""
        return await self.agent_event_of((kind,), start, timeout)

    async def agent_event_of(self, kinds, start, timeout=180):
        """The first agent event of one of `kinds` for the session at or after index `start`."""
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while True:
            for i in range(start, len(self.events)):
                e = self.events[i]
                if e.get("event") != "agent_event":
                    continue
                p = e.get("payload") or {}
                if p.get("sessionId") == self.session and (p.get("payload") or {}).get("type") in kinds:
                    return i, p["payload"]
            await self.frame(max(0.1, end - loop.time()))


@contextlib.asynccontextmanager
async def opened(port, token, session):
    """A link past its Hello: connected, token sent, the welcome and the live
    state read."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/", compression=None, max_size=None,
                                  ping_interval=None, close_timeout=2) as ws:
        link = Link(ws, session)
        await ws.send(json.dumps({"v": 1, "token": token}))
        await link.frame(5)
        await link.frame(5)
        yield link
