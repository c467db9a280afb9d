// HTTP over the mesh between two `brisel -session` nodes on loopback:
//
//   control server + relay server (in this process, 127.0.0.1)
//        |                         |
//   brisel "srv" --- WireGuard --- brisel "cli"
//   exposes the port of            fetches and streams
//   a local HTTP server            http://srv.lab.mesh.example:PORT/
//
// The host side of both nodes is this test, which answers their sign events.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/runtime.h"
#include "host.h"
#include "relay_server.h"
#include "server.h"
#include "session/http_test_server.h"

namespace {

using sessiontest::Host;
using sessiontest::intMember;

// The constructor's admin request spells out the same value as the owner of "lab"; keep the two
// equal.
constexpr const char* kDID = "did:orna:abc";
constexpr std::size_t kMiB4 = 4 * 1024 * 1024;
constexpr auto kLimit = std::chrono::seconds(60);

// The same fill gives the same key on every run, so nodes that share a control server need
// different fills.
std::string keyOf(std::uint8_t fill) {
  return base::encodeBase64URL(std::vector<std::uint8_t>(32, fill));
}

// The reply to command `id`: a line that starts with it, or an error ending with it.
std::string reply(Host& h, int id, std::chrono::milliseconds limit = kLimit) {
  // The comma after the number and the brace in the suffix keep id 1 from matching id 12. Stream
  // events begin with other members, so they are not taken for the reply.
  const std::string n = std::to_string(id), suffix = ",\"id\":" + n + "}";
  return h.next(
      [&](const std::string& l) {
        return l.rfind("{\"id\":" + n + ",", 0) == 0 ||
               (l.rfind("{\"error\":", 0) == 0 && l.size() > suffix.size() &&
                l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0);
      },
      limit);
}

class HttpMesh : public ::testing::Test {
 protected:
  HttpMesh() {
    namespace ip = boost::asio::ip;
    auto r =
        relay::Server::create(rt_.executor(), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0),
                              ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(r.ok()) << r.error().text();
    relay_ = *r;
    tools::Options options;
    // The relay's ports are chosen by the system, so its addresses exist only once it has been
    // created; the control server is therefore built after it.
    options.relay = relay_->url();
    options.stun = relay_->stunAddress();
    control_ = std::make_unique<tools::ControlServer>(0, options);
    control_->start();
    // The subnet has to exist before join() connects a node to it.
    const std::string made =
        control_->admin(R"({"op":"subnet","name":"lab","owner":"did:orna:abc","device_limit":5})");
    EXPECT_EQ(made.find("\"error\""), std::string::npos) << made;
  }
  ~HttpMesh() override {
    control_->stop();
    relay_->stop();
  }

  // Starts a node named `name` and connects it to "lab".
  Host join(const std::string& name, std::uint8_t keyFill) {
    const std::string config = R"({"control":")" + control_->address() + R"(","key":")" +
                               keyOf(keyFill) + R"(","domain":"mesh.example","hostname":")" + name +
                               "\"}";
    Host h(BRISEL_BIN, {"-session"}, config);
    EXPECT_NE(h.next("\"event\":\"ready\""), "");
    // The reply to this command comes only after the sign event has been answered, so join() must
    // not wait for id 1 yet.
    h.send(std::string(R"({"id":1,"cmd":"connect","did":")") + kDID + R"(","subnet":"lab"})");
    const std::string sign = h.next("\"event\":\"sign\"");
    // Returns the number from the event, which ties the signature to its request. Id 900 is far
    // from those the tests use, and since id 1 is taken by the connect, they start at 2.
    h.send(R"({"id":900,"cmd":"signed","sign":)" + std::to_string(intMember(sign, "sign")) +
           R"(,"proof":"p","grant":"g"})");
    const std::string connected = reply(h, 1);
    EXPECT_NE(connected.find(R"("phase":"connected")"), std::string::npos) << connected;
    return h;
  }

