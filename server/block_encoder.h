// The erasure-coding half of the sender: computes the repair payloads of one
// block of channel packets from its source payloads.
//
// Source symbol i is the two-byte big-endian length of content i, the
// content, and zero bytes up to the block's symbol length L (the largest
// content length + 2). Repair symbol r (r >= K) is the sum over i of
// G(r, i) * symbol i, G being the generator matrix of the systematic
// Reed-Solomon code over GF(2^8) with point base 1, so that repair packet r
// carries the value at r + 1 of the polynomial through (i + 1, symbol i).
//
// The encoder for each K is built on first use and kept. The repair payloads
// are returned as owned vectors of exactly L bytes. Contract violations are
// fatal checks: the sender validates its frames before they get here.
// Single-threaded.
#ifndef SERVER_BLOCK_ENCODER_H_
#define SERVER_BLOCK_ENCODER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "util/reedsolomon/reedsolomon.h"

namespace cloud::zentrik::server {

class BlockEncoder {
 public:
  static constexpr int kContentLengthLength = 2;
  static constexpr int kFieldBits = 8;
  static constexpr int kPointBase = 1;
  // Largest number of symbols (source and repair) of one block.
  static constexpr int kMaxNumSymbols = 255;

  BlockEncoder() = default;
  BlockEncoder(const BlockEncoder&) = delete;
  BlockEncoder& operator=(const BlockEncoder&) = delete;
  virtual ~BlockEncoder() = default;

  // Symbol length L of a block with these source payloads.
  static int SymbolLength(const std::vector<std::vector<uint8_t>>& contents);

  // The payloads of repair packets K .. K + num_repair - 1.
  // Requires: 1 <= K, 0 <= num_repair, K + num_repair <= kMaxNumSymbols,
  // every content 1 to 65535 bytes.
  std::vector<std::vector<uint8_t>> RepairPayloads(
      const std::vector<std::vector<uint8_t>>& contents, int num_repair);

  // Row |row| of the generator matrix of the code with |num_source| source
  // symbols. Requires: 1 <= num_source, row < kMaxNumSymbols.
  std::vector<uint8_t> GeneratorRow(int num_source, int row);

 private:
  const reedsolomon::ReedSolomonEncoder& EncoderFor(int num_source);

  std::map<int, std::unique_ptr<reedsolomon::ReedSolomonEncoder>> encoders_;
};

}  // namespace cloud::zentrik::server

#endif  // SERVER_BLOCK_ENCODER_H_
