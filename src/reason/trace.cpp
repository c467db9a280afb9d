#include "reason/trace.h"

#include "reason/diag.h"
#include "reason/errors.h"

namespace reason {

namespace {
constexpr std::size_t kMaxReport = 512;
}

base::Error Trace::call(const base::Context& ctx, std::string_view step,
                        std::chrono::milliseconds limit, const Step& proc) {
  const auto start = std::chrono::steady_clock::now();
  base::Error err;
  if (ctx.ended()) {
    err = ctx.err();
  } else if (limit.count() > 0) {
    err = within(ctx, limit, proc);
  } else {
    err = proc(ctx);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  std::string line(step);
  line += " " + outcome(err) + " " + std::to_string(ms) + " ms";
  if (limit.count() > 0) write("net: " + name_ + ": " + line + "\n");
  calls_.push_back(std::move(line));
  last_ = err;
  return err;
}

base::Error Trace::err() const {
  if (calls_.empty()) return base::Error("reason: no call");
  std::vector<std::string> lines;
  lines.push_back(calls_.back());
  lines.insert(lines.end(), calls_.begin(), calls_.end() - 1);
  auto join = [&] {
    std::string s;
    for (const auto& l : lines) {
      if (!s.empty()) s += "; ";
      s += l;
    }
    return s;
  };
  std::string text = join();
  while (lines.size() > 1 && text.size() + name_.size() + 2 > kMaxReport) {
    lines.pop_back();
    text = join();
  }
  return base::Error::withCause(std::move(text), last_);
}

}  // namespace reason
