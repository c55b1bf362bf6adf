#!/usr/bin/env python3
"""A scripted stand-in for the Anthropic Messages API and the OpenAI Responses
API, served on 127.0.0.1.

    fake_anthropic.py --script replies.json --log requests.jsonl

It prints "PORT <n>" on its first line of output once it listens. Every
POST to /v1/messages is answered with the first unused reply of the script
whose "match" (a text looked for in the request's last user message; no
"match" fits every request) fits, streamed as server-sent events; a request
no reply fits gets "Hello from the fake model.". POST /v1/responses is
answered from the same script in the Responses API's stream (a "tool_use"
becomes a function_call item; its "name" and "input" are the call's name and
arguments), matched against the newest user message or function_call_output
of the request's "input". POST /v1/chat/completions is answered from the
script too, in the Chat Completions stream ("data:" chunks, tool calls as
"delta.tool_calls" with finish_reason "tool_calls", a last chunk with no
choices and the usage, then "[DONE]"), matched against the newest user or
tool message; a request without "tools" (OpenCode's title request) takes
the first unused reply marked "title": true, else "Fake session title",
and never uses up another reply; so does a /v1/messages request whose last
user message is Nolm's title question (else "No title: none scripted"). Each request is appended to
the log as one JSON line: {"path", "headers", "body", "time"} (when it came,
in seconds since the epoch).

A reply is one of:
  {"text": "...", "chunks": ["..", ".."], "delay_ms": 0}   (chunks alone: their text)
  {"tool_use": {"name": "Write", "input": {...}}, "text": "optional lead-in"}
  {"error": {"status": 429, "type": "rate_limit_error", "message": "..."},
   "headers": {"retry-after": "0"}}
A "tool_use" may take values from tool results: "input_from" maps an input
key to a JSON pointer into the newest tool result of the request (its text
read as JSON), "input_saved" maps an input key to the name of a top-level
string of an earlier tool result (each tool result that reads as a JSON
object has its top-level strings saved under their keys), and
"input_from_message" maps an input key to {"pattern", "format"}: the
pattern's first group, found in the request's last user text, put where
"{}" stands in the format (a path the user's message names, say). A reply
with "text_from_result": true says the newest tool result's text (in the
reply's "chunks", else in three pieces). A reply
may carry "usage": {"input_tokens": n, "output_tokens": n,
"cache_read_input_tokens": n, "cache_creation_input_tokens": n} and, on a
streamed reply too, "headers" (rate-limit headers, say).
"""
import argparse
import json
import re
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_TEXT = "Hello from the fake model."
# How Nolm's title question to a cheap model begins, and the answer such a
# question gets when the script holds no "title" reply (a colon: no title).
TITLE_PROMPT = "Write a title for a coding-agent session"
NO_TITLE = "No title: none scripted"


class Script:
    def __init__(self, path):
        with open(path) as f:
            self.replies = json.load(f)
        self.used = [False] * len(self.replies)
        self.lock = threading.Lock()

    def pick(self, last_user_text, title=False, fallback=None):
        with self.lock:
            for i, reply in enumerate(self.replies):
                if self.used[i] or bool(reply.get("title")) != title:
                    continue
                match = reply.get("match")
                if match is not None and match not in last_user_text:
                    continue
                self.used[i] = True
                return reply
        if fallback is not None:
            return {"text": fallback}
        return {"text": "Fake session title" if title else DEFAULT_TEXT}


def last_chat_text(body):
    """The Chat Completions form: the newest user or tool message."""
    for message in reversed(body.get("messages", [])):
        role = message.get("role")
        if role not in ("user", "tool"):
            continue
        content = message.get("content")
        if not isinstance(content, str):
            content = " ".join(part.get("text", "") for part in content or []
                               if isinstance(part, dict) and part.get("type") == "text")
        return ("[tool_result] " + content) if role == "tool" else content
    return ""


def last_user_text(body):
    """The text of the last message whose role is user (tool results too)."""
    for message in reversed(body.get("messages", [])):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        if isinstance(content, str):
            return content
        parts = []
        for block in content or []:
            if block.get("type") == "text":
                parts.append(block.get("text", ""))
            elif block.get("type") == "tool_result":
                inner = block.get("content")
                if isinstance(inner, str):
                    parts.append("[tool_result] " + inner)
                else:
                    parts.append("[tool_result] " + " ".join(
                        b.get("text", "") for b in inner or [] if b.get("type") == "text"))
        return "\n".join(parts)
    return ""


