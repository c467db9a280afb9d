/*
 * Runs tables of message texts through parse and parseChallenge and compares each result as one
 * string. The helper outcome flattens the kind, the error record and the event's members into that
 * string, so a row checks everything at once. Most decoding failures share the word "plain", which
 * leaves their wording open.
 */
#include "control/message.h"

#include <gtest/gtest.h>

namespace control {
namespace {

// A compact description of what a message classifies as.
std::string outcome(std::string_view text) {
  auto m = parse(text);
  if (!m) {
    // Only errors with a record show their members. The bars keep empty ones visible, as in
    // "control_unreachable|v|", where the origin is empty.
    if (const auto* rec = api::recordOf(m.error())) {
      return "error " + rec->code + "|" + rec->detail + "|" + rec->from;
    }
    return "plain";
  }
  switch (m->kind) {
    case Message::Kind::Nothing:
      return "nothing";
    case Message::Kind::Response:
      return "result " + m->result;
    case Message::Kind::Event: {
      // The space after the name is written even without an outcome, which is why the table
      // expects "event peers " with a trailing space.
      std::string s = "event " + m->event.name + " " + m->event.outcome;
      for (const auto& p : m->event.peers) s += "[" + p.name + " " + addressText(p.address) + "]";
      return s;
    }
  }
  return "?";
}

// The rows also fix that member names match in any letter case and that a result keeps its own
// spacing, as "[1, 2]" does. An unknown event is "nothing" even beside an error, but a wrong
// version is reported before any event is looked at.
TEST(Message, Classification) {
  const struct {
    std::string_view text, outcome;
  } cases[] = {
      {R"({"v":"subnet-control/4","result":{"a":1}})", R"(result {"a":1})"},
      {R"({"V":"subnet-control/4","RESULT":[1, 2]})", "result [1, 2]"},
      {R"({"v":"subnet-control/4","result":null})", "result null"},
      {R"({"v":"subnet-control/4","error":null})", "result "},
      {R"({"v":"subnet-control/4","event":"","result":3})", "result 3"},
      {R"({"v":"subnet-control/4","error":{"code":"nope","from":"elsewhere"}})",
       "error nope||control"},
      {R"({"v":"subnet-control/4","error":{"code":"x","detail":"d"},"result":1})",
       "error x|d|control"},
      {R"({"v":"subnet-control/3","result":1})", "error control_unreachable|v|"},
      {R"({"result":1})", "error control_unreachable|v|"},
      {R"({"v":"subnet-control/4","event":"peers"})", "event peers "},
      {R"({"v":"subnet-control/4","event":"peers","peers":[{"name":"a","address":"10.0.0.2","key":"k"},{"name":"b"}]})",
       "event peers [a 10.0.0.2][b ]"},
      {R"({"v":"subnet-control/4","event":"outcome","outcome":"accepted"})",
       "event outcome accepted"},
      {R"({"v":"subnet-control/4","event":"later","error":{"code":"x"}})", "nothing"},
      {R"({"v":"subnet-control/3","event":"peers"})", "error control_unreachable|v|"},
      // Decoding failures are plain errors.
      {"", "plain"},
      {"[]", "plain"},
      {"7", "plain"},
      {R"({"v":4})", "plain"},
      {R"({"v":"subnet-control/4","event":1})", "plain"},
      {R"({"v":"subnet-control/4","error":"bad"})", "plain"},
      {R"({"v":"subnet-control/4","error":{"code":1}})", "plain"},
      {R"({"v":"subnet-control/4","peers":{}})", "plain"},
      {R"({"v":"subnet-control/4","event":"peers","peers":[{"address":"10.0.0.300"}]})", "plain"},
      {R"({"v":"subnet-control/4","event":"peers","peers":[7]})", "plain"},
      {R"({"v":"subnet-control/4","outcome":false})", "plain"},
      {R"({"v":"subnet-control/4")", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

// "AA" is one zero byte plus four zero bits, so it gives a size of 1. "AB" leaves a set bit over
// and "AA==" has padding, so both are refused. The text null acts like an object without members
// and fails on the version.
TEST(Message, Challenge) {
  const struct {
    std::string_view text, outcome;
  } cases[] = {
      {R"({"v":"subnet-control/4","challenge":"AA","expires_at":7})", "ok 1 7"},
      {R"({"v":"subnet-control/4","challenge":"","expires_at":0})", "ok 0 0"},
      {R"({"v":"subnet-control/4"})", "ok 0 0"},
      {R"({"v":"subnet-control/4","challenge":"AB"})", "challenge: not base64url"},
      {R"({"v":"subnet-control/4","challenge":"AA=="})", "challenge: not base64url"},
      {R"({"v":"subnet-control/3","challenge":"AA"})", "control_unreachable: v"},
      {R"({"v":"subnet-control/4","expires_at":-1})", "plain"},
      {R"({"v":"subnet-control/4","expires_at":"7"})", "plain"},
      {"null", "control_unreachable: v"},
      {"{", "plain"},
  };
  for (const auto& c : cases) {
    auto r = parseChallenge(c.text);
    std::string got;
    if (r) {
      got = "ok " + std::to_string(r->challenge.size()) + " " + std::to_string(r->expiresAt);
    } else if (api::recordOf(r.error()) || r.error().text() == "challenge: not base64url") {
      got = r.error().text();
    } else {
      // The remaining failures come from the JSON decoding and are not compared by their wording.
      got = "plain";
    }
    EXPECT_EQ(got, c.outcome) << c.text;
  }
}

}  // namespace
}  // namespace control
