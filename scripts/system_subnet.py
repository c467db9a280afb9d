#!/usr/bin/env python3
"""Linux system-mode nodes, each in a network namespace of its own, in one
subnet: shared by the system-mode test (tests/system/system_subnet_test.py)
and the tunnel benchmark's `sys` runs (scripts/bench-tunnel.sh).

Topology (every namespace made here, removed by close()):

    hub: br0 10.99.0.1/24, control-server :7000 and relay-server :7001 (UDP :7002)
      |                                   |
    veth                                veth
      |                                   |
    ns a: 10.99.0.2/24, lo up           ns b: 10.99.0.3/24, lo up
    brisel -session -system [FLAGS]     brisel -session -system [FLAGS]
    orna0 with a's subnet address       orna0 with b's subnet address

A node takes ws:// (not wss://) only to a loopback name, so in each node's
namespace socat forwards 127.0.0.1:7000 and :7001 to the hub's servers. The
namespaces are this script's own, so the fixed ports are free.

  system_subnet.py BUILD_DIR [--incoming]
                               brings a pair up, connects it, opens TCP port
                               5201 on b's filter (with --incoming: all of
                               b's incoming traffic), prints "ready NS_A NS_B
                               B_ADDRESS PID_A PID_B" and ends it all at the
                               end of its input (the benchmark's use).
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from subnet_host import Node, until  # noqa: E402

DID = "did:orna:sys"
SUBNET = "lab"
HUB_ADDRESS = "10.99.0.1"
NODE_ADDRESSES = {"a": "10.99.0.2", "b": "10.99.0.3"}
CONTROL_PORT, RELAY_PORT, RELAY_UDP_PORT = 7000, 7001, 7002
LIMIT = 30  # seconds for a join; far beyond what a slow machine needs

# A small program run inside a node's namespace: the peer of one check.
PROGRAMS = {
    # Accepts one connection on ADDRESS:PORT, answers what it read reversed.
    "tcp_server": """
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(4)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.sendall(c.recv(100)[::-1]); c.close()
""",
    # Connects to ADDRESS:PORT within LIMIT s, sends a word, prints the answer or the failure.
    "tcp_client": """
import socket, sys
try:
    c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(sys.argv[3]))
    c.sendall(b"through the tunnel"); print(c.recv(100).decode())
except OSError as e:
    print("failed:", type(e).__name__)
""",
    # Echoes every datagram on ADDRESS:PORT to its source, and also sends a
    # copy to the source's address from a second socket on PORT+1 and to the
    # source's port + 1.
    "udp_echo": """
import socket, sys
addr, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((addr, port))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); other.bind((addr, port + 1))
print("listening", flush=True)
while True:
    data, src = s.recvfrom(100)
    other.sendto(b"other port " + data, src)
    s.sendto(b"other target " + data, (src[0], src[1] + 1))
    s.sendto(b"reply " + data, src)
""",
    # Accepts connections on ADDRESS:PORT, one at a time, and echoes what they send.
    "tcp_echo": """
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    while data := c.recv(1 << 20):
        c.sendall(data)
    c.close()
""",
    # Sends BYTES of a fixed pattern to ADDRESS:PORT while it reads the echo;
    # prints the bytes echoed and whether they are those sent.
    "tcp_transfer": """
