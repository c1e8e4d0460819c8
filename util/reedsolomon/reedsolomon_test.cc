/*
 * Tests the encoder and decoder by round trips and by comparing fast paths with slower references.
 * Encode builds code words from the generator rows alone; ExpectRecovers hides the lost ids, sets
 * the decoder up and checks both ways of rebuilding, symbol by symbol and all at once. Other tests
 * pin generator rows, the choice of inputs and the fatal checks on broken contracts. Random cases
 * use fixed seeds, so a failing round comes back in the next run. Several tests keep one decoder
 * across codes of different sizes, so that state left by an earlier set-up would show.
 */
#include "util/reedsolomon/reedsolomon.h"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace cloud::zentrik::reedsolomon {
namespace {

using Symbols = std::vector<std::vector<uint8_t>>;

// Copies just the columns of row r, so that two rows compare by value and a mismatch prints their
// bytes.
std::vector<uint8_t> Row(const GaloisMatrix& m, int r) {
  return std::vector<uint8_t>(m.row(r), m.row(r) + m.columns());
}

// The code word of |sources|: the sources, then each repair symbol computed
// the way a sender does, from the generator rows.
Symbols Encode(const ReedSolomonEncoder& encoder, const Symbols& sources) {
  // All sources must have the length of the first one, and there must be at least one source.
  const int length = static_cast<int>(sources[0].size());
  Symbols symbols = sources;
  for (int r = encoder.K(); r < encoder.N(); ++r) {
    // Starts at zero because the region call below adds each product to what is already there.
    std::vector<uint8_t> repair(length, 0);
    for (int i = 0; i < encoder.K(); ++i) {
      encoder.field().MultiplyAccumulateRegion(encoder.generator().element(r, i), sources[i].data(),
                                               repair.data(), length);
    }
    symbols.push_back(repair);
  }
  return symbols;
}

// Reduces every byte modulo the field size, since a field of fewer than 8 bits has no larger
// elements: with 2 bits the bytes are 0 to 3.
Symbols RandomSources(int K, int length, int field_size, std::mt19937* random) {
  Symbols sources(K, std::vector<uint8_t>(length));
  for (auto& source : sources) {
    for (uint8_t& byte : source) byte = (*random)() % field_size;
  }
  return sources;
}

// Loses |lost| ids, decodes every missing source symbol and compares.
void ExpectRecovers(const ReedSolomonEncoder& encoder, const Symbols& symbols,
                    const std::vector<int>& lost, ReedSolomonDecoder* decoder) {
  const int length = static_cast<int>(symbols[0].size());
  std::vector<uint8_t> present(encoder.N(), 1);
  std::vector<const uint8_t*> inputs(encoder.N(), nullptr);
  for (int id = 0; id < encoder.N(); ++id) inputs[id] = symbols[id].data();
  for (int id : lost) {
    present[id] = 0;
    // A null pointer makes a read of a missing region crash instead of passing unnoticed.
    inputs[id] = nullptr;
  }
  decoder->Init(encoder, present.data());
  for (int i = 0; i < encoder.K(); ++i) {
    // The filler reveals bytes left unwritten, and also a sum that was added to old contents
    // instead of replacing them.
    std::vector<uint8_t> output(length, 0xEE);
    decoder->Decode(inputs.data(), output.data(), i, length);
    // A failed assertion returns from this helper only, so loops that call it test HasFatalFailure
    // themselves.
    ASSERT_EQ(output, symbols[i]) << "source " << i;
  }
  // All missing ones at once, into regions indexed by symbol id.
  Symbols rebuilt(encoder.N(), std::vector<uint8_t>(length, 0xEE));
  std::vector<uint8_t*> outputs;
  for (auto& region : rebuilt) outputs.push_back(region.data());
  decoder->DecodeMissing(inputs.data(), outputs.data(), length);
  for (int id = 0; id < encoder.N(); ++id) {
    // Present ids and missing repair ids must keep the filler: with K = 2, N = 4 and ids 0 and 3
    // lost, only region 0 may change.
    const bool rebuilds = id < encoder.K() && present[id] == 0;
    ASSERT_EQ(rebuilt[id], rebuilds ? symbols[id] : std::vector<uint8_t>(length, 0xEE))
        << "symbol " << id;
  }
}

TEST(ReedSolomonEncoderTest, KnownGeneratorRows) {
  ReedSolomonEncoder two(2, 4, 1, 8);
  EXPECT_EQ(Row(two.generator(), 0), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(Row(two.generator(), 1), (std::vector<uint8_t>{0, 1}));
  // The points are 1, 2, 3, 4 and subtraction is XOR, so row 3 is (4 ^ 2) / (1 ^ 2) = 6 / 3 = 2
  // and (4 ^ 1) / (2 ^ 1) = 5 / 3 = 3. The entries of a row XOR to 1, because the Lagrange basis
  // polynomials sum to 1: 0xF4 ^ 0xF5 = 1.
  EXPECT_EQ(Row(two.generator(), 2), (std::vector<uint8_t>{0xF4, 0xF5}));
  EXPECT_EQ(Row(two.generator(), 3), (std::vector<uint8_t>{0x02, 0x03}));
  ReedSolomonEncoder three(3, 5, 1, 8);
  EXPECT_EQ(Row(three.generator(), 3), (std::vector<uint8_t>{0x07, 0x09, 0x0F}));
  EXPECT_EQ(Row(three.generator(), 4), (std::vector<uint8_t>{0x07, 0x08, 0x0E}));
}

TEST(ReedSolomonEncoderTest, SingleSourceRepairsAreCopiesAndFullCodeIsIdentity) {
  // With K = 1 the polynomial through the single source is constant, so every repair symbol equals
  // the source.
  ReedSolomonEncoder one(1, 255, 1, 8);
  for (int r = 0; r < 255; ++r) EXPECT_EQ(one.generator().element(r, 0), 1) << r;
  // N = K leaves no repair rows, and point base 0 gives symbol 0 the point 0.
  ReedSolomonEncoder full(6, 6, 0, 8);
  GaloisMatrix identity(6, 6, full.field());
  identity.SetIdentity();
  for (int r = 0; r < 6; ++r) EXPECT_EQ(Row(full.generator(), r), Row(identity, r));
}

// The closed form against the elimination, over both point bases, several
// fields and every K of the codec's 255-symbol encoders in a sample.
TEST(ReedSolomonEncoderTest, LagrangeGeneratorEqualsEliminationGenerator) {
  struct Code {
    int N, point_base, field_bits;
    std::vector<int> Ks;
  };
  const std::vector<Code> codes = {
      {255, 1, 8, {1, 2, 3, 4, 7, 31, 75, 128, 200, 253, 254, 255}},
      {256, 0, 8, {1, 2, 100, 255, 256}},
      {256, 1, 8, {3, 255}},  // the last symbol has the point 0
      {16, 1, 4, {1, 5, 15, 16}},
      {4, 0, 2, {1, 2, 3, 4}},
      {128, 1, 7, {64}},
  };
  for (const Code& code : codes) {
    for (int K : code.Ks) {
      SCOPED_TRACE(::testing::Message() << "K " << K << " N " << code.N << " base "
                                        << code.point_base << " bits " << code.field_bits);
      ReedSolomonEncoder fast(K, code.N, code.point_base, code.field_bits);
      // A systematic generator is fixed by its points, so the two methods must agree in every byte
      // and not merely describe equivalent codes.
      ReedSolomonEncoder reference(K, code.N, code.point_base, code.field_bits,
                                   GeneratorMethod::kElimination);
      for (int r = 0; r < code.N; ++r) {
        ASSERT_EQ(Row(fast.generator(), r), Row(reference.generator(), r)) << "row " << r;
      }
    }
  }
}

TEST(ReedSolomonEncoderDeathTest, InvalidParametersAreFatal) {
  // The statement dies in a child process whose error output must match. This pattern also pins
  // the prefix with source name and line; the ones below match only the failed condition.
  EXPECT_DEATH(ReedSolomonEncoder(0, 4, 1, 8),
               "native : reedsolomon\\.cc:[0-9]+ Check failed: 1 <= K_ \n");
  EXPECT_DEATH(ReedSolomonEncoder(5, 4, 1, 8), "Check failed: K_ <= N_ \n");
  // 257 symbols would need more distinct points than the 256 elements of an 8-bit field.
  EXPECT_DEATH(ReedSolomonEncoder(2, 257, 1, 8),
               "Check failed: N_ <= field_\\.field_size\\(\\) \n");
  // K and N are valid here, so only the field width can stop the construction.
  EXPECT_DEATH(ReedSolomonEncoder(2, 4, 1, 9), "Check failed: field_bits <= kMaxFieldBits \n");
}

TEST(ReedSolomonDecoderTest, BothSourcesLostUseTheFirstTwoRepairs) {
  ReedSolomonEncoder encoder(2, 4, 1, 8);
  std::mt19937 random(1);
  const Symbols symbols = Encode(encoder, RandomSources(2, 33, 256, &random));
  ReedSolomonDecoder decoder;
  ExpectRecovers(encoder, symbols, {0, 1}, &decoder);
  // Missing sources take repair ids in increasing order, so source 0 is served by id 2 and source
  // 1 by id 3.
  EXPECT_EQ(decoder.map(0), 2);
  EXPECT_EQ(decoder.map(1), 3);
  EXPECT_EQ(decoder.present_count(), 2);
}

TEST(ReedSolomonDecoderTest, SurplusRepairStaysPresentButUnselected) {
  ReedSolomonEncoder encoder(3, 8, 1, 8);
  // Ids 0, 2, 5 and 7 are present, one more than K = 3. Source 1 is missing and takes the lowest
  // present repair id, so input 1 maps to 5 and id 7 is left over.
  const uint8_t present[8] = {1, 0, 1, 0, 0, 1, 0, 1};
  ReedSolomonDecoder decoder;
  decoder.Init(encoder, present);
  EXPECT_EQ(decoder.present_count(), 4);
  EXPECT_EQ(decoder.map(0), 0);
  EXPECT_EQ(decoder.map(1), 5);
  EXPECT_EQ(decoder.map(2), 2);
  EXPECT_EQ(decoder.rmap(5), 1);
  EXPECT_EQ(decoder.usage(5), ReedSolomonDecoder::USED);
  EXPECT_EQ(decoder.usage(7), 1);
  EXPECT_EQ(decoder.rmap(7), -1);
  EXPECT_EQ(decoder.usage(1), 0);

  std::vector<uint8_t> input(16, 0x11);
  std::vector<uint8_t> output(16, 0);
  const std::vector<uint8_t> untouched = output;
  struct Case {
    const char* name;
    int i, idx;
  };
  // Each case pairs one bad argument with a good one. Id 6 is as missing as a lost source, so a
  // usage of 0 is not enough to accept a target: it must also be below K.
  for (const Case& test : std::vector<Case>{{"present target", 0, 5},
                                            {"negative target", -1, 5},
                                            {"repair id as target", 6, 5},
                                            {"target beyond N", 8, 5},
                                            {"present, unselected input", 1, 7},
                                            {"missing input", 1, 4},
                                            {"negative input", 1, -1},
                                            {"input beyond N", 1, 8}}) {
    SCOPED_TRACE(test.name);
    EXPECT_FALSE(decoder.DecodeDelta(input.data(), output.data(), test.i, test.idx, 16));
    EXPECT_EQ(output, untouched);
  }
  EXPECT_TRUE(decoder.DecodeDelta(input.data(), output.data(), 1, 5, 16));
  // With one source missing, its coefficient for the repair input is the inverse of generator
  // element (5, 1), which is not zero. Bytes of 0x11 must therefore change a zeroed output.
  EXPECT_NE(output, untouched);
}

TEST(ReedSolomonDecoderTest, FullCodeOnlyCopies) {
  ReedSolomonEncoder encoder(4, 4, 1, 8);
  std::mt19937 random(2);
  const Symbols symbols = Encode(encoder, RandomSources(4, 10, 256, &random));
  ReedSolomonDecoder decoder;
  // Without losses each source takes the copy path of Decode, and DecodeMissing must leave every
  // region alone.
  ExpectRecovers(encoder, symbols, {}, &decoder);
}

// Every pattern of at most N - K losses, exhaustively for small codes and
// sampled for large ones, rebuilds every source symbol byte-exact; one
// decoder is reused across all patterns and codes.
TEST(ReedSolomonDecoderTest, EveryLossPatternWithinCapacityRebuildsTheSources) {
  struct Code {
    int K, N, point_base, field_bits, length, samples;  // samples 0: exhaustive
  };
  const std::vector<Code> codes = {
      {1, 4, 1, 8, 9, 0},       {2, 4, 1, 8, 5, 0},       {3, 7, 1, 8, 64, 0},
      {5, 9, 0, 8, 17, 0},      {4, 16, 1, 4, 33, 0},     {2, 4, 0, 2, 8, 0},
      {10, 20, 1, 8, 540, 300}, {75, 90, 1, 8, 532, 100}, {200, 255, 1, 8, 100, 20},
      {128, 256, 0, 8, 31, 10},
  };
  std::mt19937 random(3);
  ReedSolomonDecoder decoder;
  for (const Code& code : codes) {
    SCOPED_TRACE(::testing::Message() << "K " << code.K << " N " << code.N << " base "
                                      << code.point_base << " bits " << code.field_bits);
    ReedSolomonEncoder encoder(code.K, code.N, code.point_base, code.field_bits);
    const Symbols symbols =
        Encode(encoder, RandomSources(code.K, code.length, 1 << code.field_bits, &random));
    const int capacity = code.N - code.K;
    if (code.samples == 0) {
      // Bit number id of the mask marks a lost symbol. For K = 2 and N = 4 the masks with at most
      // two bits are 1 + 4 + 6 = 11 patterns, the empty one included. The largest exhaustive N is
      // 16, which means 65536 masks.
      for (int mask = 0; mask < (1 << code.N); ++mask) {
        if (__builtin_popcount(mask) > capacity) continue;
        std::vector<int> lost;
        for (int id = 0; id < code.N; ++id) {
          if ((mask >> id) & 1) lost.push_back(id);
        }
        SCOPED_TRACE(::testing::Message() << "lost mask " << mask);
        ExpectRecovers(encoder, symbols, lost, &decoder);
        if (HasFatalFailure()) return;
      }
    } else {
      std::vector<int> ids(code.N);
      for (int id = 0; id < code.N; ++id) ids[id] = id;
      for (int sample = 0; sample < code.samples; ++sample) {
        std::shuffle(ids.begin(), ids.end(), random);
        // A prefix of the shuffled ids is a random set of distinct ids. Sample 0 loses the full
        // capacity, so that exactly K symbols remain.
        const int count = sample == 0 ? capacity : random() % (capacity + 1);
        const std::vector<int> lost(ids.begin(), ids.begin() + count);
        SCOPED_TRACE(::testing::Message() << "sample " << sample << ", " << count << " lost");
        ExpectRecovers(encoder, symbols, lost, &decoder);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Init solves only for the lost symbols; its coefficients must equal the
// rows of the inverse of the whole selected matrix.
TEST(ReedSolomonDecoderTest, LostOnlySetUpEqualsFullInversion) {
  std::mt19937 random(4);
  ReedSolomonDecoder fast;
  ReedSolomonDecoder reference;
  for (int round = 0; round < 200; ++round) {
    // Every fifth round uses the 4-bit field, so both decoders also have to switch fields.
    const int bits = round % 5 == 0 ? 4 : 8;
    const int q = 1 << bits;
    // N falls in 2 to q and K in 1 to N, ends included, so codes without repair symbols and codes
    // that use every field element can occur.
    const int N = 2 + random() % (q - 1);
    const int K = 1 + random() % N;
    const int point_base = random() % 2;
    SCOPED_TRACE(::testing::Message() << "K " << K << " N " << N << " base " << point_base);
    ReedSolomonEncoder encoder(K, N, point_base, bits);
    std::vector<uint8_t> present(N, 1);
    std::vector<int> ids(N);
    for (int id = 0; id < N; ++id) ids[id] = id;
    std::shuffle(ids.begin(), ids.end(), random);
    // At most N - K losses leave the K present symbols that a set-up needs.
    const int lost = random() % (N - K + 1);
    for (int j = 0; j < lost; ++j) present[ids[j]] = 0;
    fast.Init(encoder, present.data());
    reference.InitByFullInversion(encoder, present.data());
    for (int i = 0; i < K; ++i) {
      // Coefficients can be compared only when both decoders feed the same symbol id to each
      // input.
      ASSERT_EQ(fast.map(i), reference.map(i));
      // Init does not fill the rows of present sources, so there is nothing to compare in them.
      if (fast.usage(i) != 0) continue;
      for (int c = 0; c < K; ++c) {
        ASSERT_EQ(fast.DecodingCoefficient(i, c), reference.DecodingCoefficient(i, c))
            << "row " << i << " column " << c;
      }
    }
  }
}

// A reserved decoder set up again and again with an id limit (codes and
// limits that grow and shrink, so entries of a wider earlier set-up are
// left over) selects and solves exactly like a new decoder scanning all N
// ids; bytes of |present| from the limit up are not read.
TEST(ReedSolomonDecoderTest, IdLimitSetUpEqualsTheFullScan) {
  std::mt19937 random(6);
  ReedSolomonDecoder reused;
  // Covers the largest code drawn below: N is at most q - 1 = 255 and K at most N - 1 = 254.
  reused.Reserve(254, 255, 8);
  for (int round = 0; round < 300; ++round) {
    const int bits = round % 7 == 0 ? 4 : 8;
    const int q = 1 << bits;
    const int N = 2 + random() % (q - 2);
    const int K = 1 + random() % (N - 1);
    ReedSolomonEncoder encoder(K, N, 1, bits);
    // K present ids, the others below the limit present at random.
    const int limit = K + random() % (N - K + 1);
    std::vector<int> ids(limit);
    for (int id = 0; id < limit; ++id) ids[id] = id;
    std::shuffle(ids.begin(), ids.end(), random);
    std::vector<uint8_t> present(N, 0);
    // The first K shuffled ids are present in every round, which makes each set-up solvable. Ids
    // from the limit up stay 0, as the full scan has to see them missing.
    for (int j = 0; j < limit; ++j) present[ids[j]] = j < K || random() % 2 == 0;
    SCOPED_TRACE(::testing::Message() << "K " << K << " N " << N << " limit " << limit);
    std::vector<uint8_t> unread_above_limit = present;
    // A read at or above the limit would find a present symbol and raise present_count.
    std::fill(unread_above_limit.begin() + limit, unread_above_limit.end(), 1);
    ReedSolomonDecoder reference;
    reference.Init(encoder, present.data());
    reused.Init(encoder, unread_above_limit.data(), limit);
    ASSERT_EQ(reused.present_count(), reference.present_count());
    // Runs over all N ids, those above the limit too, where leftovers of a wider earlier code
    // would show.
    for (int id = 0; id < N; ++id) {
      ASSERT_EQ(reused.usage(id), reference.usage(id)) << id;
      ASSERT_EQ(reused.rmap(id), reference.rmap(id)) << id;
    }
    for (int i = 0; i < K; ++i) {
      ASSERT_EQ(reused.map(i), reference.map(i));
      if (reference.usage(i) != 0) continue;
      for (int c = 0; c < K; ++c) {
        ASSERT_EQ(reused.DecodingCoefficient(i, c), reference.DecodingCoefficient(i, c))
            << "row " << i << " column " << c;
      }
    }
  }
}

TEST(ReedSolomonDecoderDeathTest, FewerThanKPresentIsNeverAttempted) {
  ReedSolomonEncoder encoder(3, 6, 1, 8);
  // Two symbols cannot determine three sources, so the set-up must stop before it solves anything.
  const uint8_t present[6] = {1, 0, 0, 0, 0, 1};
  ReedSolomonDecoder decoder;
  EXPECT_DEATH(decoder.Init(encoder, present),
               "native : reedsolomon\\.cc:[0-9]+ Check failed: present_count_ >= K_ \n");
}

}  // namespace
}  // namespace cloud::zentrik::reedsolomon
