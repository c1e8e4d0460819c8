#include "media/video/channel_codec_core.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "util/reedsolomon/reedsolomon.h"

namespace cloud::zentrik::media::video {
namespace {

using Bytes = std::vector<uint8_t>;
using reedsolomon::ReedSolomonEncoder;

constexpr int kStride = 540;

class ChannelCodecCoreTest : public ::testing::Test {
 public:
  explicit ChannelCodecCoreTest(int max_num_symbols = 8) : core_(max_num_symbols, kStride) {}

  bool Source(int id, const Bytes& content) {
    return core_.AddSourceSymbol(id, content.data(), static_cast<int>(content.size()));
  }
  bool Repair(int id, const Bytes& symbol) {
    return core_.AddRepairSymbol(id, symbol.data(), static_cast<int>(symbol.size()));
  }
  // The content of source symbol |id|, or "missing".
  std::string Content(int id) {
    ByteBuffer buffer;
    int length = -1;
    if (!core_.GetSourceSymbol(id, &buffer, &length)) {
      EXPECT_EQ(length, 0);
      return "missing";
    }
    EXPECT_EQ(buffer.capacity(), kStride - ChannelCodecCore::kContentLengthLength);
    return std::string(buffer.data(), buffer.data() + length);
  }
  // The first |length| bytes of slot |id|, read through a view of the slot.
  Bytes SlotBytes(int id, int length) {
    ByteBuffer buffer;
    int content_length = 0;
    EXPECT_TRUE(core_.GetSourceSymbol(id, &buffer, &content_length));
    const uint8_t* slot = buffer.data() - ChannelCodecCore::kContentLengthLength;
    return Bytes(slot, slot + length);
  }

