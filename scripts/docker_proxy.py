#!/usr/bin/env python3
"""Unix-socket proxy in front of the test dockerd.

The worker names Docker Engine API version 1.45, which the packaged engine refuses ("client
version 1.45 is too new"). This proxy rewrites the version prefix of request lines
("GET /v1.45/..." -> "GET /v1.41/...") and passes every other byte through unchanged, both
ways.

    docker_proxy.py LISTEN_SOCKET ENGINE_SOCKET FROM_VERSION TO_VERSION
"""
import asyncio
import os
import signal
import sys

MAX_HEAD = 1 << 20


class Rewriter:
    """Rewrites the version prefix of each request's target, following HTTP/1.1 framing.

    A request's head is held until its blank line, rewritten, and its body (Content-Length or
    chunked) is then passed through untouched, so the next request on a kept-alive connection
    is found even when a body does not end in CRLF. After an upgrade request the connection is
    a raw stream and passes through unchanged.
    """

    def __init__(self, old: str, new: str):
        self.old = b" /v" + old.encode() + b"/"
        self.new = b" /v" + new.encode() + b"/"
        self.buf = b""
        self.state = "head"  # head | body | chunk-size | chunk-data | chunk-trailer | raw
        self.remaining = 0

    def _rewrite_head(self, head: bytes) -> bytes:
        line_end = head.find(b"\r\n")
        line = head[:line_end]
        method_end = line.find(b" ")
        if method_end > 0 and line[method_end:].startswith(self.old):
            line = line[:method_end] + self.new + line[method_end + len(self.old):]
        headers = {}
        for raw in head[line_end + 2:].split(b"\r\n"):
            name, _, value = raw.partition(b":")
            headers[name.strip().lower()] = value.strip().lower()
        if b"upgrade" in headers:
            self.state = "raw"
        elif b"chunked" in headers.get(b"transfer-encoding", b""):
            self.state = "chunk-size"
        else:
            self.remaining = int(headers.get(b"content-length", b"0") or b"0")
            self.state = "body" if self.remaining else "head"
        return line + head[line_end:]

    def feed(self, data: bytes) -> bytes:
        self.buf += data
        out = []
        while self.buf:
            if self.state == "raw":
                out.append(self.buf)
                self.buf = b""
            elif self.state == "head":
                end = self.buf.find(b"\r\n\r\n")
                if end < 0:
                    if len(self.buf) > MAX_HEAD:  # not HTTP: stop interpreting it
                        self.state = "raw"
                        continue
                    break
                head, self.buf = self.buf[:end + 4], self.buf[end + 4:]
                out.append(self._rewrite_head(head))
            elif self.state in ("body", "chunk-data"):
                take = min(self.remaining, len(self.buf))
                out.append(self.buf[:take])
                self.buf = self.buf[take:]
                self.remaining -= take
                if self.remaining == 0:
                    self.state = "head" if self.state == "body" else "chunk-size"
            else:  # chunk-size or chunk-trailer: one line at a time
                end = self.buf.find(b"\r\n")
                if end < 0:
                    break
                line, self.buf = self.buf[:end + 2], self.buf[end + 2:]
                out.append(line)
                if self.state == "chunk-size":
                    size = int(line.split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        self.state = "chunk-trailer"
                    else:
                        self.remaining = size + 2  # the chunk and its CRLF
                        self.state = "chunk-data"
                elif line == b"\r\n":
                    self.state = "head"
        return b"".join(out)

    def flush(self) -> bytes:
        out, self.buf = self.buf, b""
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
