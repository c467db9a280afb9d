// Line-protocol mode: one engine on the user-space stack, driven by short text
// commands on standard input, one reply line per command in command order.
// Datagrams received on ports opened by "listen-udp" are reported by event
// lines that may fall between replies, never inside one.
//
// Threads: the calling thread alone reads the input and runs the command
// loop; each command's engine operation runs on the mode's own runtime while
// the loop waits for its result, so a slow "relay" holds back later commands
// but not the event lines, which the engine's receive tasks write through the
// same Output. The end of the input closes the engine, which ends those tasks,
// and then the runtime's threads, before serveLines returns.
#pragma once

namespace entry {

struct Flags;
class LineReader;
class Output;

// Runs the mode over `in` and `out`: the -address check (exit code 2), the
// engine's creation (1 when it fails), "ready", the commands until the input
// ends, the engine's close (0).
int serveLines(const Flags& flags, LineReader& in, Output& out);

}  // namespace entry
