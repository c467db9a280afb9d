#!/usr/bin/env python3
"""Two `brisel -session -system` nodes on Linux, each in a network namespace
of its own, and ordinary programs talking through their TUN devices.

  system_subnet_test.py BUILD_DIR

Topology (every namespace made here, removed at the end):

    hub: br0 10.99.0.1/24, control-server :7000 and relay-server :7001 (UDP :7002)
      |                                   |
    veth                                veth
      |                                   |
    ns a: 10.99.0.2/24, lo up           ns b: 10.99.0.3/24, lo up
    brisel -session -system             brisel -session -system -dns-routed
    orna0 with a's subnet address       orna0 with b's subnet address

A node takes ws:// (not wss://) only to a loopback name, so in each node's
namespace socat forwards 127.0.0.1:7000 and :7001 to the hub's servers. The
namespaces are the test's own, so the fixed ports are free.

Checks, in order: a "connect" with the wrong network fails with
network_mismatch naming the subnet's; both nodes connect with the right one
and report "orna0" and the initial filter; b's filter drops a SYN to a port
it does not list and, after "filter" lists it, lets a TCP exchange through
(a port still unlisted stays shut); a UDP reply reaches b only on the flow
b's own datagram opened, not on another port (the 60 s lifetime of such a
flow is stepped by hand in filter_test); both nodes answer the zone's names
on 127.0.0.1:53 in their namespace; "disconnect" removes a's TUN device, and
the end of input removes b's and exits 0.

Exit 77 (a skip) without root, network namespaces, /dev/net/tun or the
built binaries. Every wait is bounded; only the checks that a packet is
dropped wait out a short limit.
"""
import asyncio
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts"))
from subnet_host import DOMAIN, Node, until  # noqa: E402

SKIP = 77
DID = "did:orna:sys"
SUBNET = "lab"
HUB_ADDRESS = "10.99.0.1"
NODE_ADDRESSES = {"a": "10.99.0.2", "b": "10.99.0.3"}
LIMIT = 30  # seconds for a join; far beyond what a slow machine needs
DROPPED = 2.0  # seconds a packet that should be dropped is given to arrive anyway
TAG = f"bsys{os.getpid() % 100000}"
CONTROL_PORT, RELAY_PORT, RELAY_UDP_PORT = 7000, 7001, 7002


