// Turns served in ticket order, for the device's lanes: tasks that each take
// one batch through a stage of the data path, several batches at once, where
// one step of every batch must still happen one batch at a time and in the
// order the batches were read (reading from a device, writing to one).
//
// Tickets are consecutive numbers from 0 (take()). wait(t) completes once
// every ticket before t is finished; finish(t) ends t's turn and starts the
// next one's. A ticket may be finished without ever waiting for its turn
// (a batch with nothing to write), early: its turn then passes at once when
// it comes. A waiter resumes through its own executor, never inside
// finish(), so a finishing task goes on with its work.
//
// Locking: one small lock for the counters and the waiters; no handler runs
// under it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace wg {

class Turns {
 public:
  // `executor` resumes waiters whose handler names none.
  explicit Turns(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::uint64_t take();
  // Completes when `ticket` has its turn (at once when it has it already).
  boost::asio::awaitable<void> wait(std::uint64_t ticket);
  // Ends the ticket's turn, or marks it done for when its turn comes.
  void finish(std::uint64_t ticket);

  // Finishes its ticket when it goes, unless finished already: a task that
  // leaves early never holds up the tickets after its own.
  class Held {
   public:
    Held(Turns& turns, std::uint64_t ticket) : turns_(&turns), ticket_(ticket) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { finish(); }
    std::uint64_t ticket() const { return ticket_; }
    boost::asio::awaitable<void> wait() { return turns_->wait(ticket_); }
    void finish() {
      if (!finished_) turns_->finish(ticket_);
      finished_ = true;
    }

   private:
    Turns* turns_;
    std::uint64_t ticket_;
    bool finished_ = false;
  };

 private:
  using Handler = boost::asio::any_completion_handler<void()>;
  void resume(Handler handler);

  const boost::asio::any_io_executor executor_;
  std::mutex mu_;
  std::uint64_t next_ = 0;     // the next ticket take() gives
  std::uint64_t current_ = 0;  // the ticket whose turn it is
  // Tickets after current_ that finished early (no handler) or wait (one).
  std::map<std::uint64_t, std::optional<Handler>> later_;
};

}  // namespace wg
