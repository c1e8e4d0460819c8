// Opening a full-size sealed channel packet payload (532 bytes, 8-byte tag)
// with AesGcmCryptor, beside the same open written directly against EVP with a
// context whose key is set once. Prints the ratio of the two medians at the
// end; the cryptor must stay within 1.15 of the baseline. Also counts heap
// allocations per operation (OpenSSL's and C++'s), which must be 0 for both.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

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
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (EVP_DecryptInit_ex2(ctx, cipher, reinterpret_cast<const uint8_t*>(kKey.data()), nullptr,
                          nullptr) != 1) {
    state.SkipWithError("EVP set-up failed");
    return;
  }
  uint8_t iv[12] = {kPrefix, 0, 0, 0};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(kNonce >> (8 * i));

  const long before = g_allocations.load();
  for (auto _ : state) {
    int length = 0;
    int final_length = 0;
    const bool ok =
        EVP_DecryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLength,
                            const_cast<uint8_t*>(sealed.data() + kPayloadLength)) == 1 &&
        EVP_DecryptUpdate(ctx, plain.data(), &length, sealed.data(), kPayloadLength) == 1 &&
        EVP_DecryptFinal_ex(ctx, plain.data() + length, &final_length) == 1;
    if (!ok) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(plain.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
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

// Console output plus the medians it saw, for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio() const {
    const auto baseline = medians_.find("BM_EvpOpenBaseline");
    const auto cryptor = medians_.find("BM_AesGcmCryptorOpen");
    if (baseline == medians_.end() || cryptor == medians_.end()) return;
    std::printf("Open ratio (AesGcmCryptor / bare EVP, median CPU time): %.3f (limit 1.15)\n",
                cryptor->second / baseline->second);
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace
}  // namespace cloud::zentrik::media

int main(int argc, char** argv) {
  // Must precede every OpenSSL allocation.
  if (CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, CountingFree) != 1) {
    std::fprintf(stderr, "could not install OpenSSL allocation counter\n");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  cloud::zentrik::media::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  // Non-zero: the counters are live, so the per-operation zeros above mean it.
  std::printf("Heap allocations counted over the whole run: %ld\n", g_allocations.load());
  benchmark::Shutdown();
  return 0;
}