class Failed(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failed(what)


def ip(*args, ns=None):
    cmd = ["ip"] + (["-n", ns] if ns else []) + list(args)
    subprocess.run(cmd, check=True, capture_output=True)


def ns_name(which):
    return f"{TAG}{which}"


def make_topology():
    hub = ns_name("hub")
    ip("netns", "add", hub)
    ip("link", "set", "lo", "up", ns=hub)
    ip("link", "add", "br0", "type", "bridge", ns=hub)
    ip("addr", "add", HUB_ADDRESS + "/24", "dev", "br0", ns=hub)
    ip("link", "set", "br0", "up", ns=hub)
    for which, address in NODE_ADDRESSES.items():
        ns = ns_name(which)
        ip("netns", "add", ns)
        ip("link", "set", "lo", "up", ns=ns)
        ip("link", "add", "eth0", "type", "veth", "peer", "name", "to" + which, ns=ns)
        ip("link", "set", "to" + which, "netns", hub, ns=ns)
        ip("link", "set", "to" + which, "master", "br0", "up", ns=hub)
        ip("addr", "add", address + "/24", "dev", "eth0", ns=ns)
        ip("link", "set", "eth0", "up", ns=ns)


def remove_topology():
    for which in ("a", "b", "hub"):
        subprocess.run(["ip", "netns", "del", ns_name(which)], capture_output=True)


def in_ns(which, argv):
    return ["ip", "netns", "exec", ns_name(which)] + argv


def link_exists(which, name):
    r = subprocess.run(["ip", "-n", ns_name(which), "link", "show", name], capture_output=True)
    return r.returncode == 0


def link_addresses(which, name):
    r = subprocess.run(["ip", "-n", ns_name(which), "-4", "-o", "addr", "show", name],
                       capture_output=True, text=True)
    return [w for line in r.stdout.splitlines() for i, w in enumerate(line.split())
            if i > 0 and line.split()[i - 1] == "inet"]


def start_server(argv, first_word, work, name):
    """Starts a tools server in the hub; its first output line, split."""
    out = open(os.path.join(work, name + ".out"), "w+")
    proc = subprocess.Popen(in_ns("hub", argv), stdout=subprocess.PIPE, stderr=out, text=True)
    line = proc.stdout.readline().split()
    if not line or line[0] != first_word:
        proc.kill()
        raise RuntimeError(f"{name} did not start: {line}")
    return proc, line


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


def program(which, name, *args):
    return in_ns(which, [sys.executable, "-c", PROGRAMS[name]] + [str(a) for a in args])


async def run_program(which, name, *args, limit=20):
    proc = await asyncio.create_subprocess_exec(*program(which, name, *args),
                                                stdout=asyncio.subprocess.PIPE)
    out, _ = await asyncio.wait_for(proc.communicate(), limit)
    return out.decode().strip()


async def start_listener(which, name, *args):
    proc = await asyncio.create_subprocess_exec(*program(which, name, *args),
                                                stdout=asyncio.subprocess.PIPE)
    line = await asyncio.wait_for(proc.stdout.readline(), 10)
    check(line.strip() == b"listening", f"{name} in {which} did not start")
    return proc


def dns_query(name):
    """A DNS query for the A record of `name`, id 0x4242."""
    q = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", 1, 1)


def dns_addresses(answer):
    """The A records' addresses of a DNS answer (compressed names assumed)."""
    count = struct.unpack(">H", answer[6:8])[0]
    at = 12
    while answer[at]:
        at += answer[at] + 1
    at += 5
    out = []
    for _ in range(count):
        at += 2 if answer[at] & 0xC0 else 0  # the pointer to the question's name
        rtype, _, _, length = struct.unpack(">HHIH", answer[at:at + 10])
        at += 10
        if rtype == 1:
            out.append(socket.inet_ntoa(answer[at:at + length]))
        at += length
    return out


async def resolve(which, name):
    """The addresses that 127.0.0.1:53 of `which` gives for `name`."""
    code = f"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(bytes.fromhex("{dns_query(name).hex()}"), ("127.0.0.1", 53))
print(s.recv(512).hex())
"""
    proc = await asyncio.create_subprocess_exec(*in_ns(which, [sys.executable, "-c", code]),
                                                stdout=asyncio.subprocess.PIPE)
    out, _ = await asyncio.wait_for(proc.communicate(), 10)
    return dns_addresses(bytes.fromhex(out.decode().strip())) if out.strip() else []


async def listening(which, port, limit=5.0):
    """Whether something listens on 127.0.0.1:`port` in `which` within `limit` seconds."""
    end = asyncio.get_running_loop().time() + limit
    while asyncio.get_running_loop().time() < end:
        r = subprocess.run(["ip", "netns", "exec", ns_name(which), "ss", "-Hltn",
                            f"sport = :{port}"], capture_output=True, text=True)
        if r.stdout.strip():
            return True
        await asyncio.sleep(0.05)  # polling the condition, bounded above
    return False


async def run(build, work):
    relay_proc, relay_line = start_server(
        [os.path.join(build, "tools/relay-server/relay-server"), "-ws",
         f"{HUB_ADDRESS}:{RELAY_PORT}", "-udp", f"{HUB_ADDRESS}:{RELAY_UDP_PORT}"], "relay", work,
        "relay")
    relay_url = relay_line[1].replace(HUB_ADDRESS, "127.0.0.1")
    control = f"127.0.0.1:{CONTROL_PORT}"
    control_proc, _ = start_server(
        [os.path.join(build, "tools/control-server/control-server"), "--port", str(CONTROL_PORT),
         "--listen", HUB_ADDRESS, "--address", control, "--relay", relay_url, "--stun",
         relay_line[3]], "port", work, "control")
    forwards = [subprocess.Popen(in_ns(which, [
        "socat", f"TCP-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr", f"TCP:{HUB_ADDRESS}:{port}"]),
        stderr=subprocess.DEVNULL) for which in NODE_ADDRESSES for port in (CONTROL_PORT,
                                                                             RELAY_PORT)]
    listeners = []
    brisel = os.path.join(build, "src/entry/brisel")
    changed = asyncio.Event()
    a = Node(in_ns("a", [brisel, "-system"]), "a", control, work)
    b = Node(in_ns("b", [brisel, "-system", "-dns-routed"]), "b", control, work)
    nodes = [a, b]
    try:
        for which in NODE_ADDRESSES:
            for port in (CONTROL_PORT, RELAY_PORT):
                check(await listening(which, port), f"socat in {which} does not listen on {port}")
        # The admin port is reached from the hub only.
        code = f"""
import sys, urllib.request
req = urllib.request.Request("http://{HUB_ADDRESS}:{CONTROL_PORT}/admin", data=sys.argv[1].encode())
print(urllib.request.urlopen(req, timeout=10).read().decode())
"""
        made = subprocess.run(in_ns("hub", [sys.executable, "-c", code, (
            '{"op":"subnet","name":"%s","owner":"%s","device_limit":8}' % (SUBNET, DID))]),
            capture_output=True, text=True, timeout=20)
        check('"error"' not in made.stdout and made.returncode == 0, f"subnet: {made.stdout}")
        for node in nodes:
            await node.start(changed)

        wrong = await asyncio.wait_for(
            a.call("connect", did=DID, subnet=SUBNET, network="10.254.254.0/24"), LIMIT)
        check(wrong.get("error", {}).get("code") == "network_mismatch",
              f"connect with a wrong network: {wrong}")
        network = wrong["error"]["detail"]
        check(not link_exists("a", "orna0"), "a failed connect left orna0 behind")

        for node in nodes:
            reply = await asyncio.wait_for(
                node.call("connect", did=DID, subnet=SUBNET, network=network), LIMIT)
            check("result" in reply, f"{node.name} connect: {reply}")
            state = reply["result"]
            check(state.get("interface") == "orna0" and
                  state.get("filter") == {"incoming": False, "tcp": []},
                  f"{node.name} connected state: {state}")
        meshed = lambda: a.peer_names() == ["b"] and b.peer_names() == ["a"]  # noqa: E731
        check(await until(nodes, meshed, LIMIT), f"peers: a {a.peer_names()}, b {b.peer_names()}")
        addr = {n.name: n.state["node"]["address"] for n in nodes}
        prefix = network.split("/")[1]
        for n in nodes:
            check(link_addresses(n.name, "orna0") == [f"{addr[n.name]}/{prefix}"],
                  f"{n.name}'s orna0 addresses: {link_addresses(n.name, 'orna0')}")

        # TCP into b: shut until listed.
        for port in (8080, 8081):
            listeners.append(await start_listener("b", "tcp_server", addr["b"], port))
        shut = await run_program("a", "tcp_client", addr["b"], 8080, DROPPED)
        check(shut == "failed: TimeoutError", f"unlisted port 8080: {shut}")
        filtered = await b.call("filter", incoming=False, tcp=[8080])
        check(filtered.get("result", {}).get("filter") == {"incoming": False, "tcp": [8080]},
              f"filter: {filtered}")
        opened = await run_program("a", "tcp_client", addr["b"], 8080, 10)
        check(opened == "lennut eht hguorht", f"listed port 8080: {opened}")
        still = await run_program("a", "tcp_client", addr["b"], 8081, DROPPED)
        check(still == "failed: TimeoutError", f"unlisted port 8081: {still}")

        # UDP: a takes everything; b only replies on the flow it opened.
        await a.call("filter", incoming=True)
        listeners.append(await start_listener("a", "udp_echo", addr["a"], 6000))
        got = await run_program("b", "udp_client", addr["b"], 5000, addr["a"], 6000, DROPPED)
        check(got == "5000<-6000:reply hello", f"UDP at b: {got!r}")

        # The zone's names on 127.0.0.1:53 in both namespaces (mode values 1 and 2).
        for n in nodes:
            for other in nodes:
                found = await resolve(n.name, f"{other.name}.{SUBNET}.{DOMAIN}")
                check(found == [addr[other.name]], f"{n.name} resolves {other.name}: {found}")

        # The interface goes with the connection, and with the process.
        gone = await a.call("disconnect")
        check(gone.get("result", {}).get("phase") == "idle", f"disconnect: {gone}")
        check(not link_exists("a", "orna0"), "orna0 outlived a's disconnect")
        check(link_exists("b", "orna0"), "b lost orna0 early")
        codes = await asyncio.gather(*(n.close() for n in nodes))
        check(codes == [0, 0], f"exit codes {codes}")
        check(not link_exists("b", "orna0"), "orna0 outlived b's process")
        check(not a.noise and not b.noise, f"lines other than JSON: {a.noise + b.noise}")
        print(f"ok: {network}, a {addr['a']}, b {addr['b']}")
        return 0
    except Failed as e:
        print("FAIL: " + str(e), file=sys.stderr)
        return 1
    finally:
        for p in listeners:
            p.kill()
            await p.wait()
        await asyncio.gather(*(n.close() for n in nodes if n.proc))
        for proc in forwards + [control_proc, relay_proc]:
            proc.kill()
            proc.wait()


def skip_reason(build):
    if os.geteuid() != 0:
        return "needs root (network namespaces, TUN devices)"
    if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
        return "no /dev/net/tun here"
    for tool in ("src/entry/brisel", "tools/control-server/control-server",
                 "tools/relay-server/relay-server"):
        if not os.access(os.path.join(build, tool), os.X_OK):
            return f"{tool} is not built in {build}"
    probe = ns_name("probe")
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        return "cannot make a network namespace: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    reason = skip_reason(build)
    if reason:
        print("skipped: " + reason)
        return SKIP
    work = tempfile.mkdtemp(prefix="brisel-system-subnet.")
    try:
        make_topology()
        code = asyncio.run(run(build, work))
        if code:
            for name in sorted(os.listdir(work)):
                with open(os.path.join(work, name), errors="replace") as f:
                    tail = f.readlines()[-8:]
                if tail:
                    print(f"--- {name}:\n" + "".join(tail), file=sys.stderr)
        return code
    finally:
        remove_topology()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
