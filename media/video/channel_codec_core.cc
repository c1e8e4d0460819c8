/*
 * Keeps the numbered symbols of one block in a single zeroed buffer and rebuilds lost source
 * symbols in place. The two Add methods check their input, copy it into the slot of its id and
 * update the shared counters and id limits. Recover weighs those counters and limits against K,
 * and only a block that passes reaches the decoder, which reads and writes through the same slot
 * table. Reset must run between blocks, since flags, limits and padding otherwise carry over.
 */
#include "media/video/channel_codec_core.h"

#include <algorithm>
#include <cstring>

#include "media/common/byte_io.h"
#include "media/common/clock.h"
#include "media/common/logging.h"
#include "util/reedsolomon/reedsolomon.h"

namespace cloud::zentrik::media::video {

namespace {

constexpr int kUint16Max = 65535;
// Goes with kFieldBits into every encoder made here; repair symbols decode correctly only if the
// sender built its generator from the same values.
constexpr int kPointBase = 1;
constexpr int kFieldBits = 8;

int CheckedMaxNumSymbols(int max_num_symbols) {
  CHECK(max_num_symbols >= 1);
  return max_num_symbols;
}

// Adding 3 before the integer division rounds up: 537 becomes 540 / 4 * 4 = 540, 540 stays 540 and
// 0 stays 0.
int RoundedStride(int min_symbol_stride) {
  CHECK(min_symbol_stride >= 0);
  return (min_symbol_stride + 3) / 4 * 4;
}

// The result can be anything from 0 to 65535, whatever the slot size, so callers compare it with
// the slot's capacity before using it.
int ReadContentLength(const uint8_t* slot) {
  return ByteReader(slot, ChannelCodecCore::kContentLengthLength).ReadBigEndian16(0);
}

}  // namespace

// Members initialise in the order the header declares them, so both checks run before storage_ is
// sized; a negative value would turn into a huge size_t there.
ChannelCodecCore::ChannelCodecCore(int max_num_symbols, int min_symbol_stride)
    : max_num_symbols_(CheckedMaxNumSymbols(max_num_symbols)),
      symbol_table_(max_num_symbols_),
      symbol_stride_(RoundedStride(min_symbol_stride)),
      lowest_repair_id_(max_num_symbols_),
      storage_(static_cast<size_t>(max_num_symbols_) * symbol_stride_, 0),
      available_(max_num_symbols_, 0),
      decoder_(std::make_unique<reedsolomon::ReedSolomonDecoder>()) {
  // These pointers stay good only while storage_ is never resized.
  for (int i = 0; i < max_num_symbols_; ++i) {
    symbol_table_[i] = storage_.data() + static_cast<size_t>(i) * symbol_stride_;
  }
  // The table of encoders, one entry per K below max_num_symbols_; each
  // generator is made the first time a block of its K is recovered and kept,
  // so that the core holds only the codes its stream uses (all 254 at 255
  // symbols would be 8.6 MB).
  const int64_t start = MonotonicMillis();
  encoders_.resize(max_num_symbols_ - 1);
  LOG(DEBUG) << "Constructing " << max_num_symbols_ << " encoders takes "
             << MonotonicMillis() - start << " ms.";
  // The largest code a block can use, so that no recovery allocates.
  if (max_num_symbols_ > 1) decoder_->Reserve(max_num_symbols_ - 1, max_num_symbols_, kFieldBits);
}

ChannelCodecCore::~ChannelCodecCore() = default;

void ChannelCodecCore::WarnInvalidSymbolId(int symbol_id, const char* kind) const {
  LOG_LIMITED(WARNING) << kind << " symbol id " << symbol_id << " is outside the "
                       << max_num_symbols_ << " slots of the block.";
}

void ChannelCodecCore::Reset() {
  symbol_length_ = 0;
  num_available_source_symbols_ = 0;
  num_available_repair_symbols_ = 0;
  repair_id_limit_ = 0;
  source_id_limit_ = 0;
  // No valid id reaches this value, so a block without repair symbols passes the lowest-id test in
  // Recover, and the first repair id stored replaces it.
  lowest_repair_id_ = max_num_symbols_;
  // Every slot whose flag is clear holds only zeros, so that a shorter symbol
  // reads as zero-padded to the block's symbol length.
  std::memset(available_.data(), 0, used_id_limit_);
  // Must come before used_id_limit_ is zeroed. With ids 0 and 5 stored the limit is 6, so slots 0
  // to 5 are cleared, the unused ones between included.
  std::memset(storage_.data(), 0, static_cast<size_t>(used_id_limit_) * symbol_stride_);
  used_id_limit_ = 0;
}

// Every test comes before the first write, so a refused symbol leaves slot, flag, counters and
// limits as they were.
bool ChannelCodecCore::AddSourceSymbol(int symbol_id, const uint8_t* data, int content_length) {
  if (!IsValidSymbolId(symbol_id, "Source")) return false;
  // Source and repair symbols share one set of flags, so an id already taken by either kind counts
  // as a duplicate.
  if (IsAvailable(symbol_id)) {
    LOG_LIMITED(WARNING) << "Duplicated source symbol " << symbol_id << ".";
    return false;
  }
  if (content_length < 1) {
    LOG_LIMITED(WARNING) << "Source symbol " << symbol_id << " has no content.";
    return false;
  }
  // The length must fit both the 16-bit prefix and the slot: a stride of 540 allows 538 bytes. A
  // stride below 3 leaves no room, and every content is refused.
  const int max_content_length = std::min(kUint16Max, symbol_stride_ - kContentLengthLength);
  if (content_length > max_content_length) {
    LOG_LIMITED(WARNING) << "Source symbol " << symbol_id << " content length " << content_length
                         << " exceeds " << max_content_length << ".";
    return false;
  }
  uint8_t* slot = Slot(symbol_id);
  ByteWriter(slot, kContentLengthLength).WriteBigEndian16(0, static_cast<uint16_t>(content_length));
  std::memcpy(slot + kContentLengthLength, data, content_length);
  SetAvailable(symbol_id);
  ++num_available_source_symbols_;
  // A source symbol longer than a repair symbol already stored is accepted and raises the block's
  // length; the shorter repair symbol then reads as zero-padded.
  symbol_length_ = std::max(symbol_length_, content_length + kContentLengthLength);
  source_id_limit_ = std::max(source_id_limit_, symbol_id + 1);
  return true;
}

bool ChannelCodecCore::AddRepairSymbol(int symbol_id, const uint8_t* data, int symbol_length) {
  if (!IsValidSymbolId(symbol_id, "Repair")) return false;
  if (IsAvailable(symbol_id)) {
    LOG_LIMITED(WARNING) << "Duplicated repair symbol " << symbol_id << ".";
    return false;
  }
  if (symbol_length < 1 || symbol_length > symbol_stride_) {
    LOG_LIMITED(WARNING) << "Repair symbol " << symbol_id << " length " << symbol_length
                         << " is outside 1.." << symbol_stride_ << ".";
    return false;
  }
  // Every repair symbol of a block is as long as the longest source symbol.
  if (symbol_length < symbol_length_) {
    LOG_LIMITED(WARNING) << "Repair symbol " << symbol_id << " length " << symbol_length
                         << " is shorter than the block's symbol length " << symbol_length_ << ".";
    return false;
  }
  std::memcpy(Slot(symbol_id), data, symbol_length);
  SetAvailable(symbol_id);
  ++num_available_repair_symbols_;
  repair_id_limit_ = std::max(repair_id_limit_, symbol_id + 1);
  // K is not known yet, so a repair symbol under a source id is stored here and detected in
  // Recover through this minimum.
  lowest_repair_id_ = std::min(lowest_repair_id_, symbol_id);
  // Plain assignment is enough, because a length below the current one was refused above.
  symbol_length_ = symbol_length;
  return true;
}

bool ChannelCodecCore::Recover(int num_source_symbols) {
  // Copied because the member counter grows during the rebuild, while the final log line reports
  // how many symbols arrived.
  const int s = num_available_source_symbols_;
  const int r = num_available_repair_symbols_;
  if (s + r < num_source_symbols) {
    LOG_LIMITED(DEBUG) << "Cannot recover " << num_source_symbols << " source symbols with " << s
                       << " source symbols and " << r << " repair symbols.";
    return false;
  }
  const bool ids_agree =
      source_id_limit_ <= num_source_symbols && lowest_repair_id_ >= num_source_symbols;
  // With agreeing ids, K distinct source ids all below K must be exactly 0 to K - 1, so no scan is
  // needed.
  if (s >= num_source_symbols) {
    if (ids_agree) return true;
    // Source ids at or above K: nothing to rebuild, but some id below K may
    // still be missing.
    for (int i = 0; i < num_source_symbols; ++i) {
      if (!IsAvailable(i)) {
        LOG_LIMITED(WARNING) << "Cannot recover " << num_source_symbols
                             << " source symbols: the block's symbol ids disagree on its size.";
        return false;
      }
    }
    return true;
  }
  // Distinct repair ids from K up cannot outnumber this range. Repair ids 1 and 2 with K = 3 give
  // 3 - 3 = 0 places for two symbols, so the block is refused.
  const int num_repair_symbols = repair_id_limit_ - num_source_symbols;
  if (!(num_repair_symbols >= num_available_repair_symbols_) || !ids_agree ||
      num_source_symbols > static_cast<int>(encoders_.size())) {
    LOG_LIMITED(WARNING) << "Cannot recover " << num_source_symbols
                         << " source symbols: the block's symbol ids disagree on its size.";
    return false;
  }

  // K exceeds s here, so it is at least 1, and the size test above bounds it from the other side;
  // the index is in range.
  std::unique_ptr<reedsolomon::ReedSolomonEncoder>& encoder = encoders_[num_source_symbols - 1];
  if (encoder == nullptr) {
    encoder = std::make_unique<reedsolomon::ReedSolomonEncoder>(
        num_source_symbols, max_num_symbols_, kPointBase, kFieldBits);
  }
  // Every missing source symbol is rebuilt straight into its own slot.
  decoder_->Init(*encoder, available_.data(), used_id_limit_);
  // Only symbol_length_ bytes per slot are decoded, so the tail of a rebuilt slot keeps its zeros.
  decoder_->DecodeMissing(symbol_table_.data(), symbol_table_.data(), symbol_length_);
  bool all_available = true;
  for (int i = 0; i < num_source_symbols; ++i) {
    if (IsAvailable(i)) continue;
    uint8_t* slot = Slot(i);
    // If the block's symbol length is 1, only the high length byte was rebuilt and the low one is
    // still zero: a rebuilt 0x02 reads as 0x0200 = 512.
    const int content_length = ReadContentLength(slot);
    if (content_length > symbol_stride_ - kContentLengthLength) {
      // Only inconsistent repair data gets here; the slot stays empty.
      LOG_LIMITED(WARNING) << "Recovered source symbol " << i << " has content length "
                           << content_length << " above " << symbol_stride_ - kContentLengthLength
                           << ".";
      // The flag stays clear, so the slot must return to zeros; a shorter symbol stored here later
      // in the block relies on them as padding.
      std::memset(slot, 0, symbol_stride_);
      // The loop goes on, so other rebuilt symbols remain readable even though the call returns
      // false.
      all_available = false;
      continue;
    }
    SetAvailable(i);
    ++num_available_source_symbols_;
  }
  LOG_LIMITED(DEBUG) << "Recovered " << num_available_source_symbols_ << " source symbols with "
                     << s << " source symbols and " << r << " repair symbols.";
  return all_available;
}

// Repeats the tests of GetSourceSymbol in the same order to find the one that failed; past the
// first two, only an oversized length is left.
void ChannelCodecCore::RefuseSourceSymbol(int symbol_id) const {
  if (!IsValidSymbolId(symbol_id, "Source")) return;
  if (!IsAvailable(symbol_id)) {
    LOG_LIMITED(VERBOSE) << "Source symbol " << symbol_id << " not available.";
    return;
  }
  // A repair symbol stored under a source id of a block that disagrees on K.
  LOG_LIMITED(WARNING) << "Source symbol " << symbol_id << " has content length "
                       << ReadContentLength(symbol_table_[symbol_id]) << " above "
                       << symbol_stride_ - kContentLengthLength << ".";
}

}  // namespace cloud::zentrik::media::video
