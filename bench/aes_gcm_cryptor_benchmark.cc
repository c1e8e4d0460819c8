// Opening a full-size sealed channel packet payload (532 bytes, 8-byte tag)
// with AesGcmCryptor, beside the same open written directly against EVP with a
// context whose key is set once. Prints the ratio of the two medians at the
// end; the cryptor must stay within 1.15 of the baseline. Also counts heap
// allocations per operation (OpenSSL's and C++'s), which must be 0 for both.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/bare_gcm_opener.h"
#include "bench/ratio_summary.h"
#include "media/common/aes_gcm_cryptor.h"

namespace {

std::atomic<long> g_allocations{0};

void* CountingMalloc(size_t size, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);
}
void* CountingRealloc(void* pointer, size_t size, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(pointer, size);
}
void CountingFree(void* pointer, const char*, int) { std::free(pointer); }

}  // namespace

// Replacing the global operator new pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* pointer = std::malloc(size == 0 ? 1 : size)) return pointer;
  throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, size_t) noexcept { std::free(pointer); }

namespace cloud::zentrik::media {
namespace {

constexpr int kPayloadLength = 532;
constexpr int kTagLength = 8;
constexpr NoncePrefix kPrefix = 1;
constexpr Nonce kNonce = 0x000001020203;
const std::string kKey = HexStringToBytes("2b7e151628aed2a6abf7158809cf4f3c");

// One sealed payload, made once by the cryptor itself.
const std::vector<uint8_t>& Sealed() {
  static const std::vector<uint8_t> sealed = [] {
    std::vector<uint8_t> plain(kPayloadLength);
    for (int i = 0; i < kPayloadLength; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> out(kPayloadLength + kTagLength);
    AesGcmCryptor cryptor;
    int length = 0;
    if (!cryptor.Init(kKey, kTagLength, kPrefix) ||
        !cryptor.Seal(plain.data(), kPayloadLength, nullptr, 0, kNonce, out.data(), &length)) {
      std::abort();
    }
    return out;
  }();
  return sealed;
}

void ReportAllocations(benchmark::State& state, long before) {
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_EvpOpenBaseline(benchmark::State& state) {
  const std::vector<uint8_t>& sealed = Sealed();
  std::vector<uint8_t> plain(kPayloadLength);
  bench::BareGcmOpener opener(kKey, kTagLength, kPrefix);

  const long before = g_allocations.load();
  for (auto _ : state) {
    if (!opener.Open(sealed.data(), kPayloadLength, kNonce, plain.data())) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(plain.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}

void BM_AesGcmCryptorOpen(benchmark::State& state) {
  const std::vector<uint8_t>& sealed = Sealed();
  std::vector<uint8_t> plain(kPayloadLength);
  AesGcmCryptor cryptor;
  if (!cryptor.Init(kKey, kTagLength, kPrefix)) {
    state.SkipWithError("Init failed");
    return;
  }
  const long before = g_allocations.load();
  for (auto _ : state) {
    int length = 0;
    if (!cryptor.Open(sealed.data(), static_cast<int>(sealed.size()), nullptr, 0, kNonce,
                      plain.data(), &length)) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(plain.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}

void BM_AesGcmCryptorSealInPlace(benchmark::State& state) {
  std::vector<uint8_t> buffer(kPayloadLength + kTagLength, 0x5a);
  AesGcmCryptor cryptor;
  if (!cryptor.Init(kKey, kTagLength, kPrefix)) {
    state.SkipWithError("Init failed");
    return;
  }
  const long before = g_allocations.load();
  for (auto _ : state) {
    int length = 0;
    if (!cryptor.SealWithNextNonce(buffer.data(), kPayloadLength, nullptr, 0, nullptr,
                                   buffer.data(), &length)) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}

BENCHMARK(BM_EvpOpenBaseline)->Repetitions(7);
BENCHMARK(BM_AesGcmCryptorOpen)->Repetitions(7);
BENCHMARK(BM_AesGcmCryptorSealInPlace)->Repetitions(3);

}  // namespace
}  // namespace cloud::zentrik::media

int main(int argc, char** argv) {
  // Must precede every OpenSSL allocation.
  if (CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, CountingFree) != 1) {
    std::fprintf(stderr, "could not install OpenSSL allocation counter\n");
  }
  return cloud::zentrik::bench::RunWithRatios(
      argc, argv,
      {{"Open: AesGcmCryptor / bare EVP", "BM_AesGcmCryptorOpen/repeats:7",
        "BM_EvpOpenBaseline/repeats:7", "limit 1.15"}},
      cloud::zentrik::bench::Figure::kCpuTime, [] {
        // Non-zero: the counters are live, so the per-operation zeros above
        // mean it.
        std::printf("Heap allocations counted over the whole run: %ld\n", g_allocations.load());
      });
}
