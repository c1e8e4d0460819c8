/*
 * Decides the fate of each datagram with small seeded generators and appends whatever goes on the
 * wire to the caller's output. Process settles loss first, then cuts, lengthens, corrupts,
 * duplicates or holds the datagram, then releases older held ones and finally may add garbage.
 * Apart from the counters, just the burst channel and the held list carry state from one datagram
 * to the next. UsesWrongKey has to be asked before the matching Process call, which moves the
 * index on, and Flush empties the held list at the end of a run.
 */
#include "server/fault_injector.h"

#include <sstream>
#include <utility>

#include "media/common/logging.h"

namespace cloud::zentrik::server {
namespace {

// NaN fails both comparisons and so is rejected too.
bool IsRate(double rate) { return rate >= 0.0 && rate <= 1.0; }

}  // namespace

bool FaultOptions::enabled() const {
  // The burst exit and loss rates are left out: they default to 0.5 and 1.0 and have no effect
  // until a burst can be entered.
  return loss_rate > 0 || burst_enter_rate > 0 || !drop_indices.empty() || duplicate_rate > 0 ||
         reorder_rate > 0 || corrupt_rate > 0 || truncate_rate > 0 || garbage_rate > 0 ||
         wrong_key_rate > 0 || oversize_rate > 0;
}

std::string FaultOptions::Validate() const {
  const std::pair<const char*, double> rates[] = {
      {"loss rate", loss_rate},
      {"burst enter rate", burst_enter_rate},
      {"burst exit rate", burst_exit_rate},
      {"burst loss rate", burst_loss_rate},
      {"duplicate rate", duplicate_rate},
      {"reorder rate", reorder_rate},
      {"corrupt rate", corrupt_rate},
      {"truncate rate", truncate_rate},
      {"garbage rate", garbage_rate},
      {"wrong key rate", wrong_key_rate},
      {"oversize rate", oversize_rate},
  };
  // The first bad rate in table order is the one reported.
  for (const auto& [name, rate] : rates) {
    if (!IsRate(rate)) return std::string("The ") + name + " must lie between 0 and 1.";
  }
  // Process draws the delay with NextBelow(reorder_window), which needs a positive bound.
  if (reorder_rate > 0 && reorder_window < 1) return "The reorder window must be at least 1.";
  for (int64_t index : drop_indices) {
    if (index < 0) return "Datagram indices to drop must not be negative.";
  }
  return "";
}

std::string FaultCounts::ToString() const {
  std::ostringstream text;
  text << datagrams << " datagrams; dropped by index " << dropped_by_index << ", lost at random "
       << lost_at_random << ", lost in bursts " << lost_in_bursts << ", duplicated " << duplicated
       << ", reordered " << reordered << ", corrupted " << corrupted << ", truncated " << truncated
       << ", garbage " << garbage << ", wrong key " << wrong_key << ", oversized " << oversized;
  return text.str();
}

// splitmix64: a tiny generator whose every state gives a well-mixed stream,
// so per-index states need no warm-up.
uint64_t FaultInjector::Random::Next() {
  // Unsigned arithmetic wraps modulo 2^64, which the generator relies on.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double FaultInjector::Random::NextDouble() {
  // The shift keeps 53 bits, as many as a double holds exactly, and the divisor is 2^53. The
  // largest result is 1 - 2^-53, so a rate of 1.0 hits on every draw and a rate of 0 on none.
  return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0);
}

uint64_t FaultInjector::Random::NextBelow(uint64_t bound) {
  CHECK(bound > 0) << "Empty range.";
  return Next() % bound;
}

// RandomFor reads options_.seed, so options_ must stay declared before burst_random_. Index -1
// belongs to no datagram, as those count from 0.
FaultInjector::FaultInjector(const FaultOptions& options)
    : options_(options), burst_random_(RandomFor(kBurst, -1).Next()) {
  CHECK(options_.Validate().empty()) << options_.Validate();
}

// Chains seed, fault and index, the output of one stage feeding the state of the next. The enum
// value of the fault enters the mix, so renumbering Fault changes the patterns that existing seeds
// produce.
FaultInjector::Random FaultInjector::RandomFor(Fault fault, int64_t index) const {
  Random mixer(options_.seed);
  const uint64_t seed_state = mixer.Next();
  Random fault_mixer(seed_state ^ (static_cast<uint64_t>(fault) * 0xD1B54A32D192ED03ull));
  return Random(fault_mixer.Next() ^ (static_cast<uint64_t>(index) * 0x8CB92BA72F3D8DD7ull));
}

bool FaultInjector::Happens(Fault fault, int64_t index, double rate) const {
  if (rate <= 0.0) return false;
  return RandomFor(fault, index).NextDouble() < rate;
}

bool FaultInjector::UsesWrongKey() const {
  // The counter still holds the index that the next Process call will take: 0 before the first
  // call.
  return Happens(kWrongKey, counts_.datagrams, options_.wrong_key_rate);
}

