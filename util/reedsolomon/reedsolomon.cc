#include "util/reedsolomon/reedsolomon.h"

#include <algorithm>
#include <cstring>

#include "util/reedsolomon/check.h"

namespace cloud::zentrik::reedsolomon {

namespace {

// The parameters are named like the members of both classes so that a
// failure reads the same whichever side checks them.
void CheckCodeParameters(int K_, int N_, const GaloisField& field_) {
  RS_CHECK(1 <= K_);
  RS_CHECK(K_ <= N_);
  RS_CHECK(N_ <= field_.field_size());
}

// The most symbols a code has, and so the most rows Init solves.
constexpr int kMaxFieldSize = 1 << kMaxFieldBits;

// The rows Init solves are a multiple of 64 bytes long and its passes cover
// them whole, in full vector steps: a masked step at the end of a row would
// reach into the next row, whose loads would then wait for that store to
// complete.
int PaddedRowLength(int K) { return (K + 63) / 64 * 64; }

}  // namespace

ReedSolomonEncoder::ReedSolomonEncoder(int K, int N, int point_base, int field_bits,
                                       GeneratorMethod method)
    : K_(K),
      N_(N),
      point_base_(point_base),
      field_(GaloisField::Get(field_bits)),
      generator_(0, 0, field_) {
  CheckCodeParameters(K_, N_, field_);
  RS_CHECK(point_base_ == 0 || point_base_ == 1);
  generator_.Reshape(N_, K_);
  if (method == GeneratorMethod::kElimination) {
    BuildByElimination();
  } else {
    BuildByLagrange();
  }
}

ReedSolomonEncoder::~ReedSolomonEncoder() = default;

uint8_t ReedSolomonEncoder::Point(int i) const {
  return static_cast<uint8_t>((i + point_base_) % field_.field_size());
}

void ReedSolomonEncoder::BuildByElimination() {
  GaloisMatrix* m = &generator_;
  for (int i = 0; i < N_; ++i) {
    const uint8_t x = Point(i);
    m->element(i, 0) = 1;
    for (int j = 1; j < K_; ++j) m->element(i, j) = field_.Multiply(m->element(i, j - 1), x);
  }
  const int MIN = std::min(K_, N_);
  for (int r = 0; r < MIN; ++r) {
    int nz = r;
    while (nz < MIN && m->element(r, nz) == 0) ++nz;
    RS_CHECK(nz < MIN);
    m->SwapColumns(r, nz);
    if (m->element(r, r) != 1) m->ScaleColumn(r, field_.Inverse(m->element(r, r)));
    // clang-format off
    RS_CHECK(m->element(r,r) == 1);
    // clang-format on
    for (int k = 0; k < K_; ++k) {
      if (k != r) m->AddScaledColumn(k, r, m->element(r, k));
    }
  }
}

// Row r >= K holds L_j(x_r) = w_j * P(x_r) / (x_r - x_j), with
// P(x) = prod_m (x - x_m) and w_j = 1 / prod_{m != j} (x_j - x_m) over the K
// source points; the products are sums of logs. Subtraction is exclusive or.
// The source points are the range [point_base, point_base + K), so the sums over them come from the
// field's prefix sums.
void ReedSolomonEncoder::BuildByLagrange() {
  const int q = field_.field_size();
  const int order = q - 1;
  for (int r = 0; r < K_; ++r) {
    uint8_t* row = generator_.row(r);
    std::memset(row, 0, K_);
    row[r] = 1;
  }
  if (K_ == N_) return;

  // With a repair row, K < N <= q, so the range ends at or below q.
  const int end = point_base_ + K_;
  auto source_log_sum = [&](uint8_t x) {
    return field_.LogDifferenceSum(x, end) - field_.LogDifferenceSum(x, point_base_);
  };
  std::vector<uint8_t> points(N_);
  for (int i = 0; i < N_; ++i) points[i] = Point(i);
  std::vector<int> log_weight(K_);
  for (int j = 0; j < K_; ++j) {
    log_weight[j] = order - 1 - (source_log_sum(points[j]) + order - 1) % order;  // -sum mod order
  }
  for (int r = K_; r < N_; ++r) {
    const uint8_t xr = points[r];
    const int log_p = source_log_sum(xr) % order;
    uint8_t* row = generator_.row(r);
    for (int j = 0; j < K_; ++j) {
      // In -(order - 1) .. 2 * order - 2; one conditional add brings it into
      // the range of the exp table.
      int t = log_weight[j] + log_p - field_.Log(xr ^ points[j]);
      t += (t >> 31) & order;
      row[j] = field_.Exp(t);
    }
  }
}

ReedSolomonDecoder::ReedSolomonDecoder() = default;
ReedSolomonDecoder::~ReedSolomonDecoder() = default;

void ReedSolomonDecoder::Reserve(int max_k, int max_n, int field_bits) {
  const GaloisField& field = GaloisField::Get(field_bits);
  CheckCodeParameters(max_k, max_n, field);
  usage_.reserve(max_n);
  rmap_.reserve(max_n);
  map_.reserve(max_k);
  missing_.reserve(max_k);
  gathered_inputs_.reserve(max_k);
  coefficient_rows_.reserve(max_k);
  gathered_outputs_.reserve(max_k);
  row_scale_.reserve(max_k);
  if (decoding_ == nullptr || &decoding_->field() != &field) {
    decoding_ = std::make_unique<GaloisMatrix>(0, 0, field);
    lost_ = std::make_unique<GaloisMatrix>(0, 0, field);
    work_ = std::make_unique<GaloisMatrix>(0, 0, field);
  }
  // Reshaping up and back keeps the elements (row-major, same columns) and
  // the grown storage.
  for (GaloisMatrix* matrix : {decoding_.get(), lost_.get(), work_.get()}) {
    const int rows = matrix->rows();
    const int columns = matrix->columns();
    const int needed = max_k * (matrix == lost_.get() ? PaddedRowLength(max_k) : max_k);
    if (rows * columns >= needed) continue;
    matrix->Reshape(1, needed);
    matrix->Reshape(rows, columns);
  }
}

void ReedSolomonDecoder::Select(const ReedSolomonEncoder& encoder, const uint8_t* present,
                                int id_limit) {
  K_ = encoder.K();
  N_ = encoder.N();
  field_ = &encoder.field();
  point_base_ = encoder.point_base();
  CheckCodeParameters(K_, N_, *field_);
  RS_CHECK(0 <= id_limit);
  RS_CHECK(id_limit <= N_);

  if (static_cast<int>(usage_.size()) != N_) {
    usage_.assign(N_, 0);
    rmap_.assign(N_, -1);
    filled_id_limit_ = 0;
  }
  // Entries that an earlier, wider set-up wrote above this one's limit.
  if (filled_id_limit_ > id_limit) {
    std::fill(usage_.begin() + id_limit, usage_.begin() + filled_id_limit_, 0);
    std::fill(rmap_.begin() + id_limit, rmap_.begin() + filled_id_limit_, -1);
  }
  filled_id_limit_ = id_limit;

  // Sources, without a branch on presence: a present one is used for
  // itself, a missing one joins missing_ (written at its end, which moves
  // on only for a missing id).
  map_.resize(K_);
  missing_.resize(K_);
  const int source_limit = std::min(K_, id_limit);
  int count = 0;
  int missing = 0;
  for (int l = 0; l < source_limit; ++l) {
    const int p = present[l] != 0;
    usage_[l] = p * USED;
    map_[l] = p ? l : -1;
    rmap_[l] = p ? l : -1;
    missing_[missing] = l;
    count += p;
    missing += 1 - p;
  }
  for (int l = source_limit; l < K_; ++l) {
    map_[l] = -1;
    missing_[missing++] = l;
  }
  // Repairs: the first present ones take the missing ids in order; the
  // others stay present but unused.
  int next = 0;
  for (int l = K_; l < id_limit; ++l) {
    const int p = present[l] != 0;
    count += p;
    rmap_[l] = -1;
    usage_[l] = p;
    if (p && next < missing) {
      usage_[l] = USED;
      map_[missing_[next]] = l;
      rmap_[l] = missing_[next];
      ++next;
    }
  }
  present_count_ = count;
  RS_CHECK(present_count_ >= K_);
  missing_.resize(missing);

  for (int i = 0; i < K_; ++i) {
    const int idx = map_[i];
    RS_CHECK(idx >= 0) << ": not enough present entries";
    RS_CHECK(usage_[idx] == USED);
    RS_CHECK(rmap_[idx] == i);
  }
}

void ReedSolomonDecoder::PrepareMatrices() {
  if (decoding_ == nullptr || &decoding_->field() != field_) {
    decoding_ = std::make_unique<GaloisMatrix>(K_, K_, *field_);
    lost_ = std::make_unique<GaloisMatrix>(0, 0, *field_);
    work_ = std::make_unique<GaloisMatrix>(0, 0, *field_);
  } else {
    decoding_->Reshape(K_, K_);
  }
}

void ReedSolomonDecoder::Init(const ReedSolomonEncoder& encoder, const uint8_t* present) {
  Init(encoder, present, encoder.N());
}

// The r selected repair rows y = R x, x the K source symbols, are solved for
// the r missing ones by exchange (Gauss-Jordan) steps on R itself: step t,
// on row t and the column m of the missing source t, turns row t into
// x_m = (y_t + sum over c != m of R(t, c) x_c) / R(t, m), puts the
// coefficient of y_t in column m, and removes x_m from every other row with
// one multi-output pass. After the r steps, row t reads x_m in terms of the
// present sources (their columns) and of the repair inputs (the missing
// columns). Work: r passes over r rows of K bytes; nothing is inverted
// apart.
//
// Row t always holds the pivot of step t: the repair rows of the generator
// in the source columns are a Cauchy matrix with rows and columns scaled,
// every square block of which is invertible, so every leading block of the
// missing columns is, and R(t, m) is not 0 once the steps before it ran.
//
// A row keeps the factor R(t, m) of its own step until the end: the steps
// are linear in every other row, so only the pass that uses row t as the
// pivot needs it divided out, which its factors do.
void ReedSolomonDecoder::Init(const ReedSolomonEncoder& encoder, const uint8_t* present,
                              int id_limit) {
  Select(encoder, present, id_limit);
  PrepareMatrices();
  const int r = static_cast<int>(missing_.size());
  if (r == 0) return;

  const GaloisMatrix& generator = encoder.generator();
  GaloisMatrix& rows = *lost_;
  rows.Reshape(r, PaddedRowLength(K_));
  for (int t = 0; t < r; ++t) std::memcpy(rows.row(t), generator.row(map_[missing_[t]]), K_);
  row_scale_.resize(r);
  // Raw pointers and arrays of this frame: byte stores into the rows cannot
  // alias them, so the compiler keeps them in registers.
  uint8_t* const tableau = rows.row(0);
  const int stride = rows.columns();
  // Every row is a target of every pass, the pivot's own with the factor 0,
  // which the pass skips. column[k] is row k's element in the pivot column
  // of the step: each pass hands on the next step's column out of its
  // registers, so that no step loads bytes that the vector stores of the
  // step before have only just written, and the factors of a step are one
  // region multiplication of that column.
  uint8_t factors[kMaxFieldSize];
  uint8_t* targets[kMaxFieldSize];
  uint8_t column[kMaxFieldSize];
  for (int k = 0; k < r; ++k) {
    targets[k] = tableau + k * stride;
    column[k] = targets[k][missing_[0]];
  }
  for (int t = 0; t < r; ++t) {
    const int m = missing_[t];
    uint8_t* pivot = targets[t];
    RS_CHECK(column[t] != 0);
    const uint8_t inverse = field_->Inverse(column[t]);
    row_scale_[t] = inverse;
    // factors[k] = R(k, m) / R(t, m); 0 for the pivot row and for rows
    // with 0 in the column.
    std::memset(factors, 0, r);
    field_->MultiplyAccumulateRegion(inverse, column, factors, r);
    factors[t] = 0;
    // With 1 ^ R(t, m) in column m of the pivot row, the pass leaves there
    // in row k its factor R(k, m) / R(t, m), the coefficient of y_t; the
    // pivot row then holds 1 in it, which its own factor scales at the end.
    // The padding of the rows is computed along with them and never read.
    const bool last_step = t + 1 == r;
    pivot[m] ^= 1;
    field_->MultiplyAccumulateIntoMany(factors, r, pivot, targets, stride,
                                       last_step ? 0 : missing_[t + 1],
                                       last_step ? nullptr : column);
    pivot[m] = 1;
  }
  for (int t = 0; t < r; ++t) {
    uint8_t* row = decoding_->row(missing_[t]);
    std::memset(row, 0, K_);
    field_->MultiplyAccumulateRegion(row_scale_[t], tableau + t * stride, row, K_);
  }
}

void ReedSolomonDecoder::InitByFullInversion(const ReedSolomonEncoder& encoder,
                                             const uint8_t* present) {
  Select(encoder, present, encoder.N());
  PrepareMatrices();
  const GaloisMatrix& generator = encoder.generator();
  for (int c = 0; c < K_; ++c) {
    std::memcpy(decoding_->row(c), generator.row(map_[c]), K_);
  }
  decoding_->Invert(work_.get());
}

void ReedSolomonDecoder::Decode(const uint8_t* const* input, uint8_t* output, int i, int L) {
  RS_CHECK(i >= 0);
  RS_CHECK(i < K_);
  if (usage_[i] != 0) {
    std::memcpy(output, input[i], L);
    return;
  }
  std::memset(output, 0, L);
  for (int c = 0; c < K_; ++c) {
    RS_CHECK(DecodeDelta(input[map_[c]], output, i, map_[c], L));
  }
}

void ReedSolomonDecoder::DecodeMissing(const uint8_t* const* input, uint8_t* const* output, int L) {
  const int r = static_cast<int>(missing_.size());
  if (r == 0) return;
  gathered_inputs_.resize(K_);
  for (int c = 0; c < K_; ++c) gathered_inputs_[c] = input[map_[c]];
  coefficient_rows_.resize(r);
  gathered_outputs_.resize(r);
  for (int l = 0; l < r; ++l) {
    coefficient_rows_[l] = decoding_->row(missing_[l]);
    gathered_outputs_[l] = output[missing_[l]];
  }
  field_->DotProducts(coefficient_rows_.data(), r, gathered_inputs_.data(), K_,
                      gathered_outputs_.data(), L);
}

bool ReedSolomonDecoder::DecodeDelta(const uint8_t* input, uint8_t* output, int i, int idx, int L) {
  // The decoding matrix has rows for source ids only.
  if (i < 0 || i >= N_ || i >= K_) return false;
  if (usage_[i] != 0) return false;
  if (idx < 0 || idx >= N_) return false;
  if (usage_[idx] != USED) return false;
  field_->MultiplyAccumulateRegion(decoding_->element(i, rmap_[idx]), input, output, L);
  return true;
}

}  // namespace cloud::zentrik::reedsolomon
