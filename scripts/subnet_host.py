"""A stand-in host for `brisel -session` nodes, shared by the subnet benchmark
(scripts/bench_subnet.py) and the Wine subnet test (src/entry/wine_subnet_test.py).

`Node` runs one node as a child (any command line: a native brisel or
brisel.exe under Wine), sends its configuration, answers every sign event as
the host would (the tools' control server takes any proof), keeps the state
of the last state event, and hands each reply to the command that waits for
it. All of it runs on one asyncio loop; nothing here blocks.
"""
import asyncio
import base64
import http.server
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

LINE_LIMIT = 16 << 20  # a fetch reply holds up to 4 MiB as base64
DOMAIN = "mesh.example"


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def rss_kib(pid):
    """The resident size of process `pid` in KiB."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def admin(control, command):
    """Runs one admin command on the tools' control server at `control`."""
    req = urllib.request.Request(f"http://{control}/admin", data=json.dumps(command).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        reply = r.read().decode()
    if '"error"' in reply:
        raise RuntimeError(f"admin {command}: {reply}")


def serve_page(body, content_type):
    """An HTTP server on 127.0.0.1 (any port) answering every GET with `body`,
    serving on a thread of its own until its shutdown()."""

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Node:
    def __init__(self, argv, name, control, work):
        self.argv, self.name, self.control, self.work = argv, name, control, work
        self.state = {"phase": "idle"}
        self.pending = {}  # command id -> future of its reply
        self.streams = {}  # stream command id -> queue of its events and its reply
        self.next_id = 0
        self.noise = []  # output lines that are not JSON: none from a sound node
        self.proc = None
        self.changed = None
        self.waiting = {}  # command id -> its "waiting" event (an "enter" waits for the owner)
        self.echo = None  # called with ("-->" or "<--", line) for every line, when set
        self.watch = None  # called with every state event's state, when set

    async def start(self, changed=None, ready_within=30):
        """Starts the node with a fresh key; `changed` is set on every state event."""
        self.changed = changed or asyncio.Event()
        err = open(os.path.join(self.work, f"{self.name}.err"), "wb")
        self.proc = await asyncio.create_subprocess_exec(
            *self.argv, "-session", stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE, stderr=err, limit=LINE_LIMIT)
        err.close()
        self.ready = asyncio.get_running_loop().create_future()
        self.reader = asyncio.create_task(self.read())
        self.send({"control": self.control, "key": b64url(os.urandom(32)), "domain": DOMAIN,
                   "hostname": self.name})
        await asyncio.wait_for(self.ready, ready_within)

    def send(self, obj):
        line = json.dumps(obj)
        if self.echo:
            self.echo("-->", line)
        self.proc.stdin.write(line.encode() + b"\n")

    def ids(self):
        self.next_id += 1
        return self.next_id

    def begin(self, cmd, **members):
        """Sends a command; its id and the future of its reply line as an object."""
        i = self.ids()
        fut = asyncio.get_running_loop().create_future()
        self.pending[i] = fut
        self.send({"id": i, "cmd": cmd, **members})
        return i, fut

    async def call(self, cmd, **members):
        """Sends a command and gives its reply line as an object."""
        _, fut = self.begin(cmd, **members)
        return await fut

    def open_stream(self, url):
        """Starts a "stream" command; its id and the queue on which its head and
        chunk events, then its reply, arrive."""
        i = self.ids()
        events = asyncio.Queue()
        self.streams[i] = events
        self.send({"id": i, "cmd": "stream", "url": url})
        return i, events

    async def read(self):
        async for line in self.proc.stdout:
            if self.echo:
                self.echo("<--", line.decode(errors="replace").rstrip())
            try:
                msg = json.loads(line)
            except ValueError:
                self.noise.append(line.decode(errors="replace").rstrip())
                continue
            event = msg.get("event")
            if event == "ready":
                self.ready.set_result(msg)
            elif event == "sign":
                self.send({"id": self.ids(), "cmd": "signed", "sign": msg["sign"],
                           "proof": "stand-in-proof", "grant": "stand-in-grant"})
            elif event == "state":
                self.state = msg["state"]
                if self.watch:
                    self.watch(self.state)
                self.changed.set()
            elif event in ("head", "chunk"):
                self.streams[msg["id"]].put_nowait(msg)
            elif event == "waiting":  # not the reply: the command goes on
                self.waiting[msg["id"]] = msg
                self.changed.set()
            elif "id" in msg:
                if msg["id"] in self.streams:
                    self.streams.pop(msg["id"]).put_nowait(msg)
                fut = self.pending.pop(msg["id"], None)
                if fut:
                    fut.set_result(msg)
        if not self.ready.done():
            self.ready.set_exception(RuntimeError(f"{self.name} ended before its ready event"))
        self.changed.set()

    def peers(self):
        """The peers of the last state event while connected."""
        return self.state.get("peers", []) if self.state.get("phase") == "connected" else []

    def peer_names(self):
        return sorted(p["name"] for p in self.peers())

    async def close(self):
        """Ends the input and waits for the node to exit; its exit code."""
        if self.proc.returncode is None:
            self.proc.stdin.close()
            try:
                await asyncio.wait_for(self.proc.wait(), 20)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()
        return self.proc.returncode


async def until(nodes, condition, limit):
    """Waits, at most `limit` seconds, until `condition()` holds after a state
    event of any of `nodes` (which share one `changed` event); whether it held."""
    changed = nodes[0].changed
    end = time.monotonic() + limit
    while not condition():
        left = end - time.monotonic()
        if left <= 0:
            return False
        try:
            await asyncio.wait_for(changed.wait(), left)
        except asyncio.TimeoutError:
            return condition()
        changed.clear()
    return True


def start_server(argv, first_word, work, name):
    """Starts a tools server with its standard error in WORK/NAME.out; the
    process and its first output line, split, once that starts with `first_word`."""
    out = open(os.path.join(work, name + ".out"), "w+")
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=out, text=True)
    line = proc.stdout.readline().split()
    if not line or line[0] != first_word:
        proc.kill()
        proc.wait()
        raise RuntimeError(f"{name} did not start: {line}")
    return proc, line


def show_tails(work, lines=8, skip=(".exe", ".dll")):
    """Prints the last lines of every log a failed test left in WORK."""
    for name in sorted(os.listdir(work)):
        if name.endswith(skip):
            continue
        with open(os.path.join(work, name), errors="replace") as f:
            tail = f.readlines()[-lines:]
        if tail:
            print(f"--- {name}:\n" + "".join(tail), file=sys.stderr)
