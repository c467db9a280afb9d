// The session actor, driven through its public operations as the entry drives it.
#include "session/session.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/base64.h"
#include "base/runtime.h"
#include "base/version.h"
#include "session/testing/system_fakes.h"

namespace session {
namespace {

std::string keyText(std::uint8_t fill = 7) {
  std::vector<std::uint8_t> k(32, fill);
  return base::encodeBase64URL(k);
}

std::string configLine(const std::string& extra = "") {
  return R"({"control":"127.0.0.1:1","key":")" + keyText() + R"(","domain":"mesh.example")" +
         extra + "}";
}

const std::string kReady =
    std::string(R"({"api":"node-api/2","event":"ready","version":")") + base::kVersion + R"("})";
const std::string kIdle = R"({"event":"state","state":{"phase":"idle"}})";

// A running session whose emitted lines are collected.
class SessionFixture {
 public:
  explicit SessionFixture(int mode = 0, std::string config = configLine()) {
    auto s = Session::create(
        rt_.executor(), config, mode, "",
        [this](std::string_view l) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(l);
        },
        mode == 0 ? System{} : dns_->parts());
    EXPECT_TRUE(s.ok()) << s.error().text();
    if (s) s_ = *s;
  }

  // Sends every line, closes the session and returns all output.
  std::vector<std::string> run(const std::vector<std::string>& input) {
    for (const auto& l : input) s_->send(l);
    EXPECT_FALSE(s_->close());
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  base::Runtime rt_{2};
  std::shared_ptr<testing::FakeDns> dns_ = std::make_shared<testing::FakeDns>();
  std::shared_ptr<Session> s_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using Lines = std::vector<std::string>;

TEST(SessionCreate, ChecksConfigurationInOrder) {
  const std::string key = keyText();
  std::vector<std::uint8_t> k31(31, 1);
  struct Case {
    std::string line;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {configLine(), ""},
      {configLine(R"(,"hostname":")" + std::string(253, 'h') + "\""), ""},
      {R"({"CONTROL":"c","Key":")" + key + R"(","DOMAIN":"mesh.example","x":[1,{}]})", ""},
      {"", "bad_request: config"},
      {"[]", "bad_request: config"},
      {R"({"control":5})", "bad_request: config"},
      {"null", "bad_request: control"},
      {R"({"control":"","key":"x"})", "bad_request: control"},
      {R"({"control":"a","control":"","key":")" + key + R"("})", "bad_request: control"},
      {R"({"control":"c","key":")" + base::encodeBase64URL(k31) + R"("})", "bad_request: key"},
      {R"({"control":"c","key":")" + key + R"(="})", "bad_request: key"},
      // The last character carries unused bits; a non-zero one is a second spelling.
      {R"({"control":"c","key":")" + key.substr(0, 42) + "B" + R"("})", "bad_request: key"},
      {R"({"control":"c","key":")" + key + R"(","domain":"Mesh.example"})", "bad_request: domain"},
      {R"({"control":"c","key":")" + key + R"(","domain":"10.0.0.1"})", "bad_request: domain"},
      {configLine(R"(,"hostname":")" + std::string(254, 'h') + "\""), "bad_request: hostname"},
  };
  base::Runtime rt(1);
  for (const auto& c : cases) {
    bool emitted = false;
    auto s =
        Session::create(rt.executor(), c.line, 0, "", [&](std::string_view) { emitted = true; });
    if (c.want.empty()) {
      ASSERT_TRUE(s.ok()) << c.line << ": " << s.error().text();
      EXPECT_FALSE((*s)->close());
    } else {
      ASSERT_FALSE(s.ok()) << c.line;
      EXPECT_EQ(s.error().text(), c.want) << c.line;
      ASSERT_NE(api::recordOf(s.error()), nullptr);
      EXPECT_FALSE(emitted);
    }
  }
}

TEST(SessionCreate, HostnameLimitCountsCharactersNotBytes) {
  base::Runtime rt(1);
  std::string name;
  for (int i = 0; i < 253; ++i) name += "\xc3\xa9";  // 253 characters, 506 bytes
  auto s = Session::create(rt.executor(), configLine(R"(,"hostname":")" + name + "\""), 0, "",
                           [](std::string_view) {});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_FALSE((*s)->close());
}

TEST(SessionLines, EnvelopeChecks) {
  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {"", R"({"error":{"code":"bad_request","detail":"json"}})"},
      {"[1]", R"({"error":{"code":"bad_request","detail":"json"}})"},
      {"{\"id\":1", R"({"error":{"code":"bad_request","detail":"json"}})"},
      {"null", R"({"error":{"code":"bad_request","detail":"id"}})"},
      {R"({"id":0,"cmd":"state"})", R"({"error":{"code":"bad_request","detail":"id"}})"},
      {R"({"id":"7","cmd":"state"})", R"({"error":{"code":"bad_request","detail":"id"}})"},
      {R"({"id":7.0,"cmd":"state"})", R"({"error":{"code":"bad_request","detail":"id"}})"},
      {R"({"id":7e0,"cmd":"state"})", R"({"error":{"code":"bad_request","detail":"id"}})"},
      {R"({"id":true,"cmd":"state"})", R"({"error":{"code":"bad_request","detail":"id"}})"},
      {R"({"id":null,"cmd":"state"})", R"({"error":{"code":"bad_request","detail":"id"}})"},
      {R"({"id":-3,"cmd":"state"})", R"({"error":{"code":"bad_request","detail":"id"}})"},
      {R"({"ID":3,"cmd":"state"})", R"({"error":{"code":"bad_request","detail":"id"}})"},
      {R"({"id":7,"cmd":"nope"})", R"({"error":{"code":"bad_request","detail":"cmd"},"id":7})"},
      {R"({"id":7,"cmd":"State"})", R"({"error":{"code":"bad_request","detail":"cmd"},"id":7})"},
      {R"({"id":7,"cmd":3})", R"({"error":{"code":"bad_request","detail":"cmd"},"id":7})"},
      {R"({"id":7})", R"({"error":{"code":"bad_request","detail":"cmd"},"id":7})"},
      {R"({"id":3,"cmd":"state","x":1})",
       R"({"error":{"code":"bad_request","detail":"x"},"id":3})"},
      {R"({"id":3,"cmd":"state","":1})", R"({"error":{"code":"bad_request"},"id":3})"},
      {R"({"id":3,"cmd":"state","<&>":1})",
       R"({"error":{"code":"bad_request","detail":"\u003c\u0026\u003e"},"id":3})"},
      {R"({"id":1,"id":9223372036854775807,"cmd":"state"})",
       R"({"id":9223372036854775807,"result":{"phase":"idle"}})"},
      {R"({"id":9223372036854775808,"cmd":"state"})",
       R"({"error":{"code":"bad_request","detail":"id"}})"},
      {R"( {"cmd":"state","id":4} )", R"({"id":4,"result":{"phase":"idle"}})"},
  };
  for (const auto& c : cases) {
    SessionFixture f;
    EXPECT_EQ(f.run({c.line}), (Lines{kReady, c.reply, kIdle})) << c.line;
  }
}

