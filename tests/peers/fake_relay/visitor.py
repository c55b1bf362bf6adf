#!/usr/bin/python3
"""Visitors of a machine behind the fake relay, as phones and other machines
reach it: TLS to the relay's public port for the attached host name,
trusting the test CA. One JSON object as the only argument says what to do;
one JSON line with what came back is printed.

  {"do": "hello", "host", "port", "ca", "token", "origin"}   the WebSocket
      link: Hello, the welcome, the live state and one call answered; sent
      with the browser's "Origin" when one is given, and {"refused": status}
      when the upgrade is refused
  {"do": "phone", "host", "port", "ca", "token", "send"}   the link as the
      phone app uses it: Hello, the session list, then for each of `send`
      (a list of send_msg args, the first making the session) the answer,
      the session's agent events up to its turn's end, and the list again
  {"do": "cert", "host", "port", "ca"}             the served certificate
  {"do": "get", "host", "port", "ca", "path", "token", "count", "rate"}
      `count` HTTP GETs at once (each its own connection), each read at
      `rate` bytes a second when given; statuses, sizes, SHA-256s and times
"""

import asyncio
import concurrent.futures
import hashlib
import json
import multiprocessing
import ssl
import sys
import time
import zlib

import websockets


def context(ca):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


async def hello(a):
    try:
        return await hello_link(a)
    except websockets.exceptions.InvalidStatusCode as refused:
        return {"refused": refused.status_code}


async def hello_link(a):
    uri = "wss://%s:%d/" % (a["host"], a["port"])
    async with websockets.connect(uri, ssl=context(a["ca"]), host="127.0.0.1", port=a["port"],
                                  server_hostname=a["host"], origin=a.get("origin"),
                                  compression=None, max_size=None, ping_interval=None,
                                  close_timeout=2, open_timeout=60) as ws:
        async def frame():
            message = await asyncio.wait_for(ws.recv(), 60)
            if isinstance(message, bytes):
                message = zlib.decompress(message, -15).decode()
            return json.loads(message)

        await ws.send(json.dumps({"v": 1, "token": a["token"]}))
        welcome = await frame()
        live = await frame()
        await ws.send(json.dumps({"id": 1, "cmd": "live_state", "args": None}))
        answer = await frame()
        while answer.get("id") != 1:
            answer = await frame()
        return {"welcome": welcome, "live": live.get("event"), "answer": sorted(answer.keys())}


async def phone(a):
    uri = "wss://%s:%d/" % (a["host"], a["port"])
    async with websockets.connect(uri, ssl=context(a["ca"]), host="127.0.0.1", port=a["port"],
                                  server_hostname=a["host"], compression=None, max_size=None,
                                  ping_interval=None, close_timeout=2, open_timeout=60) as ws:
        events = []
        answers = {}

        async def frame(timeout):
            message = await asyncio.wait_for(ws.recv(), timeout)
            if isinstance(message, bytes):
                message = zlib.decompress(message, -15).decode()
            record = json.loads(message)
            if "id" in record:
                answers[record["id"]] = record
            else:
                events.append(record)

        # Upper bounds only: an agent that starts slowly on a loaded machine
        # is waited for.
        async def call(number, cmd, args):
            await ws.send(json.dumps({"id": number, "cmd": cmd, "args": args}))
            while number not in answers:
                await frame(120)
            return answers[number]

        async def turn_end(session, start):
            while True:
                for e in events[start:]:
                    p = e.get("payload") or {}
                    if (e.get("event") == "agent_event" and p.get("sessionId") == session
                            and (p.get("payload") or {}).get("type") == "turn_completed"):
                        return
                await frame(a.get("turn_limit", 180))

        await ws.send(json.dumps({"v": 1, "token": a["token"]}))
        await frame(60)
        out = {"welcome": events[0], "lists": [await call(1, "list_session_index_items", {"archived": False})],
               "sends": [], "turns": []}
        number = 1
        for args in a["send"]:
            start = len(events)
            number += 1
            out["sends"].append(await call(number, "send_msg", args))
            try:
                await turn_end(args["sessionId"], start)
            except asyncio.TimeoutError:
                # What came instead, for the test's message.
                out["timed_out"] = events[start:][-30:]
                return out
            out["turns"].append([(e["payload"].get("payload") or {}).get("type")
                                 for e in events[start:] if e.get("event") == "agent_event"
                                 and (e.get("payload") or {}).get("sessionId") == args["sessionId"]])
            out.setdefault("texts", []).append(
                [json.dumps(e["payload"]) for e in events[start:]
                 if e.get("event") == "agent_event"
                 and (e.get("payload") or {}).get("sessionId") == args["sessionId"]])
        number += 1
        out["lists"].append(await call(number, "list_session_index_items", {"archived": False}))
        return out


