// Command-line flags in the usual single-dash style: -name, -name=value,
// -name value (not for booleans); parsing stops at the first non-flag
// argument or after "--". Remembers which flags were given.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace entry {

struct Flags {
  std::string address;
  std::int64_t mtu = 1352;
  bool tcp = false;
  bool session = false;
  bool system = false;
  std::string stun;
  bool dnsRouted = false;
  bool cleanupDNS = false;
  bool removeDriver = false;

  // Names of the flags given on the command line (each once).
  std::set<std::string> given;
};

struct FlagsOutcome {
  enum Kind { Parsed, Help, Invalid } kind = Parsed;
  Flags flags;
  std::string error;  // for Invalid: the parser's message
};

FlagsOutcome parseFlags(const std::vector<std::string>& args);

// Every flag with its type and default, the help text under it.
std::string usage();

}  // namespace entry
