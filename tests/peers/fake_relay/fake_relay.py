#!/usr/bin/python3
"""A relay for tests: the bridge on wss://127.0.0.1:{port}/v1/bridge and a
public TLS listener whose visitors it forwards as streams to the attached
machine owning the name their ClientHello asks for.

It makes a test CA per run and writes, into the folder given as its one
argument, "ca.pem" and "ports.json" ({"bridge": n, "public": n}). Faults and
modes come as JSON lines on standard input; everything it received and did is
printed as JSON lines on standard output.
"""

import asyncio
import datetime
import hashlib
import json
import os
import secrets
import socket
import ssl
import struct
import sys

import websockets
from websockets.frames import Close
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import NameOID

WINDOW = 262144
MODE = {
    "challenge": "normal",  # normal | skip (no challenge) | noise (binary and ping first)
    "nonce": None,  # a fixed nonce in place of a fresh one
    "attach_errors": [],  # [code, message] answered to the next attaches, one each
    "certificate": "ok",  # ok | error | other_name | other_key | due | never
    "certificate_errors": 0,  # CertificateError answered to the next requests
    "days": 90,
}
LINKS = {}  # host -> Link
FOLDER = sys.argv[1]


def say(**record):
    print(json.dumps(record), flush=True)


def b64url_decode(text):
    import base64

    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def make_ca():
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fake relay test CA")])
    now = datetime.datetime.utcnow()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, key_cert_sign=True, crl_sign=True,
                content_commitment=False, key_encipherment=False, data_encipherment=False,
                key_agreement=False, encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .sign(key, hashes.SHA256())
    )
    return key, cert


CA_KEY, CA_CERT = make_ca()


