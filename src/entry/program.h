// The brisel program: chooses the way of running from the flags and turns
// every outcome into a standard-error line and an exit code.
#pragma once

#include <string>
#include <vector>

namespace entry {

struct Flags;

// `args` excludes the program name. Returns the exit code.
int run(const std::vector<std::string>& args);

// The ways of running.
int runSession(const Flags& flags);
int runLineProtocol(const Flags& flags);
int runCleanupDNS();
int runRemoveDriver();

// One "brisel: " line on standard error.
void complain(const std::string& message);

}  // namespace entry