  // Declared first and so destroyed last: relay_ and web_ both use its executor.
  base::Runtime rt_{2};
  std::shared_ptr<relay::Server> relay_;
  std::unique_ptr<tools::ControlServer> control_;
  httptest::Server web_{rt_.executor()};
};

TEST_F(HttpMesh, FetchStreamAndUploadByName) {
  Host srv = join("srv", 3);
  Host cli = join("cli", 4);
  const std::string port = std::to_string(web_.port());
  srv.send(R"({"id":2,"cmd":"expose","port":)" + port + "}");
  ASSERT_EQ(reply(srv, 2), R"({"id":2,"result":{}})");
  // The name is made of the node's hostname, the subnet and the configured domain.
  const std::string url = "http://srv.lab.mesh.example:" + port;

  // Exactly 4 MiB passes; one byte more is too large.
  std::string body(kMiB4, '\0');
  // i * 7 alone repeats every 256 bytes; i / 4096 shifts each block by one, so byte 0 is 0 and
  // byte 4096 is 1. A swap of neighbouring blocks therefore shows.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  web_.set(httptest::Act::Answer, httptest::response(body));
  cli.send(R"({"id":10,"cmd":"fetch","url":")" + url + R"(/big"})");
  const std::string whole = reply(cli, 10);
  auto parsed = base::json::parse(whole);
  // The reply holds over 5.5 million base64 characters, so a failure prints just its start.
  ASSERT_TRUE(parsed.ok()) << whole.substr(0, 200);
  const base::json::Value* result = parsed->member("result");
  ASSERT_NE(result, nullptr) << whole.substr(0, 200);
  EXPECT_EQ(result->member("status")->raw(), "200");
  auto got = base::decodeBase64URL(result->member("body")->string());
  ASSERT_TRUE(got.ok());
  // EXPECT_TRUE rather than EXPECT_EQ, which would print both bodies on a mismatch.
  EXPECT_TRUE(std::string(got->begin(), got->end()) == body) << "the 4 MiB body arrived changed";

  web_.set(httptest::Act::Answer, httptest::response(body + "x"));
  cli.send(R"({"id":11,"cmd":"fetch","url":")" + url + R"(/big"})");
  EXPECT_EQ(reply(cli, 11), R"({"error":{"code":"too_large"},"id":11})");

  // A stream delivers the same 4 MiB and one byte in chunks.
  cli.send(R"({"id":12,"cmd":"stream","url":")" + url + R"(/big"})");
  ASSERT_NE(cli.next(R"("event":"head")", kLimit), "");
  std::string streamed;
  for (;;) {
    // Waits for a chunk, the final result or an error, so a failed stream ends the loop at once
    // instead of running into the time limit.
    const std::string line = cli.next(
        [](const std::string& l) {
          return l.find(R"("event":"chunk","id":12)") != std::string::npos ||
                 l == R"({"id":12,"result":{}})" || l.rfind(R"({"error")", 0) == 0;
        },
        kLimit);
    ASSERT_NE(line, "");
    // Chunk lines begin with their bytes; whatever else got through the filter ends the stream and
    // has to be the success reply.
    if (line.rfind(R"({"bytes":")", 0) != 0) {
      EXPECT_EQ(line, R"({"id":12,"result":{}})");
      break;
    }
    auto chunk = base::json::parse(line);
    ASSERT_TRUE(chunk.ok());
    auto bytes = base::decodeBase64URL(chunk->member("bytes")->string());
    ASSERT_TRUE(bytes.ok());
    // With at most 65,536 bytes each, the 4,194,305 bytes need at least 65 chunks.
    ASSERT_LE(bytes->size(), 65536u);
    streamed.append(bytes->begin(), bytes->end());
  }
  EXPECT_TRUE(streamed == body + "x") << streamed.size() << " bytes streamed";

  // An upload with two writes, echoed back.
  web_.set(httptest::Act::Echo);
  // The length is the sum of the two writes, "hello " with 6 bytes and "mesh" with 4. No command
  // ends the upload; reaching the length does.
  cli.send(R"({"id":13,"cmd":"stream","method":"PUT","length":10,"url":")" + url + R"(/up"})");
  cli.send(R"({"id":14,"cmd":"write","target":13,"bytes":"aGVsbG8g"})");
  EXPECT_EQ(reply(cli, 14), R"({"id":14,"result":{}})");
  cli.send(R"({"id":15,"cmd":"write","target":13,"bytes":"bWVzaA"})");
  EXPECT_EQ(reply(cli, 15), R"({"id":15,"result":{}})");
  // The whole line is matched, so the echo has to come as one chunk holding "hello mesh".
  EXPECT_NE(cli.next(R"({"bytes":"aGVsbG8gbWVzaA","event":"chunk","id":13})", kLimit), "");
  // The stream's own reply comes last, after the replies to its writes and the echoed chunk.
  EXPECT_EQ(reply(cli, 13), R"({"id":13,"result":{}})");
  EXPECT_EQ(web_.lastRequest().target(), "/up");

  EXPECT_EQ(cli.close(), 0);
  EXPECT_EQ(srv.close(), 0);
}

// The node is a member of its own table: it reaches its own exposed port
// through its own stack.
TEST_F(HttpMesh, ANodeFetchesFromItself) {
  Host srv = join("srv", 3);
  const std::string port = std::to_string(web_.port());
  srv.send(R"({"id":2,"cmd":"expose","port":)" + port + "}");
  ASSERT_EQ(reply(srv, 2), R"({"id":2,"result":{}})");
  web_.set(httptest::Act::Answer, httptest::response("self"));
  srv.send(R"({"id":3,"cmd":"fetch","url":"http://srv.lab.mesh.example:)" + port + R"(/self"})");
  // "c2VsZg" is "self" in unpadded base64url, which is 4 bytes, as content-length says.
  EXPECT_EQ(reply(srv, 3),
            R"({"id":3,"result":{"body":"c2VsZg","headers":{"content-length":"4"},"status":200}})");
  EXPECT_EQ(srv.close(), 0);
}

}  // namespace