def last_input_text(body):
    """The Responses API form: the newest user message or tool output."""
    items = body.get("input")
    if isinstance(items, str):
        return items
    for item in reversed(items or []):
        if item.get("type") == "function_call_output":
            return "[tool_result] " + str(item.get("output", ""))
        if item.get("role") == "user":
            content = item.get("content")
            if isinstance(content, str):
                return content
            return "\n".join(part.get("text", "") for part in content or []
                             if part.get("type") in ("input_text", "text"))
    return ""


def tool_result_texts(body):
    """The texts of the tool results of the last user message."""
    for message in reversed(body.get("messages", [])):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        out = []
        for block in content if isinstance(content, list) else []:
            if block.get("type") != "tool_result":
                continue
            inner = block.get("content")
            if not isinstance(inner, str):
                inner = "".join(b.get("text", "") for b in inner or [] if b.get("type") == "text")
            out.append(inner)
        return out
    return []


def tool_result_values(body):
    """The tool results of the last user message, each read as JSON (None
    for one that does not read)."""
    out = []
    for text in tool_result_texts(body):
        try:
            out.append(json.loads(text))
        except ValueError:
            out.append(None)
    return out


def at_pointer(value, pointer):
    for part in pointer.split("/")[1:]:
        part = part.replace("~1", "/").replace("~0", "~")
        if isinstance(value, list):
            value = value[int(part)]
        else:
            value = value[part]
    return value


def fill_tool_input(reply, body, saved):
    """The reply with its tool input completed from the tool results and
    the user's message."""
    results = tool_result_values(body)
    for result in results:
        if isinstance(result, dict):
            saved.update({k: v for k, v in result.items() if isinstance(v, str)})
    if reply.get("text_from_result"):
        texts = tool_result_texts(body)
        reply = dict(reply, text=texts[-1] if texts else "")
    tool = reply.get("tool_use")
    if not tool or not (tool.get("input_from") or tool.get("input_saved")
                        or tool.get("input_from_message")):
        return reply
    tool = dict(tool)
    tool["input"] = dict(tool.get("input", {}))
    newest = results[-1] if results else None
    for key, pointer in tool.pop("input_from", {}).items():
        tool["input"][key] = at_pointer(newest, pointer)
    for key, name in tool.pop("input_saved", {}).items():
        tool["input"][key] = saved.get(name)
    for key, rule in tool.pop("input_from_message", {}).items():
        found = re.search(rule["pattern"], last_user_text(body))
        tool["input"][key] = rule["format"].replace("{}", found.group(1) if found else "")
    return dict(reply, tool_use=tool)


def reply_text(reply):
    """A reply's text; "chunks" alone stand for the text they make up."""
    if "text" in reply:
        return reply["text"]
    chunks = reply.get("chunks")
    return "".join(chunks) if chunks else None


