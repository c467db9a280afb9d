// Test-only, for the system-mode test under Wine: a lookup as any Windows program
// makes one, through the DNS client (the query the node itself checks its
// rule with).
//
//   zone_lookup <name>
//       prints "ok" and the name's IPv4 addresses, or the outcome of the
//       failure ("error win32:9003" for a name that does not exist)
#include <cstdio>
#include <string>

#include "reason/errors.h"
#include "wincall/resolver.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: zone_lookup <name>\n", stderr);
    return 2;
  }
  auto found = wincall::query(argv[1]);
  if (!found) {
    std::printf("%s\n", reason::outcome(found.error()).c_str());
    return 0;
  }
  std::string line = "ok";
  for (const auto& address : *found) line += " " + address.to_string();
  std::printf("%s\n", line.c_str());
  return 0;
}
