// A stand-in for the host application: runs `brisel -session` as an
// interactive child, sends the configuration as the first line, and reads
// its output lines as they come.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child.h"

namespace sessiontest {

class Host : public testsupport::Child {
 public:
  // Starts the binary with `args` and sends `config` as the first line.
  Host(const std::string& binary, const std::vector<std::string>& args, const std::string& config)
      : Child(binary, args) {
    send(config);
  }
};

// The value of a JSON integer member `name` in `line`, or -1.
inline long long intMember(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const auto at = line.find(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(line.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace sessiontest