async def cert(a):
    reader, writer = await asyncio.open_connection("127.0.0.1", a["port"], ssl=context(a["ca"]),
                                                   server_hostname=a["host"])
    peer = writer.get_extra_info("peercert")
    writer.close()
    not_after = ssl.cert_time_to_seconds(peer["notAfter"])
    return {"days_left": (not_after - time.time()) / 86400, "serial": peer["serialNumber"]}


async def one_get(a):
    started = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", a["port"], ssl=context(a["ca"]),
                                                   server_hostname=a["host"])
    head = "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (a["path"], a["host"])
    if a.get("token"):
        head += "Authorization: Bearer %s\r\n" % a["token"]
    writer.write((head + "\r\n").encode())
    digest = hashlib.sha256()
    head = b""
    body = 0
    rate = a.get("rate")
    try:
        while True:
            part = await reader.read(1024 if rate else 65536)
            if not part:
                break
            if head.find(b"\r\n\r\n") < 0:
                head += part
                at = head.find(b"\r\n\r\n")
                part = head[at + 4:] if at >= 0 else b""
                if at >= 0:
                    head = head[:at + 4]
            body += len(part)
            digest.update(part)
            if rate:
                await asyncio.sleep(1024 / rate)
    except (ConnectionError, ssl.SSLError):
        pass
    writer.close()
    status = head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/") else "none"
    return {"status": status, "bytes": body, "seconds": time.monotonic() - started,
            "sha": digest.hexdigest()}


def gets_in_a_loop(a, count):
    async def all_at_once():
        return await asyncio.gather(*(one_get(a) for _ in range(count)), return_exceptions=True)
    return [r if isinstance(r, dict) else {"status": "error", "error": repr(r)}
            for r in asyncio.run(all_at_once())]


async def get(a):
    count = a.get("count", 1)
    # One Python loop doing a thousand TLS handshakes holds each visitor's
    # request back behind the others' for seconds on a loaded machine, past
    # the server's limit for a request head: a large crowd is spread over
    # processes of its own, all started at once.
    workers = max(1, min(8, count // 125))
    if workers == 1:
        results = await asyncio.gather(*(one_get(a) for _ in range(count)),
                                       return_exceptions=True)
        return {"results": [r if isinstance(r, dict) else {"status": "error", "error": repr(r)}
                            for r in results]}
    shares = [count // workers + (1 if i < count % workers else 0) for i in range(workers)]
    loop = asyncio.get_running_loop()
    with concurrent.futures.ProcessPoolExecutor(
            workers, mp_context=multiprocessing.get_context("fork")) as pool:
        parts = await asyncio.gather(*(loop.run_in_executor(pool, gets_in_a_loop, a, n)
                                       for n in shares))
    return {"results": [r for part in parts for r in part]}


async def main():
    a = json.loads(sys.argv[1])
    out = await {"hello": hello, "phone": phone, "cert": cert, "get": get}[a["do"]](a)
    print(json.dumps(out), flush=True)


asyncio.run(main())
