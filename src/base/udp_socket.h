// A UDP socket that several threads use at once and any of them may close.
//
// An Asio socket is not safe to close while another thread starts an
// operation on it or writes with it: the close rewrites the descriptor, its
// state and the reactor's record while the other thread reads them. Every use
// here (a send, the start of a receive, a look at the local address) enters a
// base::CloseGate first, and close() shuts it and waits until the uses inside
// have left before it closes the descriptor. After close() returns nothing touches
// the descriptor again: later sends and receives fail with bad_descriptor, and
// a receive that was pending completes with operation_aborted.
//
// The gate is one atomic counter, so a send costs two atomic operations and
// no allocation, lock or hop to another thread (a receive two more, for the
// reference it keeps while it starts). Uses inside the gate only read
// the Asio socket; the one write Asio makes when an operation first starts
// (marking the descriptor non-blocking for the reactor) is done by create(),
// before the socket is shared.
//
// Locking: no lock of its own; the gate's serves close() alone.
//
// Platform parts (udp_socket_linux.cpp, udp_socket_win.cpp): reads without a
// wait, coalesced reads and segmented sends.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/asio.h"
#include "base/close_gate.h"
#include "base/result.h"

namespace base {

class SharedUdpSocket : public std::enable_shared_from_this<SharedUdpSocket> {
 public:
  using Endpoint = asio::ip::udp::endpoint;

  // Takes an open (usually bound) socket. Always held by shared pointer: a
  // starting receive keeps a reference.
  static Result<std::shared_ptr<SharedUdpSocket>> create(asio::ip::udp::socket socket);

  SharedUdpSocket(const SharedUdpSocket&) = delete;
  SharedUdpSocket& operator=(const SharedUdpSocket&) = delete;

  using Datagram = std::span<const std::uint8_t>;

  // Writes one datagram; bad_descriptor once closed.
  [[nodiscard]] boost::system::error_code sendTo(asio::const_buffer datagram, const Endpoint& to);
  // Writes each datagram to `to`, in order; where the system can, a run of
  // datagrams of one size leaves in one segmented send (the platform file
  // says how). The first error ends the batch.
  [[nodiscard]] boost::system::error_code sendBatch(std::span<const Datagram> datagrams,
                                                    const Endpoint& to);

  // Where the system can, lets one read return several datagrams of one
  // sender that arrived together; false (and nothing changes) elsewhere.
  // Only for a socket whose every reader passes `segment` to tryReceiveFrom.
  bool coalesceReads();

  // What the system granted a socket, for the log.
  struct Abilities {
    int asked = 0;  // bytes asked for each buffer
    int sendBuffer = 0;
    int receiveBuffer = 0;
    bool segmentedSends = false;
    bool coalescedReads = false;
    // "send buffer N, receive buffer N (M asked); segmented sends on, coalesced reads off"
    std::string text() const;
  };
  // Asks for send and receive buffers of `bufferBytes` each and coalesced
  // reads (as coalesceReads), and reads back what the system granted.
  Abilities tune(int bufferBytes);

  // Reads if a datagram is waiting, without waiting: would_block when none
  // is (always, where the system cannot tell), bad_descriptor once closed. A
  // reader that drains the socket this way before it waits saves the hop
  // through the executor that an asynchronous read which completes at once
  // still makes. With coalesced reads, `segment` is the size of each of the
  // datagrams the buffer then holds one after the other (the last may be
  // shorter), and 0 when it holds one.
  std::size_t tryReceiveFrom(asio::mutable_buffer buffer, Endpoint& from,
                             boost::system::error_code& ec, std::size_t* segment = nullptr);
  // True where tryReceiveFrom can find a datagram without waiting.
  static constexpr bool kReadsWithoutWait =
#if defined(BOOST_ASIO_HAS_IOCP)
      false;
#else
      true;
#endif

  // Completes once a read would find a datagram (or the socket closed); once
  // closed the handler gets bad_descriptor (through the executor).
  template <class Token>
  auto asyncWaitReadable(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          const std::shared_ptr<SharedUdpSocket> self = shared_from_this();
          if (!self->gate_.enter()) {
            auto ex = asio::get_associated_executor(handler, self->executor_);
            asio::post(ex, asio::append(std::move(handler),
                                        boost::system::error_code(asio::error::bad_descriptor)));
            return;
          }
          self->socket_.async_wait(asio::socket_base::wait_read, std::move(handler));
          self->gate_.leave();
        },
        token);
  }

  // Reads one datagram, as the socket's async_receive_from does; once closed
  // the handler gets bad_descriptor (through the executor, never inline).
  template <class Token>
  auto asyncReceiveFrom(asio::mutable_buffer buffer, Endpoint& from, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer, Endpoint* from) {
          // Once the read is started its handler may run on another thread,
          // end the caller's coroutine and with it this function object and
          // the caller's reference: only locals are used from here on.
          const std::shared_ptr<SharedUdpSocket> self = shared_from_this();
          if (!self->gate_.enter()) {
            auto ex = asio::get_associated_executor(handler, self->executor_);
            asio::post(ex, asio::append(std::move(handler),
                                        boost::system::error_code(asio::error::bad_descriptor),
                                        std::size_t{0}));
            return;
          }
          self->socket_.async_receive_from(buffer, *from, std::move(handler));
          self->gate_.leave();
        },
        token, buffer, &from);
  }

  // Reads one datagram as asyncReceiveFrom does, and where reads coalesce
  // also the size of the datagrams the buffer then holds one after the
  // other (`segment`; 0 when it holds one). For systems whose reads complete
  // on their own (kReadsWithoutWait false); elsewhere `segment` is always 0
  // and coalesced reads come through tryReceiveFrom.
  template <class Token>
  auto asyncReceiveMsg(asio::mutable_buffer buffer, Endpoint& from, std::size_t& segment,
                       Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer, Endpoint* from, std::size_t* segment) {
          startReceiveMsg(buffer, from, segment, ReceiveHandler(std::move(handler)));
        },
        token, buffer, &from, &segment);
  }

  // The bound address; bad_descriptor once closed.
  Endpoint localEndpoint(boost::system::error_code& ec);

  // False from the moment close() begins.
  bool isOpen() const { return gate_.isOpen(); }

  // Waits for the uses in progress, then closes the descriptor. Any number of
  // threads may call it; each returns once the descriptor is closed.
  void close();

 private:
  explicit SharedUdpSocket(asio::ip::udp::socket socket);

  // The kernel's limits for one segmented send: segments, and bytes in all
  // (what fits one IPv4 UDP datagram).
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxSegmentedBytes = 65507;
  // The end of the longest run from `from` that one segmented send takes:
  // datagrams of one size, the last of which may be shorter.
  static std::size_t runEnd(std::span<const Datagram> datagrams, std::size_t from);
  // Where the system has segmented sends at all, and they work (probed once).
  static bool segmentedSendsWork();

  using ReceiveHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  // Starts asyncReceiveMsg's read (the platform files).
  void startReceiveMsg(asio::mutable_buffer buffer, Endpoint* from, std::size_t* segment,
                       ReceiveHandler handler);

  asio::ip::udp::socket socket_;
  const asio::any_io_executor executor_;
  CloseGate gate_;
  // Cleared once the system refused a segmented send.
  std::atomic<bool> segmenting_{segmentedSendsWork()};
};

}  // namespace base
