// Counters as text for tests: "name=value" for every counter that is not 0,
// in the order given, so that an expectation reads as the counts it wants,
// a difference names what differs, and every counter left out must be 0.
#ifndef TESTING_COUNTER_TEXT_H_
#define TESTING_COUNTER_TEXT_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "media/video/channel_decoder_stats.h"

namespace cloud::zentrik::testing {

using NamedCounters = std::vector<std::pair<const char*, int64_t>>;

// The counters that are not 0, joined by spaces.
std::string NonZeroCounters(const NamedCounters& counters);

// The channel decoder's counters with short names: source, fec, filler,
// duplicated, late, inconsistent, lost, missed, complete, rebuilt,
// beyond_repair, repaired, discarded.
NamedCounters DecoderCounters(const media::video::ChannelDecoderStats& stats);

}  // namespace cloud::zentrik::testing

#endif  // TESTING_COUNTER_TEXT_H_
