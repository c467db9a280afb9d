#include "lan/naming.h"

#include <gtest/gtest.h>

namespace lan {
namespace {

TEST(Naming, LabelRule) {
  struct Case {
    std::string label;
    bool ok;
  };
  const Case cases[] = {
      {"a", true},
      {"0", true},
      {"a-b", true},
      {std::string(63, 'x'), true},
      {"a--b", true},
      {"", false},
      {"-a", false},
      {"a-", false},
      {"A", false},
      {"a_b", false},
      {std::string(64, 'x'), false},
      {"a.b", false},
      {"\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLabel(c.label), c.ok) << '"' << c.label << '"';
}

TEST(Naming, DomainRule) {
  // 125 bytes of valid labels: 62 x 'a' + '.' + 62 x 'b'.
  const std::string d125 = std::string(62, 'a') + "." + std::string(62, 'b');
  ASSERT_EQ(d125.size(), 125u);
  struct Case {
    std::string domain;
    bool ok;
  };
  const Case cases[] = {
      {"mesh.example", true},   {d125, true},
      {"localdomain", true},    {"1.2.3", true},
      {"01.2.3.4", true},       {"1.2.3.4.5", true},
      {d125 + "b", false},      {"Mesh.example", false},
      {"mesh..example", false}, {"mesh.example.", false},
      {".mesh", false},         {"", false},
      {"10.0.0.1", false},      {"::1", false},
      {"mesh.-x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDomain(c.domain), c.ok) << '"' << c.domain << '"';
}

TEST(Naming, FullyQualifiedNameIsPlainConcatenation) {
  EXPECT_EQ(fqdn("laptop", "home", "mesh.example"), "laptop.home.mesh.example");
}

}  // namespace
}  // namespace lan
