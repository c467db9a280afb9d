#include "node.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/base64.h"
#include "base/json.h"

namespace linetest {

namespace {

std::string hex(const wg::Key& k) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : k) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

Counter counter(const base::json::Value* v) {
  Counter c;
  if (!v) return c;
  if (auto* f = v->member("frames")) c.frames = base::json::toUint64(*f).value();
  if (auto* b = v->member("bytes")) c.bytes = base::json::toUint64(*b).value();
  return c;
}

// The socket inodes among a process's descriptors.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return inodes;
  while (dirent* e = readdir(d)) {
    char target[256];
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<std::size_t>(n));
    if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
  }
  closedir(d);
  return inodes;
}

}  // namespace

std::string Keys::privHex() const { return hex(priv); }
std::string Keys::pubHex() const { return hex(pub); }
std::string Keys::pubText() const { return base::encodeBase64URL(pub); }

Keys makeKeys() {
  Keys k;
  k.priv = wg::generatePrivateKey();
  k.pub = wg::publicKey(k.priv);
  return k;
}

std::string b64(const std::string& text) {
  return base::encodeBase64(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string unb64(const std::string& text) {
  auto bytes = base::decodeBase64(text);
  if (!bytes) return "<not base64: " + bytes.error().text() + ">";
  return std::string(bytes->begin(), bytes->end());
}

std::string peerConfig(const Keys& self, const Keys& peer, const std::string& peerAddress) {
  return "private_key=" + self.privHex() + "\nreplace_peers=true\npublic_key=" + peer.pubHex() +
         "\nallowed_ip=" + peerAddress + "/32\nendpoint=" + peer.pubText() + "\n";
}

std::string hello(const Keys& keys, std::uint64_t exp, const std::string& version) {
  if (exp == 0) {
    exp = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()) +
          3600;
  }
  return R"({"v":")" + version + R"(","ticket":{"body":{"subnet":"lab","key":")" + keys.pubText() +
         R"(","exp":)" + std::to_string(exp) + "}}}";
}

bool isEvent(const std::string& line) { return line.rfind("event ", 0) == 0; }

Node::Node(std::vector<std::string> args) : Child(BRISEL_BIN, args) {
  ready = nextLine(std::chrono::seconds(20));
}

std::string Node::cmd(const std::string& line, std::chrono::milliseconds limit) {
  send(line);
  return next([](const std::string& l) { return !isEvent(l); }, limit);
}

Stats Node::stats() {
  const std::string reply = cmd("relay-stats");
  Stats s;
  EXPECT_EQ(reply.rfind("ok {", 0), 0u) << reply;
  if (reply.size() < 3) return s;
  auto doc = base::json::parse(reply.substr(3));
  EXPECT_TRUE(doc) << reply;
  if (!doc) return s;
  s.sent = counter(doc->member("sent"));
  s.received = counter(doc->member("received"));
  return s;
}

std::vector<std::uint16_t> Node::udpPorts() const {
  const auto inodes = socketInodes(pid());
  std::vector<std::uint16_t> ports;
  for (const char* table : {"udp", "udp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (!inodes.count(inode)) continue;
      const auto colon = local.rfind(':');
      ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

Relay::Relay(std::string secret) {
  namespace ip = boost::asio::ip;
  relay::Options options;
  options.secret = std::move(secret);
  auto started = relay::Server::create(
      runtime_.executor(), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0),
      ip::udp::endpoint(ip::make_address("127.0.0.1"), 0), options);
  if (!started) throw std::runtime_error(started.error().text());
  server_ = std::move(*started);
}

Relay::~Relay() {
  server_->stop();
  runtime_.stop();
}

std::uint64_t Relay::frames() {
  const auto c = server_->counts();
  return c.wsFrames + c.udpFrames - c.pathFrames;
}

}  // namespace linetest
