/*
 * Every builder here fills a Statement with a tag under "v" and the caller's values, then passes
 * it to `checked`, which gives back either the statement or the error found by `check`. `check`
 * looks at fields by name, so a new builder gets the same tests by using the names did, subnet and
 * hostname. Fields with other names, such as control or exp, go through as given. No state is kept
 * between calls.
 */
#include "control/builders.h"

#include "base/api_error.h"
#include "control/names.h"
#include "control/protocol.h"

namespace control {

namespace {

using base::Error;
using base::Result;

Bytes copy(ByteView b) { return Bytes(b.begin(), b.end()); }

// An Error that tests true is a failure and takes the statement's place in the result.
Result<Statement> checked(Statement s) {
  if (Error e = check(s)) return e;
  return s;
}

// The departure table.
std::string_view departureTag(std::string_view op) {
  // Any other op ends in an empty tag, which `gone` takes as an unknown command.
  if (op == kOpLeave) return kTagLeave;
  if (op == kOpDelete) return kTagDelete;
  return {};
}

}  // namespace

Error check(const Statement& s) {
  for (const auto& f : s.fields()) {
    // Null when the field does not hold text; the `text &&` tests below then fail the field
    // instead of dereferencing null.
    const auto* text = std::get_if<std::string>(&f.value);
    bool ok = true;
    if (f.name == "did") {
      ok = text && isDID(*text);
    } else if (f.name == "subnet") {
      ok = text && isSubnetName(*text);
    } else if (f.name == "hostname") {
      // Counted in code points, not bytes, so a name with accented letters may take more bytes
      // than the limit.
      ok = text && codePoints(*text) <= kMaxHostname;
    }
    if (!ok) return api::toError(api::badRequest(f.name));
  }
  return Error();
}

Result<Statement> join(std::string_view control, ByteView challenge, std::string_view did,
                       std::string_view subnet, ByteView publicKey, std::string_view hostname,
                       std::uint64_t exp) {
  Statement s;
  s.text("v", std::string(kTagJoin)).text("control", std::string(control));
  s.bytes("challenge", copy(challenge)).text("did", std::string(did));
  s.bytes("key", copy(publicKey)).text("subnet", std::string(subnet));
  // An empty hostname leaves the member out altogether, so the statement has seven fields instead
  // of eight.
  if (!hostname.empty()) s.text("hostname", std::string(hostname));
  s.uint("exp", exp);
  return checked(std::move(s));
}

Result<Statement> enter(std::string_view control, ByteView challenge, std::string_view did,
                        std::uint64_t exp, ByteView secretHash) {
  Statement s;
  s.text("v", std::string(kTagEnter)).text("control", std::string(control));
  s.bytes("challenge", copy(challenge)).text("did", std::string(did));
  s.bytes("secret_hash", copy(secretHash)).uint("exp", exp);
  return checked(std::move(s));
}

Result<Statement> list(std::string_view control, ByteView challenge, std::string_view did,
                       std::uint64_t exp) {
  Statement s;
  s.text("v", std::string(kTagList)).text("control", std::string(control));
  s.bytes("challenge", copy(challenge)).text("did", std::string(did)).uint("exp", exp);
  return checked(std::move(s));
}

Result<Statement> gone(std::string_view op, std::string_view control, ByteView challenge,
                       std::string_view did, std::string_view subnet, std::uint64_t exp) {
  // Resolved before anything is built, so an unknown op reports "cmd" even when did and subnet are
  // bad too.
  const std::string_view tag = departureTag(op);
  if (tag.empty()) return api::toError(api::badRequest("cmd"));
  Statement s;
  s.text("v", std::string(tag)).text("control", std::string(control));
  s.bytes("challenge", copy(challenge)).text("did", std::string(did));
  s.text("subnet", std::string(subnet)).uint("exp", exp);
  return checked(std::move(s));
}

}  // namespace control
