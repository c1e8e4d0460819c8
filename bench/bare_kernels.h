// The limits and bounds the region kernels are measured against, one set per
// class of CPU the dispatcher serves (a class is named by the kernel it runs
// there: portable, ssse3, avx2, avx512bw, gfni-avx2, gfni-avx512, neon, sve,
// sve2):
//
//  - a bare region multiply-add and bare dot products written as fast as
//    this author knows for the class's instructions: several outputs and
//    several columns a pass with the sums in registers, every coefficient's
//    tables (or bit matrices) ready before the clock starts, in the order
//    the passes read them, and no function in the way. Each dot product
//    comes in several designs (outputs x columns a pass; tables looked up by
//    coefficient or laid out ahead); the limit is the fastest of them in the
//    same run;
//  - memory bounds: destination ^= source, and outputs that are the plain
//    XOR of the inputs, in the class's widest vectors: the loads and stores
//    the work needs, with no multiply at all.
//
// Nothing here is the library's code but RunDotBlocks (the near-equal
// grouping and pass split, shared so that both sides do the same passes).
// Every design is checked against the byte-wise definition before it is
// timed (CheckedDesigns).
#ifndef BENCH_BARE_KERNELS_H_
#define BENCH_BARE_KERNELS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/reedsolomon/galois_field.h"

namespace cloud::zentrik::bench {

// One dot product: outputs[o][k] = XOR over i of rows[o][i] * inputs[i][k].
struct DotProblem {
  std::vector<std::vector<uint8_t>> rows;
  std::vector<const uint8_t*> inputs;
  std::vector<uint8_t*> outputs;
  int length = 0;
  int num_outputs() const { return static_cast<int>(outputs.size()); }
  int num_inputs() const { return static_cast<int>(inputs.size()); }
};

// A design prepared for one problem: Run computes its outputs (a bound
// computes its own bytes, not the products).
class BareDot {
 public:
  virtual ~BareDot() = default;
  virtual void Run() = 0;
  const std::string& name() const { return name_; }

 protected:
  explicit BareDot(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

// The dot product designs of |kernel|'s class for |problem| (which must
// outlive them), and its memory bound. Empty (null) for a class this build
// or this CPU has no code for.
std::vector<std::unique_ptr<BareDot>> BareDotDesigns(reedsolomon::RegionKernel kernel,
                                                     const DotProblem& problem);
std::unique_ptr<BareDot> XorDotBound(reedsolomon::RegionKernel kernel, const DotProblem& problem);

// A region function and the tables it takes: the split tables of the
// coefficient, its bit matrix, or (portable) its 256 products.
struct BareRegion {
  void (*function)(const uint8_t* tables, const uint8_t* source, uint8_t* destination,
                   int length) = nullptr;
  bool affine = false;
  const char* name = "";
};
// The bare region multiply-add designs of |kernel|'s class (the limit is
// the fastest), and its bound (which ignores the tables; function is null
// where the class has none here).
std::vector<BareRegion> BareRegionLimits(reedsolomon::RegionKernel kernel);
BareRegion XorRegionBound(reedsolomon::RegionKernel kernel);
// The tables a BareRegionLimits function takes for |coefficient|, ready
// before the clock starts.
const uint8_t* BareRegionTables(reedsolomon::RegionKernel kernel, uint8_t coefficient);

// Checks every design and bound of every class this CPU runs against the
// byte-wise definition: regions of every length to 300 at several offsets,
// dot products of several shapes. Returns the number of designs checked and
// adds a line to |failures| for each that is wrong.
int CheckBareKernels(std::vector<std::string>* failures);

}  // namespace cloud::zentrik::bench

#endif  // BENCH_BARE_KERNELS_H_
