// A control server for integration tests and the local lab.
//
// Speaks the control protocol over WebSocket at /subnet-control/1 on
// 127.0.0.1, keeps its model in memory, and takes admin commands (JSON
// objects) through `admin` or as HTTP POST /admin on the same port:
//
//   {"op":"subnet","name":N,"owner":DID,"device_limit":K}
//   {"op":"invite","code":C,"subnet":N,"inviter":DID,"exp":T,"card":{..},"invite":{..}}
//   {"op":"member","subnet":N,"did":DID,"name":LABEL,"key":KEY}  kept joins are told
//   {"op":"move","subnet":N,"key":KEY}  the member gets a new address; kept joins are told
//   {"op":"outcome","did":DID,"outcome":TEXT,"peers":true}  peers event first when asked
//   {"op":"fault","on":OP|"challenge","kind":K,"count":N,"error":{..},"raw":TEXT,
//    "before":[TEXT..],"after":[TEXT..],"repeat":R}
//       kinds: "version" (the reply's v is subnet-control/3), "error" (the given error
//       object instead of the reply), "silence" (no reply), "drop" (the connection is
//       closed), "binary" or "raw" (`raw` instead of the reply), "big" (a message over
//       1 MiB), "flood" (`raw` sent R times, then the reply), "" (the reply);
//       `before` and `after` are sent around it
//   {"op":"ticket_life","seconds":S,"subnet":N}  tickets issued from now on; no subnet: all
//   {"op":"drop","key":KEY} or {"op":"drop","did":DID}  closes the node's kept connections
//   {"op":"remove","subnet":N,"key":KEY|"did":DID}  the rest are told the new member list
//   {"op":"push","key":KEY|"did":DID,"raw":TEXT}  TEXT as one message on the kept connections
//   {"op":"state"}
//
// The node-directed commands answer with how many connections they reached:
// {"dropped":N}, {"sent":N}. A moved node sees its new address at its next join.
//
// Faults apply to the next `count` (default 1) matching messages, first
// added first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/asio.h"
#include "model.h"

namespace tools {

class ControlServer {
 public:
  // Binds `port` (0: any free port) on the options' listen address at once.
  ControlServer(std::uint16_t port, Options options);
  ~ControlServer();

  std::uint16_t port() const { return port_; }
  // "<listen address>:<port>", the address nodes are configured with.
  std::string address() const;

  // Serves on a thread of its own (tests), or on the calling thread until stopped.
  void start();
  void run();
  void stop();

  // Runs one admin command on the server's thread; thread-safe.
  std::string admin(const std::string& command);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tools
