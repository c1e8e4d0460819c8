/*
 * Computes the Reed-Solomon repair payloads of one block. RepairPayloads lays the contents out as
 * equal-length symbols in one flat buffer, fetches the encoder for that number of sources, and
 * builds each repair payload as a weighted sum of the symbols, with the weights taken from one
 * generator row. EncoderFor fills a cache in the object, so even reading a row through
 * GeneratorRow can change its state.
 */
#include "server/block_encoder.h"

#include <algorithm>

#include "media/common/byte_io.h"
#include "media/common/logging.h"
#include "util/reedsolomon/galois_field.h"

namespace cloud::zentrik::server {

int BlockEncoder::SymbolLength(const std::vector<std::vector<uint8_t>>& contents) {
  size_t longest = 0;
  for (const auto& content : contents) longest = std::max(longest, content.size());
  // Contents of 3 and 5 bytes give 5 + 2 = 7; an empty list gives 2.
  return static_cast<int>(longest) + kContentLengthLength;
}

const reedsolomon::ReedSolomonEncoder& BlockEncoder::EncoderFor(int num_source) {
  // Checked before the map is touched, because operator[] would insert an entry for a bad count.
  CHECK(num_source >= 1 && num_source < kMaxNumSymbols) << "No code for " << num_source << ".";
  // A reference to the map's own slot, so the assignment below fills the cache. Returned encoders
  // stay valid when other counts are added later.
  std::unique_ptr<reedsolomon::ReedSolomonEncoder>& encoder = encoders_[num_source];
  // Rows of the generator depend only on K and the points, not on N, so one
  // encoder with every possible row serves all blocks of this K.
  if (!encoder) {
    encoder = std::make_unique<reedsolomon::ReedSolomonEncoder>(num_source, kMaxNumSymbols,
                                                                kPointBase, kFieldBits);
  }
  return *encoder;
}

std::vector<uint8_t> BlockEncoder::GeneratorRow(int num_source, int row) {
  CHECK(row >= 0 && row < kMaxNumSymbols) << "Row " << row << " out of range.";
  const reedsolomon::ReedSolomonEncoder& encoder = EncoderFor(num_source);
  std::vector<uint8_t> coefficients(num_source);
  for (int column = 0; column < num_source; ++column) {
    coefficients[column] = encoder.generator().element(row, column);
  }
  return coefficients;
}

std::vector<std::vector<uint8_t>> BlockEncoder::RepairPayloads(
    const std::vector<std::vector<uint8_t>>& contents, int num_repair) {
  const int num_source = static_cast<int>(contents.size());
  // An empty block passes here; it returns at once when no repair is asked for, and otherwise
  // fails the check in EncoderFor.
  CHECK(num_repair >= 0 && num_source + num_repair <= kMaxNumSymbols)
      << num_source << " source and " << num_repair << " repair symbols.";
  std::vector<std::vector<uint8_t>> repairs;
  if (num_repair == 0) return repairs;

  const int symbol_length = SymbolLength(contents);
  // The zero fill is the padding, as only length and content are written below. Contents of 3 and
  // 5 bytes take 14 bytes: symbol 1 starts at offset 7, and symbol 0 ends in two zeros.
  std::vector<uint8_t> symbols(static_cast<size_t>(num_source) * symbol_length, 0);
  for (int i = 0; i < num_source; ++i) {
    const std::vector<uint8_t>& content = contents[i];
    CHECK(!content.empty() && content.size() <= 0xFFFF) << "Content length " << content.size();
    uint8_t* symbol = symbols.data() + static_cast<size_t>(i) * symbol_length;
    media::ByteWriter(symbol, kContentLengthLength)
        .WriteBigEndian16(0, static_cast<uint16_t>(content.size()));
    std::copy(content.begin(), content.end(), symbol + kContentLengthLength);
  }

  const reedsolomon::ReedSolomonEncoder& encoder = EncoderFor(num_source);
  const reedsolomon::GaloisField& field = reedsolomon::GaloisField::Get(kFieldBits);
  // The code is systematic, so rows below num_source only reproduce the sources. With 3 sources
  // and 2 repairs, rows 3 and 4 are used.
  for (int row = num_source; row < num_source + num_repair; ++row) {
    std::vector<uint8_t> repair(symbol_length, 0);
    for (int i = 0; i < num_source; ++i) {
      // Adds onto what repair already holds, which is why it starts as zeros.
      field.MultiplyAccumulateRegion(encoder.generator().element(row, i),
                                     symbols.data() + static_cast<size_t>(i) * symbol_length,
                                     repair.data(), symbol_length);
    }
    repairs.push_back(std::move(repair));
  }
  return repairs;
}

}  // namespace cloud::zentrik::server
