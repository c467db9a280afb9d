// The session actor that serves the host API "node-api/2".
//
// One actor task runs steps from `inbox_` one at a time; only steps read or
// change session state. Work that waits runs on tasks of its own and reports
// back with `post`. The emitter task writes the queued lines in queue order
// and runs each line's `sent` procedure after writing it.
//
// System mode adds one thread, `blocking_`, for the operating-system calls
// that may block for seconds: the DNS lease's clean, lock, install and
// removal, and making the engine (which opens the interface). They run there
// in the order asked and report by posting, so neither the actor nor a
// thread of the runtime waits on them. A teardown's "idle" state follows the
// interface's close and the lease's removal (teardown's `then`), so the host
// hears "idle" once the interface is gone, with a failed removal in it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/api_error.h"
#include "base/asio.h"
#include "base/clocks.h"
#include "base/event.h"
#include "base/json.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/wait_group.h"
#include "control/statement.h"
#include "session/command.h"
#include "session/config.h"
#include "session/http_peer.h"
#include "session/live.h"
#include "session/node.h"
#include "session/state.h"
#include "session/system.h"

namespace session {

// 0: user-space TCP/IP stack; 1: the operating-system interface. The mode
// values 1 and 2 (routed: the environment already sends the zone's lookups
// to 127.0.0.1:53) are both System; they differ only in the platform under
// the DNS guard, which the session's maker chooses (System, system.h).
enum class Mode { UserSpace = 0, System = 1 };

// The pause before retry `attempt` (0 for the first): 2^attempt seconds, at
// most 30 seconds (upkeep.cpp).
std::chrono::seconds retryPause(unsigned attempt);

// The timed waits of a connection, named so that tests can tell them apart.
enum class Wait { KeepAlive, Redial, Rejoin, Renew };

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Emit = std::function<void(std::string_view line)>;
  using Step = std::function<void()>;

  // Checks the configuration line and starts the actor and emitter tasks on
  // `ex`; the ready event is the first line emitted. `modeValue` is 0, 1 or 2
  // (2: system mode whose environment already routes name lookups); with 1
  // or 2, `system` carries the interface factory and the DNS guard. A refused
  // configuration gives an error carrying its api::Error; nothing is emitted.
  static base::Result<std::shared_ptr<Session>> create(asio::any_io_executor ex,
                                                       std::string_view firstLine, int modeValue,
                                                       std::string stun, Emit emit,
                                                       System system = {});

  // Queues one input line for the actor; dropped after close.
  void send(std::string line);

  // Ends the session: answers what is running with "cancelled", reports
  // "idle", writes every queued line, and returns once all is written; then
  // closes the DNS guard and returns its error (the node's own DNS
  // configuration may remain).
  base::Error close();

  // Queues a step for the actor task; false once the session is ending.
  bool post(Step step);

  // Queues one line of JSON; `sent` runs right after it is written. Dropped
  // (with `sent` not run) once the output has closed.
  void sendThen(std::string json, std::function<void()> sent = {});

  // Replaces and reports the state (actor only).
  void setState(State s);

  // The state with the connection's node, peers and relay recomputed (actor only).
  State snapshot() const;

  // Answers a registered command exactly once (actor only). `resultJson` is
  // the encoded result; an empty one means an empty object.
  void finish(const CommandPtr& c, std::string resultJson, std::optional<api::Error> error);

  // Signing delegation (sign.cpp): has the host sign `statement` for `did`
  // and waits for its answer, at most 120 seconds or until `ctx` ends. Called
  // from worker tasks, never from the actor.
  struct Signature {
    std::string proof, grant, bundle;
  };
  asio::awaitable<base::Result<Signature>> sign(base::Context ctx, std::string did,
                                                control::Statement statement);

  // Makes the context that bounds a wait of `limit` within `parent`. Tests
  // replace it to end such waits without waiting; set before any command.
  using Deadline =
      std::function<base::Context(const base::Context& parent, std::chrono::seconds limit)>;
  void setDeadline(Deadline d) { deadline_ = std::move(d); }

  // Waits `d` under `ctx`: true when the time ran out, false when the context
  // ended first. Tests replace it (and the clocks, and the node factory)
  // to step upkeep without waiting; set before any command.
  using Pause = std::function<asio::awaitable<bool>(Wait what, base::Context ctx,
                                                    std::chrono::nanoseconds d)>;
  static Pause realPause();
  void setPause(Pause p) { pause_ = std::move(p); }
  void setClocks(base::Clocks c) { clocks_ = std::move(c); }
  void setNodeFactory(NodeFactory f) { nodeFactory_ = std::move(f); }

