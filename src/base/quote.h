// "%q": a text as a double-quoted string with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Printable characters stand as they are; \a \b \f \n \r \t \v, \\ and \"
// are escaped; other control characters as \xNN (below 0x80), \uNNNN or
// \UNNNNNNNN; bytes that are not valid UTF-8 as \xNN.
std::string quote(std::string_view s);

}  // namespace base
