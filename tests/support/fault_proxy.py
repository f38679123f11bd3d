#!/usr/bin/env python3
"""A fault proxy and a few bad servers for the network tests, on loopback only.

  fault_proxy.py proxy UPSTREAM_PORT [--pause-at X --pause-for S] [--close-at Y]
                 [--rate BYTES_PER_S] [--zero A:B] [--drop A:B] [--connection N | --all]
  fault_proxy.py bad MODE FILE      (MODE: see BAD below)

Prints "port N" on standard output once it listens on 127.0.0.1:N, then runs
until it is ended by its process id. Byte offsets count what goes from the
server to the client on one connection, its HTTP response header included.
The faults apply to the first connection only (a client's reconnect goes
through clean), to the Nth with --connection N (an MMS-over-HTTP client
asks for the header first and plays on its second connection), or to all
with --all; --rate applies to every connection.
"""
import argparse
import asyncio
import os
import ssl
import subprocess
import sys

CHUNK = 4096


class Pacer:
    """Holds a connection to about `rate` bytes a second (0: no limit)."""

    def __init__(self, rate):
        self.rate, self.start, self.sent = rate, None, 0

    async def send(self, writer, data):
        if not self.rate:
            writer.write(data)
            return await writer.drain()
        loop = asyncio.get_running_loop()
        if self.start is None:
            self.start = loop.time()
        step = max(1, self.rate // 20)
        for i in range(0, len(data), step):
            writer.write(data[i:i + step])
            await writer.drain()
            self.sent += len(data[i:i + step])
            delay = self.start + self.sent / self.rate - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)


async def pipe_up(reader, writer):
    try:
        while data := await reader.read(CHUNK):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


def cuts(args):
    """The offsets where the stream must be split to act on each fault."""
    points = {args.pause_at, args.close_at}
    for r in (args.zero, args.drop):
        if r:
            points |= set(r)
    return sorted(p for p in points if p is not None)


async def proxy(args, client_reader, client_writer, number, faulty):
    server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.upstream)
    up = asyncio.create_task(pipe_up(client_reader, server_writer))
    pacer, offset, points = Pacer(args.rate), 0, cuts(args) if faulty else []
    try:
        while data := await server_reader.read(CHUNK):
            while data:
                # Split at the next fault point so each piece lies on one side of it.
                nxt = next((p for p in points if p > offset), None)
                piece = data if nxt is None or offset + len(data) <= nxt else data[:nxt - offset]
                data = data[len(piece):]
                start, offset = offset, offset + len(piece)
                if faulty and args.drop and args.drop[0] <= start < args.drop[1]:
                    continue
                if faulty and args.zero and args.zero[0] <= start < args.zero[1]:
                    piece = bytes(len(piece))
                await pacer.send(client_writer, piece)
                if faulty and offset == args.pause_at:
                    await asyncio.sleep(args.pause_for)
                if faulty and offset == args.close_at:
                    return
    except ConnectionError:
        pass
    finally:
        # What each connection carried, for a failing test's message.
        print("connection", number, "forwarded", offset, "bytes", "(faulty)" if faulty else "",
              file=sys.stderr, flush=True)
        up.cancel()
        server_writer.close()
        client_writer.close()


# The bad servers: each reads the request and answers the way its name says.
async def bad(mode, body, reader, writer, first):
    await reader.readuntil(b"\r\n\r\n")
    ok = b"HTTP/1.1 200 OK\r\nContent-Type: video/x-ms-asf\r\n"
    if mode == "lying-length":  # claims twice the file, sends half, then closes
        if first:
            claimed = b"Content-Length: %d\r\n\r\n" % (2 * len(body))
            writer.write(ok + claimed + body[:len(body) // 2])
    elif mode == "unfinished-header":  # the header object announced, a part sent, then silence
        writer.write(ok + b"Content-Length: %d\r\n\r\n" % len(body) + body[:200])
        await writer.drain()
        await asyncio.sleep(3600)
    elif mode == "garbage-after-header":  # the file's header objects, then noise, then the end
        size = int.from_bytes(body[16:24], "little") + 50
        noise = os.urandom(len(body) - size)
        writer.write(ok + b"Content-Length: %d\r\n\r\n" % len(body) + body[:size] + noise)
    elif mode == "huge-header":  # a header object that claims 1 GiB, of objects without end
        writer.write(ok + b"\r\n" + body[:16] + (1 << 30).to_bytes(8, "little") + body[24:30])
        unknown = b"\x11" * 16 + (1 << 16).to_bytes(8, "little") + bytes((1 << 16) - 24)
        while True:
            writer.write(unknown)
            await writer.drain()
    elif mode == "endless-header":  # header lines that never end
        writer.write(ok)
        while True:
            writer.write(b"X-Padding: " + b"a" * 1000 + b"\r\n")
            await writer.drain()
    elif mode == "drip":  # the file at one byte a second
        writer.write(ok + b"Content-Length: %d\r\n\r\n" % len(body))
        for i in range(len(body)):
            writer.write(body[i:i + 1])
            await writer.drain()
            await asyncio.sleep(1)
    elif mode == "tls-self-signed":  # the file, had the client trusted the certificate
        writer.write(ok + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    elif mode == "redirect-loop":  # every path sends the client on to another
        writer.write(b"HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n")
    await writer.drain()
    writer.close()


async def garbage_tls(reader, writer):
    # Not TLS at all: text where the server's hello should be.
    writer.write(b"this is no TLS server\r\n" * 64)
    await writer.drain()
    writer.close()


BAD = ["lying-length", "unfinished-header", "garbage-after-header", "huge-header",
       "endless-header", "drip", "redirect-loop", "tls-garbage", "tls-self-signed"]


def self_signed():
    """A TLS context with a certificate of its own, made by openssl in the
    working directory (the server's directory, removed with it)."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-keyout", "key.pem", "-out", "cert.pem"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain("cert.pem", "key.pem")
    return context


def byte_range(text):
    a, b = text.split(":")
    return int(a), int(b)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("proxy")
    p.add_argument("upstream", type=int)
    p.add_argument("--pause-at", type=int)
    p.add_argument("--pause-for", type=float, default=0)
    p.add_argument("--close-at", type=int)
    p.add_argument("--rate", type=int, default=0)
    p.add_argument("--zero", type=byte_range)
    p.add_argument("--drop", type=byte_range)
    p.add_argument("--connection", type=int, default=1)
    p.add_argument("--all", action="store_true")
    b = sub.add_parser("bad")
    b.add_argument("mode", choices=BAD)
    b.add_argument("file")
    args = parser.parse_args()

    connections = [0]

    async def handle(reader, writer):
        connections[0] += 1
        first = connections[0] == 1
        try:
            if args.what == "proxy":
                await proxy(args, reader, writer, connections[0],
                            connections[0] == args.connection or args.all)
            elif args.mode == "tls-garbage":
                await garbage_tls(reader, writer)
            else:
                await bad(args.mode, body, reader, writer, first)
        except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError,
                asyncio.LimitOverrunError):
            writer.close()

    body = open(args.file, "rb").read() if args.what == "bad" else b""
    # A well-made TLS server whose certificate no authority signed: behind
    # it, the file as a plain server would send it.
    tls = self_signed() if args.what == "bad" and args.mode == "tls-self-signed" else None
    server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=tls)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
