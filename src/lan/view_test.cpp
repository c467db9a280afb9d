#include "lan/view.h"

#include <gtest/gtest.h>

namespace lan {
namespace {

namespace ip = boost::asio::ip;

Record rec(std::string name, std::string key, std::string address) {
  Record r{std::move(name), std::move(key), std::nullopt};
  if (!address.empty()) r.address = ip::make_address(address);
  return r;
}

const Record kSelf = rec("node", "K0", "10.0.0.1");

std::string nodeError(const std::string& quoted) {
  return "lan: node " + quoted + ": name, address or key invalid or repeated";
}

TEST(ViewCreate, BuildsAllThreeMapsWithTheNodeItself) {
  auto v = View::create("mesh.example", "family", {rec("laptop", "K1", "10.0.0.5")}, kSelf);
  ASSERT_TRUE(v.ok()) << v.error().text();
  const View& view = **v;
  EXPECT_EQ(view.zone(), "mesh.example");
  EXPECT_EQ(view.subnet(), "family.mesh.example");
  for (const auto& [fqdn, key, address] :
       {std::tuple{"node.family.mesh.example", "K0", "10.0.0.1"},
        std::tuple{"laptop.family.mesh.example", "K1", "10.0.0.5"}}) {
    const Record* byName = view.byName(fqdn);
    ASSERT_NE(byName, nullptr) << fqdn;
    EXPECT_EQ(byName->key, key);
    const Record* byIP = view.byIP(ip::make_address_v4(address));
    const Record* byKey = view.byKey(key);
    ASSERT_TRUE(byIP && byKey) << fqdn;
    EXPECT_EQ(byIP->name, byName->name);
    EXPECT_EQ(byKey->name, byName->name);
  }
  EXPECT_EQ(view.byName("laptop.family.mesh.example."), nullptr);
  EXPECT_EQ(view.byName("LAPTOP.family.mesh.example"), nullptr);
}

TEST(ViewCreate, Errors) {
  struct Case {
    const char* what;
    std::string zone;
    std::string subnet;
    std::vector<Record> members;
    std::string error;
  };
  const std::string bad = "lan: invalid domain or subnet name";
  const Case cases[] = {
      {"zone not a domain", "Mesh.example", "family", {}, bad},
      {"zone an address", "10.0.0.1", "family", {}, bad},
      {"subnet not a label", "mesh.example", "fam.ily", {}, bad},
      {"empty subnet", "mesh.example", "", {}, bad},
      {"same name",
       "mesh.example",
       "family",
       {rec("a", "K1", "10.0.0.2"), rec("a", "K2", "10.0.0.3")},
       nodeError("\"a\"")},
      {"same address, second named",
       "mesh.example",
       "family",
       {rec("a", "K1", "10.0.0.2"), rec("b", "K2", "10.0.0.2")},
       nodeError("\"b\"")},
      {"same key, second named",
       "mesh.example",
       "family",
       {rec("a", "K1", "10.0.0.2"), rec("b", "K1", "10.0.0.3")},
       nodeError("\"b\"")},
      {"member repeats the node's address",
       "mesh.example",
       "family",
       {rec("a", "K1", "10.0.0.1")},
       nodeError("\"a\"")},
      {"member repeats the node's name",
       "mesh.example",
       "family",
       {rec("node", "K1", "10.0.0.2")},
       nodeError("\"node\"")},
      {"IPv6 address", "mesh.example", "family", {rec("a", "K1", "fd00::1")}, nodeError("\"a\"")},
      {"IPv4-mapped IPv6 address",
       "mesh.example",
       "family",
       {rec("a", "K1", "::ffff:10.0.0.2")},
       nodeError("\"a\"")},
      {"empty address", "mesh.example", "family", {rec("a", "K1", "")}, nodeError("\"a\"")},
      {"upper-case name",
       "mesh.example",
       "family",
       {rec("Laptop", "K1", "10.0.0.2")},
       nodeError("\"Laptop\"")},
      {"name quoted with escapes",
       "mesh.example",
       "family",
       {rec("a\"\n", "K1", "10.0.0.2")},
       nodeError("\"a\\\"\\n\"")},
  };
  for (const auto& c : cases) {
    auto v = View::create(c.zone, c.subnet, c.members, kSelf);
    ASSERT_FALSE(v.ok()) << c.what;
    EXPECT_EQ(v.error().text(), c.error) << c.what;
  }
  auto badSelf = View::create("mesh.example", "family", {}, rec("node", "K0", "fd00::1"));
  ASSERT_FALSE(badSelf.ok());
  EXPECT_EQ(badSelf.error().text(), nodeError("\"node\""));
}

TEST(ViewResolve, ByAddressOrByName) {
  auto v = View::create("mesh.example", "family", {rec("laptop", "K1", "10.0.0.5")}, kSelf);
  ASSERT_TRUE(v.ok()) << v.error().text();
  struct Case {
    std::string text;
    const char* name;  // null: not found
  };
  const Case cases[] = {
      {"10.0.0.5", "laptop"},
      {"10.0.0.1", "node"},
      {"::ffff:10.0.0.5", nullptr},
      {"10.0.0.9", nullptr},
      {"laptop.family.mesh.example", "laptop"},
      {"LAPTOP.family.mesh.example.", "laptop"},
      {"Node.Family.Mesh.Example", "node"},
      {"laptop.family.mesh.example..", nullptr},
      {"laptop", nullptr},
      {"family.mesh.example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = (*v)->resolve(c.text);
    if (!c.name) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->name, c.name) << c.text;
  }
  auto r = (*v)->resolve("10.0.0.5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, "K1");
  EXPECT_EQ(r->address, ip::make_address("10.0.0.5"));
}

}  // namespace
}  // namespace lan
