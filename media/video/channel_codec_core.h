// The symbol store and recovery engine for one block of channel packets.
//
// The channel decoder resets the core at the start of each block, stores the
// payload of every source and repair packet of the block as a numbered symbol
// (ids below K are source symbols, ids from K up are repair symbols), asks it
// to rebuild the missing source symbols once the block is complete or over,
// and reads each source symbol back as a content length and a view of the
// content bytes.
//
// Slot layout (one slot of symbol_stride() bytes per possible symbol id):
//
//   source symbol:  +--------+--------+----------------------+-----------+
//                   | content length  | content ...          | zeros ... |
//                   | (big-endian 16) |                      |           |
//                   +--------+--------+----------------------+-----------+
//   repair symbol:  +-------------------------------------+--------------+
//                   | repair bytes ...                    | zeros ...    |
//                   +-------------------------------------+--------------+
//
// Every slot whose flag is clear holds only zeros, so a shorter symbol reads
// as if padded with zeros to symbol_length(), the padding the erasure code
// assumes. Reset clears only the slots the block used.
//
// All memory is prepared at construction; the Reed-Solomon encoder of a K is
// made the first time a block of that K is recovered and kept for the life
// of the core, so that a recovery of a K seen before allocates nothing.
// Storing a symbol is one copy into its slot and recovery writes straight
// into the missing slots. The core owns its storage; views
// handed out by GetSourceSymbol stay valid until the next Reset.
//
// Symbols come from the network: ids, lengths and inconsistent blocks are
// refused with a warning and false, never a check. Constructor arguments are
// checked contracts. Not thread-safe: used only by its channel decoder, on the
// receive thread.
#ifndef MEDIA_VIDEO_CHANNEL_CODEC_CORE_H_
#define MEDIA_VIDEO_CHANNEL_CODEC_CORE_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/common/byte_buffer.h"
#include "media/common/logging.h"

namespace cloud::zentrik::reedsolomon {
class ReedSolomonEncoder;
class ReedSolomonDecoder;
}  // namespace cloud::zentrik::reedsolomon

namespace cloud::zentrik::media::video {

class ChannelCodecCore {
 public:
  static constexpr int kContentLengthLength = 2;

  // Requires: 1 <= max_num_symbols <= 256 (symbols of the 8-bit field),
  // min_symbol_stride >= 0. The slot stride is min_symbol_stride rounded up to
  // a multiple of 4. Prepares the table of one encoder per K below
  // max_num_symbols; the encoders themselves are made on first use.
  ChannelCodecCore(int max_num_symbols, int min_symbol_stride);
  ChannelCodecCore(const ChannelCodecCore&) = delete;
  ChannelCodecCore& operator=(const ChannelCodecCore&) = delete;
  virtual ~ChannelCodecCore();

  // Empties the store for a new block, clearing only the flags of the ids
  // that were used.
  void Reset();

  // Stores |content_length| bytes of |data| as source symbol |symbol_id|.
  // False (with a warning) for a duplicate id, an id out of range, an empty
  // content or one longer than symbol_stride() - kContentLengthLength.
  [[nodiscard]] bool AddSourceSymbol(int symbol_id, const uint8_t* data, int content_length);

  // Stores |symbol_length| bytes of |data| as repair symbol |symbol_id|.
  // False (with a warning) for a duplicate id, an id out of range, a length of
  // 0, above symbol_stride() or below symbol_length().
  [[nodiscard]] bool AddRepairSymbol(int symbol_id, const uint8_t* data, int symbol_length);

  // Rebuilds the missing source symbols 0 .. num_source_symbols - 1; true
  // when all of them are available afterwards. False when too few symbols are
  // present or the block is inconsistent (the ids disagree with
  // |num_source_symbols|, or a rebuilt content length does not fit a slot).
  [[nodiscard]] bool Recover(int num_source_symbols);

  // Points |buffer| at the content of source symbol |symbol_id| (capacity
  // symbol_stride() - kContentLengthLength, nothing copied) and sets
  // |content_length|. False, with |content_length| 0 and |buffer| unchanged,
  // when the symbol is not available.
  // Inline: the decoder reads every source symbol of every block back.
  [[nodiscard]] bool GetSourceSymbol(int symbol_id, ByteBuffer* buffer, int* content_length) {
    if (symbol_id >= 0 && symbol_id < max_num_symbols_ && available_[symbol_id] != 0) {
      uint8_t* slot = symbol_table_[symbol_id];
      const int length = (slot[0] << 8) | slot[1];
      const int capacity = symbol_stride_ - kContentLengthLength;
      if (length <= capacity) {
        *content_length = length;
        buffer->Reset(slot + kContentLengthLength, capacity);
        return true;
      }
    }
    RefuseSourceSymbol(symbol_id);
    *content_length = 0;
    return false;
  }

  int num_available_source_symbols() const { return num_available_source_symbols_; }
  int num_available_repair_symbols() const { return num_available_repair_symbols_; }
  int max_num_symbols() const { return max_num_symbols_; }
  int symbol_stride() const { return symbol_stride_; }
  int symbol_length() const { return symbol_length_; }

 private:
  // Per-slot operations. Requires: 0 <= symbol_id < max_num_symbols_ (every
  // id from the network has passed IsValidSymbolId first).
  bool IsAvailable(int symbol_id) const {
    DCHECK(symbol_id >= 0 && symbol_id < max_num_symbols_);
    return available_[symbol_id] != 0;
  }
  void SetAvailable(int symbol_id) {
    DCHECK(symbol_id >= 0 && symbol_id < max_num_symbols_);
    available_[symbol_id] = 1;
    used_id_limit_ = std::max(used_id_limit_, symbol_id + 1);
  }
  uint8_t* Slot(int symbol_id) {
    DCHECK(symbol_id >= 0 && symbol_id < max_num_symbols_);
    return symbol_table_[symbol_id];
  }

  // False, with a warning, when a network-supplied id has no slot.
  bool IsValidSymbolId(int symbol_id, const char* kind) const {
    if (symbol_id >= 0 && symbol_id < max_num_symbols_) return true;
    WarnInvalidSymbolId(symbol_id, kind);
    return false;
  }
  void WarnInvalidSymbolId(int symbol_id, const char* kind) const;
  // Logs why GetSourceSymbol has no symbol |symbol_id| to give.
  void RefuseSourceSymbol(int symbol_id) const;

  const int max_num_symbols_;
  std::vector<uint8_t*> symbol_table_;
  const int symbol_stride_;
  // Position K - 1 serves K; null until a block of that K is recovered.
  std::vector<std::unique_ptr<reedsolomon::ReedSolomonEncoder>> encoders_;
  int symbol_length_ = 0;
  int num_available_source_symbols_ = 0;
  int num_available_repair_symbols_ = 0;
  int repair_id_limit_ = 0;
  // One more than the highest source id and the lowest repair id stored
  // since the last reset: a block whose ids disagree with its K is refused.
  int source_id_limit_ = 0;
  int lowest_repair_id_ = 0;
  std::vector<uint8_t> storage_;
  std::vector<uint8_t> available_;
  // One more than the highest id made available since the last reset: Reset
  // clears flags and slots below it only (the slots above are already zero).
  int used_id_limit_ = 0;
  // Kept between blocks so that a recovery allocates nothing.
  std::unique_ptr<reedsolomon::ReedSolomonDecoder> decoder_;
};

}  // namespace cloud::zentrik::media::video

#endif  // MEDIA_VIDEO_CHANNEL_CODEC_CORE_H_
