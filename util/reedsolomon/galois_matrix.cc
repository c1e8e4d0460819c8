/*
 * Does in-place arithmetic on a row-major matrix of field elements, where adding is exclusive or
 * and products come from the field object. Invert is built from the row operations: it runs the
 * same swaps, scalings and additions on a copy of the matrix and on an identity, which thereby
 * becomes the inverse.
 */
#include "util/reedsolomon/galois_matrix.h"

#include <algorithm>
#include <cstring>

#include "util/reedsolomon/check.h"

namespace cloud::zentrik::reedsolomon {

GaloisMatrix::GaloisMatrix(int rows, int columns, const GaloisField& field)
    : rows_(rows), columns_(columns), elements_(rows * columns), field_(field) {}

GaloisMatrix::~GaloisMatrix() = default;

void GaloisMatrix::Reshape(int rows, int columns) {
  rows_ = rows;
  columns_ = columns;
  elements_.resize(rows * columns);
}

void GaloisMatrix::SetZero() { std::fill(elements_.begin(), elements_.end(), 0); }

void GaloisMatrix::SetIdentity() {
  SetZero();
  const int n = std::min(rows_, columns_);
  for (int i = 0; i < n; ++i) element(i, i) = 1;
}

void GaloisMatrix::SwapRows(int a, int b) {
  // std::swap_ranges must not get overlapping ranges, and Invert passes the same row twice when
  // the pivot is already in place.
  if (a == b) return;
  std::swap_ranges(row(a), row(a) + columns_, row(b));
}

void GaloisMatrix::SwapColumns(int a, int b) {
  if (a == b) return;
  for (int r = 0; r < rows_; ++r) std::swap(element(r, a), element(r, b));
}

void GaloisMatrix::ScaleRow(int r, uint8_t c) {
  if (c == 1) return;
  uint8_t* elements = row(r);
  if (c == 0) {
    std::fill(elements, elements + columns_, 0);
    return;
  }
  // Log(c) is looked up once for the whole row. Zero elements get no test of their own, so the
  // loop relies on Exp giving 0 for a sum that contains Log(0).
  const int log_c = field_.Log(c);
  for (int k = 0; k < columns_; ++k) elements[k] = field_.Exp(log_c + field_.Log(elements[k]));
}

void GaloisMatrix::ScaleColumn(int k, uint8_t c) {
  if (c == 1) return;
  for (int r = 0; r < rows_; ++r) element(r, k) = field_.Multiply(element(r, k), c);
}

void GaloisMatrix::AddScaledRow(int a, int b, uint8_t c) {
  if (c == 0) return;
  // Short rows (the small systems of a decoder set-up) are cheaper without
  // the vector kernel's set-up.
  if (columns_ < 32) {
    uint8_t* target = row(a);
    const uint8_t* source = row(b);
    const int log_c = field_.Log(c);
    for (int k = 0; k < columns_; ++k) target[k] ^= field_.Exp(log_c + field_.Log(source[k]));
    return;
  }
  field_.MultiplyAccumulateRegion(c, row(b), row(a), columns_);
}

void GaloisMatrix::AddScaledColumn(int a, int b, uint8_t c) {
  if (c == 0) return;
  for (int r = 0; r < rows_; ++r) element(r, a) ^= field_.Multiply(element(r, b), c);
}

void GaloisMatrix::CopyFrom(const GaloisMatrix& other) {
  RS_CHECK(other.rows() == rows());
  RS_CHECK(other.columns() == columns());
  std::copy(other.elements_.begin(), other.elements_.end(), elements_.begin());
}

uint8_t GaloisMatrix::ProductElement(const GaloisMatrix& left, int r, const GaloisMatrix& right,
                                     int c) {
  const int common = left.columns();
  RS_CHECK(common > 0);
  RS_CHECK(left.columns() == right.rows());
  RS_CHECK(&left.field_ == &right.field_);
  uint8_t sum = 0;
  for (int i = 0; i < common; ++i) {
    sum ^= left.field_.Multiply(left.element(r, i), right.element(i, c));
  }
  return sum;
}

void GaloisMatrix::Invert() {
  GaloisMatrix work(rows_, columns_, field_);
  Invert(&work);
}

void GaloisMatrix::Invert(GaloisMatrix* work) {
  RS_CHECK(rows() == columns());
  RS_CHECK(&work->field_ == &field_);
  const int ROWS = rows_;
  GaloisMatrix& w = *work;
  w.Reshape(rows_, columns_);
  // work must be a different matrix from this one, because SetIdentity overwrites this one right
  // after the copy.
  w.CopyFrom(*this);
  SetIdentity();

  for (int b = 0; b < ROWS; ++b) {
    // The search starts at b because the rows above already hold the earlier pivots; finding no
    // nonzero element means the matrix is singular.
    int r2 = b;
    while (r2 < ROWS && w.element(r2, b) == 0) ++r2;
    RS_CHECK(r2 < ROWS);
    w.SwapRows(b, r2);
    SwapRows(b, r2);
    const uint8_t pivot = w.element(b, b);
    if (pivot != 1) {
      const uint8_t scale = field_.Inverse(pivot);
      w.ScaleRow(b, scale);
      ScaleRow(b, scale);
    }
    for (int k = b + 1; k < ROWS; ++k) {
      // Read before the row changes: with the pivot at 1, the addition leaves factor ^ factor = 0
      // in column b.
      const uint8_t factor = w.element(k, b);
      w.AddScaledRow(k, b, factor);
      AddScaledRow(k, b, factor);
    }
  }

  // w now has ones on the diagonal and zeros below. Going backwards, row i of w holds a single 1
  // when its turn comes, so adding it to row j would change only element (j, i), which is cleared
  // directly. With w = {1, 3, 0, 1}, row 0 of the result gains 3 times row 1.
  for (int i = ROWS - 1; i >= 0; --i) {
    for (int j = 0; j < i; ++j) {
      const uint8_t c = w.element(j, i);
      w.element(j, i) = 0;
      AddScaledRow(j, i, c);
    }
  }
}

}  // namespace cloud::zentrik::reedsolomon
