/*
 * Checks the matrix operations against literal results, against products computed by the field,
 * and, for inversion, against the rule that a matrix times its inverse is the identity. Fill and
 * Elements carry whole matrices in and out as row-major vectors, so one assertion compares a
 * complete matrix. Broken preconditions are run as death tests that match the text of the failed
 * check.
 */
#include "util/reedsolomon/galois_matrix.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace cloud::zentrik::reedsolomon {
namespace {

std::vector<uint8_t> Elements(const GaloisMatrix& m) {
  std::vector<uint8_t> elements;
  for (int r = 0; r < m.rows(); ++r) {
    for (int c = 0; c < m.columns(); ++c) elements.push_back(m.element(r, c));
  }
  return elements;
}

// elements must hold at least rows * columns values, row by row; the indexing does not check this.
void Fill(GaloisMatrix* m, const std::vector<uint8_t>& elements) {
  for (int r = 0; r < m->rows(); ++r) {
    for (int c = 0; c < m->columns(); ++c) m->element(r, c) = elements[r * m->columns() + c];
  }
}

TEST(GaloisMatrixTest, SetIdentityOnANonSquareMatrixSetsTheLeadingDiagonal) {
  GaloisMatrix m(3, 2, GaloisField::Get(8));
  // The nines show that SetIdentity clears old contents. With min(3, 2) = 2 ones, indices 0 and 3
  // are set and the third row stays zero.
  Fill(&m, {9, 9, 9, 9, 9, 9});
  m.SetIdentity();
  EXPECT_EQ(Elements(m), (std::vector<uint8_t>{1, 0, 0, 1, 0, 0}));
  m.SetZero();
  EXPECT_EQ(Elements(m), std::vector<uint8_t>(6, 0));
}

TEST(GaloisMatrixTest, RowAndColumnOperations) {
  const GaloisField& field = GaloisField::Get(8);
  GaloisMatrix m(2, 3, field);
  const std::vector<uint8_t> start = {1, 2, 3, 0x80, 0x41, 0xFF};
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything and spell out their
    // arguments.
    void (*apply)(GaloisMatrix*);
    std::vector<uint8_t> expected;
  };
  // Row 0 times 2 through Multiply, while ScaleRow and AddScaledRow on short rows use Log and Exp
  // directly, so the two ways are held against each other.
  const uint8_t s0 = field.Multiply(1, 2), s1 = field.Multiply(2, 2), s2 = field.Multiply(3, 2);
  // 0x1D is 0x80 times 2: the shift leaves eight bits and the field's reduction brings it back to
  // 0x1D. The scaled column case therefore expects 3 ^ 2 = 1 and 0xFF ^ 0x1D = 0xE2 in column 2.
  const std::vector<Case> cases = {
      {"swap rows", [](GaloisMatrix* m) { m->SwapRows(0, 1); }, {0x80, 0x41, 0xFF, 1, 2, 3}},
      {"swap a row with itself", [](GaloisMatrix* m) { m->SwapRows(1, 1); }, start},
      {"swap columns", [](GaloisMatrix* m) { m->SwapColumns(0, 2); }, {3, 2, 1, 0xFF, 0x41, 0x80}},
      {"scale row by 1", [](GaloisMatrix* m) { m->ScaleRow(0, 1); }, start},
      {"scale row", [](GaloisMatrix* m) { m->ScaleRow(0, 2); }, {s0, s1, s2, 0x80, 0x41, 0xFF}},
      {"scale column", [](GaloisMatrix* m) { m->ScaleColumn(0, 2); }, {2, 2, 3, 0x1D, 0x41, 0xFF}},
      {"add row scaled by 0", [](GaloisMatrix* m) { m->AddScaledRow(1, 0, 0); }, start},
      {"add scaled row",
       [](GaloisMatrix* m) { m->AddScaledRow(1, 0, 2); },
       {1, 2, 3, static_cast<uint8_t>(0x80 ^ s0), static_cast<uint8_t>(0x41 ^ s1),
        static_cast<uint8_t>(0xFF ^ s2)}},
      {"add scaled column",
       [](GaloisMatrix* m) { m->AddScaledColumn(2, 0, 2); },
       {1, 2, 3 ^ 2, 0x80, 0x41, 0xFF ^ 0x1D}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each operation works in place, so the start values are restored to keep the cases
    // independent.
    Fill(&m, start);
    test.apply(&m);
    EXPECT_EQ(Elements(m), test.expected);
  }
}

TEST(GaloisMatrixTest, InvertKnownMatrices) {
  const GaloisField& field = GaloisField::Get(8);
  GaloisMatrix identity(4, 4, field);
  identity.SetIdentity();
  identity.Invert();
  GaloisMatrix expected(4, 4, field);
  expected.SetIdentity();
  EXPECT_EQ(Elements(identity), Elements(expected));

  // The first pivot needs a row swap; the matrix is its own inverse.
  GaloisMatrix swap(2, 2, field);
  Fill(&swap, {0, 1, 1, 0});
  swap.Invert();
  EXPECT_EQ(Elements(swap), (std::vector<uint8_t>{0, 1, 1, 0}));
}

TEST(GaloisMatrixTest, InverseTimesMatrixIsTheIdentity) {
  // The fixed seed gives the same matrices on every run.
  std::mt19937 random(7);
  for (int bits : {8, 3}) {
    const GaloisField& field = GaloisField::Get(bits);
    for (int n : {1, 2, 5, 17}) {
      SCOPED_TRACE(::testing::Message() << "bits " << bits << " n " << n);
      GaloisMatrix original(n, n, field);
      GaloisMatrix inverse(n, n, field);
      // Starts empty, so the inversion has to reshape it to n by n itself.
      GaloisMatrix work(0, 0, field);
      // A random matrix is singular now and then; the unit upper triangle
      // times a random invertible lower triangle never is.
      GaloisMatrix lower(n, n, field);
      GaloisMatrix upper(n, n, field);
      for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
          // The diagonal is drawn from 1 to field_size - 1, for example 1 to 7 with 3 bits. The
          // determinant of the product is the product of these elements, so it is not 0.
          lower.element(r, c) = c < r    ? random() % field.field_size()
                                : c == r ? 1 + random() % (field.field_size() - 1)
                                         : 0;
          upper.element(r, c) = c > r ? random() % field.field_size() : c == r ? 1 : 0;
        }
      }
      for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
          original.element(r, c) = GaloisMatrix::ProductElement(lower, r, upper, c);
        }
      }
      // Invert overwrites its matrix, and the original is still needed for the products below.
      inverse.CopyFrom(original);
      inverse.Invert(&work);
      for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
          EXPECT_EQ(GaloisMatrix::ProductElement(original, r, inverse, c), r == c ? 1 : 0);
          EXPECT_EQ(GaloisMatrix::ProductElement(inverse, r, original, c), r == c ? 1 : 0);
        }
      }
    }
  }
}