 protected:
  testing::ScopedLogCapture log_;
  ChannelCodecCore core_;
};

TEST(ChannelCodecCoreConstructionTest, StrideRoundsUpToFourAndEncodersAreTimed) {
  struct Case {
    int max_num_symbols, min_stride, stride;
  };
  for (const Case& test : std::vector<Case>{{1, 537, 540}, {2, 540, 540}, {3, 0, 0}, {255, 1, 4}}) {
    SCOPED_TRACE(::testing::Message() << test.max_num_symbols << " " << test.min_stride);
    testing::ScopedLogCapture log;
    ChannelCodecCore core(test.max_num_symbols, test.min_stride);
    EXPECT_EQ(core.symbol_stride(), test.stride);
    EXPECT_EQ(core.max_num_symbols(), test.max_num_symbols);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, 3);
    EXPECT_TRUE(log.lines()[0].text.rfind("channel_codec_core.cc:", 0) == 0) << log.texts()[0];
    EXPECT_TRUE(
        log.Contains(" Constructing " + std::to_string(test.max_num_symbols) + " encoders takes "))
        << log.texts()[0];
    EXPECT_EQ(log.texts()[0].substr(log.texts()[0].size() - 5), " ms.\n");
  }
}

TEST(ChannelCodecCoreDeathTest, ConstructorArgumentsAreChecked) {
  EXPECT_DEATH(ChannelCodecCore(0, 540), "Check failed: max_num_symbols >= 1 ");
  EXPECT_DEATH(ChannelCodecCore(0, -1), "Check failed: max_num_symbols >= 1 ");
  EXPECT_DEATH(ChannelCodecCore(4, -1), "Check failed: min_symbol_stride >= 0 ");
}

TEST_F(ChannelCodecCoreTest, SourceSlotHoldsBigEndianLengthThenContent) {
  ASSERT_TRUE(Source(0, {0x61, 0x62, 0x63}));
  EXPECT_EQ(core_.symbol_length(), 5);
  EXPECT_EQ(core_.num_available_source_symbols(), 1);
  EXPECT_EQ(SlotBytes(0, 7), (Bytes{0x00, 0x03, 0x61, 0x62, 0x63, 0x00, 0x00}));
  EXPECT_EQ(Content(0), "abc");
  EXPECT_EQ(Content(1), "missing");
  EXPECT_TRUE(log_.Contains("Source symbol 1 not available."));
  EXPECT_EQ(log_.lines().back().priority, 2);

  Bytes long_content(300, 0x7F);
  ASSERT_TRUE(Source(3, long_content));
  EXPECT_EQ(SlotBytes(3, 2), (Bytes{0x01, 0x2C}));
  EXPECT_EQ(core_.symbol_length(), 302);
}

TEST_F(ChannelCodecCoreTest, DuplicatesAreRefusedAndTheFirstCopyStays) {
  ASSERT_TRUE(Source(1, {1, 2, 3}));
  ASSERT_TRUE(Repair(4, {9, 9, 9, 9, 9}));
  EXPECT_FALSE(Source(1, {7, 7, 7, 7, 7, 7}));
  EXPECT_FALSE(Repair(4, {8, 8, 8, 8, 8, 8}));
  EXPECT_TRUE(log_.Contains("Duplicated source symbol 1."));
  EXPECT_TRUE(log_.Contains("Duplicated repair symbol 4."));
  EXPECT_EQ(Content(1), std::string("\1\2\3"));
  EXPECT_EQ(core_.num_available_source_symbols(), 1);
  EXPECT_EQ(core_.num_available_repair_symbols(), 1);
  EXPECT_EQ(core_.symbol_length(), 5);
}

// The worked example: K = 2, source 0 (61 62 63) lost, source 1 (64 65) and
// repair 2 (00 F6 67 93 21) present.
TEST_F(ChannelCodecCoreTest, WorkedExampleRebuildsSlotZero) {
  ASSERT_TRUE(Source(1, {0x64, 0x65}));
  ASSERT_TRUE(Repair(2, {0x00, 0xF6, 0x67, 0x93, 0x21}));
  ASSERT_TRUE(core_.Recover(2));
  EXPECT_EQ(SlotBytes(0, 7), (Bytes{0x00, 0x03, 0x61, 0x62, 0x63, 0x00, 0x00}));
  EXPECT_EQ(Content(0), "abc");
  EXPECT_EQ(Content(1), "de");
  EXPECT_EQ(core_.num_available_source_symbols(), 2);
  EXPECT_TRUE(
      log_.Contains("Recovered 2 source symbols with 1 source symbols and 1 repair "
                    "symbols.\n"));
}

TEST_F(ChannelCodecCoreTest, RecoverNeedsNothingOrEnoughSymbols) {
  ASSERT_TRUE(Source(0, {1}));
  ASSERT_TRUE(Source(1, {2}));
  EXPECT_TRUE(core_.Recover(2));
  EXPECT_FALSE(log_.Contains("Recovered"));

  core_.Reset();
  ASSERT_TRUE(Source(0, {1}));
  ASSERT_TRUE(Repair(4, {0, 0, 0}));
  EXPECT_FALSE(core_.Recover(3));
  EXPECT_TRUE(
      log_.Contains("Cannot recover 3 source symbols with 1 source symbols and 1 repair "
                    "symbols.\n"));
  EXPECT_EQ(core_.num_available_source_symbols(), 1);
  EXPECT_EQ(Content(0), std::string("\1"));
  EXPECT_EQ(Content(1), "missing");
}

TEST_F(ChannelCodecCoreTest, ResetZeroesUsedSlotsAndClearsFlags) {
  ASSERT_TRUE(Source(0, Bytes(500, 0xAB)));
  ASSERT_TRUE(Repair(5, Bytes(502, 0xCD)));
  ByteBuffer view0;
  int length = 0;
  ASSERT_TRUE(core_.GetSourceSymbol(0, &view0, &length));
  const uint8_t* slot5 = view0.data() - 2 + 5 * kStride;
  core_.Reset();
  EXPECT_EQ(core_.symbol_length(), 0);
  EXPECT_EQ(core_.num_available_source_symbols(), 0);
  EXPECT_EQ(core_.num_available_repair_symbols(), 0);
  for (int id = 0; id < 8; ++id) EXPECT_EQ(Content(id), "missing") << id;
  const uint8_t* storage = view0.data() - 2;
  EXPECT_TRUE(std::all_of(storage, storage + 8 * kStride, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(slot5[0], 0);
  // A new block may use the same ids again, and its shorter symbols read
  // with zeros where the longer ones of the last block were.
  EXPECT_TRUE(Source(0, {1}));
  EXPECT_TRUE(Repair(5, {1, 2, 3}));
  EXPECT_EQ(Content(0), std::string("\1"));
  EXPECT_EQ(core_.symbol_length(), 3);
}

// After a block of long symbols, a block of short ones whose recovery reads
// their padding: rebuilt and arrived contents byte-exact, and the rebuilt
// slot holds zeros beyond the symbol length, not the last block's bytes.
TEST_F(ChannelCodecCoreTest, ShortBlockAfterALongOneReadsNoStaleBytes) {
  ASSERT_TRUE(Source(0, Bytes(530, 0xAA)));
  ASSERT_TRUE(Source(1, Bytes(538, 0xBB)));
  ASSERT_TRUE(Repair(2, Bytes(540, 0xCC)));
  ASSERT_TRUE(Repair(3, Bytes(540, 0xDD)));
  ASSERT_TRUE(core_.Recover(2));
  core_.Reset();

  // K = 2, N = 4: source 0 (3 bytes) lost, source 1 (1 byte) and both
  // repairs of the zero-padded symbols present.
  ReedSolomonEncoder encoder(2, 8, 1, 8);
  const std::vector<Bytes> symbols = {{0x00, 0x03, 0x61, 0x62, 0x63}, {0x00, 0x01, 0x64, 0, 0}};
  std::vector<Bytes> repairs(2, Bytes(5, 0));
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < 2; ++i) {
      encoder.field().MultiplyAccumulateRegion(encoder.generator().element(2 + r, i),
                                               symbols[i].data(), repairs[r].data(), 5);
    }
  }
  ASSERT_TRUE(Source(1, {0x64}));
  ASSERT_TRUE(Repair(3, repairs[1]));
  ASSERT_TRUE(core_.Recover(2));
  EXPECT_EQ(Content(0), "abc");
  EXPECT_EQ(Content(1), "d");
  EXPECT_EQ(SlotBytes(0, 5), symbols[0]);

  // Source 1 lost instead: the rebuilt symbol overwrites what its slot held.
  core_.Reset();
  ASSERT_TRUE(Source(0, {0x61, 0x62, 0x63}));
  ASSERT_TRUE(Repair(2, repairs[0]));
  ASSERT_TRUE(core_.Recover(2));
  EXPECT_EQ(Content(1), "d");
  EXPECT_EQ(SlotBytes(1, 5), symbols[1]);

  // A one-byte symbol rebuilds only the first length byte: the second one
  // reads as zero, not as the 0xFF the last block's length 511 left there.
  core_.Reset();
  ASSERT_TRUE(Source(0, Bytes(511, 0xAA)));
  core_.Reset();
  ASSERT_TRUE(Repair(1, {0x02}));
  log_.Clear();
  ASSERT_TRUE(core_.Recover(1));
  EXPECT_FALSE(log_.Contains("above"));
  EXPECT_EQ(Content(0), std::string(512, '\0'));
}

// A core reused across blocks answers like a new core given only the last
// block: the same results, contents and log lines, over random blocks of
// long and short symbols, senders that disagree with themselves (repair
// symbols shorter than the length bytes of what they rebuild, repair symbols
// under source ids, one-byte repairs) and random losses.
TEST(ChannelCodecCoreReuseTest, ReusedCoreReadsLikeANewOne) {
  constexpr int kSlots = 12;
  std::mt19937 random(11);
  ChannelCodecCore reused(kSlots, kStride);
  auto random_bytes = [&](int length) {
    Bytes bytes(length);
    for (uint8_t& byte : bytes) byte = random();
    return bytes;
  };
  auto short_or_long = [&](int limit) {
    return random() % 2 == 0 ? 1 + static_cast<int>(random() % 8)
                             : limit - static_cast<int>(random() % 16);
  };
  std::vector<std::unique_ptr<ReedSolomonEncoder>> encoders;
  for (int k = 1; k < kSlots; ++k) {
    encoders.push_back(std::make_unique<ReedSolomonEncoder>(k, kSlots, 1, 8));
  }
  for (int block = 0; block < 3000; ++block) {
    SCOPED_TRACE(::testing::Message() << "block " << block);
    const int K = 1 + random() % (kSlots - 1);
    const ReedSolomonEncoder& encoder = *encoders[K - 1];
    // Symbols as a sender would code them, except that a quarter of the
    // blocks code a length field unrelated to the content.
    std::vector<Bytes> symbols(kSlots);
    int symbol_length = 0;
    for (int i = 0; i < K; ++i) {
      Bytes content = random_bytes(short_or_long(kStride - 2));
      const int length = random() % 4 == 0 ? 1 + random() % 538 : static_cast<int>(content.size());
      symbols[i] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
      symbols[i].insert(symbols[i].end(), content.begin(), content.end());
      symbol_length = std::max<int>(symbol_length, symbols[i].size());
    }
    for (int i = 0; i < K; ++i) symbols[i].resize(symbol_length, 0);
    for (int r = K; r < kSlots; ++r) {
      symbols[r].assign(symbol_length, 0);
      for (int i = 0; i < K; ++i) {
        encoder.field().MultiplyAccumulateRegion(
            encoder.generator().element(r, i), symbols[i].data(), symbols[r].data(), symbol_length);
      }
    }
    struct Add {
      bool source;
      int id;
      Bytes bytes;
    };
    std::vector<Add> adds;
    for (int id = 0; id < kSlots; ++id) {
      if (random() % 4 == 0) continue;  // lost
      if (id < K) {
        const int length = (symbols[id][0] << 8) | symbols[id][1];
        const int stored = std::min<int>(length, symbol_length - 2);
        adds.push_back(
            {true, id, Bytes(symbols[id].begin() + 2, symbols[id].begin() + 2 + stored)});
      } else {
        adds.push_back({false, id, symbols[id]});
      }
      if (random() % 16 == 0) {
        // A short repair symbol, possibly under a source id.
        adds.back() = {false, id, random_bytes(1 + random() % 3)};
      }
    }
    std::shuffle(adds.begin(), adds.end(), random);

    ChannelCodecCore fresh(kSlots, kStride);
    auto run = [&](ChannelCodecCore* core, std::vector<std::string>* texts) {
      std::vector<std::string> out;
      testing::ScopedLogCapture log;
      for (const Add& add : adds) {
        const int length = static_cast<int>(add.bytes.size());
        const bool stored = add.source ? core->AddSourceSymbol(add.id, add.bytes.data(), length)
                                       : core->AddRepairSymbol(add.id, add.bytes.data(), length);
        out.push_back(stored ? "stored" : "refused");
      }
      out.push_back(core->Recover(K) ? "recovered" : "not recovered");
      for (int id = 0; id < kSlots; ++id) {
        ByteBuffer buffer;
        int length = -1;
        out.push_back(core->GetSourceSymbol(id, &buffer, &length)
                          ? std::string(buffer.data(), buffer.data() + length)
                          : "missing " + std::to_string(length));
      }
      *texts = log.texts();
      return out;
    };
    reused.Reset();
    std::vector<std::string> reused_texts, fresh_texts;
    const std::vector<std::string> reused_out = run(&reused, &reused_texts);
    const std::vector<std::string> fresh_out = run(&fresh, &fresh_texts);
    ASSERT_EQ(reused_out, fresh_out);
    ASSERT_EQ(reused_texts, fresh_texts);
  }
}

// Network input that breaks the store's limits: refused with a warning and
// false, nothing stored, the block's other symbols unaffected, no abort.
TEST_F(ChannelCodecCoreTest, BrokenLimitsFromTheNetworkAreRefused) {
  ASSERT_TRUE(Source(0, {0x10, 0x11}));
  ASSERT_TRUE(Repair(6, {1, 2, 3, 4, 5, 6}));
  struct Case {
    const char* name;
    bool (*add)(ChannelCodecCoreTest*);
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"empty source", [](ChannelCodecCoreTest* t) { return t->Source(1, {}); },
       "Source symbol 1 has no content."},
      {"source longer than a slot",
       [](ChannelCodecCoreTest* t) { return t->Source(1, Bytes(kStride - 1, 1)); },
       "Source symbol 1 content length 539 exceeds 538."},
      {"source id at the slot count", [](ChannelCodecCoreTest* t) { return t->Source(8, {1}); },
       "Source symbol id 8 is outside the 8 slots of the block."},
      {"negative source id", [](ChannelCodecCoreTest* t) { return t->Source(-1, {1}); },
       "Source symbol id -1 is outside"},
      {"empty repair", [](ChannelCodecCoreTest* t) { return t->Repair(7, {}); },
       "Repair symbol 7 length 0 is outside 1..540."},
      {"repair longer than a slot",
       [](ChannelCodecCoreTest* t) { return t->Repair(7, Bytes(kStride + 1, 1)); },
       "Repair symbol 7 length 541 is outside 1..540."},
      {"repair shorter than the block's symbols",
       [](ChannelCodecCoreTest* t) {
         return t->Repair(7, {1, 2, 3, 4, 5});
       },
       "Repair symbol 7 length 5 is shorter than the block's symbol length 6."},
      {"repair id beyond the slots",
       [](ChannelCodecCoreTest* t) { return t->Repair(255, Bytes(6, 1)); },
       "Repair symbol id 255 is outside the 8 slots of the block."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    log_.Clear();
    EXPECT_FALSE(test.add(this));
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(log_.lines()[0].priority, 5);
    EXPECT_TRUE(log_.Contains(test.warning)) << log_.texts()[0];
    EXPECT_EQ(core_.num_available_source_symbols(), 1);
    EXPECT_EQ(core_.num_available_repair_symbols(), 1);
    EXPECT_EQ(core_.symbol_length(), 6);
    EXPECT_EQ(Content(1), "missing");
    EXPECT_EQ(Content(0), std::string("\x10\x11"));
  }
  // Nothing was stored under id 7 either.
  EXPECT_TRUE(Repair(7, Bytes(6, 1)));
  ByteBuffer buffer;
  int length = 7;
  EXPECT_FALSE(core_.GetSourceSymbol(8, &buffer, &length));
  EXPECT_EQ(length, 0);
}

// Blocks whose packets disagree on K: a recovery is refused instead of
// rebuilding garbage from symbols in the wrong slots.
TEST_F(ChannelCodecCoreTest, BlocksThatDisagreeOnKAreNotRecovered) {
  struct Case {
    const char* name;
    std::vector<int> sources, repairs;
    int K;
  };
  const std::vector<Case> cases = {
      {"repair id limit below the repair count", {0}, {1, 2}, 3},
      {"repair below K among valid ones", {0}, {1, 5}, 3},
      {"source at or above K", {0, 5}, {4}, 3},
      {"source at or above K with one below K missing", {1, 2, 3}, {}, 3},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    core_.Reset();
    log_.Clear();
    for (int id : test.sources) ASSERT_TRUE(Source(id, {0x41, 0x42}));
    for (int id : test.repairs) ASSERT_TRUE(Repair(id, {0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_FALSE(core_.Recover(test.K));
    EXPECT_TRUE(log_.Contains("Cannot recover " + std::to_string(test.K) +
                              " source symbols: the block's symbol ids disagree on its size."));
    EXPECT_EQ(core_.num_available_source_symbols(), static_cast<int>(test.sources.size()));
    for (int id : test.sources) EXPECT_EQ(Content(id), "AB") << id;
  }
  // A repair symbol read from a source id yields a length that no slot
  // holds; it is refused rather than handed on.
  core_.Reset();
  ASSERT_TRUE(Repair(0, {0xFF, 0xFF, 0xFF}));
  log_.Clear();
  EXPECT_EQ(Content(0), "missing");
  EXPECT_TRUE(log_.Contains("Source symbol 0 has content length 65535 above 538."));
}

TEST_F(ChannelCodecCoreTest, RecoveredContentLengthBeyondTheSlotIsRefused) {
  // Repair 2 made from a "source 0" whose length bytes say 0x0300 (768).
  ReedSolomonEncoder encoder(2, 8, 1, 8);
  const Bytes fake0 = {0x03, 0x00, 0x61, 0x62};
  const Bytes real1 = {0x00, 0x02, 0x64, 0x65};
  Bytes repair(4, 0);
  encoder.field().MultiplyAccumulateRegion(encoder.generator().element(2, 0), fake0.data(),
                                           repair.data(), 4);
  encoder.field().MultiplyAccumulateRegion(encoder.generator().element(2, 1), real1.data(),
                                           repair.data(), 4);
  ASSERT_TRUE(Source(1, {0x64, 0x65}));
  ASSERT_TRUE(Repair(2, repair));
  EXPECT_FALSE(core_.Recover(2));
  EXPECT_TRUE(log_.Contains("Recovered source symbol 0 has content length 768 above 538."));
  EXPECT_EQ(core_.num_available_source_symbols(), 1);
  EXPECT_EQ(Content(0), "missing");
  EXPECT_EQ(Content(1), "de");
  // The refused slot was cleared: after a reset it can take a symbol again
  // and nothing of the bad one shows in its padding.
  core_.Reset();
  ASSERT_TRUE(Source(0, {0x01}));
  EXPECT_EQ(SlotBytes(0, 6), (Bytes{0x00, 0x01, 0x01, 0x00, 0x00, 0x00}));
}

class ChannelCodecCoreLossTest : public ChannelCodecCoreTest {
 protected:
  ChannelCodecCoreLossTest() : ChannelCodecCoreTest(255) {}
};

// Blocks sent as a sender does (contents of random lengths, repair symbols
// from the generator over the zero-padded source symbols), with random loss
// patterns: within capacity every content comes back byte-exact, beyond it
// the recovery is refused and only what arrived is readable.
TEST_F(ChannelCodecCoreLossTest, RandomBlocksAndLossPatterns) {
  struct Code {
    int K, N, samples;
  };
  std::mt19937 random(5);
  for (const Code& code : std::vector<Code>{
           {1, 3, 10}, {2, 3, 10}, {10, 15, 50}, {75, 90, 50}, {200, 255, 10}, {254, 255, 5}}) {
    ReedSolomonEncoder encoder(code.K, 255, 1, 8);
    for (int sample = 0; sample < code.samples; ++sample) {
      SCOPED_TRACE(::testing::Message()
                   << "K " << code.K << " N " << code.N << " sample " << sample);
      std::vector<Bytes> contents(code.K);
      int symbol_length = 0;
      for (Bytes& content : contents) {
        content.resize(1 + random() % 538);
        for (uint8_t& byte : content) byte = random();
        symbol_length = std::max<int>(symbol_length, content.size() + 2);
      }
      std::vector<Bytes> symbols(code.N, Bytes(symbol_length, 0));
      for (int i = 0; i < code.K; ++i) {
        symbols[i][0] = contents[i].size() >> 8;
        symbols[i][1] = contents[i].size() & 0xFF;
        std::copy(contents[i].begin(), contents[i].end(), symbols[i].begin() + 2);
      }
      for (int r = code.K; r < code.N; ++r) {
        for (int i = 0; i < code.K; ++i) {
          encoder.field().MultiplyAccumulateRegion(encoder.generator().element(r, i),
                                                   symbols[i].data(), symbols[r].data(),
                                                   symbol_length);
        }
      }
      std::vector<int> order(code.N);
      for (int id = 0; id < code.N; ++id) order[id] = id;
      std::shuffle(order.begin(), order.end(), random);
      const int capacity = code.N - code.K;
      const int num_lost = sample == 0   ? capacity
                           : sample == 1 ? capacity + 1
                                         : random() % (capacity + 2);
      const std::vector<int> lost(order.begin(), order.begin() + num_lost);
      core_.Reset();
      for (int id : order) {  // arrival order is random too
        if (std::find(lost.begin(), lost.end(), id) != lost.end()) continue;
        if (id < code.K) {
          ASSERT_TRUE(Source(id, contents[id]));
        } else {
          ASSERT_TRUE(Repair(id, symbols[id]));
        }
      }
      const bool recoverable = num_lost <= capacity;
      ASSERT_EQ(core_.Recover(code.K), recoverable);
      for (int i = 0; i < code.K; ++i) {
        const bool arrived = std::find(lost.begin(), lost.end(), i) == lost.end();
        if (recoverable || arrived) {
          ASSERT_EQ(Content(i), std::string(contents[i].begin(), contents[i].end())) << i;
        } else {
          ASSERT_EQ(Content(i), "missing") << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace cloud::zentrik::media::video