import hashlib, socket, sys, threading
total = int(sys.argv[3])
block = b"".join(hashlib.sha256(bytes([i])).digest() for i in range(256)) * 32
data = (block * (total // len(block) + 1))[:total]
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
threading.Thread(target=lambda: (c.sendall(data), c.shutdown(socket.SHUT_WR)), daemon=True).start()
got = bytearray()
while len(got) < total:
    piece = c.recv(1 << 20)
    if not piece:
        break
    got += piece
print(len(got), "same" if got == data else "different")
""",
    # Sends one datagram from FROM:PORT to TO:TOPORT; prints what reaches PORT
    # and PORT+1 within LIMIT s.
    "udp_client": """
import select, socket, sys, time
src, port, dst, dport, limit = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((src, port))
t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); t.bind((src, port + 1))
s.sendto(b"hello", (dst, dport))
got, end = [], time.monotonic() + limit
while time.monotonic() < end:
    ready, _, _ = select.select([s, t], [], [], end - time.monotonic())
    for r in ready:
        data, frm = r.recvfrom(100)
        got.append(f"{r.getsockname()[1]}<-{frm[1]}:{data.decode()}")
print(";".join(sorted(got)))
""",
}


def ip(*args, ns=None):
    cmd = ["ip"] + (["-n", ns] if ns else []) + list(args)
    subprocess.run(cmd, check=True, capture_output=True)


def can_run(build):
    """None where the nodes can run here, else why not."""
    if os.geteuid() != 0:
        return "needs root (network namespaces, TUN devices)"
    if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
        return "no /dev/net/tun here"
    for tool in ("src/entry/brisel", "tools/control-server/control-server",
                 "tools/relay-server/relay-server"):
        if not os.access(os.path.join(build, tool), os.X_OK):
            return f"{tool} is not built in {build}"
    probe = f"bsysprobe{os.getpid()}"
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        return "cannot make a network namespace: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


class SystemSubnet:
    hub_address = HUB_ADDRESS  # the servers', in the hub
    node_addresses = NODE_ADDRESSES  # by node name, each the namespace it runs in

    def __init__(self, build, work, flags):
        """`flags`: the extra flags of each node by name ("a", "b")."""
        self.build, self.work, self.flags = build, work, flags
        self.tag = f"bsys{os.getpid() % 100000}"
        self.procs = []  # servers and forwarders, killed by close()
        self.nodes = {}  # by name
        self.changed = None  # set on every node's state event

    def ns(self, which):
        return self.tag + which

    def namespaces(self):
        """Every namespace's short name (as ns() takes it)."""
        return list(self.node_addresses) + ["hub"]

    def in_ns(self, which, argv):
        return ["ip", "netns", "exec", self.ns(which)] + argv

    def _program(self, which, name, *args):
        return self.in_ns(which, [sys.executable, "-c", PROGRAMS[name]] + [str(a) for a in args])

    async def run_program(self, which, name, *args, limit=20):
        """Runs one of PROGRAMS in `which` to its end; what it printed."""
        proc = await asyncio.create_subprocess_exec(*self._program(which, name, *args),
                                                    stdout=asyncio.subprocess.PIPE)
        out, _ = await asyncio.wait_for(proc.communicate(), limit)
        return out.decode().strip()

    async def start_listener(self, which, name, *args):
        """Starts one of PROGRAMS in `which` that serves until killed, once it listens."""
        proc = await asyncio.create_subprocess_exec(*self._program(which, name, *args),
                                                    stdout=asyncio.subprocess.PIPE)
        line = await asyncio.wait_for(proc.stdout.readline(), 10)
        if line.strip() != b"listening":
            proc.kill()
            await proc.wait()
            raise RuntimeError(f"{name} in {which} did not start")
        return proc

    def link_exists(self, which, name):
        r = subprocess.run(["ip", "-n", self.ns(which), "link", "show", name], capture_output=True)
        return r.returncode == 0

    def link_counters(self, which, name):
        """The link's "rx" and "tx" counters ("bytes", "packets", ...)."""
        r = subprocess.run(["ip", "-n", self.ns(which), "-s", "-j", "link", "show", name],
                           capture_output=True, text=True, check=True)
        return json.loads(r.stdout)[0]["stats64"]

    def link_addresses(self, which, name):
        """The IPv4 addresses of the link as "a.b.c.d/len"."""
        r = subprocess.run(["ip", "-n", self.ns(which), "-4", "-o", "addr", "show", name],
                           capture_output=True, text=True)
        out = []
        for line in r.stdout.splitlines():
            words = line.split()
            out += [words[i + 1] for i, w in enumerate(words[:-1]) if w == "inet"]
        return out

    def _topology(self):
        hub = self.ns("hub")
        ip("netns", "add", hub)
        ip("link", "set", "lo", "up", ns=hub)
        ip("link", "add", "br0", "type", "bridge", ns=hub)
        ip("addr", "add", self.hub_address + "/24", "dev", "br0", ns=hub)
        ip("link", "set", "br0", "up", ns=hub)
        for which, address in self.node_addresses.items():
            ns = self.ns(which)
            ip("netns", "add", ns)
            ip("link", "set", "lo", "up", ns=ns)
            ip("link", "add", "eth0", "type", "veth", "peer", "name", "to" + which, ns=ns)
            ip("link", "set", "to" + which, "netns", hub, ns=ns)
            ip("link", "set", "to" + which, "master", "br0", "up", ns=hub)
            ip("addr", "add", address + "/24", "dev", "eth0", ns=ns)
            ip("link", "set", "eth0", "up", ns=ns)

    def _server(self, argv, first_word, name):
        """Starts a tools server in the hub; its first output line, split."""
        out = open(os.path.join(self.work, name + ".out"), "w+")
        proc = subprocess.Popen(self.in_ns("hub", argv), stdout=subprocess.PIPE, stderr=out,
                                text=True)
        self.procs.append(proc)
        line = proc.stdout.readline().split()
        if not line or line[0] != first_word:
            raise RuntimeError(f"{name} did not start: {line}")
        return line

    async def _listening(self, which, port, limit=5.0):
        """Whether something listens on 127.0.0.1:`port` in `which` within `limit` seconds."""
        loop = asyncio.get_running_loop()
        end = loop.time() + limit
        while loop.time() < end:
            r = subprocess.run(self.in_ns(which, ["ss", "-Hltn", f"sport = :{port}"]),
                               capture_output=True, text=True)
            if r.stdout.strip():
                return True
            await asyncio.sleep(0.05)  # polling the condition, bounded above
        return False

    def admin(self, command):
        """One admin command to the control server, sent from the hub; its answer."""
        code = ("import sys, urllib.request\n"
                f"req = urllib.request.Request('http://{self.hub_address}:{CONTROL_PORT}/admin', "
                "data=sys.argv[1].encode())\n"
                "print(urllib.request.urlopen(req, timeout=10).read().decode())\n")
        r = subprocess.run(self.in_ns("hub", [sys.executable, "-c", code, command]),
                           capture_output=True, text=True, timeout=20)
        if r.returncode != 0 or '"error"' in r.stdout:
            raise RuntimeError(f"admin {command}: {r.stdout} {r.stderr}")
        return r.stdout

    async def start(self, native=None):
        """The namespaces, the servers, the forwarders, the subnet and the native
        nodes named in `native` (by default every node), started, not connected."""
        self._topology()
        relay = self._server(
            [os.path.join(self.build, "tools/relay-server/relay-server"), "-ws",
             f"{self.hub_address}:{RELAY_PORT}", "-udp", f"{self.hub_address}:{RELAY_UDP_PORT}"],
            "relay", "relay")
        control = f"127.0.0.1:{CONTROL_PORT}"
        self._server([os.path.join(self.build, "tools/control-server/control-server"), "--port",
                      str(CONTROL_PORT), "--listen", self.hub_address, "--address", control,
                      "--relay", relay[1].replace(self.hub_address, "127.0.0.1"),
                      "--stun", relay[3]],
                     "port", "control")
        for which in self.node_addresses:
            for port in (CONTROL_PORT, RELAY_PORT):
                self.procs.append(subprocess.Popen(self.in_ns(which, [
                    "socat", f"TCP-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr",
                    f"TCP:{self.hub_address}:{port}"]), stderr=subprocess.DEVNULL))
                if not await self._listening(which, port):
                    raise RuntimeError(f"socat in {which} does not listen on {port}")
        self.admin('{"op":"subnet","name":"%s","owner":"%s","device_limit":8}' % (SUBNET, DID))
        brisel = os.path.join(self.build, "src/entry/brisel")
        self.changed = asyncio.Event()
        for which in self.node_addresses if native is None else native:
            await self.start_node(which, which, [brisel, "-system"] + self.flags.get(which, []))

    async def start_node(self, which, name, argv, ready_within=30):
        """Starts a node called `name` in `which`'s namespace: `argv` without
        -session, whatever program it runs."""
        node = Node(self.in_ns(which, argv), name, f"127.0.0.1:{CONTROL_PORT}", self.work)
        self.nodes[name] = node
        await node.start(self.changed, ready_within)
        return node

    async def connect(self, network):
        """Connects every node with `network`; the replies by node name."""
        replies = {}
        for name, node in self.nodes.items():
            replies[name] = await asyncio.wait_for(
                node.call("connect", did=DID, subnet=SUBNET, network=network), LIMIT)
        return replies

    async def meshed(self):
        """Whether every node lists the others as peers within LIMIT."""
        names = set(self.nodes)
        nodes = list(self.nodes.values())
        return await until(nodes, lambda: all(
            n.peer_names() == sorted(names - {n.name}) for n in nodes), LIMIT)

    async def close(self):
        """Ends the nodes (their exit codes by name), the servers and the namespaces."""
        codes = {}
        for name, node in self.nodes.items():
            if node.proc:
                codes[name] = await node.close()
        for proc in self.procs:
            proc.kill()
            proc.wait()
        for which in self.namespaces():
            subprocess.run(["ip", "netns", "del", self.ns(which)], capture_output=True)
        return codes


async def serve_pair(build, work, incoming):
    """The benchmark's pair: up, connected, b's port 5201 (or everything) open,
    until stdin ends."""
    net = SystemSubnet(build, work, {})
    try:
        await net.start()
        wrong = await net.nodes["a"].call("connect", did=DID, subnet=SUBNET,
                                          network="10.254.254.0/24")
        network = wrong["error"]["detail"]  # network_mismatch names the subnet's
        replies = await net.connect(network)
        if any("result" not in r for r in replies.values()) or not await net.meshed():
            print(f"failed: {replies}", flush=True)
            return 1
        await net.nodes["b"].call("filter", incoming=incoming, tcp=[5201])
        a, b = net.nodes["a"], net.nodes["b"]
        print(f"ready {net.ns('a')} {net.ns('b')} {b.state['node']['address']} "
              f"{a.proc.pid} {b.proc.pid}", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        return 0
    finally:
        await net.close()


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[2:] not in ([], ["--incoming"]):
        sys.exit(__doc__)
    reason = can_run(sys.argv[1])
    if reason:
        print("failed: " + reason, flush=True)
        return 1
    with tempfile.TemporaryDirectory(prefix="brisel-system-pair.") as work:
        return asyncio.run(serve_pair(sys.argv[1], work, sys.argv[2:] == ["--incoming"]))


if __name__ == "__main__":
    sys.exit(main())
