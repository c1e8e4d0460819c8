// A dense matrix over one GaloisField, row-major, with the row and column
// operations and the inversion the Reed-Solomon code needs.
//
// The matrix owns its elements; the field is not owned and outlives every
// matrix (fields live for the whole process). A new matrix's elements are
// allocated but not cleared. Shape mismatches, a non-square or singular
// matrix to invert are fatal checks. Not shared between threads.
#ifndef UTIL_REEDSOLOMON_GALOIS_MATRIX_H_
#define UTIL_REEDSOLOMON_GALOIS_MATRIX_H_

#include <cstdint>
#include <vector>

#include "util/reedsolomon/galois_field.h"

namespace cloud::zentrik::reedsolomon {

class GaloisMatrix {
 public:
  GaloisMatrix(int rows, int columns, const GaloisField& field);
  GaloisMatrix(const GaloisMatrix&) = delete;
  GaloisMatrix& operator=(const GaloisMatrix&) = delete;
  virtual ~GaloisMatrix();

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  const GaloisField& field() const { return field_; }

  uint8_t& element(int r, int c) { return elements_[r * columns_ + c]; }
  uint8_t element(int r, int c) const { return elements_[r * columns_ + c]; }
  uint8_t* row(int r) { return elements_.data() + r * columns_; }
  const uint8_t* row(int r) const { return elements_.data() + r * columns_; }

  // Gives the matrix a new shape, keeping its storage when it is large
  // enough; the elements are then unspecified.
  void Reshape(int rows, int columns);

  void SetZero();
  // All zero, then 1 on the diagonal of the leading square.
  void SetIdentity();
  void SwapRows(int a, int b);
  void SwapColumns(int a, int b);
  // Multiplies every element of row r (column k) by c.
  void ScaleRow(int r, uint8_t c);
  void ScaleColumn(int k, uint8_t c);
  // Row a += c * row b; column a += c * column b.
  void AddScaledRow(int a, int b, uint8_t c);
  void AddScaledColumn(int a, int b, uint8_t c);
  // Requires: the same shape.
  void CopyFrom(const GaloisMatrix& other);

  // Element (r, c) of left * right. Requires: left.columns() > 0,
  // left.columns() == right.rows() and the very same field object.
  static uint8_t ProductElement(const GaloisMatrix& left, int r, const GaloisMatrix& right, int c);

  // Replaces the square matrix by its inverse (Gauss-Jordan on rows).
  // Requires: square and invertible.
  void Invert();
  // The same with a caller-owned work matrix, reshaped as needed, so that
  // repeated inversions allocate nothing. Requires: work uses the same field.
  void Invert(GaloisMatrix* work);

 private:
  int rows_;
  int columns_;
  std::vector<uint8_t> elements_;
  const GaloisField& field_;
};

}  // namespace cloud::zentrik::reedsolomon

#endif  // UTIL_REEDSOLOMON_GALOIS_MATRIX_H_