def issue(public_key, names, ips=(), not_before=None, not_after=None):
    now = datetime.datetime.utcnow()
    not_before = not_before or now - datetime.timedelta(minutes=5)
    not_after = not_after or now + datetime.timedelta(days=MODE["days"])
    sans = [x509.DNSName(n) for n in names]
    import ipaddress

    sans += [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
        .issuer_name(CA_CERT.subject)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.SubjectAlternativeName(sans), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .sign(CA_KEY, hashes.SHA256())
    )
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def server_context(names, ips):
    key = ec.generate_private_key(ec.SECP256R1())
    chain = issue(key.public_key(), names, ips)
    folder = os.path.join(FOLDER, "bridge-" + secrets.token_hex(4))
    os.makedirs(folder)
    with open(os.path.join(folder, "cert.pem"), "w") as f:
        f.write(chain)
    with open(os.path.join(folder, "key.pem"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
    return context


class Link:
    """One attached machine: its streams and their windows on the relay's side."""

    def __init__(self, ws, host):
        self.ws = ws
        self.host = host
        self.next_conn = 1
        self.visitors = {}  # conn -> (writer, credit event, [credit])
        self.withhold_until = 0.0
        self.pending_credit = {}
        self.outgoing = {}  # conn -> queue of bytes for the visitor, None for its end

    async def send(self, message):
        await self.ws.send(json.dumps(message, separators=(",", ":")))


def sni_of(hello):
    """The server name of a TLS ClientHello record, or None."""
    try:
        if hello[0] != 0x16:
            return None
        body = hello[5:]
        if body[0] != 0x01:
            return None
        at = 4 + 2 + 32
        at += 1 + body[at]
        at += 2 + struct.unpack(">H", body[at:at + 2])[0]
        at += 1 + body[at]
        end = at + 2 + struct.unpack(">H", body[at:at + 2])[0]
        at += 2
        while at + 4 <= end:
            kind, size = struct.unpack(">HH", body[at:at + 4])
            at += 4
            if kind == 0:
                names = body[at:at + size]
                length = struct.unpack(">H", names[3:5])[0]
                return names[5:5 + length].decode()
            at += size
    except (IndexError, struct.error, UnicodeDecodeError):
        return None
    return None


async def visitor(reader, writer):
    peer = "%s:%d" % writer.get_extra_info("peername")[:2]
    # Little kept in the kernel for a slow visitor: what it has not read
    # holds back the stream's credit, as a relay keeping windows does.
    writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    header = await reader.readexactly(5)
    length = struct.unpack(">H", header[3:5])[0]
    hello = header + await reader.readexactly(length)
    name = sni_of(hello)
    # Routed by the name as written, compared without case like DNS does;
    # the machine itself decides whether it answers to it.
    # A tunnel's names: "x.{host}" goes to the machine owning {host}.
    link = next((l for h, l in LINKS.items() if name and h.lower() == name.lower()), None)
    if link is None and name and "." in name:
        parent = name.split(".", 1)[1].lower()
        link = next((l for h, l in LINKS.items() if h.lower() == parent), None)
    if link is None:
        say(event="visitor refused", sni=name)
        writer.close()
        return
    conn = link.next_conn
    link.next_conn += 1
    credit = [WINDOW]
    wake = asyncio.Event()
    link.visitors[conn] = (writer, wake, credit)
    link.outgoing[conn] = asyncio.Queue()
    asyncio.ensure_future(write_visitor(link, conn, writer))
    await link.send({"type": "open", "conn": conn, "peer": peer, "sni": name or ""})
    say(event="open", conn=conn, sni=name)
    data = hello
    try:
        while True:
            while data:
                while credit[0] <= 0:
                    wake.clear()
                    await wake.wait()
                    if conn not in link.visitors:
                        return
                part = data[: min(len(data), credit[0], 32768)]
                credit[0] -= len(part)
                await link.ws.send(struct.pack(">I", conn) + part)
                data = data[len(part):]
            data = await reader.read(65536)
            if conn not in link.visitors:
                return  # reset: nothing more for this number
            if not data:
                break
        await link.send({"type": "end", "conn": conn})
        say(event="visitor end", conn=conn)
    except (ConnectionError, websockets.ConnectionClosed):
        pass


async def write_visitor(link, conn, writer):
    """The machine's bytes to one visitor, credit given back once written:
    a slow visitor holds up its own stream only."""
    queue = link.outgoing[conn]
    total = 0
    try:
        while conn in link.visitors:
            part = await queue.get()
            if conn not in link.visitors:
                break
            if part is None:
                if writer.can_write_eof():
                    writer.write_eof()
                continue
            writer.write(part)
            await writer.drain()
            if (total + len(part)) // 65536 > total // 65536:
                say(event="to visitor", conn=conn, bytes=total + len(part))
            total += len(part)
            await grant(link, conn, len(part))
    except (ConnectionError, websockets.ConnectionClosed):
        pass


async def grant(link, conn, size):
    """Credit for bytes written to a visitor, held back while Window is withheld."""
    loop = asyncio.get_running_loop()
    if loop.time() < link.withhold_until:
        link.pending_credit[conn] = link.pending_credit.get(conn, 0) + size
        return
    await link.send({"type": "window", "conn": conn, "bytes": size})


async def release_credit(link, after):
    await asyncio.sleep(after)
    pending, link.pending_credit = link.pending_credit, {}
    for conn, size in pending.items():
        await link.send({"type": "window", "conn": conn, "bytes": size})


def hostname_of(key_bytes):
    return hashlib.sha256(key_bytes).hexdigest()[:8] + ".relay.test"


async def certify(link, csr_text, public_key_bytes):
    csr = x509.load_pem_x509_csr(csr_text.encode())
    names = csr.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    dns = names.get_values_for_type(x509.DNSName)
    if MODE["certificate_errors"] > 0:
        MODE["certificate_errors"] -= 1
        await link.send({"type": "certificate_error", "reason": "try later"})
        return
    if dns != [link.host] and dns != ["*." + link.host]:
        await link.send({"type": "certificate_error", "reason": "not your name"})
        return
    mode = MODE["certificate"]
    now = datetime.datetime.utcnow()
    key = csr.public_key()
    if mode == "never":
        say(event="certificate withheld")
        return
    if mode == "error":
        await link.send({"type": "certificate_error", "reason": "refused"})
        return
    if mode == "other_name":
        chain = issue(key, ["someone-else.relay.test"])
    elif mode == "other_key":
        chain = issue(ec.generate_private_key(ec.SECP256R1()).public_key(), dns)
    elif mode == "due":
        # 90 days, 70 of them gone: less than a third left.
        chain = issue(key, dns, not_before=now - datetime.timedelta(days=70),
                      not_after=now + datetime.timedelta(days=20))
    else:
        chain = issue(key, dns)
    await link.send({"type": "certificate", "chain": chain + CA_CERT.public_bytes(
        serialization.Encoding.PEM).decode()})
    say(event="certificate sent", mode=mode)


async def bridge(ws, path):
    if path.split("?")[0] != "/v1/bridge":
        await ws.close(1008, "wrong path")
        return
    say(event="bridge", path=path)
    if MODE["challenge"] == "noise":
        await ws.send(b"\x00\x00\x00\x01noise")
        await ws.ping()
    nonce = MODE["nonce"] or secrets.token_urlsafe(24)
    if MODE["challenge"] != "skip":
        await ws.send(json.dumps({"type": "challenge", "protocol": 1, "nonce": nonce}))
    link = None
    try:
        async for message in ws:
            if isinstance(message, bytes):
                if link and len(message) >= 4:
                    conn = struct.unpack(">I", message[:4])[0]
                    entry = link.visitors.get(conn)
                    if entry:
                        link.outgoing[conn].put_nowait(message[4:])
                    else:
                        say(event="data for no stream", conn=conn)
                continue
            control = json.loads(message)
            say(got=control)
            kind = control.get("type")
            if kind == "attach" and link is None:
                key = b64url_decode(control["key"])
                try:
                    ed25519.Ed25519PublicKey.from_public_bytes(key).verify(
                        b64url_decode(control["signature"]), b"nolm-relay-attach\x00" + nonce.encode())
                except Exception:
                    await ws.send(json.dumps({"type": "attach_error", "code": "bad_signature",
                                              "message": "signature does not verify"}))
                    continue
                if MODE["attach_errors"]:
                    code, text = MODE["attach_errors"].pop(0)
                    await ws.send(json.dumps({"type": "attach_error", "code": code, "message": text}))
                    continue
                host = hostname_of(key)
                link = Link(ws, host)
                LINKS[host] = link
                await link.send({"type": "attached", "id": "machine-" + host[:8], "hostname": host,
                                 "port": PORTS["public"], "instance": "test-1"})
                say(event="attached", host=host)
            elif link is None:
                continue
            elif kind == "certify":
                await certify(link, control["csr"], None)
            elif kind == "window":
                entry = link.visitors.get(control["conn"])
                if entry:
                    entry[2][0] += control["bytes"]
                    entry[1].set()
            elif kind == "end":
                if control["conn"] in link.visitors:
                    link.outgoing[control["conn"]].put_nowait(None)
            elif kind == "reset":
                entry = link.visitors.pop(control["conn"], None)
                if entry:
                    link.outgoing[control["conn"]].put_nowait(None)
                    entry[0].close()
                    entry[1].set()
    except websockets.ConnectionClosed:
        pass
    finally:
        if link and LINKS.get(link.host) is link:
            del LINKS[link.host]
            for conn, (writer, wake, _) in list(link.visitors.items()):
                writer.close()
                wake.set()
                link.outgoing[conn].put_nowait(None)
            link.visitors.clear()
        say(event="bridge closed")


async def chatter(link, every):
    """A message of no known kind every `every` seconds while the link lasts."""
    try:
        while LINKS.get(link.host) is link:
            await link.send({"type": "noop"})
            await asyncio.sleep(every)
    except websockets.ConnectionClosed:
        pass


def current_link():
    return next(iter(LINKS.values()), None)


async def faults():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            os._exit(0)  # the test is gone
        fault = json.loads(line)
        # A fault may name the machine's host, for when more than one link is up.
        link = LINKS.get(fault["host"]) if "host" in fault else current_link()
        if "mode" in fault:
            MODE.update(fault["mode"])
        elif "drop" in fault and link:
            link.ws.transport.abort()
        elif "close" in fault and link and not fault["close"]:
            await link.ws.write_close_frame(Close(1005, ""), b"")  # a close with no frame
        elif "close" in fault and link:
            await link.ws.close(fault["close"]["code"], fault["close"]["reason"])
        elif "chatter" in fault and link:
            asyncio.ensure_future(chatter(link, fault["chatter"]))
        elif "next_conn" in fault and link:
            link.next_conn = fault["next_conn"]
        elif "drain" in fault and link:
            await link.send({"type": "drain", "reason": fault["drain"]})
        elif "silent" in fault and link:
            link.ws.transport.pause_reading()  # no more pongs either
        elif "send" in fault and link:
            await link.ws.send(json.dumps(fault["send"], separators=(",", ":")))
        elif "reset" in fault and link:
            conn = fault["reset"]
            entry = link.visitors.pop(conn, None)
            await link.send({"type": "reset", "conn": conn, "reason": "reset by test"})
            if entry:
                link.outgoing[conn].put_nowait(None)
                entry[0].close()
                entry[1].set()
        elif "withhold" in fault and link:
            link.withhold_until = loop.time() + fault["withhold"]
            asyncio.ensure_future(release_credit(link, fault["withhold"]))
        elif "frame" in fault and link:
            f = fault["frame"]
            await link.ws.send(struct.pack(">I", f["conn"]) + b"f" * f["size"])
        elif "message" in fault and link:
            await link.ws.send(json.dumps({"type": "padding", "pad": "p" * fault["message"]}))
        say(event="fault done", fault=list(fault.keys())[0])


PORTS = {}


async def main():
    bridge_names = os.environ.get("FAKE_RELAY_BRIDGE_NAME", "localhost")
    context = server_context([bridge_names], ["127.0.0.1"] if bridge_names == "localhost" else [])
    server = await websockets.serve(bridge, "127.0.0.1", 0, ssl=context, max_size=2 ** 24,
                                    ping_interval=None)
    public = await asyncio.start_server(visitor, "127.0.0.1", 0, backlog=4096)
    PORTS["bridge"] = server.sockets[0].getsockname()[1]
    PORTS["public"] = public.sockets[0].getsockname()[1]
    with open(os.path.join(FOLDER, "ca.pem"), "wb") as f:
        f.write(CA_CERT.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(FOLDER, "ports.json.tmp"), "w") as f:
        json.dump(PORTS, f)
    os.rename(os.path.join(FOLDER, "ports.json.tmp"), os.path.join(FOLDER, "ports.json"))
    say(event="ready", **PORTS)
    await faults()


asyncio.run(main())