bool FaultInjector::AdvanceBurstChannel() {
  if (options_.burst_enter_rate <= 0.0) return false;
  // Both numbers are drawn even if one goes unused, so datagram n uses draws 2n and 2n + 1
  // whatever state the channel is in.
  const double transition = burst_random_.NextDouble();
  const double loss = burst_random_.NextDouble();
  if (burst_bad_state_) {
    if (transition < options_.burst_exit_rate) burst_bad_state_ = false;
  } else if (transition < options_.burst_enter_rate) {
    burst_bad_state_ = true;
  }
  // The state has already moved: a datagram that enters the bad state can be lost, while the one
  // that leaves it gets through.
  return burst_bad_state_ && loss < options_.burst_loss_rate;
}

void FaultInjector::Process(std::vector<uint8_t> datagram,
                            std::vector<std::vector<uint8_t>>* output) {
  const int64_t index = counts_.datagrams++;

  // Every loss decision is taken for every datagram, so that each pattern
  // depends only on the seed and the index.
  const bool by_index = options_.drop_indices.count(index) != 0;
  const bool at_random = Happens(kLoss, index, options_.loss_rate);
  const bool in_burst = AdvanceBurstChannel();
  // A datagram hit by several losses is counted once, under the first that applies: index, random,
  // burst.
  bool lost = true;
  if (by_index) {
    ++counts_.dropped_by_index;
  } else if (at_random) {
    ++counts_.lost_at_random;
  } else if (in_burst) {
    ++counts_.lost_in_bursts;
  } else {
    lost = false;
  }

  // Kept apart from held_ until ReleaseOvertaken has run; otherwise this datagram would count as
  // overtaking itself, and a delay of 1 would release it at once.
  std::vector<Held> held;
  if (!lost) {
    Random truncate = RandomFor(kTruncate, index);
    if (!datagram.empty() && truncate.NextDouble() < options_.truncate_rate) {
      // The new length runs from 0 to one below the old, so 32 bytes become 0 to 31.
      datagram.resize(truncate.NextBelow(datagram.size()));
      ++counts_.truncated;
    }
    Random oversize = RandomFor(kOversize, index);
    if (oversize.NextDouble() < options_.oversize_rate) {
      constexpr int kFirstOversizedLength = 541;
      // The bound is 1472 - 541 + 1 = 932, which gives lengths from 541 to 1472.
      const size_t length = kFirstOversizedLength +
                            oversize.NextBelow(kMaxOversizedLength - kFirstOversizedLength + 1);
      while (datagram.size() < length) datagram.push_back(static_cast<uint8_t>(oversize.Next()));
      ++counts_.oversized;
    }
    Random corrupt = RandomFor(kCorrupt, index);
    if (!datagram.empty() && corrupt.NextDouble() < options_.corrupt_rate) {
      // Bits are numbered across the datagram: bit 13 is byte 1, mask 1 << 5.
      const uint64_t bit = corrupt.NextBelow(datagram.size() * 8);
      datagram[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      ++counts_.corrupted;
    }
    std::vector<uint8_t> duplicate;
    const bool duplicated = Happens(kDuplicate, index, options_.duplicate_rate);
    if (duplicated) {
      // Copied after the damage above and before the move below, so both copies carry the same
      // bytes.
      duplicate = datagram;
      ++counts_.duplicated;
    }
    if (Happens(kReorder, index, options_.reorder_rate)) {
      const int delay =
          1 + static_cast<int>(RandomFor(kReorderDelay, index).NextBelow(options_.reorder_window));
      held.push_back({delay, std::move(datagram)});
      ++counts_.reordered;
    } else {
      output->push_back(std::move(datagram));
    }
    // The copy goes out at once even when the original is held back, and then arrives first.
    if (duplicated) output->push_back(std::move(duplicate));
  }
  // Runs for lost datagrams as well, so a held one waits for datagrams handed in, not for
  // datagrams delivered.
  ReleaseOvertaken(output);
  for (Held& entry : held) held_.push_back(std::move(entry));

  // Outside the loss branch: garbage can follow a datagram that was itself lost.
  Random garbage = RandomFor(kGarbage, index);
  if (garbage.NextDouble() < options_.garbage_rate) {
    std::vector<uint8_t> bytes(1 + garbage.NextBelow(kMaxGarbageLength));
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(garbage.Next());
    output->push_back(std::move(bytes));
    ++counts_.garbage;
  }
}

// An entry held with remaining 3 goes out in the third Process call after its own. Entries
// released together, like those kept, stay in the order they were held.
void FaultInjector::ReleaseOvertaken(std::vector<std::vector<uint8_t>>* output) {
  std::vector<Held> still_held;
  for (Held& held : held_) {
    if (--held.remaining <= 0) {
      output->push_back(std::move(held.bytes));
    } else {
      still_held.push_back(std::move(held));
    }
  }
  held_ = std::move(still_held);
}

// Leaves the counters and the index alone, so Process can go on afterwards with the same patterns.
void FaultInjector::Flush(std::vector<std::vector<uint8_t>>* output) {
  for (Held& held : held_) output->push_back(std::move(held.bytes));
  held_.clear();
}

}  // namespace cloud::zentrik::server
