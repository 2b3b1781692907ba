"""The station's output folder served read-only over HTTP for a line's
screens (`ramcheck-station run --serve [ADDR:]PORT`, `ramcheck-station
serve`), with Python's standard library alone.

Bound to 127.0.0.1 unless another address is asked for. Only GET and HEAD;
only regular files under the output folder, each path walked from the
folder one name at a time without following a symbolic link anywhere
(openat with O_NOFOLLOW: the standard handler follows them), never a name
starting with a dot (the files being replaced), never a folder's listing:
a folder answers with its index.html, and / with the newest session's
page. Nothing is ever written."""
import http.server
import os
import socket
import socketserver
import stat
import threading
import urllib.parse

TYPES = {".html": "text/html; charset=utf-8", ".json": "application/json", ".xml": "application/xml",
         ".png": "image/png", ".log": "text/plain; charset=utf-8", ".txt": "text/plain; charset=utf-8"}
CHUNK = 1 << 16
# A page may load its own pictures and fetch itself; nothing from anywhere else.
POLICY = "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self'"


def parse_address(text):
    """(host, port) of PORT or ADDR:PORT (an IPv6 address in brackets); ValueError otherwise."""
    host, sep, port = text.rpartition(":")
    host = host.strip("[]") if sep else "127.0.0.1"
    if not port.isdigit() or not 0 <= int(port) <= 65535 or (sep and not host):
        raise ValueError(f"--serve wants PORT or ADDRESS:PORT, not {text!r}")
    return host, int(port)


def url(address):
    host, port = address[:2]
    return f"http://{f'[{host}]' if ':' in host else host}:{port}/"


def open_under(root_fd, parts):
    """A descriptor of the regular file (or folder) PARTS names under the
    folder ROOT_FD, walked one name at a time without following a link;
    None when any name is missing, a link, hidden or not a plain name."""
    fd = os.dup(root_fd)
    try:
        for part in parts:
            if part in ("", ".", "..") or part.startswith(".") or "/" in part or "\0" in part:
                return None
            try:
                # Looked at first, so that nothing but a folder or a regular
                # file is ever opened (a device or a pipe), then opened
                # without following a link, and checked to be the same one.
                seen = os.stat(part, dir_fd=fd, follow_symlinks=False)
                if not (stat.S_ISDIR(seen.st_mode) or stat.S_ISREG(seen.st_mode)):
                    return None
                nxt = os.open(part, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK, dir_fd=fd)
            except OSError:  # missing, a link (ELOOP), unreadable
                return None
            os.close(fd)
            fd = nxt
            now = os.fstat(fd)
            if (now.st_dev, now.st_ino) != (seen.st_dev, seen.st_ino):
                return None
        found, fd = fd, None
        return found
    finally:
        if fd is not None:
            os.close(fd)


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "ramcheck-station"
    sys_version = ""
    timeout = 30
    root_fd = None     # the output folder, opened once
    newest = None      # () -> the newest session's name, for /

    def log_message(self, format, *args):  # noqa: A002 (the base class's name): the line's screens are many
        pass

    def do_GET(self):  # noqa: N802 (the base class's name)
        self.answer(body=True)

    def do_HEAD(self):  # noqa: N802
        self.answer(body=False)

    def refuse(self, code, text):
        self.send_response(code)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(text) + 1))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(text.encode() + b"\n")

    def answer(self, body):
        path = urllib.parse.urlsplit(self.path).path
        try:
            parts = [urllib.parse.unquote(p, errors="strict") for p in path.split("/")[1:]]
        except UnicodeDecodeError:
            return self.refuse(404, "not found")
        if path == "/":
            name = self.newest()
            if not name:
                return self.refuse(404, "no session yet")
            self.send_response(302)
            self.send_header("Location", f"/{urllib.parse.quote(name)}/index.html")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        if parts and parts[-1] == "":
            parts[-1] = "index.html"
        fd = open_under(self.root_fd, parts)
        if fd is None:
            return self.refuse(404, "not found")
        try:
            if stat.S_ISDIR(os.fstat(fd).st_mode):
                inner = open_under(fd, ["index.html"])
                os.close(fd)
                fd = inner
                if fd is None or not stat.S_ISREG(os.fstat(fd).st_mode):
                    return self.refuse(404, "not found")
                parts = parts + ["index.html"]
            size = os.fstat(fd).st_size
            self.send_response(200)
            self.send_header("Content-Type", TYPES.get(os.path.splitext(parts[-1])[1], "application/octet-stream"))
            self.send_header("Content-Length", str(size))
            self.send_header("Cache-Control", "no-store")
            self.send_header("X-Content-Type-Options", "nosniff")
            self.send_header("Content-Security-Policy", POLICY)
            self.end_headers()
            if body:
                with os.fdopen(fd, "rb", closefd=False) as f:
                    left = size
                    while left > 0:
                        piece = f.read(min(CHUNK, left))
                        if not piece:
                            break
                        self.wfile.write(piece)
                        left -= len(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            if fd is not None:
                os.close(fd)
        return None

    def refuse_method(self):
        self.refuse(405, "read only")

    do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = refuse_method  # noqa: N815


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Server6(Server):
    address_family = socket.AF_INET6


def start(out, address, newest):
    """Serves OUT at ADDRESS (host, port) in a thread of its own; the server
    (its server_address has the port it got). NEWEST() names the session /
    leads to."""
    root_fd = os.open(out, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    handler = type("OutputHandler", (Handler,), {"root_fd": root_fd, "newest": staticmethod(newest)})
    host, port = address
    try:
        server = (Server6 if ":" in host else Server)((host, port), handler)
    except OSError:
        os.close(root_fd)
        raise
    threading.Thread(target=server.serve_forever, daemon=True, name="serve").start()
    return server
