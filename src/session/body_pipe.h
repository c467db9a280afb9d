// An in-memory pipe that carries a streamed request body from the host's
// "write" commands to the HTTP client, one piece at a time.
//
// The writer hands over a piece and waits until the reader has consumed it
// (written it to the member's connection), so the pipe never holds more than
// one piece and an upload goes only as fast as the member reads. Either end
// may close with an error; the other end then sees that error.
//
// Thread-safe: the writer and the reader may run on different threads. The
// mutex guards the fields below and is held for a few instructions only;
// events are raised after it is released.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/asio.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/result.h"

namespace session {

class BodyPipe {
 public:
  static std::shared_ptr<BodyPipe> create() { return std::shared_ptr<BodyPipe>(new BodyPipe()); }

  // Writer end. Waits until the reader has consumed `piece`; fails when
  // either end is closed first, when a piece is already on its way, or when
  // `ctx` ends.
  asio::awaitable<base::Error> write(base::Context ctx, base::Bytes piece);
  // Ends the body: with no error the reader sees its end after the pieces
  // written; with one, the reader (and a write in progress) fail with it.
  void closeWrite(base::Error why = {});

  // Reader end. The next piece; nullopt at the end of the body. The piece
  // stays the writer's wait until consumed() or closeRead().
  asio::awaitable<base::Result<std::optional<base::Bytes>>> read(base::Context ctx);
  // The piece last read has been taken: its write returns successfully.
  void consumed();
  // The reader is gone: a write in progress and every later one fail with `why`.
  void closeRead(base::Error why);

 private:
  BodyPipe() = default;

  // One write between its hand-over and its outcome.
  struct Waiter {
    base::Event done;
    base::Error err;
  };

  // Raises and replaces the reader's wake signal; caller holds `mu_`.
  base::Event takeReaderWake() { return std::exchange(readerWake_, base::Event()); }

  std::mutex mu_;
  std::optional<base::Bytes> piece_;  // handed over, not yet read
  std::shared_ptr<Waiter> waiter_;    // the write in progress
  base::Event readerWake_;
  bool writeClosed_ = false;
  base::Error writeErr_;
  bool readClosed_ = false;
  base::Error readErr_;
};

}  // namespace session
