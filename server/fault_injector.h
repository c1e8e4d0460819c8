// Network faults on the reference server's send path, repeatable from a seed.
//
// Every datagram the sender produces passes through Process, which may drop
// it (chosen indices, independent random loss, Gilbert-Elliott burst loss),
// cut it short, lengthen it past the largest channel packet, flip one of its
// bits, send it twice, hold it back so that up to |reorder_window| later
// datagrams overtake it, or follow it with a datagram of random bytes. Datagram sealing under a
// wrong key is decided here too (UsesWrongKey) but done by the sender, which owns the keys.
//
// Each fault draws from its own generator, keyed by the seed and the
// datagram's index, so a run is repeated exactly by the same seed and
// switching one fault on or off does not move the pattern of another. The
// index counts the datagrams handed to Process, from 0. Single-threaded.
#ifndef SERVER_FAULT_INJECTOR_H_
#define SERVER_FAULT_INJECTOR_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace cloud::zentrik::server {

struct FaultOptions {
  uint64_t seed = 1;
  // Probability that a datagram is lost on its own.
  double loss_rate = 0.0;
  // Gilbert-Elliott channel: per datagram, the probability of entering the
  // bad state from the good one and of leaving it again; in the bad state a
  // datagram is lost with |burst_loss_rate|. Off while |burst_enter_rate| is 0.
  double burst_enter_rate = 0.0;
  double burst_exit_rate = 0.5;
  double burst_loss_rate = 1.0;
  // Indices of datagrams that are always lost.
  std::set<int64_t> drop_indices;
  double duplicate_rate = 0.0;
  // A held datagram goes out right after the 1st to |reorder_window|th
  // datagram handed in after it (or at Flush).
  double reorder_rate = 0.0;
  int reorder_window = 3;
  // One random bit of the datagram is flipped.
  double corrupt_rate = 0.0;
  // The datagram is cut to a random length below its own.
  double truncate_rate = 0.0;
  // Random bytes are appended to the datagram, making it 541 to
  // kMaxOversizedLength bytes long: more than a channel packet may be.
  double oversize_rate = 0.0;
  // A datagram of 1 to 540 random bytes follows the datagram.
  double garbage_rate = 0.0;
  // The datagram is sealed under a key other than the shared one.
  double wrong_key_rate = 0.0;

  // True when any fault can happen.
  bool enabled() const;
  // Empty when the options are usable, else the reason (a rate outside 0..1,
  // a reorder window below 1 while reordering).
  std::string Validate() const;
};

struct FaultCounts {
  int64_t datagrams = 0;  // handed to Process
  int64_t dropped_by_index = 0;
  int64_t lost_at_random = 0;
  int64_t lost_in_bursts = 0;
  int64_t duplicated = 0;
  int64_t reordered = 0;
  int64_t corrupted = 0;
  int64_t truncated = 0;
  int64_t garbage = 0;
  int64_t wrong_key = 0;
  int64_t oversized = 0;

  std::string ToString() const;
};

class FaultInjector {
 public:
  static constexpr int kMaxGarbageLength = 540;
  // The largest UDP payload of a 1500-byte IPv4 packet.
  static constexpr int kMaxOversizedLength = 1472;

  // Requires: options.Validate() is empty.
  explicit FaultInjector(const FaultOptions& options);
  virtual ~FaultInjector() = default;

  // Whether the datagram that the next Process call receives is to be sealed
  // under a wrong key. Asking twice gives the same answer.
  bool UsesWrongKey() const;
  // Counts a wrong-key seal the sender performed.
  void CountWrongKey() { ++counts_.wrong_key; }

  // Takes the next datagram and appends what goes on the wire now, in order.
  void Process(std::vector<uint8_t> datagram, std::vector<std::vector<uint8_t>>* output);
  // Appends every datagram still held back for reordering.
  void Flush(std::vector<std::vector<uint8_t>>* output);

  const FaultCounts& counts() const { return counts_; }

 private:
  enum Fault {
    kLoss = 1,
    kBurst,
    kDuplicate,
    kReorder,
    kReorderDelay,
    kCorrupt,
    kTruncate,
    kGarbage,
    kWrongKey,
    kOversize,
  };

  // A generator for one fault and one datagram index.
  class Random {
   public:
    explicit Random(uint64_t state) : state_(state) {}
    uint64_t Next();
    // Uniform in [0, 1).
    double NextDouble();
    // Uniform in [0, bound); requires bound > 0.
    uint64_t NextBelow(uint64_t bound);

   private:
    uint64_t state_;
  };

  struct Held {
    int remaining;  // datagrams still to overtake this one
    std::vector<uint8_t> bytes;
  };

  Random RandomFor(Fault fault, int64_t index) const;
  bool Happens(Fault fault, int64_t index, double rate) const;
  // Moves the burst channel one step; true when the datagram is lost there.
  bool AdvanceBurstChannel();
  // One more datagram has gone by every held one: appends those it was the
  // last to overtake.
  void ReleaseOvertaken(std::vector<std::vector<uint8_t>>* output);

  const FaultOptions options_;
  Random burst_random_;
  bool burst_bad_state_ = false;
  std::vector<Held> held_;
  FaultCounts counts_;
};

}  // namespace cloud::zentrik::server

#endif  // SERVER_FAULT_INJECTOR_H_