TEST(SessionLines, DispatchChecksInTableOrder) {
  struct Case {
    int mode;
    std::string line;
    std::string reply;
  };
  const auto bad = [](int id, const std::string& detail) {
    return R"({"error":{"code":"bad_request","detail":")" + detail + R"("},"id":)" +
           std::to_string(id) + "}";
  };
  const Case cases[] = {
      {0, R"({"id":1,"cmd":"connect","did":"","subnet":"s"})", bad(1, "did")},
      {0, R"({"id":1,"cmd":"connect","did":"d"})", bad(1, "subnet")},
      {0, R"({"id":1,"cmd":"connect","subnet":"s"})", bad(1, "did")},
      {0, R"({"id":1,"cmd":"connect","did":"d","subnet":"s","network":"10.1.2.0/24"})",
       bad(1, "network")},
      {1, R"({"id":1,"cmd":"connect","did":"d","subnet":"s"})", bad(1, "network")},
      {1, R"({"id":1,"cmd":"connect","did":"d","subnet":"s","network":"10.1.2.5/24"})",
       bad(1, "network")},
      {1, R"({"id":1,"cmd":"connect","did":"d","subnet":"s","network":"10.1.2.0/25"})",
       bad(1, "network")},
      {1, R"({"id":1,"cmd":"connect","did":"d","subnet":"s","network":"010.1.2.0/24"})",
       bad(1, "network")},
      {1, R"({"id":1,"cmd":"connect","did":"d","subnet":"s","network":"::ffff:10.1.2.0/24"})",
       bad(1, "network")},
      {0, R"({"id":2,"cmd":"subnets","did":7})", bad(2, "did")},
      {0, R"({"id":2,"cmd":"leave","did":"d"})", bad(2, "subnet")},
      {0, R"({"id":2,"cmd":"delete","subnet":"s"})", bad(2, "did")},
      {0, R"({"id":2,"cmd":"lookup"})", bad(2, "code")},
      {0, R"({"id":2,"cmd":"enter","did":"d","code":"c"})", bad(2, "card")},
      {0, R"({"id":2,"cmd":"enter","code":"c","card":{}})", bad(2, "did")},
      {0, R"({"id":2,"cmd":"cancel"})", bad(2, "target")},
      {0, R"({"id":2,"cmd":"cancel","target":"1"})", bad(2, "target")},
      {0, R"({"id":2,"cmd":"cancel","target":1.5})", bad(2, "target")},
      {0, R"({"id":2,"cmd":"cancel","target":2})", bad(2, "target")},
      {0, R"({"id":2,"cmd":"cancel","target":99})", bad(2, "target")},
      {0, R"({"id":2,"cmd":"filter","incoming":true})", bad(2, "cmd")},
      {1, R"({"id":2,"cmd":"expose","port":80})", bad(2, "cmd")},
      {1, R"({"id":2,"cmd":"unexpose","port":80})", bad(2, "cmd")},
      {0, R"({"id":2,"cmd":"fetch","length":3})", bad(2, "length")},
      {0, R"({"id":2,"cmd":"refuse","proof":"p"})", bad(2, "proof")},
  };
  for (const auto& c : cases) {
    SessionFixture f(c.mode);
    EXPECT_EQ(f.run({c.line}), (Lines{kReady, c.reply, kIdle})) << c.line;
  }
}