def split_text(text, pieces=3):
    if len(text) < pieces:
        return [text]
    step = (len(text) + pieces - 1) // pieces
    return [text[i:i + step] for i in range(0, len(text), step)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-anthropic"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()

    def do_GET(self):
        self.send_json(404, {"type": "error", "error": {"type": "not_found_error",
                                                        "message": "no such route"}})

    def send_json(self, status, value, headers=None):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def event(self, name, data):
        self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
        self.wfile.flush()

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw)
        except ValueError:
            body = {}
        with self.server.log_lock:
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps({"path": self.path, "headers": dict(self.headers),
                                    "body": body, "time": time.time()}) + "\n")
        if self.path.startswith("/v1/responses"):
            self.answer_responses(body)
            return
        if self.path.startswith("/v1/chat/completions"):
            self.answer_chat(body)
            return
        if not self.path.startswith("/v1/messages") or "count_tokens" in self.path:
            self.send_json(404, {"type": "error", "error": {"type": "not_found_error",
                                                            "message": "no such route"}})
            return
        text = last_user_text(body)
        # A new session's title, asked of Claude Code in a run of its own,
        # takes only replies marked "title" (else one no title is made of),
        # so it never uses up a reply scripted for the session's turns.
        if TITLE_PROMPT in text:
            reply = self.server.script.pick(text, title=True, fallback=NO_TITLE)
        else:
            reply = self.server.script.pick(text)
        with self.server.log_lock:
            reply = fill_tool_input(reply, body, self.server.saved)
        if "error" in reply:
            error = reply["error"]
            self.send_json(error.get("status", 500),
                           {"type": "error", "error": {"type": error.get("type", "api_error"),
                                                       "message": error.get("message", "")}},
                           reply.get("headers"))
            return
        try:
            self.stream(body, reply)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client closed the stream (an interrupted turn)

    def answer_responses(self, body):
        reply = self.server.script.pick(last_input_text(body))
        if "error" in reply:
            error = reply["error"]
            self.send_json(error.get("status", 500),
                           {"error": {"type": error.get("type", "api_error"),
                                      "code": error.get("code"),
                                      "message": error.get("message", "")}},
                           reply.get("headers"))
            return
        try:
            self.response_stream(body, reply)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client closed the stream (an interrupted turn)

    def answer_chat(self, body):
        reply = self.server.script.pick(last_chat_text(body), title=not body.get("tools"))
        if "error" in reply:
            error = reply["error"]
            self.send_json(error.get("status", 500),
                           {"error": {"type": error.get("type", "api_error"),
                                      "code": error.get("code"),
                                      "message": error.get("message", "")}},
                           reply.get("headers"))
            return
        try:
            self.chat_stream(body, reply)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client closed the stream (an interrupted turn)

    def chat_stream(self, body, reply):
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("connection", "close")
        self.end_headers()
        self.close_connection = True
        chunk_id = "chatcmpl-" + uuid.uuid4().hex[:24]
        model = body.get("model", "fake-model")

        def send(choices, **extra):
            data = {"id": chunk_id, "object": "chat.completion.chunk", "created": 0,
                    "model": model, "choices": choices}
            data.update(extra)
            self.wfile.write(("data: %s\n\n" % json.dumps(data)).encode())
            self.wfile.flush()

        def delta(fields, finish=None):
            send([{"index": 0, "delta": fields, "finish_reason": finish}])

        delta({"role": "assistant", "content": ""})
        delay = reply.get("delay_ms", 0) / 1000.0
        text = reply_text(reply)
        if text is not None:
            for piece in reply.get("chunks") or split_text(text):
                if delay:
                    time.sleep(delay)
                delta({"content": piece})
        finish = "stop"
        tool = reply.get("tool_use")
        if tool is not None:
            delta({"tool_calls": [{"index": 0, "id": "call_" + uuid.uuid4().hex[:24],
                                   "type": "function",
                                   "function": {"name": tool["name"],
                                                "arguments": json.dumps(tool.get("input", {}))}}]})
            finish = "tool_calls"
        delta({}, finish)
        usage = {"input_tokens": 10, "output_tokens": 5}
        usage.update(reply.get("usage", {}))
        send([], usage={"prompt_tokens": usage["input_tokens"],
                        "completion_tokens": usage["output_tokens"],
                        "total_tokens": usage["input_tokens"] + usage["output_tokens"]})
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()

    def response_stream(self, body, reply):
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("connection", "close")
        self.end_headers()
        self.close_connection = True
        seq = [0]

        def send(kind, **fields):
            fields["type"] = kind
            fields["sequence_number"] = seq[0]
            seq[0] += 1
            self.event(kind, fields)

        usage = {"input_tokens": 10, "output_tokens": 5}
        usage.update(reply.get("usage", {}))
        response_id = "resp_" + uuid.uuid4().hex[:24]
        shell = {"id": response_id, "object": "response", "status": "in_progress",
                 "model": body.get("model", "fake-model"), "output": []}
        send("response.created", response=shell)
        send("response.in_progress", response=shell)
        output = []
        delay = reply.get("delay_ms", 0) / 1000.0
        text = reply_text(reply)
        if text is not None:
            item_id = "msg_" + uuid.uuid4().hex[:24]
            index = len(output)
            item = {"type": "message", "id": item_id, "status": "in_progress",
                    "role": "assistant", "content": []}
            send("response.output_item.added", output_index=index, item=item)
            part = {"type": "output_text", "text": "", "annotations": []}
            send("response.content_part.added", item_id=item_id, output_index=index,
                 content_index=0, part=part)
            for piece in reply.get("chunks") or split_text(text):
                if delay:
                    time.sleep(delay)
                send("response.output_text.delta", item_id=item_id, output_index=index,
                     content_index=0, delta=piece)
            send("response.output_text.done", item_id=item_id, output_index=index,
                 content_index=0, text=text)
            done_part = {"type": "output_text", "text": text, "annotations": []}
            send("response.content_part.done", item_id=item_id, output_index=index,
                 content_index=0, part=done_part)
            item = dict(item, status="completed", content=[done_part])
            send("response.output_item.done", output_index=index, item=item)
            output.append(item)
        tool = reply.get("tool_use")
        if tool is not None:
            index = len(output)
            arguments = json.dumps(tool.get("input", {}))
            item = {"type": "function_call", "id": "fc_" + uuid.uuid4().hex[:24],
                    "call_id": "call_" + uuid.uuid4().hex[:24], "name": tool["name"],
                    "arguments": "", "status": "in_progress"}
            send("response.output_item.added", output_index=index, item=item)
            send("response.function_call_arguments.delta", item_id=item["id"],
                 output_index=index, delta=arguments)
            send("response.function_call_arguments.done", item_id=item["id"],
                 output_index=index, arguments=arguments)
            item = dict(item, arguments=arguments, status="completed")
            send("response.output_item.done", output_index=index, item=item)
            output.append(item)
        total = usage["input_tokens"] + usage["output_tokens"]
        send("response.completed", response=dict(
            shell, status="completed", output=output,
            usage={"input_tokens": usage["input_tokens"],
                   "input_tokens_details": {"cached_tokens": usage.get("cached_tokens", 0)},
                   "output_tokens": usage["output_tokens"],
                   "output_tokens_details": {"reasoning_tokens": 0},
                   "total_tokens": total}))

    def stream(self, body, reply):
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("connection", "close")
        for k, v in reply.get("headers", {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.close_connection = True
        usage = {"input_tokens": 10, "output_tokens": 5, "cache_read_input_tokens": 0,
                 "cache_creation_input_tokens": 0}
        usage.update(reply.get("usage", {}))
        message_id = "msg_" + uuid.uuid4().hex[:24]
        self.event("message_start", {"type": "message_start", "message": {
            "id": message_id, "type": "message", "role": "assistant",
            "model": body.get("model", "claude-fake"), "content": [], "stop_reason": None,
            "stop_sequence": None,
            "usage": {"input_tokens": usage["input_tokens"], "output_tokens": 1,
                      "cache_read_input_tokens": usage["cache_read_input_tokens"],
                      "cache_creation_input_tokens": usage["cache_creation_input_tokens"]}}})
        index = 0
        delay = reply.get("delay_ms", 0) / 1000.0
        text = reply_text(reply)
        if text is not None:
            self.event("content_block_start", {"type": "content_block_start", "index": index,
                                               "content_block": {"type": "text", "text": ""}})
            for piece in reply.get("chunks") or split_text(text):
                if delay:
                    time.sleep(delay)
                self.event("content_block_delta", {"type": "content_block_delta", "index": index,
                                                   "delta": {"type": "text_delta",
                                                             "text": piece}})
            self.event("content_block_stop", {"type": "content_block_stop", "index": index})
            index += 1
        stop_reason = "end_turn"
        tool = reply.get("tool_use")
        if tool is not None:
            tool_id = "toolu_" + uuid.uuid4().hex[:24]
            self.event("content_block_start", {"type": "content_block_start", "index": index,
                                               "content_block": {"type": "tool_use", "id": tool_id,
                                                                 "name": tool["name"],
                                                                 "input": {}}})
            self.event("content_block_delta", {"type": "content_block_delta", "index": index,
                                               "delta": {"type": "input_json_delta",
                                                         "partial_json": json.dumps(
                                                             tool.get("input", {}))}})
            self.event("content_block_stop", {"type": "content_block_stop", "index": index})
            stop_reason = "tool_use"
        self.event("message_delta", {"type": "message_delta",
                                     "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                                     "usage": {"output_tokens": usage["output_tokens"]}})
        self.event("message_stop", {"type": "message_stop"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.script = Script(args.script)
    server.saved = {}
    server.log_path = args.log
    server.log_lock = threading.Lock()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
