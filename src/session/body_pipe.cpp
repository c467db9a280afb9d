#include "session/body_pipe.h"

namespace session {

namespace {
base::Error closedPipe() { return base::Error("write on closed pipe"); }
}  // namespace

asio::awaitable<base::Error> BodyPipe::write(base::Context ctx, base::Bytes piece) {
  auto waiter = std::make_shared<Waiter>();
  base::Event wake;
  {
    std::lock_guard lock(mu_);
    if (readClosed_) co_return readErr_ ? readErr_ : closedPipe();
    if (writeClosed_) co_return writeErr_ ? writeErr_ : closedPipe();
    if (waiter_) co_return base::Error("pipe busy: a piece is on its way");
    piece_ = std::move(piece);
    waiter_ = waiter;
    wake = takeReaderWake();
  }
  wake.raise();
  auto wait = ctx.run(waiter->done.wait());
  auto got = co_await std::move(wait);
  if (!got) {
    // Given up: the piece must not reach the reader after the writer left.
    std::lock_guard lock(mu_);
    if (waiter_ == waiter) {
      waiter_.reset();
      piece_.reset();
    }
    co_return got.error();
  }
  co_return waiter->err;
}

void BodyPipe::closeWrite(base::Error why) {
  std::shared_ptr<Waiter> failed;
  base::Event wake;
  {
    std::lock_guard lock(mu_);
    if (writeClosed_) return;
    writeClosed_ = true;
    writeErr_ = why;
    if (why) {
      failed = std::exchange(waiter_, nullptr);
      piece_.reset();
    }
    wake = takeReaderWake();
  }
  wake.raise();
  if (failed) {
    failed->err = why;
    failed->done.raise();
  }
}

asio::awaitable<base::Result<std::optional<base::Bytes>>> BodyPipe::read(base::Context ctx) {
  for (;;) {
    base::Event wake;
    {
      std::lock_guard lock(mu_);
      if (readClosed_) co_return readErr_;
      if (piece_) {
        std::optional<base::Bytes> out = std::move(piece_);
        piece_.reset();
        co_return out;
      }
      if (writeClosed_) {
        if (writeErr_) co_return writeErr_;
        co_return std::optional<base::Bytes>();
      }
      wake = readerWake_;
    }
    auto wait = ctx.run(wake.wait());
    auto got = co_await std::move(wait);
    if (!got) co_return got.error();
  }
}

void BodyPipe::consumed() {
  std::shared_ptr<Waiter> done;
  {
    std::lock_guard lock(mu_);
    done = std::exchange(waiter_, nullptr);
  }
  if (done) done->done.raise();
}

void BodyPipe::closeRead(base::Error why) {
  std::shared_ptr<Waiter> failed;
  base::Event wake;
  {
    std::lock_guard lock(mu_);
    if (readClosed_) return;
    readClosed_ = true;
    readErr_ = why ? why : base::Error("read on closed pipe");
    failed = std::exchange(waiter_, nullptr);
    piece_.reset();
    wake = takeReaderWake();
  }
  wake.raise();
  if (failed) {
    failed->err = readErr_;
    failed->done.raise();
  }
}

}  // namespace session
