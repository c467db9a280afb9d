// One thread that runs blocking jobs one at a time, in the order given: the
// session's way to make operating-system calls that may block for seconds
// (the DNS lease's operations, making the engine on the system interface)
// without holding the actor or a thread of the runtime.
//
// Locking: `mu_` guards the queue and the closing flag only; it is never held
// while a job runs. run() may be called from any thread; close() from any
// thread but the line's own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace session {

class BlockingLine {
 public:
  BlockingLine();
  // Runs the jobs still queued, then ends the thread.
  ~BlockingLine();
  BlockingLine(const BlockingLine&) = delete;
  BlockingLine& operator=(const BlockingLine&) = delete;

  // Queues `job`; false (and `job` dropped) once the line is closing.
  bool run(std::function<void()> job);
  // Runs what is queued and ends the thread; later jobs are refused.
  void close();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace session
