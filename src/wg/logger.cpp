/*
 * Builds the ready-made loggers: one prints each error as a timestamped line, the other leaves
 * both callbacks empty, so errorf and verbosef do nothing.
 */
#include "wg/logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace wg {

Logger stderrLogger(std::string prefix) {
  Logger l;
  l.error = [prefix = std::move(prefix)](std::string_view msg) {
    static std::mutex mu;  // keeps lines whole when several tasks log at once
    std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char when[32];
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
    std::lock_guard lock(mu);
    // The precision bounds the read, because a string_view need not end in a null.
    std::fprintf(stderr, "ERROR: %s: %s %.*s\n", prefix.c_str(), when, static_cast<int>(msg.size()),
                 msg.data());
  };
  return l;
}

Logger silentLogger() { return Logger{}; }

}  // namespace wg
