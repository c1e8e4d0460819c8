// A systematic Reed-Solomon erasure code over GF(2^m).
//
// K source symbols are extended to N symbols; the first K are the source
// symbols themselves and any K of the N determine them all. Every byte
// position is coded independently; the symbols of one coding task have the
// same length L. Symbol i is evaluated at the point x_i = i (point base 0)
// or x_i = (i + 1) mod field size (point base 1).
//
// Broken contracts (parameters, too few present symbols) are fatal checks;
// callers validate anything that comes from the network first. Encoders are
// read-only after construction and may be shared; a decoder belongs to one
// thread.
#ifndef UTIL_REEDSOLOMON_REEDSOLOMON_H_
#define UTIL_REEDSOLOMON_REEDSOLOMON_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "util/reedsolomon/galois_field.h"
#include "util/reedsolomon/galois_matrix.h"

namespace cloud::zentrik::reedsolomon {

// How an encoder computes its generator; both give the same, unique matrix.
enum class GeneratorMethod {
  // Row r, column j is the Lagrange basis polynomial of x_j evaluated at
  // x_r: O(N * K).
  kLagrange,
  // Column elimination of the Vandermonde matrix to systematic form:
  // O(N * K^2). Kept as the reference.
  kElimination,
};

class ReedSolomonEncoder {
 public:
  // Requires: 1 <= K <= N <= field size, point_base 0 or 1, a valid field.
  ReedSolomonEncoder(int K, int N, int point_base, int field_bits,
                     GeneratorMethod method = GeneratorMethod::kLagrange);
  ReedSolomonEncoder(const ReedSolomonEncoder&) = delete;
  ReedSolomonEncoder& operator=(const ReedSolomonEncoder&) = delete;
  virtual ~ReedSolomonEncoder();

  // N rows, K columns; rows 0 .. K - 1 are the identity, repair symbol r is
  // the sum over source i of element(r, i) * source_i.
  const GaloisMatrix& generator() const { return generator_; }
  int K() const { return K_; }
  int N() const { return N_; }
  int point_base() const { return point_base_; }
  const GaloisField& field() const { return field_; }
  // The evaluation point of symbol i.
  uint8_t Point(int i) const;

 private:
  void BuildByLagrange();
  void BuildByElimination();

  const int K_;
  const int N_;
  const int point_base_;
  const GaloisField& field_;
  GaloisMatrix generator_;
};

// Rebuilds missing source symbols from any K present ones. Set up with Init
// for one recovery, then Decode each missing source symbol. A decoder may be
// set up again for another recovery; it then reuses its arrays.
class ReedSolomonDecoder {
 public:
  static constexpr int USED = 2;

  ReedSolomonDecoder();
  ReedSolomonDecoder(const ReedSolomonDecoder&) = delete;
  ReedSolomonDecoder& operator=(const ReedSolomonDecoder&) = delete;
  virtual ~ReedSolomonDecoder();

  // Grows every array and matrix to what a code of up to max_k source and
  // max_n symbols over the field of |field_bits| needs, so that later set-ups
  // and decodes of such codes allocate nothing. Requires:
  // 1 <= max_k <= max_n <= field size. Call before the first Init (a field
  // other than the last Init's discards its set-up).
  void Reserve(int max_k, int max_n, int field_bits);

  // |present| holds N bytes, non-zero for each symbol id whose bytes are
  // available. Selects K of them (present source ids for themselves, then
  // repair ids in increasing order for the missing source ids in increasing
  // order) and computes the decoding coefficients of the missing source
  // symbols only. Requires: at least K present. The encoder is read only
  // during the call.
  void Init(const ReedSolomonEncoder& encoder, const uint8_t* present);
  // The same when every id at or above |id_limit| is known to be missing:
  // |present| is read only below it, and a set-up costs O(K + id_limit)
  // instead of O(N). Requires: 0 <= id_limit <= N.
  void Init(const ReedSolomonEncoder& encoder, const uint8_t* present, int id_limit);
  // The same selection, then the inverse of the whole K x K matrix of the
  // selected generator rows. Kept as the reference for Init.
  void InitByFullInversion(const ReedSolomonEncoder& encoder, const uint8_t* present);

  // Writes source symbol i (0 <= i < K) into |output| (L bytes): a copy of
  // input[i] when present, else the sum of the K selected inputs times their
  // coefficients. input holds N regions indexed by symbol id; regions of
  // missing symbols are not read.
  void Decode(const uint8_t* const* input, uint8_t* output, int i, int L);

  // Writes every missing source symbol i into output[i] (L bytes each): the
  // bytes Decode gives, with each input read once per group of missing
  // symbols. output is indexed by symbol id like input; only the regions of
  // missing source ids are written, and they must not overlap the inputs.
  void DecodeMissing(const uint8_t* const* input, uint8_t* const* output, int L);

  // Adds the contribution of the selected symbol idx (bytes |input|) to the
  // missing source symbol i being rebuilt in |output|. False, changing
  // nothing, when i is not a missing source id or idx is not selected.
  [[nodiscard]] bool DecodeDelta(const uint8_t* input, uint8_t* output, int i, int idx, int L);

  int K() const { return K_; }
  int N() const { return N_; }
  int present_count() const { return present_count_; }
  // 0 missing, 1 present but not selected, USED selected.
  int usage(int id) const { return usage_[id]; }
  // The symbol id used as input c, and the input a selected id serves (-1).
  int map(int c) const { return map_[c]; }
  int rmap(int id) const { return rmap_[id]; }
  // The coefficient of input c in missing source symbol i.
  // Requires: usage(i) == 0, i < K.
  uint8_t DecodingCoefficient(int i, int c) const { return decoding_->element(i, c); }

 private:
  void Select(const ReedSolomonEncoder& encoder, const uint8_t* present, int id_limit);
  void PrepareMatrices();

  int K_ = 0;
  int N_ = 0;
  const GaloisField* field_ = nullptr;
  int point_base_ = 0;
  std::vector<int> usage_;
  int present_count_ = 0;
  std::vector<int> map_;
  std::vector<int> rmap_;
  // usage_ and rmap_ hold 0 and -1 from this id up; a set-up clears only
  // the entries below it and below its own id limit.
  int filled_id_limit_ = 0;
  // K x K; Init fills only the rows of missing source symbols.
  std::unique_ptr<GaloisMatrix> decoding_;
  // The r selected repair rows that Init solves in place (rows padded, see
  // PaddedRowLength), and the work matrix of the full inversion.
  std::unique_ptr<GaloisMatrix> lost_;
  std::unique_ptr<GaloisMatrix> work_;
  // The factor each row of lost_ keeps until the end of Init.
  std::vector<uint8_t> row_scale_;
  // The missing source ids in increasing order, and the arrays DecodeMissing
  // gathers its arguments into.
  std::vector<int> missing_;
  std::vector<const uint8_t*> gathered_inputs_;
  std::vector<const uint8_t*> coefficient_rows_;
  std::vector<uint8_t*> gathered_outputs_;
};

}  // namespace cloud::zentrik::reedsolomon

#endif  // UTIL_REEDSOLOMON_REEDSOLOMON_H_
