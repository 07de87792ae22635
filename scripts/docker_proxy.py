#!/usr/bin/env python3
"""Unix-socket proxy in front of the test dockerd.

The worker names Docker Engine API version 1.45, which the packaged engine refuses ("client
version 1.45 is too new"). This proxy rewrites the version prefix of request lines
("GET /v1.45/..." -> "GET /v1.41/...") and passes every other byte through unchanged, both
ways. Only a tail that could still become a rewritten prefix is held back, so a request that
ends in "\\r\\n\\r\\n" is never stalled.

    docker_proxy.py LISTEN_SOCKET ENGINE_SOCKET FROM_VERSION TO_VERSION
"""
import asyncio
import os
import re
import signal
import sys

MAX_METHOD = 20


def partial_pattern(literal: bytes) -> bytes:
    """A regex matching every prefix of `literal` (the empty one included)."""
    out = b""
    for ch in reversed(literal):
        out = b"(?:" + re.escape(bytes([ch])) + out + b")?"
    return out


class Rewriter:
    """Rewrites "<METHOD> /v<from>/" at the start of request lines in a byte stream."""

    def __init__(self, old: str, new: str):
        self.old = b"/v" + old.encode() + b"/"
        self.new = b"/v" + new.encode() + b"/"
        self.full = re.compile(rb"(\r\n[A-Z]{1,%d} )" % MAX_METHOD + re.escape(self.old))
        self.partial = re.compile(rb"[A-Z]{1,%d}(?: %s)?" % (MAX_METHOD, partial_pattern(self.old)))
        self.sent_tail = b"\r\n"  # the stream's start counts as the start of a line
        self.held = b""

    def feed(self, data: bytes) -> bytes:
        combined = self.sent_tail + self.held + data
        combined = self.full.sub(lambda m: m.group(1) + self.new, combined)
        hold = b""
        line = combined.rfind(b"\r\n")
        if line >= 0:
            candidate = combined[line + 2:]
            if candidate and self.partial.fullmatch(candidate):
                hold = candidate
        out = combined[len(self.sent_tail):len(combined) - len(hold)]
        self.held = hold
        self.sent_tail = (self.sent_tail + out)[-2:]
        return out

    def flush(self) -> bytes:
        out, self.held = self.held, b""
        return out


async def pump_requests(reader, writer, rewriter):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            out = rewriter.feed(data)
            if out:
                writer.write(out)
                await writer.drain()
        rest = rewriter.flush()
        if rest:
            writer.write(rest)
        if writer.can_write_eof():
            writer.write_eof()
        await writer.drain()
    except (ConnectionError, OSError):
        pass


async def pump_replies(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


def serve(engine: str, old: str, new: str):
    async def handle(client_reader, client_writer):
        try:
            up_reader, up_writer = await asyncio.open_unix_connection(engine)
        except OSError:
            client_writer.close()
            return
        requests = asyncio.ensure_future(pump_requests(client_reader, up_writer, Rewriter(old, new)))
        await pump_replies(up_reader, client_writer)
        requests.cancel()
        up_writer.close()

    return handle


async def main():
    listen, engine, old, new = sys.argv[1:5]
    if os.path.exists(listen):
        os.unlink(listen)
    server = await asyncio.start_unix_server(serve(engine, old, new), path=listen)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()
    if os.path.exists(listen):
        os.unlink(listen)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    asyncio.run(main())
