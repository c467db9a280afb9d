#!/usr/bin/env python3
"""The local lab: a whole subnet on this machine in about a minute.

Starts the relay server and the control server on 127.0.0.1, then three
brisel nodes driven over node-api/2 the way the host application drives
them (this script answers their "sign" requests; the lab's server takes any
proof). gamma comes in by invitation, all three connect, and the lab shows
who is connected with their peers and paths, resolves a name, fetches a page
that beta exposes from alpha by beta's name, and lets gamma leave.

    lab_host.py [BUILD_DIR] [-v]     -v also shows every protocol line

Everything it starts is ended when it ends, whichever way it ends.
"""
import base64
import http.server
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import urllib.request

ARGS = [a for a in sys.argv[1:] if a != "-v"]
VERBOSE = "-v" in sys.argv[1:]
BUILD = ARGS[0] if ARGS else "build"
LIMIT = 90  # seconds for the whole lab; it normally takes well under a minute
DOMAIN = "mesh.example"
SUBNET = "family"
OWNER = "did:orna:owner"

processes = []


def say(text):
    print(text, flush=True)


def start(argv, **kw):
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                         bufsize=1, **kw)
    processes.append(p)
    return p


def cleanup():
    for p in processes:
        if p.poll() is None and p.stdin and not p.stdin.closed:
            try:
                p.stdin.close()  # a node ends when its input ends
            except OSError:
                pass
    deadline = time.monotonic() + 10
    for p in processes:
        if p.poll() is None:
            p.terminate()  # the servers; a node that is still running
        try:
            p.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def timed_out(*_):
    say(f"lab: still running after {LIMIT} s; stopping")
    cleanup()
    os._exit(1)


class Node:
    """One brisel -session node and its host side."""

    def __init__(self, name, control):
        self.name = name
        self.did = "did:orna:" + name.replace("l", "L")  # base58 has no lower-case l
        self.fqdn = f"{name}.{SUBNET}.{DOMAIN}"
        key = base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
        self.proc = start([os.path.join(BUILD, "src/entry/brisel"), "-session"])
        self.lines = queue.Queue()
        self.state = {}
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()
        self._write({"control": control, "key": key, "domain": DOMAIN, "hostname": name})
        self.wait(lambda m: m.get("event") == "ready")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _write(self, obj):
        line = json.dumps(obj, separators=(",", ":"))
        if VERBOSE:
            shown = line if "key" not in obj else line.replace(obj["key"], "(a fresh key)")
            say(f"  {self.name} --> {shown}")
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait(self, match, limit=20):
        """Handles lines until one matches; signs what the node asks to sign."""
        deadline = time.monotonic() + limit
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise SystemExit(f"lab: {self.name} did not answer in {limit} s")
            if line is None:
                raise SystemExit(f"lab: {self.name} ended early")
            if VERBOSE:
                say(f"  {self.name} <-- {line}")
            msg = json.loads(line)
            if msg.get("event") == "sign":
                self._write({"id": 10000 + msg["sign"], "cmd": "signed", "sign": msg["sign"],
                             "proof": "lab-proof", "grant": "lab-grant"})
            if msg.get("event") == "state":
                self.state = msg["state"]
            if match(msg):
                return msg

    def command(self, cmd, limit=20, **members):
        ident = self.next_id
        self.next_id += 1
        self._write({"id": ident, "cmd": cmd, **members})
        reply = self.wait(lambda m: m.get("id") == ident and "event" not in m, limit)
        if "error" in reply:
            err = reply["error"]
            raise SystemExit(f"lab: {self.name} {cmd}: {err.get('code')} {err.get('detail', '')}")
        return reply["result"]

    def peers(self, state=None):
        return (state or self.state).get("peers", [])

    def settle(self, want, limit=15):
        """Waits for a state whose peers pass `want`; returns that state."""
        if want(self.peers()):
            return self.state
        return self.wait(lambda m: m.get("event") == "state" and want(self.peers(m["state"])),
                         limit)["state"]

    def describe(self):
        node = self.state.get("node", {})
        peers = ", ".join(f"{p['name']} ({p.get('path') or 'no path yet'})"
                          for p in self.peers()) or "none"
        flags = "control up" if self.state.get("control") else "control down"
        flags += ", relay up" if self.state.get("relay") else ", relay down"
        return (f"  {self.name:<6} {node.get('address', '?'):<11} {self.state.get('phase')}, "
                f"{flags}; peers: {peers}")


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from beta's web server, reached by name across the mesh\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


