// The sender's SACK scoreboard and loss recovery (RFC 6675) for lwIP's TCP.
//
// lwIP's receiver reports the blocks it holds beyond a hole, but its sender
// repairs one hole per round trip (NewReno). With the scoreboard, every hole
// the SACK blocks show lost is retransmitted as soon as the congestion window
// has room, all within the round trip in which the losses show up.
//
// What the scoreboard holds, per pcb (extension slot 2, made on the first
// SACK block the peer sends, freed with the pcb):
// - the SACKed ranges above the cumulative ACK, sorted, disjoint, merged;
// - during a recovery: HighRxt, the end of the highest hole retransmitted,
//   and a cursor into the unacked queue where the search for the next hole
//   resumes.
//
// Invariants:
// - the cursor is either null or a segment of the unacked queue whose first
//   sequence number is `cursorSeq`; it is dropped whenever lwIP moves
//   segments out of that queue (brisel_sack_requeued), and is valid while
//   `cursorSeq` is not below the cumulative ACK (only fully acknowledged
//   segments are freed, from the head);
// - a recovery runs from lwIP's fast retransmit until lwIP leaves fast
//   recovery or a retransmission timeout requeues the whole queue; it never
//   outlives TF_INFR.
//
// Congestion control during a recovery: with CUBIC the target is lwIP's
// ssthresh, the pipe (the data the scoreboard thinks is still in the
// network) is brought down to it by proportional rate reduction; with the
// model-based controller the pipe stays within the model's window. Holes go first, in place;
// whatever room is left is handed to tcp_output through pcb->cwnd for new
// data. lwIP restores cwnd to ssthresh when the recovery ends.
//
// Locking: none; lwIP calls all of this on the netstack's one core thread.
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "congestion.h"
#include "flight.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "netstack_hooks.h"

namespace {

constexpr int kSlot = 2;
// Segments SACKed above a hole before it counts as lost (DupThresh).
constexpr std::uint32_t kDupThresh = 3;
// A window of 3 MiB has at most about a thousand holes; blocks past this
// many ranges are not recorded, which only makes the sender more cautious.
constexpr std::size_t kMaxRanges = 2048;

struct Range {
  u32_t left, right;  // [left, right)
};

struct Board {
  std::vector<Range> ranges;
  bool recovering = false;
  u32_t highRxt = 0;
  struct tcp_seg* cursor = nullptr;
  u32_t cursorSeq = 0;
  // Proportional rate reduction: what was in flight when the recovery
  // began, what the peer has received since and what was sent since.
  u32_t recoverFs = 0;
  u64_t prrDelivered = 0, prrOut = 0;
  // The cumulative ACK, SACKed bytes and snd_nxt as the last ACK left them.
  u32_t prevUna = 0, prevSacked = 0, prevSndNxt = 0;
};

void destroyBoard(u8_t, void* data) { delete static_cast<Board*>(data); }

constexpr tcp_ext_arg_callbacks kCallbacks = {&destroyBoard, nullptr};

Board* boardOf(const struct tcp_pcb* pcb) { return static_cast<Board*>(pcb->ext_args[kSlot].data); }

// Offsets from the cumulative ACK order sequence numbers across wrap-around.
u32_t offset(const struct tcp_pcb* pcb, u32_t seq) { return seq - pcb->lastack; }

u32_t segSeq(const struct tcp_seg* seg) { return lwip_ntohl(seg->tcphdr->seqno); }

// Drops what the cumulative ACK has covered.
void prune(Board& b, const struct tcp_pcb* pcb) {
  auto& r = b.ranges;
  std::size_t drop = 0;
  while (drop < r.size() && TCP_SEQ_LEQ(r[drop].right, pcb->lastack)) ++drop;
  r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(drop));
  if (!r.empty() && TCP_SEQ_LT(r.front().left, pcb->lastack)) r.front().left = pcb->lastack;
}

