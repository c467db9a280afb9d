// A gate that lets many threads use an I/O object while any of them may close
// it.
//
// An Asio socket or descriptor is not safe to close while another thread
// starts an operation on it: the close rewrites the descriptor, its state and
// the reactor's record while the other thread reads them. Each use (a send,
// the start of a receive) enters the gate and leaves it once the operation is
// started or done; close() shuts the gate, waits until the uses inside have
// left and only then runs the closing step, once. After close() returns no use
// is inside and none can enter.
//
// The gate is one atomic counter: entering and leaving cost an atomic
// operation each and no lock.
//
// Locking: `mu_` serves close() alone (its wait, and a second closer waiting
// for the first); enter() and leave() take it only to wake a waiting closer.
// It is never held while the closing step runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace base {

class CloseGate {
 public:
  CloseGate() = default;
  CloseGate(const CloseGate&) = delete;
  CloseGate& operator=(const CloseGate&) = delete;

  // True when the use may go on; it must then call leave(). False once shut.
  bool enter();
  void leave();

  // False from the moment close() begins.
  bool isOpen() const { return (users_.load(std::memory_order_acquire) & kClosing) == 0; }

  // Shuts the gate, waits for the uses inside, then runs `closeStep`. Any
  // number of threads may call it; the first one's step runs, and every
  // caller returns only once that step has finished.
  void close(const std::function<void()>& closeStep);

 private:
  static constexpr std::uint32_t kClosing = 1u << 31;

  std::atomic<std::uint32_t> users_{0};  // uses inside the gate, plus kClosing once shut
  std::mutex mu_;
  std::condition_variable changed_;
  bool closing_ = false;  // guarded by mu_: a closer has shut the gate
  bool closed_ = false;   // guarded by mu_: the closing step has run
};

}  // namespace base
