// HTTP across the three-node subnet by the members' names: alpha exposes a
// local web server; beta and gamma fetch, stream and upload to it by alpha's
// name in the zone, which follows renames and departures.
#include "base/base64.h"
#include "base/testing/async.h"
#include "mesh.h"
#include "session/testing/http_server.h"

namespace meshtest {
namespace {

class MeshHttp : public Mesh {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(connectAll({"alpha", "beta", "gamma"}));
    web.set(httptest::Act::Answer, httptest::response(kPage, "X-Served-By: alpha\r\n"));
    const std::string r = node("alpha").command("expose", "\"port\":" + port());
    ASSERT_EQ(resultOf(r).raw(), "{}") << r;
  }

  std::string port() const { return std::to_string(web.port()); }
  std::string url(const std::string& host) const {
    return "http://" + host + ":" + port() + "/page";
  }
  std::string fetch(MeshNode& from, const std::string& host) {
    return from.command("fetch", R"("url":")" + url(host) + "\"", 60s);
  }
  static std::string bodyOf(const std::string& reply) {
    const Value r = resultOf(reply);
    auto bytes = base::unb64(base::json::text(r.field("body")).value_or(""));
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(not base64url)");
  }

  // Reads stream `id`'s chunks (past its head, if still to come) until its
  // reply; the body, or why it failed.
  static std::string chunksOf(MeshNode& n, long long id) {
    std::string body;
    for (;;) {
      const std::string line = n.next("\"id\":" + std::to_string(id), 60s);
      if (line.empty()) return "(the stream never ended)";
      if (line.find("\"event\":\"head\"") != std::string::npos) continue;
      if (line.find("\"event\":\"chunk\"") == std::string::npos) {
        return resultOf(line).raw() == "{}" ? body : "(ended with " + line + ")";
      }
      auto v = base::json::parse(line);
      auto bytes = base::unb64(base::json::text(v->field("bytes")).value_or(""));
      if (!bytes || bytes->empty() || bytes->size() > 65536) return "(bad chunk " + line + ")";
      body.append(bytes->begin(), bytes->end());
    }
  }

  static constexpr char kPage[] = "a page that alpha serves on its loopback";
  httptest::Server web{runtime_.executor()};
};

TEST_F(MeshHttp, PeersFetchAnExposedPageByName) {
  for (const char* name : {"beta", "gamma"}) {
    const std::string r = fetch(node(name), "alpha.lab.mesh.example");
    const Value result = resultOf(r);
    ASSERT_EQ(result.field("status") ? result.field("status")->raw() : "", "200")
        << name << ": " << r;
    EXPECT_EQ(bodyOf(r), kPage) << name;
    EXPECT_EQ(base::json::text(result.field("headers")->member("x-served-by")), "alpha") << name;
  }
  // Names match without regard to case and with a trailing dot; an address works too.
  EXPECT_EQ(bodyOf(fetch(node("beta"), "ALPHA.lab.mesh.example.")), kPage);
  const std::string address = peerMember(node("beta").state(), "alpha", "address");
  EXPECT_EQ(bodyOf(fetch(node("beta"), address)), kPage);
  EXPECT_EQ(web.lastRequest()[httptest::http::field::host], address + ":" + port());
  EXPECT_EQ(replyError(fetch(node("beta"), "delta.lab.mesh.example")), "name_not_found");
}

TEST_F(MeshHttp, AStreamedPageComesAsHeadAndChunks) {
  MeshNode& g = node("gamma");
  const long long id = g.send("stream", R"("url":")" + url("alpha.lab.mesh.example") + "\"");
  const std::string head = g.next("\"event\":\"head\"", 60s);
  ASSERT_NE(head, "");
  EXPECT_NE(head.find(R"("status":200)"), std::string::npos) << head;
  EXPECT_EQ(chunksOf(g, id), kPage);
}

// Bodies of exactly 4 MiB pass whole; one byte more is too large for fetch
// and streams through in chunks.
TEST_F(MeshHttp, FourMebibytesFetchWholeAndOneMoreStreams) {
  constexpr std::size_t kMiB4 = 4 * 1024 * 1024;
  std::string body(kMiB4, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  MeshNode& b = node("beta");
  web.set(httptest::Act::Answer, httptest::response(body));
  EXPECT_TRUE(bodyOf(fetch(b, "alpha.lab.mesh.example")) == body) << "the 4 MiB body changed";

  web.set(httptest::Act::Answer, httptest::response(body + "x"));
  EXPECT_EQ(replyError(fetch(b, "alpha.lab.mesh.example")), "too_large");
  const long long id = b.send("stream", R"("url":")" + url("alpha.lab.mesh.example") + "\"");
  ASSERT_NE(b.next("\"event\":\"head\"", 60s), "");
  const std::string streamed = chunksOf(b, id);
  EXPECT_TRUE(streamed == body + "x") << streamed.size() << " bytes: " << streamed.substr(0, 200);
}