// The first range that ends at or after `seq`.
std::vector<Range>::iterator firstEndingFrom(Board& b, const struct tcp_pcb* pcb, u32_t seq) {
  return std::lower_bound(b.ranges.begin(), b.ranges.end(), offset(pcb, seq),
                          [&](const Range& x, u32_t v) { return offset(pcb, x.right) < v; });
}

// Adds [left, right) to the ranges. Each part of the block that no range
// held before is handed to `added`, with the range that holds it once the
// block is merged. A block that would need a range beyond kMaxRanges is
// not recorded.
template <class Added>
void insert(Board& b, const struct tcp_pcb* pcb, u32_t left, u32_t right, Added added) {
  auto& r = b.ranges;
  const u32_t lo = offset(pcb, left), hi = offset(pcb, right);
  // First range that ends at or after `left`, and first that starts after `right`.
  auto first = firstEndingFrom(b, pcb, left);
  auto last = std::upper_bound(first, r.end(), hi,
                               [&](u32_t v, const Range& x) { return v < offset(pcb, x.left); });
  if (first == last) {
    if (r.size() >= kMaxRanges) return;
    r.insert(first, Range{left, right});
    added(left, right, left, right);
    return;
  }
  const u32_t mergedLeft = offset(pcb, first->left) < lo ? first->left : left;
  const u32_t mergedRight = offset(pcb, (last - 1)->right) > hi ? (last - 1)->right : right;
  u32_t from = left;
  for (auto it = first; it != last; ++it) {
    if (offset(pcb, it->left) > offset(pcb, from)) added(from, it->left, mergedLeft, mergedRight);
    if (offset(pcb, it->right) > offset(pcb, from)) from = it->right;
  }
  if (offset(pcb, from) < hi) added(from, right, mergedLeft, mergedRight);
  first->left = mergedLeft;
  first->right = mergedRight;
  r.erase(first + 1, last);
}

u32_t sackedTotal(const Board& b) {
  u32_t sum = 0;
  for (const Range& x : b.ranges) sum += x.right - x.left;
  return sum;
}

// SACKed bytes within [from, to).
u32_t sackedIn(const Board& b, const struct tcp_pcb* pcb, u32_t from, u32_t to) {
  const u32_t lo = offset(pcb, from), hi = offset(pcb, to);
  u32_t sum = 0;
  for (const Range& x : b.ranges) {
    const u32_t l = std::max(offset(pcb, x.left), lo), r = std::min(offset(pcb, x.right), hi);
    if (l < r) sum += r - l;
  }
  return sum;
}

u32_t notSacked(const Board& b, const struct tcp_pcb* pcb, u32_t from, u32_t to) {
  if (offset(pcb, to) <= offset(pcb, from)) return 0;
  return (to - from) - sackedIn(b, pcb, from, to);
}

// Below this point every byte not SACKed is lost: DupThresh ranges, or more
// than DupThresh - 1 segments' worth of bytes, are SACKed above it (IsLost).
u32_t lostEdge(const Board& b, const struct tcp_pcb* pcb) {
  u32_t bytes = 0, count = 0;
  for (auto it = b.ranges.rbegin(); it != b.ranges.rend(); ++it) {
    bytes += it->right - it->left;
    ++count;
    if (count >= kDupThresh || bytes > (kDupThresh - 1) * pcb->mss) return it->left;
  }
  return pcb->lastack;
}

bool fullySacked(const Board& b, const struct tcp_pcb* pcb, u32_t from, u32_t to) {
  const u32_t lo = offset(pcb, from), hi = offset(pcb, to);
  auto it = std::upper_bound(b.ranges.begin(), b.ranges.end(), lo,
                             [&](u32_t v, const Range& x) { return v < offset(pcb, x.left); });
  if (it == b.ranges.begin()) return false;
  --it;
  return offset(pcb, it->right) >= hi;
}

