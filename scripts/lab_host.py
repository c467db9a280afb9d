#!/usr/bin/env python3
"""A stand-in host application for the local lab.

Starts the control server, creates a subnet and an invitation on it through
the server's admin interface, then drives one brisel node over node-api/2:
looks the invitation up, lists the DID's subnets (signing the statement the
node asks the host to sign) and shows every line that crosses.
"""
import base64
import json
import os
import subprocess
import sys
import urllib.request

build = sys.argv[1] if len(sys.argv) > 1 else "build"
brisel = os.path.join(build, "src/entry/brisel")
control_server = os.path.join(build, "tools/control-server/control-server")

server = subprocess.Popen([control_server], stdout=subprocess.PIPE, text=True)
try:
    port = int(server.stdout.readline().split()[1])
    address = f"127.0.0.1:{port}"
    print(f"control server on {address}")

    def admin(command):
        req = urllib.request.Request(f"http://{address}/admin", data=json.dumps(command).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.read().decode()

    did = "did:orna:demo"  # base58 after the prefix
    admin({"op": "subnet", "name": "family", "owner": did, "device_limit": 5})
    admin({"op": "invite", "code": "31234567", "subnet": "family", "inviter": did,
           "exp": 4000000000})

    key = base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
    config = {"control": address, "key": key, "domain": "mesh.example", "hostname": "lab"}
    node = subprocess.Popen([brisel, "-session"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, bufsize=1)

    def send(obj):
        line = json.dumps(obj)
        print("--> " + line.replace(key, "(a fresh key)"))
        node.stdin.write(line + "\n")
        node.stdin.flush()

    def until_reply(want_id):
        for line in node.stdout:
            print("<-- " + line.rstrip())
            msg = json.loads(line)
            if msg.get("event") == "sign":
                # The host signs with the user's identity; the lab's server takes any proof.
                send({"id": 100 + msg["sign"], "cmd": "signed", "sign": msg["sign"],
                      "proof": "lab-proof", "grant": "lab-grant"})
            if msg.get("id") == want_id:
                return msg
        raise SystemExit("the node ended early")

    send(config)
    send({"id": 1, "cmd": "lookup", "code": "ORNA: 3123-4567"})
    until_reply(1)
    send({"id": 2, "cmd": "subnets", "did": did})
    until_reply(2)
    send({"id": 3, "cmd": "state"})
    until_reply(3)
    node.stdin.close()
    for line in node.stdout:
        print("<-- " + line.rstrip())
    sys.exit(node.wait())
finally:
    server.terminate()
    server.wait(timeout=5)