// An upload of ten bytes in two writes, echoed back by alpha's server.
TEST_F(MeshHttp, AnUploadStreamsThroughWrites) {
  MeshNode& g = node("gamma");
  web.set(httptest::Act::Echo);
  const long long id = g.send(
      "stream", R"("method":"PUT","length":10,"url":")" + url("alpha.lab.mesh.example") + "\"");
  const std::string target = "\"target\":" + std::to_string(id);
  EXPECT_EQ(resultOf(g.command("write", target + R"(,"bytes":"aGVsbG8g")")).raw(), "{}");
  EXPECT_EQ(resultOf(g.command("write", target + R"(,"bytes":"bWVzaA")")).raw(), "{}");
  EXPECT_EQ(chunksOf(g, id), "hello mesh");
  EXPECT_EQ(web.lastRequest().target(), "/page");
}

// The node is a member of its own table: it reaches its own exposed port
// through its own stack.
TEST_F(MeshHttp, ANodeFetchesFromItself) {
  EXPECT_EQ(bodyOf(fetch(node("alpha"), "alpha.lab.mesh.example")), kPage);
}

// A forwarded connection that the fetching side keeps open for reuse must
// not keep the exposing node's engine alive past "disconnect".
TEST_F(MeshHttp, DisconnectWhileAFetchedConnectionStaysOpenReleasesTheEngine) {
  MeshNode& a = node("alpha");
  ASSERT_EQ(bodyOf(fetch(node("beta"), "alpha.lab.mesh.example")), kPage);
  ASSERT_EQ(phase(resultOf(a.command("disconnect"))), "idle");
  EXPECT_TRUE(basetest::eventually(
      [&] { return a.descriptorList().find("socket:") == std::string::npos; }, 10s))
      << a.descriptorList();
  EXPECT_EQ(a.close(), 0);
}

// A kept connection to alpha's web server serves the next fetch; one that
// the web server ends while it is kept, or one answered with "close", is
// closed at once, and so alpha's side of it too: the web server sees the
// close without another request.
TEST_F(MeshHttp, KeptConnectionsServeAgainAndEndedOnesAreReleased) {
  MeshNode& b = node("beta");
  const std::string host = "alpha.lab.mesh.example";
  ASSERT_EQ(bodyOf(fetch(b, host)), kPage);
  ASSERT_EQ(bodyOf(fetch(b, host)), kPage);
  EXPECT_EQ(web.accepted(), 1);
  struct Case {
    const char* name;
    httptest::Act act;
    std::string fields;
  };
  const Case cases[] = {
      {"ended by the server", httptest::Act::AnswerAndHalfClose, ""},
      {"answered close", httptest::Act::Answer, "Connection: keep-alive\r\nConnection: close\r\n"},
  };
  for (const auto& c : cases) {
    web.set(c.act, httptest::response(kPage, c.fields));
    const int closed = web.closedByClient();
    EXPECT_EQ(bodyOf(fetch(b, host)), kPage) << c.name;
    EXPECT_TRUE(basetest::eventually([&] { return web.closedByClient() == closed + 1; }, 10s))
        << c.name;
  }
}

// The zone follows the member list: a renamed member answers to its new name
// only, and a member that left answers to none.
TEST_F(MeshHttp, NamesFollowRenamesAndDepartures) {
  MeshNode& b = node("beta");
  const std::string address = peerMember(b.state(), "alpha", "address");
  const std::string gamma = peerMember(b.state(), "gamma", "address");
  control(R"({"op":"push","key":")" + b.key +
          R"(","raw":"{\"v\":\"subnet-control/4\",\"event\":\"peers\",\"peers\":[)"
          R"({\"name\":\"web\",\"address\":\")" +
          address + R"(\",\"key\":\")" + node("alpha").key +
          R"(\"},{\"name\":\"gamma\",\"address\":\")" + gamma + R"(\",\"key\":\")" +
          node("gamma").key + R"(\"}]}"})");
  ASSERT_TRUE(b.waitState([](const Value& s) { return !peerMember(s, "web", "fqdn").empty(); }));
  EXPECT_EQ(bodyOf(fetch(b, "web.lab.mesh.example")), kPage);
  EXPECT_EQ(replyError(fetch(b, "alpha.lab.mesh.example")), "name_not_found");

  MeshNode& g = node("gamma");
  ASSERT_EQ(resultOf(node("alpha").command(
                         "leave", R"("did":")" + node("alpha").did + R"(","subnet":"lab")"))
                .raw(),
            R"({"subnet":"lab"})");
  ASSERT_TRUE(
      g.until([](const Value& s) { return peerNames(s) == std::vector<std::string>{"beta"}; }));
  EXPECT_EQ(replyError(fetch(g, "alpha.lab.mesh.example")), "name_not_found");
}

}  // namespace
}  // namespace meshtest