// The first segment at or above HighRxt, below `edge`, not wholly SACKed
// (NextSeg's first rule); null when there is none.
struct tcp_seg* nextLost(Board& b, struct tcp_pcb* pcb, u32_t edge) {
  struct tcp_seg* seg = b.cursor;
  if (seg == nullptr || TCP_SEQ_LT(b.cursorSeq, pcb->lastack)) seg = pcb->unacked;
  for (; seg != nullptr; seg = seg->next) {
    const u32_t start = segSeq(seg), end = start + TCP_TCPLEN(seg);
    b.cursor = seg;
    b.cursorSeq = start;
    if (offset(pcb, end) <= offset(pcb, b.highRxt)) continue;
    if (offset(pcb, start) >= offset(pcb, edge)) return nullptr;
    // A segment lost again after it was resent is RACK's to find.
    if (!fullySacked(b, pcb, start, end) && !netstack::detail::flight::resent(pcb, start)) {
      return seg;
    }
  }
  return nullptr;
}

}  // namespace

namespace netstack::detail::sack {

u32_t coveredEnd(const struct tcp_pcb* pcb, u32_t seq) {
  Board* b = boardOf(pcb);
  if (b == nullptr) return seq;
  prune(*b, pcb);  // ranges below the cumulative ACK would break the order
  auto it = firstEndingFrom(*b, pcb, seq + 1);
  if (it == b->ranges.end() || offset(pcb, it->left) > offset(pcb, seq)) return seq;
  return it->right;
}

}  // namespace netstack::detail::sack