TEST(GaloisMatrixDeathTest, BrokenShapesFieldsAndSingularMatricesAreFatal) {
  const GaloisField& field = GaloisField::Get(8);
  GaloisMatrix a(2, 3, field);
  GaloisMatrix b(3, 2, field);
  GaloisMatrix c(2, 2, field);
  GaloisMatrix empty(2, 0, field);
  GaloisMatrix other_field(3, 2, GaloisField::Get(4));
  a.SetZero();
  b.SetZero();
  c.SetZero();
  other_field.SetZero();
  // The statement dies in a child process, so the matrices stay usable for the checks that follow.
  EXPECT_DEATH(a.CopyFrom(b),
               "galois_matrix\\.cc:[0-9]+ Check failed: other\\.rows\\(\\) == "
               "rows\\(\\) \n");
  // Has as many rows as a, so the row check passes and the column check is the one to fail.
  GaloisMatrix wide(2, 4, field);
  EXPECT_DEATH(a.CopyFrom(wide), "Check failed: other\\.columns\\(\\) == columns\\(\\) \n");
  // The zero column count is checked before the shapes are compared, so the mismatch with the 3
  // rows of b is not reached.
  EXPECT_DEATH(GaloisMatrix::ProductElement(empty, 0, b, 0), "Check failed: common > 0 \n");
  EXPECT_DEATH(GaloisMatrix::ProductElement(a, 0, c, 0),
               "Check failed: left\\.columns\\(\\) == right\\.rows\\(\\) \n");
  // The 3 rows match the 3 columns of a, which leaves the field comparison to fail.
  EXPECT_DEATH(GaloisMatrix::ProductElement(a, 0, other_field, 0),
               "Check failed: &left\\.field_ == &right\\.field_ \n");
  EXPECT_DEATH(a.Invert(), "Check failed: rows\\(\\) == columns\\(\\) \n");
  Fill(&c, {1, 2, 2, 4});  // second row = 2 * first row
  // The first step adds 2 times row 0 to row 1, giving 2 ^ 2 = 0 and 4 ^ 4 = 0. The search for the
  // second pivot then runs to r2 = 2.
  EXPECT_DEATH(c.Invert(), "galois_matrix\\.cc:[0-9]+ Check failed: r2 < ROWS \n");
}

}  // namespace
}  // namespace cloud::zentrik::reedsolomon