  // Whether `c` is registered and unanswered (actor only).
  bool isRunning(const CommandPtr& c) const {
    auto it = running_.find(c->id);
    return it != running_.end() && it->second == c;
  }

  const Config& cfg() const { return cfg_; }
  Mode mode() const { return mode_; }
  const std::string& stun() const { return stun_; }
  const Key& publicKey() const { return public_; }
  asio::any_io_executor executor() const { return ex_; }

 private:
  struct Outgoing {
    std::string raw;
    std::function<void()> sent;
  };
  using Op = void (Session::*)(const CommandPtr&, const base::json::Value& line);
  struct CommandSpec;

  Session(asio::any_io_executor ex, CheckedConfig cfg, Mode mode, std::string stun, Emit emit,
          System system);

  asio::awaitable<void> runActor();
  asio::awaitable<void> runEmitter();
  void emitReady();
  void finalStep();

  // Command lines (commands.cpp).
  static const CommandSpec* findCommand(std::string_view name);
  void handle(const std::string& line);
  void fail(std::int64_t id, const api::Error& e);
  bool checkAtDispatch(const CommandSpec& spec, const CommandPtr& c, const base::json::Value& line);

  // Operations of the command table.
  void opState(const CommandPtr& c, const base::json::Value& line);
  void opDisconnect(const CommandPtr& c, const base::json::Value& line);
  void opCancel(const CommandPtr& c, const base::json::Value& line);

  // Signing delegation (sign.cpp).
  struct Answer {
    Signature signature;
    bool refused = false;
  };
  using AnswerQueue = base::Queue<Answer>;
  // A request the host has not answered yet. Once the waiting operation's
  // context or the wait's time limit has ended, the request counts as gone,
  // even before the cleanup step that its waiter posts has run.
  struct PendingSign {
    std::shared_ptr<AnswerQueue> queue;
    base::Context ctx, limit;
    bool ended() const { return ctx.ended() || limit.ended(); }
  };
  void opSigned(const CommandPtr& c, const base::json::Value& line);
  void opRefuse(const CommandPtr& c, const base::json::Value& line);
  // The pending request of a "signed" or "refuse" line, taken out of
  // `signs_`; requests whose wait has ended are dropped first.
  std::shared_ptr<AnswerQueue> takeSign(const CommandPtr& c, const base::json::Value& line);

  // Invitation and subnet commands (subnets.cpp).
  void opLookup(const CommandPtr& c, const base::json::Value& line);
  void opEnter(const CommandPtr& c, const base::json::Value& line);
  void opSubnets(const CommandPtr& c, const base::json::Value& line);
  void opGone(const CommandPtr& c, const base::json::Value& line);
  // Runs `work` on a task of its own and answers `c` with its outcome (an
  // encoded result, or an error mapped for the host).
  void startWorker(const CommandPtr& c, asio::awaitable<base::Result<std::string>> work);

