// Raw, untranslated access to the standard streams.
#pragma once

#include <cstddef>
#include <string_view>

namespace entry {

// Puts the standard streams into binary mode and keeps a closed reader of
// standard output from killing the process.
void prepareStdio();

// Reads up to n bytes of standard input: the count, 0 at its end, -1 on error.
long readStdin(char* buf, std::size_t n);

// Writes all of data to standard output or standard error; false on failure.
bool writeStdout(std::string_view data);
bool writeStderr(std::string_view data);

}  // namespace entry
