// Diagnostic lines on standard error, kept whole across threads.
#pragma once

#include <functional>
#include <string_view>

namespace reason {

// Appends `text` to standard error under a process-wide lock.
void write(std::string_view text);

// Redirects `write` (for tests); an empty function restores standard error.
void setDiagnosticSink(std::function<void(std::string_view)> sink);

}  // namespace reason
