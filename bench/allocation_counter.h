// Counts every heap allocation of the process, whoever makes it: C++ new
// (libstdc++ forwards it to malloc), OpenSSL, protobuf and plain malloc.
//
// Include this header in exactly one source file of a benchmark program: it
// defines malloc, calloc, realloc and the aligned forms, which then take the
// place of the C library's for the whole program (symbol interposition), and
// forwards each to the C library's own entry point. Read the count before and
// after the code of interest; any thread may allocate meanwhile, so measure
// on a quiet program. glibc only.
#ifndef BENCH_ALLOCATION_COUNTER_H_
#define BENCH_ALLOCATION_COUNTER_H_

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace cloud::zentrik::bench {

inline std::atomic<int64_t> g_heap_allocations{0};

// Allocations (malloc, calloc, realloc, aligned forms) since the start.
inline int64_t HeapAllocations() { return g_heap_allocations.load(std::memory_order_relaxed); }

inline void CountHeapAllocation() { g_heap_allocations.fetch_add(1, std::memory_order_relaxed); }

}  // namespace cloud::zentrik::bench

extern "C" {

void* malloc(size_t size) {
  cloud::zentrik::bench::CountHeapAllocation();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  cloud::zentrik::bench::CountHeapAllocation();
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
  cloud::zentrik::bench::CountHeapAllocation();
  return __libc_realloc(pointer, size);
}

void free(void* pointer) { __libc_free(pointer); }

void* memalign(size_t alignment, size_t size) {
  cloud::zentrik::bench::CountHeapAllocation();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  cloud::zentrik::bench::CountHeapAllocation();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  cloud::zentrik::bench::CountHeapAllocation();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *result = pointer;
  return 0;
}

}  // extern "C"

#endif  // BENCH_ALLOCATION_COUNTER_H_
