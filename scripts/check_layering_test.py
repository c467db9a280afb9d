#!/usr/bin/env python3
"""The layering check against planted trees: each way of reaching across the
table (an include by any spelling, a namespace that arrives through another
header, product code that includes test code, a link) is reported, and what
the table allows is not."""

import importlib.util
import os
import tempfile
import unittest

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_layering", os.path.join(here, "check-layering.py"))
check_layering = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layering)

# Files every planted tree has.
BASE_TREE = {
    "src/session/session.h": "",
    "src/engine/engine.h": '#include "system/interface.h"\n',
    "src/engine/testing/relay_fake.h": "",
    "src/system/interface.h": "namespace sys { class Interface; }\n",
    "src/lan/view.h": "",
    "src/wg/tun.h": "",
    "tools/relay-server/relay_server.h": "",
}

# (case, planted file, its text, what the report says or None)
SOURCES = [
    ("an include the table allows", "src/engine/x.cpp", '#include "wg/tun.h"\n', None),
    ("an include beside the includer", "src/engine/x.cpp", '#include "engine.h"\n', None),
    ("an include the table forbids", "src/engine/x.cpp", '#include "session/session.h"\n',
     "engine may not include src/session/session.h"),
    ("a relative include", "src/engine/x.cpp", '#include "../session/session.h"\n',
     "engine may not include src/session/session.h"),
    ("an angle include", "src/engine/x.cpp", "#include <session/session.h>\n",
     "engine may not include src/session/session.h"),
    ("a system header is not ours", "src/lan/x.cpp", "#include <system_error>\n", None),
    ("a type through another header", "src/lan/x.cpp",
     '#include "lan/view.h"\nvoid f(std::shared_ptr<sys::Interface> i);\n', "lan may not use sys::"),
    ("a namespace in a comment", "src/lan/x.cpp", "// sys::Interface is not used here\n", None),
    ("a using directive", "src/wg/x.cpp", "using namespace engine;\n", "wg may not use engine::"),
    ("tools reach the node", "tools/relay-server/x.cpp", '#include "session/session.h"\n',
     "tools may not include src/session/session.h"),
    ("tools use the wire formats", "tools/relay-server/x.cpp", '#include "engine/engine.h"\n', None),
    ("product code includes a double", "src/engine/x.cpp", '#include "engine/testing/relay_fake.h"\n',
     "product code may not include the test-only src/engine/testing/relay_fake.h"),
    ("a test includes a double", "src/engine/x_test.cpp", '#include "engine/testing/relay_fake.h"\n', None),
    ("a test includes a test server", "src/engine/x_test.cpp", '#include "relay_server.h"\n', None),
    ("product code includes a test server", "src/engine/x.cpp", '#include "relay_server.h"\n',
     "engine may not include tools/relay-server/relay_server.h"),
    ("a double names what is further below", "src/session/testing/fake.h",
     "class FakeTun : public wg::Tun {};\n", None),
    ("product code skips a layer", "src/session/x.cpp", "std::shared_ptr<wg::Tun> t;\n",
     "session may not use wg::"),
    ("a subsystem missing from the table", "src/newpart/x.cpp", "", "src/newpart/: a directory of src/ missing"),
]


def target(name, folder, links, test_only=False):
    return {"name": name, "dir": folder, "test_only": test_only, "links": links}


# (case, targets besides the product libraries below, what the report says or None)
PRODUCT = [
    target("brisel_wg", "src/wg", ["brisel_base"]),
    target("brisel_base", "src/base", ["OpenSSL::SSL"]),
    target("brisel_engine", "src/engine", ["brisel_wg", "brisel_boost"]),
    target("brisel_session", "src/session", ["brisel_engine"]),
    target("brisel_boost", ".", []),
    target("brisel_wg_testing", "src/wg", ["brisel_wg"], test_only=True),
    target("brisel_relay_server", "tools/relay-server", ["brisel_engine"]),
]
TARGETS = [
    ("links the table allows", [], None),
    ("a product library links up", [target("brisel_lan", "src/lan", ["brisel_session"])],
     "brisel_lan (lan) may not link brisel_session (session)"),
    ("a product library links a double", [target("brisel_netstack", "src/netstack", ["brisel_wg_testing"])],
     "brisel_netstack (src/netstack/) links the test-only brisel_wg_testing"),
    ("a product library links a test server",
     [target("brisel_entry", "src/entry", ["brisel_relay_server"])],
     "brisel_entry (src/entry/) links the test-only brisel_relay_server"),
    ("a test links doubles and servers",
     [target("engine_test", "src/engine", ["brisel_wg_testing", "brisel_relay_server"], test_only=True)], None),
    ("a test links above its subsystem", [target("wg_test", "src/wg", ["brisel_session"], test_only=True)],
     "wg_test (wg) may not link brisel_session (session)"),
]


class Layering(unittest.TestCase):
    def plant(self, root, files):
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)

    def test_sources(self):
        for name, rel, text, expected in SOURCES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                self.plant(root, dict(BASE_TREE, **{rel: text}))
                found = list(check_layering.source_violations(check_layering.Tree(root)))
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(expected, found[0])
                    if not expected.startswith("src/newpart"):
                        self.assertTrue(found[0].startswith(f"{rel}:"), found[0])

    def test_targets(self):
        for name, more, expected in TARGETS:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                targets = [dict(t, dir=os.path.join(root, t["dir"])) for t in PRODUCT + more]
                found = list(check_layering.target_violations(check_layering.Tree(root), targets))
                self.assertEqual(found, [] if expected is None else [expected])


if __name__ == "__main__":
    unittest.main()