def main():
    signal.signal(signal.SIGALRM, timed_out)
    signal.alarm(LIMIT)
    began = time.monotonic()

    relay = start([os.path.join(BUILD, "tools/relay-server/relay-server")])
    _, relay_url, _, stun = relay.stdout.readline().split()
    control = start([os.path.join(BUILD, "tools/control-server/control-server"),
                     "--relay", relay_url, "--stun", stun])
    address = "127.0.0.1:" + control.stdout.readline().split()[1]
    say(f"relay server   {relay_url} (STUN and relay UDP on {stun})")
    say(f"control server {address}")

    def admin(command):
        req = urllib.request.Request(f"http://{address}/admin", data=json.dumps(command).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read().decode())

    admin({"op": "subnet", "name": SUBNET, "owner": OWNER, "device_limit": 5})
    admin({"op": "invite", "code": "31234567", "subnet": SUBNET, "inviter": OWNER,
           "exp": int(time.time()) + 3600})
    say(f"subnet {SUBNET!r} created, invitation code 3123-4567\n")

    nodes = {name: Node(name, address) for name in ("alpha", "beta", "gamma")}
    alpha, beta, gamma = nodes["alpha"], nodes["beta"], nodes["gamma"]

    say("gamma looks the invitation up and asks to enter")
    gamma.command("lookup", code="ORNA: 3123-4567")
    ident = gamma.next_id
    gamma.next_id += 1
    gamma._write({"id": ident, "cmd": "enter", "did": gamma.did, "code": "31234567",
                  "card": None})
    gamma.wait(lambda m: m.get("event") == "waiting")
    admin({"op": "outcome", "did": gamma.did, "outcome": "approved"})
    outcome = gamma.wait(lambda m: m.get("id") == ident and "event" not in m)
    say(f"  the owner answers: {outcome.get('result', {}).get('outcome', outcome)}\n")

    say("alpha, beta and gamma connect (each join statement signed by this host);")
    say("each peer's path is direct once discovery proves it, relay until then")
    for n in nodes.values():
        n.command("connect", did=n.did, subnet=SUBNET)
    for n in nodes.values():
        n.settle(lambda ps: len(ps) == 2 and all(p.get("path") for p in ps))
        try:
            n.settle(lambda ps: all(p.get("path") == "direct" for p in ps), limit=10)
        except SystemExit:
            pass  # still through the relay; shown as it is
        say(n.describe())

    target = next(p for p in alpha.peers() if p["name"] == "beta")
    say(f"\nalpha resolves {target['fqdn']} -> {target['address']} (from the subnet's zone)")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    beta.command("expose", port=port)
    url = f"http://{beta.fqdn}:{port}/"
    say(f"beta exposes its web server on port {port}; alpha fetches {url}")
    page = alpha.command("fetch", url=url, limit=30)
    body = base64.urlsafe_b64decode(page["body"] + "=" * (-len(page["body"]) % 4)).decode()
    say(f"  HTTP {page['status']}: {body.strip()}")
    server.shutdown()

    say("\ngamma leaves the subnet")
    gamma.command("leave", did=gamma.did, subnet=SUBNET)
    for n in (alpha, beta):
        n.settle(lambda ps: [p["name"] for p in ps] == [x for x in ("alpha", "beta")
                                                        if x != n.name])
        say(n.describe())

    for n in nodes.values():
        n.proc.stdin.close()
    codes = [n.proc.wait(timeout=15) for n in nodes.values()]
    say(f"\nnodes ended with exit codes {codes}; lab took {time.monotonic() - began:.1f} s")
    return 0 if codes == [0, 0, 0] else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        cleanup()
