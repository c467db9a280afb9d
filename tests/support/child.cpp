/*
 * Runs a program behind two pipes and turns its output into lines a test can wait for. Output is
 * read only inside next() and close(): readSome() gathers bytes in buffer_ and cuts whole lines
 * into seen, and next() offers each of them to a matcher once, with scanned_ as its place. close()
 * ends the input, reaps the process and sets pid_ to -1, which the destructor and later close()
 * calls take as already done.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace testsupport {

Child::Child(const std::string& binary, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe(in) || pipe(out)) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // Nothing else of the test reaches the child: another child's input pipe
    // held open here would keep that child from ever seeing its input end.
    close_range(3, ~0U, 0);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which would otherwise run or be written twice.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // Process-wide: a write to a child that has gone then fails with EPIPE, which ends the loop in
  // sendRaw(), where the default action would end the whole test program.
  signal(SIGPIPE, SIG_IGN);
}

// The source is left with pid_ at -1, so its destructor neither waits for the process nor closes
// the descriptors that now belong here.
Child::Child(Child&& o) noexcept
    : seen(std::move(o.seen)),
      pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      buffer_(std::move(o.buffer_)),
      eof_(o.eof_),
      scanned_(o.scanned_),
      exitCode_(o.exitCode_) {}

Child::~Child() {
  if (pid_ > 0) close(std::chrono::seconds(5));
}

void Child::send(const std::string& line) { sendRaw(line + "\n"); }

void Child::sendRaw(const std::string& data) {
  std::size_t done = 0;
  while (in_ >= 0 && done < data.size()) {
    const ssize_t n = write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// False means no new bytes: the limit passed, the read failed or the output ended; only the last
// sets eof_. True does not promise a new line, since a piece without its line feed waits in
// buffer_: "ab\ncd" adds "ab" to seen and keeps "cd".
bool Child::readSome(std::chrono::milliseconds limit) {
  pollfd p{out_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = read(out_, buf, sizeof buf);
  if (n <= 0) {
    eof_ = n == 0;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
    seen.push_back(buffer_.substr(0, nl));
    buffer_.erase(0, nl + 1);
  }
  return true;
}

std::string Child::next(const std::function<bool(const std::string&)>& match,
                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rejected lines are passed for good. With seen holding a, b and c, a match on b leaves
    // scanned_ at 2, so a later search for a starts at c.
    while (scanned_ < seen.size()) {
      const std::string& l = seen[scanned_++];
      if (match(l)) return l;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked only after the scan, so lines already in seen can still match at the end of output
    // or with a limit of zero.
    if (left.count() <= 0 || eof_) return {};
    readSome(left);
  }
}

std::string Child::next(const std::string& needle, std::chrono::milliseconds limit) {
  return next([&](const std::string& l) { return l.find(needle) != std::string::npos; }, limit);
}

std::string Child::nextLine(std::chrono::milliseconds limit) {
  return next([](const std::string&) { return true; }, limit);
}

int Child::close(std::chrono::milliseconds limit) {
  // Once reaped, pid_ is -1: waitpid and kill would then reach every child
  // and every process of the user.
  if (pid_ <= 0) return exitCode_;
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      status = -1;
      break;
    }
    // Reading while waiting keeps a child that still has output to write from blocking on a full
    // pipe and never exiting.
    readSome(std::chrono::milliseconds(20));
  }
  // Picks up what the child wrote just before it exited, so those lines are still there for next()
  // after close().
  while (readSome(std::chrono::milliseconds(0))) {
  }
  ::close(out_);
  pid_ = -1;
  exitCode_ = status == -1 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
  return exitCode_;
}

}  // namespace testsupport
