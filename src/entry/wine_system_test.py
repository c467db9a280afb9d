#!/usr/bin/env python3
"""brisel.exe -session -system under Wine, with the test's stand-in wintun.dll.

  wine_system_test.py BRISEL_EXE WINTUN_DLL DNS_HOLDER_EXE NATIVE_BUILD EMULATOR...

The tools' control and relay servers come from the native build NATIVE_BUILD
(exit 77, a skip, when they are not built there); everything is on 127.0.0.1.

Wine lacks IP Helper's address calls, so a system-mode connection can make
its adapter but never address it. What is checked, in order:

  -system -dns-routed   a "connect" with a wrong network fails with
                        network_mismatch naming the subnet's; one with the
                        right network makes the adapter "Orna" through the
                        stand-in, fails with interface_failed whose detail is
                        the "address" step's line naming the missing
                        procedure's code, and the adapter is closed again.
  -system               while another process holds the system-wide DNS lock,
                        "connect" fails with dns_failed naming "busy" and
                        makes no adapter; once the lock is free, the next
                        "connect" takes it, reaches the adapter and fails as
                        above; the end of input ends the node with exit 0 (its
                        DNS clean-up left nothing that may remain).
"""
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts"))
from subnet_host import Node, admin, show_tails, start_server, until  # noqa: E402

SKIP = 77
DID = "did:orna:winesys"
SUBNET = "winesys"
LIMIT = 45  # seconds for any one step; far beyond what a slow machine needs
GUID = "{AA1A1EFE-C801-4794-9D38-188DE934BC65}"


class Failure(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failure(what)


def win(path):
    return "Z:" + path.replace("/", "\\")


def log_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return [line.strip() for line in f if line.strip()]


async def wait_for_file(path, proc):
    for _ in range(LIMIT * 20):
        if os.path.exists(path):
            return
        check(proc.returncode is None, "the DNS lock's holder ended before taking the lock")
        await asyncio.sleep(0.05)
    raise Failure("the DNS lock's holder did not take the lock")


async def connect_fails_at_address(node, network, log, what):
    """A connect that reaches the adapter; checks its error and the stand-in's log."""
    before = len(log_lines(log))
    reply = await asyncio.wait_for(
        node.call("connect", did=DID, subnet=SUBNET, network=network), LIMIT)
    error = reply.get("error", {})
    check(error.get("code") == "interface_failed", f"{what}: connect: {reply}")
    detail = error.get("detail", "")
    check(detail.startswith("address: CreateUnicastIpAddressEntry error win32:127"),
          f"{what}: the detail does not name the address step's missing call: {detail}")
    lines = log_lines(log)[before:]
    check(f"create Orna Orna {GUID}" in lines, f"{what}: no adapter was made: {lines}")
    check("close Orna" in lines, f"{what}: the adapter was not closed: {lines}")
    # The reply carries the error; the idle state follows it.
    idle = await until([node], lambda: node.state.get("phase") == "idle", LIMIT)
    check(idle, f"{what}: state after the failure: {node.state}")


async def run(exe, holder, native, emulator, work):
    relay_proc, relay_line = start_server([os.path.join(native, "tools/relay-server/relay-server")],
                                          "relay", work, "relay")
    control_proc, control_line = start_server(
        [os.path.join(native, "tools/control-server/control-server"), "--relay", relay_line[1],
         "--stun", relay_line[3]], "port", work, "control")
    control = "127.0.0.1:" + control_line[1]
    admin(control, {"op": "subnet", "name": SUBNET, "owner": DID, "device_limit": 8})
    log = os.path.join(work, "standin.log")
    os.environ["BRISEL_STANDIN_LOG"] = win(log)
    nodes, holding = [], None
    try:
        routed = Node(emulator + [exe, "-system", "-dns-routed"], "routed", control, work)
        nodes.append(routed)
        await routed.start(ready_within=LIMIT)
        wrong = await asyncio.wait_for(
            routed.call("connect", did=DID, subnet=SUBNET, network="10.254.254.0/24"), LIMIT)
        check(wrong.get("error", {}).get("code") == "network_mismatch",
              f"connect with a wrong network: {wrong}")
        network = wrong["error"]["detail"]
        check(not log_lines(log), f"a mismatched connect made an adapter: {log_lines(log)}")
        await connect_fails_at_address(routed, network, log, "-dns-routed")
        code = await routed.close()
        check(code == 0, f"-dns-routed node's exit code {code}")

        ready, release = os.path.join(work, "ready"), os.path.join(work, "release")
        holding = subprocess.Popen(emulator + [holder, win(ready), win(release), "60000", "release"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        await wait_for_file(ready, holding)
        windows = Node(emulator + [exe, "-system"], "windows", control, work)
        nodes.append(windows)
        await windows.start(ready_within=LIMIT)
        before = len(log_lines(log))
        busy = await asyncio.wait_for(
            windows.call("connect", did=DID, subnet=SUBNET, network=network), LIMIT)
        error = busy.get("error", {})
        check(error.get("code") == "dns_failed" and error.get("detail", "").startswith("busy: "),
              f"connect while another process holds the DNS lock: {busy}")
        check(len(log_lines(log)) == before, "a connect without the DNS lock made an adapter")
        open(release, "w").close()
        check(holding.wait(LIMIT) == 0, "the DNS lock's holder failed")
        holding = None
        await connect_fails_at_address(windows, network, log, "-system")
        code = await windows.close()
        check(code == 0, f"-system node's exit code {code}")
        print(f"ok: {network}; interface_failed at the address step in both modes")
        return 0
    except Failure as f:
        print("FAIL: " + str(f), file=sys.stderr)
        return 1
    finally:
        if holding:
            holding.kill()
        await asyncio.gather(*(n.close() for n in nodes if n.proc))
        for proc in (control_proc, relay_proc):
            proc.kill()
            proc.wait()


def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    exe, dll, holder, native, emulator = (sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4],
                                          sys.argv[5:])
    if not os.environ.get("WINEPREFIX"):
        print("WINEPREFIX must name a throwaway Wine prefix", file=sys.stderr)
        return 1
    for tool in ("tools/control-server/control-server", "tools/relay-server/relay-server"):
        if not os.access(os.path.join(native, tool), os.X_OK):
            print(f"skipped: {tool} is not built in the native build {native}")
            return SKIP
    work = tempfile.mkdtemp(prefix="brisel-wine-system.")
    try:
        # wintun.dll is looked for only beside the program: both go in one folder.
        shutil.copy(exe, os.path.join(work, "brisel.exe"))
        shutil.copy(dll, os.path.join(work, "wintun.dll"))
        code = asyncio.run(run(os.path.join(work, "brisel.exe"), holder, native, emulator, work))
        if code:
            show_tails(work)
        return code
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