extern "C" {

void brisel_sack_block(struct tcp_pcb* pcb, u32_t left, u32_t right) {
  // Only blocks within what is outstanding; anything else (stale, D-SACK,
  // forged) is ignored.
  if (!TCP_SEQ_LT(left, right) || !TCP_SEQ_GT(left, pcb->lastack) ||
      TCP_SEQ_GT(right, pcb->snd_nxt)) {
    return;
  }
  Board* b = boardOf(pcb);
  if (b == nullptr) {
    b = new (std::nothrow) Board;
    if (b == nullptr) return;
    pcb->ext_args[kSlot].data = b;
    pcb->ext_args[kSlot].callbacks = &kCallbacks;
  }
  insert(*b, pcb, left, right, [pcb](u32_t l, u32_t r, u32_t ml, u32_t mr) {
    netstack::detail::flight::sacked(pcb, l, r, ml, mr);
  });
}

void brisel_sack_enter(struct tcp_pcb* pcb) {
  Board* b = boardOf(pcb);
  if (b == nullptr) return;  // a peer without SACK: NewReno alone
  b->recovering = true;
  b->cursor = nullptr;
  // lwIP has just requeued the first unacked segment; it counts as sent.
  b->highRxt = pcb->lastack;
  if (pcb->unsent != nullptr && segSeq(pcb->unsent) == pcb->lastack) {
    b->highRxt = pcb->lastack + TCP_TCPLEN(pcb->unsent);
  }
  b->recoverFs = pcb->snd_nxt - pcb->lastack;
  b->prrDelivered = 0;
  b->prrOut = b->highRxt - pcb->lastack;
  b->prevUna = pcb->lastack;
  b->prevSacked = sackedTotal(*b);
  b->prevSndNxt = pcb->snd_nxt;
}

void brisel_sack_requeued(struct tcp_pcb* pcb) {
  brisel_pace_resent(pcb);
  Board* b = boardOf(pcb);
  if (b == nullptr) return;
  b->cursor = nullptr;
  // A timeout sends everything again: the peer may have dropped what it SACKed.
  if (pcb->unacked == nullptr) {
    b->ranges.clear();
    b->recovering = false;
  }
}

int brisel_sack_recovering(const struct tcp_pcb* pcb) {
  const Board* b = boardOf(pcb);
  return b != nullptr && b->recovering;
}

void brisel_sack_ack(struct tcp_pcb* pcb) {
  Board* b = boardOf(pcb);
  if (b == nullptr) return;
  prune(*b, pcb);
  if (!b->recovering) return;
  if (!(pcb->flags & TF_INFR) || (pcb->flags & TF_RTO)) {
    b->recovering = false;
    b->cursor = nullptr;
    return;
  }
  if (TCP_SEQ_LT(b->highRxt, pcb->lastack)) b->highRxt = pcb->lastack;
  const u32_t una = pcb->lastack, nxt = pcb->snd_nxt, edge = lostEdge(*b, pcb);
  // Not SACKed and not lost, plus every retransmission not yet SACKed
  // (SetPipe); a hole above `edge` that was retransmitted counts twice.
  const u32_t lowRxt = offset(pcb, b->highRxt) < offset(pcb, edge) ? b->highRxt : edge;
  u32_t pipe = notSacked(*b, pcb, edge, nxt) + notSacked(*b, pcb, una, lowRxt) +
               notSacked(*b, pcb, edge, b->highRxt);
  // What this ACK reports delivered: the cumulative ACK's advance plus the
  // change in SACKed bytes (which fall as the cumulative ACK covers them).
  const u32_t sacked = sackedTotal(*b);
  const auto delivered =
      std::max<std::int64_t>(0, std::int64_t(una - b->prevUna) + sacked - b->prevSacked);
  b->prrDelivered += u64_t(delivered);
  b->prrOut += nxt - b->prevSndNxt;  // new data tcp_output sent since the last ACK
  b->prevUna = una;
  b->prevSacked = sacked;
  b->prevSndNxt = nxt;
  // Proportional rate reduction (RFC 6937, with the slow-start reduction
  // bound): while more than ssthresh is in flight, send in proportion to
  // what is delivered, so that the window shrinks to ssthresh over one round
  // trip instead of a burst of retransmissions at once; below it, regrow
  // towards ssthresh no faster than slow start. The model-based controller
  // takes no loss for a signal: what is in flight stays within its window.
  const u64_t ssthresh = pcb->ssthresh;
  const std::uint64_t modelWindow = netstack::detail::congestion::recoveryWindow(pcb);
  std::int64_t room;
  if (modelWindow > 0) {
    room = std::int64_t(modelWindow) - std::int64_t(pipe);
  } else if (pipe > ssthresh) {
    const u64_t fs = std::max<u32_t>(b->recoverFs, 1);
    room = std::int64_t((b->prrDelivered * ssthresh + fs - 1) / fs) - std::int64_t(b->prrOut);
  } else {
    const std::int64_t limit =
        std::max<std::int64_t>(std::int64_t(b->prrDelivered) - std::int64_t(b->prrOut), delivered) +
        pcb->mss;
    room = std::min<std::int64_t>(std::int64_t(ssthresh - pipe), limit);
  }
  // What RACK marked lost goes first, then the holes DupThresh shows.
  for (;;) {
    if (room < pcb->mss) break;
    struct tcp_seg* seg = netstack::detail::flight::nextLost(pcb);
    const bool byTime = seg != nullptr;
    if (!byTime) seg = nextLost(*b, pcb, edge);
    if (seg == nullptr || std::int64_t(TCP_TCPLEN(seg)) > room) break;
    if (brisel_tcp_resend(pcb, seg) != ERR_OK) break;
    brisel_pace_resent(pcb);
    if (!byTime) b->highRxt = segSeq(seg) + TCP_TCPLEN(seg);
    room -= TCP_TCPLEN(seg);
    b->prrOut += TCP_TCPLEN(seg);
  }
  // New data fills what room is left: tcp_output sends while a segment's
  // end minus the cumulative ACK fits in cwnd.
  pcb->cwnd = (tcpwnd_size_t)((nxt - una) + u32_t(std::max<std::int64_t>(room, 0)));
}

}  // extern "C"