TEST(SessionLines, DisconnectReportsIdleAndStateMatchesLastEvent) {
  SessionFixture f;
  EXPECT_EQ(f.run({R"({"id":1,"cmd":"disconnect"})", R"({"id":2,"cmd":"state"})"}),
            (Lines{kReady, kIdle, R"({"id":1,"result":{"phase":"idle"}})",
                   R"({"id":2,"result":{"phase":"idle"}})", kIdle}));
}

// Each command is answered exactly once and an id is free again after its answer.
TEST(SessionLines, IdReusableAfterAnswer) {
  SessionFixture f;
  auto out = f.run({R"({"id":5,"cmd":"state"})", R"({"id":5,"cmd":"state"})"});
  EXPECT_EQ(out, (Lines{kReady, R"({"id":5,"result":{"phase":"idle"}})",
                        R"({"id":5,"result":{"phase":"idle"}})", kIdle}));
}

TEST(SessionLines, ReadyComesFirstEvenUnderImmediateLoad) {
  for (int round = 0; round < 20; ++round) {
    SessionFixture f;
    std::vector<std::string> input(50, R"({"id":1,"cmd":"state"})");
    auto out = f.run(input);
    ASSERT_EQ(out.size(), 52u);
    EXPECT_EQ(out.front(), kReady);
    EXPECT_EQ(out.back(), kIdle);
  }
}

TEST(SessionClose, LinesAfterCloseAreDropped) {
  base::Runtime rt(2);
  std::mutex mu;
  std::vector<std::string> lines;
  auto s = Session::create(rt.executor(), configLine(), 0, "", [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->close());
  (*s)->send(R"({"id":1,"cmd":"state"})");
  EXPECT_FALSE((*s)->post([] {}));
  EXPECT_FALSE((*s)->close());  // a second close returns at once
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (Lines{kReady, kIdle}));
}

}  // namespace
}  // namespace session