  // Connection lifecycle (connect.cpp).
  struct Joined {
    ConnPtr link;
    control::Admission admission;
  };
  struct Login {
    ConnPtr link;
    NodePtr node;
    control::Admission admission;
  };
  bool current(std::uint64_t epoch) const { return epoch == epoch_ && live_ != nullptr; }
  void opConnect(const CommandPtr& c, const base::json::Value& line);
  // Dial, join statement, the host's signature, "subnet.join", the checked
  // admission: the login's first steps and every rejoin.
  asio::awaitable<base::Result<Joined>> joinSubnet(base::Context ctx, std::string did,
                                                   std::string subnet);
  // Starts the login task of the current connection.
  void startLogin(const CommandPtr& c);
  // System mode: the clean-up of "connect" has ended with `failed`.
  void cleaned(std::uint64_t epoch, const CommandPtr& c, const base::Error& failed);
  asio::awaitable<void> doLogin(CommandPtr c, std::uint64_t epoch, std::string did,
                                std::string subnet, engine::Network network,
                                std::shared_ptr<sys::Interface> iface,
                                std::shared_ptr<DnsLease> lease);
  void loginDone(std::uint64_t epoch, const CommandPtr& c, Login login);
  void loginExposed(std::uint64_t epoch, const CommandPtr& c, const control::Admission& admission,
                    std::optional<api::Error> failed);
  void loginFailed(std::uint64_t epoch, const CommandPtr& c, const api::Error& e);
  void firstCommit(std::uint64_t epoch, const control::Admission& admission,
                   std::shared_ptr<const lan::View> view);
  // System mode: the DNS install task of the first commit.
  void installDns(std::uint64_t epoch);
  void complete(std::uint64_t epoch);
  State connected(const control::Admission& admission, const std::string& interfaceName) const;
  // Ends the connection. `then` runs once the interface has closed and the
  // DNS lease's removal has reported (on a later step; at once in user-space
  // mode), so an "idle" state set by it comes after both and carries a failed
  // removal. Without a connection it still waits in system mode for what an
  // earlier teardown queued.
  void teardown(Step then = {});
  // Ends the connection and reports "idle" with `error`.
  void endWith(std::optional<api::Error> error);
  void watch(std::uint64_t epoch, std::uint64_t gen, base::Context ctx, ConnPtr link);
  void watchDevice(std::uint64_t epoch, base::Context ctx, NodePtr node);
  void deviceLost(std::uint64_t epoch);
  void publish(Live& live, control::Admission admission, std::shared_ptr<const lan::View> view);
  // Runs `work` on a task of its own; what it throws is dropped.
  void spawn(asio::awaitable<void> work);
  // Counts a task in `tasks_` while the token lives; every task holds one.
  std::shared_ptr<void> taskToken();
  // Closes a node on a task of its own (steps never wait for it).
  void closeNode(NodePtr node);
  // Runs a blocking DNS operation on the blocking line and posts `done`
  // with its outcome; `done` is dropped when the session is ending.
  void runDns(std::function<base::Error()> job, std::function<void(base::Error)> done);
  // Runs `job` on the blocking line and waits for its end; false when the
  // line refused it (the session has closed). For tasks, never the actor.
  asio::awaitable<bool> offRuntime(std::function<void()> job);
  // Each task runs on a strand of its own: the two branches of a
  // Context::run race (an Asio parallel group) must not complete on two
  // threads of the pool at once, which ThreadSanitizer showed they did.
  asio::any_io_executor taskExecutor() const { return asio::make_strand(ex_); }

  // Device configuration, peer state and the device settings (configure.cpp).
  void configure(std::uint64_t epoch, std::uint64_t gen, std::vector<control::Peer> peers,
                 std::function<void()> commit);
  void startConfig(std::uint64_t epoch);
  void configured(std::uint64_t epoch, const LivePtr& live, const base::Error& outcome);
  void peers(std::uint64_t epoch, std::uint64_t gen, std::vector<control::Peer> peers);
  // Checks the newest pushed list and configures it (the device is free).
  void takePushed(std::uint64_t epoch);
  void pathsChanged(std::uint64_t epoch);
  base::Result<std::shared_ptr<const lan::View>> names(const control::Admission& admission) const;
  void nodeStates(State& s) const;
  void opExpose(const CommandPtr& c, const base::json::Value& line);
  void opUnexpose(const CommandPtr& c, const base::json::Value& line);
  void opFilter(const CommandPtr& c, const base::json::Value& line);

