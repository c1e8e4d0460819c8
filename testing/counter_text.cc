/*
 * Turns decoder statistics into one line of text that a test can compare as a string.
 */
#include "testing/counter_text.h"

namespace cloud::zentrik::testing {

std::string NonZeroCounters(const NamedCounters& counters) {
  std::string text;
  for (const auto& [name, value] : counters) {
    if (value == 0) continue;
    // The space goes in only between entries, so all zeros give an empty string, and source 3,
    // lost 0, repaired 1 give "source=3 repaired=1".
    if (!text.empty()) text += " ";
    text += std::string(name) + "=" + std::to_string(value);
  }
  return text;
}

NamedCounters DecoderCounters(const media::video::ChannelDecoderStats& stats) {
  // This order is the order in the text, so moving or renaming an entry changes the strings tests
  // compare with.
  return {
      {"source", stats.source_packets_received},
      {"fec", stats.fec_packets_received},
      {"filler", stats.filler_packets_received},
      {"duplicated", stats.packets_duplicated},
      {"late", stats.packets_late},
      {"inconsistent", stats.packets_inconsistent},
      {"lost", stats.packets_lost},
      {"missed", stats.blocks_missed},
      {"complete", stats.blocks_complete},
      {"rebuilt", stats.blocks_rebuilt},
      {"beyond_repair", stats.blocks_beyond_repair},
      {"repaired", stats.packets_repaired},
      {"discarded", stats.fec_packets_discarded},
  };
}

}  // namespace cloud::zentrik::testing
