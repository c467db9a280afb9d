// The splice that copies bytes both ways between the two connections of a
// TCP module's forwarding.
//
//   a --read--> buffer a->b --write--> b
//   a <--write-- buffer b->a <--read--- b
//
// Each direction has one buffer of kSpliceBuffer bytes, made once per splice.
// A direction ends when its source reports end of stream or an error (or a
// write fails); it then closes the write side of its destination, so a half
// close passes through and the other direction keeps flowing. When both
// directions have ended, both connections are closed.
//
// Threading: the two streams of one splice share one strand, and the splice
// runs on it (stream.h).
#pragma once

#include <cstddef>
#include <memory>

#include "base/asio.h"
#include "engine/stream.h"

namespace engine {

// Bytes per direction of a splice.
inline constexpr std::size_t kSpliceBuffer = 64 * 1024;

// Copies both ways until both directions have ended, then closes both
// streams. Runs on the strand that `a` and `b` share.
asio::awaitable<void> splice(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b);

}  // namespace engine