  // HTTP over the mesh (http.cpp).
  // A streamed request body: what "write" commands still owe the pipe.
  struct Flow {
    CommandPtr c;                    // the "stream" command that owns it
    std::shared_ptr<BodyPipe> pipe;  // none without a body or after a failed write
    std::int64_t rest = 0;           // body bytes still expected
    CommandPtr write;                // the "write" whose piece is on its way
  };
  using PeerPtr = std::shared_ptr<HttpPeer>;
  void opFetch(const CommandPtr& c, const base::json::Value& line);
  void opStream(const CommandPtr& c, const base::json::Value& line);
  void opWrite(const CommandPtr& c, const base::json::Value& line);
  // Rebuilds the per-peer table of `live` for its admission (after publish).
  void serve(Live& live);
  // Closes the entries of members that `next` drops or moves.
  void pause(Live& live, const std::vector<control::Peer>& next);
  // The table entry of the member that `host` names.
  std::variant<PeerPtr, api::Error> peerFor(const std::string& host) const;
  // Why a result of an exchange with `peer` begun at `epoch` no longer counts.
  [[nodiscard]] std::optional<api::Error> owned(std::uint64_t epoch, const PeerPtr& peer) const;
  // Answers an exchange's command once the ownership check passes.
  void exchanged(std::uint64_t epoch, const CommandPtr& c, const PeerPtr& peer,
                 std::string resultJson, std::optional<api::Error> error);
  // Ends the flow of `c`, if it has one (from finish).
  void closeFlow(const CommandPtr& c);
  void written(const CommandPtr& c, std::int64_t target, const base::Error& failed);
  // The workers of the commands, and the delivery of one event line of a
  // stream to the output (true once the emitter has written it).
  struct HttpExchange;
  using HttpExchangePtr = std::shared_ptr<HttpExchange>;
  static asio::awaitable<void> fetchTask(std::shared_ptr<Session> self, CommandPtr c,
                                         std::uint64_t epoch, PeerPtr peer, HttpExchangePtr x,
                                         Outbound req, std::string body);
  static asio::awaitable<void> streamTask(std::shared_ptr<Session> self, CommandPtr c,
                                          std::uint64_t epoch, PeerPtr peer, HttpExchangePtr x,
                                          Outbound req, std::shared_ptr<BodyPipe> body,
                                          std::uint64_t length);
  static asio::awaitable<void> writeTask(std::shared_ptr<Session> self, CommandPtr c,
                                         std::int64_t target, std::shared_ptr<BodyPipe> pipe,
                                         base::Bytes piece, bool last);
  static asio::awaitable<bool> deliver(std::shared_ptr<Session> self, CommandPtr c,
                                       std::uint64_t epoch, PeerPtr peer, base::Context ctx,
                                       std::string line);

  // Connection upkeep (upkeep.cpp).
  void relayLost(std::uint64_t epoch, const std::string& reason);
  void redial(std::uint64_t epoch, unsigned attempt);
  void dialRelay(std::uint64_t epoch, unsigned attempt);
  void relayDialed(std::uint64_t epoch, unsigned attempt, const base::Error& outcome);
  void controlLost(std::uint64_t epoch, std::uint64_t gen);
  void rejoinLater(std::uint64_t epoch, std::uint64_t gen, unsigned attempt);
  void renewLater(std::uint64_t epoch, std::uint64_t gen, base::Context ctx,
                  std::uint64_t ticketExp);
  void startRejoin(std::uint64_t epoch, std::uint64_t gen, unsigned attempt);
  asio::awaitable<void> rejoin(LivePtr live, std::uint64_t epoch, unsigned attempt);
  void rejoined(std::uint64_t epoch, unsigned attempt, base::Result<Joined> joined);
  void rejoinCommit(std::uint64_t epoch, const control::Admission& admission,
                    std::shared_ptr<const lan::View> view);
  // The relay link's parameters for `admission`: URL, STUN server, hello, deadline.
  asio::awaitable<base::Error> openRelay(NodePtr node, base::Context ctx,
                                         control::Admission admission);

  const asio::any_io_executor ex_;
  const Config cfg_;
  const Mode mode_;
  const std::string stun_;
  const Key private_;
  const Key public_;
  const Emit emit_;
  const System system_;
  // System mode: where the DNS lease's operations and the engine's making
  // (which opens the interface) run; closed by close().
  std::unique_ptr<BlockingLine> blocking_;

  base::Queue<Step> inbox_;
  base::Queue<Outgoing> out_;
  base::Event emitDone_;
  std::once_flag closeOnce_;
  // Every task the session started and that has not ended; close() waits
  // for them at most kTasksEndLimit.
  base::WaitGroup tasks_;
  static constexpr auto kTasksEndLimit = std::chrono::seconds(10);

  // Actor-only state.
  std::uint64_t epoch_ = 0;
  State state_;
  std::map<std::int64_t, CommandPtr> running_;
  std::optional<api::Error> dnsFailed_;
  std::map<std::int64_t, PendingSign> signs_;
  std::int64_t nextSign_ = 0;
  LivePtr live_;
  std::set<std::uint16_t> exposed_;
  std::map<std::int64_t, Flow> flows_;  // by the "stream" command's id
  Deadline deadline_;
  Pause pause_ = realPause();
  base::Clocks clocks_;  // the wall clock tells a ticket's expiry
  NodeFactory nodeFactory_ = engineNodes();
};

}  // namespace session
