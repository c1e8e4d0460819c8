// AesGcmCryptor and SignalCryptor beside the crypto libraries called directly,
// all in one run:
//  - opening a full-size sealed channel packet payload (532 bytes, 8-byte
//    tag): AesGcmCryptor::Open, a bare BoringSSL EVP_AEAD_CTX_open, and
//    OpenSSL 3 (loaded at run time, see openssl_gcm_opener.h) both of its
//    best ways;
//  - sealing 600 bytes (16-byte tag, in place): AesGcmCryptor::Seal and a
//    bare EVP_AEAD_CTX_seal;
//  - sealing a Signal that serializes to 600 bytes: SignalCryptor::Encrypt,
//    beside the bare seal alone and beside the same serialization followed
//    by the bare seal.
// Prints the ratios of the medians at the end, and the heap allocations per
// operation of each loop (counted after one untimed operation).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/bare_gcm_opener.h"
#include "bench/openssl_gcm_opener.h"
#include "bench/ratio_summary.h"
#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/signal_cryptor.h"
#include "proto/control.pb.h"

namespace cloud::zentrik::media {
namespace {

using bench::HeapAllocations;

// A sealed packet is 532 + 8 = 540 bytes. The bare openers are passed 532 and add the tag length
// themselves, while AesGcmCryptor::Open is passed the full 540.
constexpr int kPayloadLength = 532;
constexpr int kTagLength = 8;
// Prefix and nonce must be the same for sealing and for every opener here, because the tag matches
// only under the same twelve nonce bytes. In the bare layout they are 01 00 00 00, then 03 02 02
// 01 00 00 00 00.
constexpr NoncePrefix kPrefix = 1;
constexpr Nonce kNonce = 0x000001020203;
// Thirty-two hex digits give 16 key bytes, so BareGcmOpener picks AES-128.
const std::string kKey = HexStringToBytes("2b7e151628aed2a6abf7158809cf4f3c");

constexpr int kSignalLength = 600;
constexpr NoncePrefix kSignalPrefix = 4;

// One sealed payload, made once by the cryptor itself.
const std::vector<uint8_t>& Sealed() {
  // Built on the first call and shared by the opening benchmarks. Each of them calls Sealed()
  // before it reads the allocation count, so neither the sealing nor these vectors enter its
  // figures.
  static const std::vector<uint8_t> sealed = [] {
    std::vector<uint8_t> plain(kPayloadLength);
    // The pattern wraps at 256: byte 0 is 3, byte 36 is 255 and byte 37 is 262 - 256 = 6.
    // OpensToPlain recomputes the same formula, so the two must change together.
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

// Called after the timed loop, so it costs nothing in the figures and sees the plaintext that the
// last iteration left.
bool OpensToPlain(const std::vector<uint8_t>& plain) {
  for (int i = 0; i < kPayloadLength; ++i) {
    if (plain[i] != static_cast<uint8_t>(i * 7 + 3)) return false;
  }
  return true;
}

// A launch intent (an address and two nested extras) that serializes to
// exactly kSignalLength bytes.
const proto::Signal& SignalOf600Bytes() {
  static const proto::Signal signal = [] {
    proto::Signal s;
    proto::IntentData* intent = s.mutable_launch_intent()->mutable_intent();
    intent->set_text_1("https://example.test/open?item=4711&view=full");
    proto::IntentData* extra = intent->mutable_item_2();
    extra->set_text_1("android.intent.extra.TEXT");
    proto::IntentData* last = extra->mutable_item_2();
    // Grows the innermost text one byte at a time until the whole message reaches 600 bytes. The
    // size can step by more than one, because a length field of a nested message takes a second
    // byte once its content reaches 128 bytes; a jump from 599 to 601 would end the loop past the
    // target.
    for (int length = 0; s.ByteSizeLong() < static_cast<size_t>(kSignalLength); ++length) {
      last->set_text_1(std::string(length, 'x'));
    }
    // The buffers of the sealing benchmarks are sized from kSignalLength, so a longer message must
    // not get through.
    if (s.ByteSizeLong() != static_cast<size_t>(kSignalLength)) std::abort();
    return s;
  }();
  return signal;
}

// Allocations per iteration since |before|.
void ReportAllocations(benchmark::State& state, int64_t before) {
  // The right side is evaluated before the counters entry is made, so an allocation for that entry
  // is not in the difference. One stray allocation over 1000 iterations shows as 0.001, not as
  // zero.
  state.counters["allocs_per_op"] =
      static_cast<double>(HeapAllocations() - before) / static_cast<double>(state.iterations());
}

void BM_BareAeadOpen(benchmark::State& state) {
  const std::vector<uint8_t>& sealed = Sealed();
  std::vector<uint8_t> plain(kPayloadLength);
  bench::BareGcmOpener opener(kKey, kTagLength, kPrefix);
  // This untimed call proves the set-up and takes any first-use cost before the count is read.
  if (!opener.Open(sealed.data(), kPayloadLength, kNonce, plain.data())) {
    return state.SkipWithError("open failed");
  }
  const int64_t before = HeapAllocations();
  for (auto _ : state) {
    if (!opener.Open(sealed.data(), kPayloadLength, kNonce, plain.data())) {
      // SkipWithError does not leave the loop by itself, so the function has to return.
      return state.SkipWithError("open failed");
    }
    // These two calls make the compiler treat the plaintext as read and memory as changed, so it
    // can't drop or merge the opens of a loop whose input stays the same.
    benchmark::DoNotOptimize(plain.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  if (!OpensToPlain(plain)) state.SkipWithError("wrong plaintext");
}

void BM_AesGcmCryptorOpen(benchmark::State& state) {
  const std::vector<uint8_t>& sealed = Sealed();
  std::vector<uint8_t> plain(kPayloadLength);
  AesGcmCryptor cryptor;
  int length = 0;
  // The cryptor gets the same key, tag length and prefix as the bare opener, and no additional
  // data, so both loops do the same cryptographic work on the same packet.
  if (!cryptor.Init(kKey, kTagLength, kPrefix) ||
      !cryptor.Open(sealed.data(), static_cast<int>(sealed.size()), nullptr, 0, kNonce,
                    plain.data(), &length)) {
    return state.SkipWithError("set-up failed");
  }
  const int64_t before = HeapAllocations();
  for (auto _ : state) {
    if (!cryptor.Open(sealed.data(), static_cast<int>(sealed.size()), nullptr, 0, kNonce,
                      plain.data(), &length)) {
      return state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(plain.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  if (!OpensToPlain(plain)) state.SkipWithError("wrong plaintext");
}

// Shared body of the two OpenSSL benchmarks, which differ only in |way|. When Create gives no
// opener, the benchmark is reported as skipped with the text in |error|, and the rest of the run
// goes on.
void OpenSslOpen(benchmark::State& state, bench::OpenSslGcmOpener::Way way) {
  const std::vector<uint8_t>& sealed = Sealed();
  std::vector<uint8_t> plain(kPayloadLength);
  std::string error;
  auto opener = bench::OpenSslGcmOpener::Create(kKey, kTagLength, kPrefix, way, &error);
  if (opener == nullptr) return state.SkipWithError(error.c_str());
  if (!opener->Open(sealed.data(), kPayloadLength, kNonce, plain.data())) {
    return state.SkipWithError("open failed");
  }
  const int64_t before = HeapAllocations();
  for (auto _ : state) {
    if (!opener->Open(sealed.data(), kPayloadLength, kNonce, plain.data())) {
      return state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(plain.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  if (!OpensToPlain(plain)) state.SkipWithError("wrong plaintext");
}

// A function of its own for each way, because BENCHMARK registers the function's name and main
// looks the results up by it.
void BM_OpenSslOpenNonceOnly(benchmark::State& state) {
  OpenSslOpen(state, bench::OpenSslGcmOpener::Way::kNonceOnly);
}

void BM_OpenSslOpenParamsPass(benchmark::State& state) {
  OpenSslOpen(state, bench::OpenSslGcmOpener::Way::kParamsPass);
}

void BM_BareAeadSeal600(benchmark::State& state) {
  std::vector<uint8_t> buffer(kSignalLength + kSignalTagLength, 0x5a);
  bench::BareGcmOpener sealer(kKey, kSignalTagLength, kSignalPrefix);
  // The untimed seal uses nonce 0 and the loop goes on from 1. Sealing is in place, so each
  // plaintext is the ciphertext of the seal before; the work depends on the length, not on the
  // byte values.
  Nonce nonce = 0;
  if (!sealer.Seal(buffer.data(), kSignalLength, nonce++, buffer.data())) {
    return state.SkipWithError("seal failed");
  }
  const int64_t before = HeapAllocations();
  for (auto _ : state) {
    if (!sealer.Seal(buffer.data(), kSignalLength, nonce++, buffer.data())) {
      return state.SkipWithError("seal failed");
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}

void BM_AesGcmCryptorSeal600(benchmark::State& state) {
  std::vector<uint8_t> buffer(kSignalLength + kSignalTagLength, 0x5a);
  AesGcmCryptor cryptor;
  int length = 0;
  // No nonce value is handed in, so the cost of choosing the next one is part of what is timed.
  if (!cryptor.Init(kKey, kSignalTagLength, kSignalPrefix) ||
      !cryptor.SealWithNextNonce(buffer.data(), kSignalLength, nullptr, 0, nullptr, buffer.data(),
                                 &length)) {
    return state.SkipWithError("set-up failed");
  }
  const int64_t before = HeapAllocations();
  for (auto _ : state) {
    if (!cryptor.SealWithNextNonce(buffer.data(), kSignalLength, nullptr, 0, nullptr, buffer.data(),
                                   &length)) {
      return state.SkipWithError("seal failed");
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}

void BM_SerializeAndBareSeal600(benchmark::State& state) {
  const proto::Signal& signal = SignalOf600Bytes();
  std::vector<uint8_t> buffer(kSignalLength + kSignalEnvelopeOverhead);
  bench::BareGcmOpener sealer(kKey, kSignalTagLength, kSignalPrefix);
  Nonce nonce = 0;
  const int64_t before = HeapAllocations();
  for (auto _ : state) {
    // ByteSizeLong must come first: it stores the nested sizes that
    // SerializeWithCachedSizesToArray then writes without working them out again.
    const int length = static_cast<int>(signal.ByteSizeLong());
    signal.SerializeWithCachedSizesToArray(buffer.data());
    // Sealing in place overwrites the serialized bytes, so every iteration has to serialize anew.
    if (!sealer.Seal(buffer.data(), length, nonce++, buffer.data())) {
      return state.SkipWithError("seal failed");
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}

void BM_SignalCryptorEncrypt600(benchmark::State& state) {
  const proto::Signal& signal = SignalOf600Bytes();
  std::vector<uint8_t> storage(kSignalLength + kSignalEnvelopeOverhead);
  ByteBuffer output(storage.data(), static_cast<int>(storage.size()));
  SignalCryptor cryptor;
  int length = 0;
  // The length check makes sure that Encrypt handled the full 600-byte message, the size the bare
  // seal is timed with.
  if (!cryptor.Init(kEncryptorMode, kKey, kSignalPrefix, 0) ||
      !cryptor.Encrypt(signal, &output, &length) ||
      length != kSignalLength + kSignalEnvelopeOverhead) {
    return state.SkipWithError("set-up failed");
  }
  const int64_t before = HeapAllocations();
  for (auto _ : state) {
    if (!cryptor.Encrypt(signal, &output, &length)) return state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(storage.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}

// Repetitions(7) adds "/repeats:7" to the benchmark's name, and the rows in main spell that out. A
// new count must be changed in both places. With seven runs the median is the fourth in order.
BENCHMARK(BM_BareAeadOpen)->Repetitions(7);
BENCHMARK(BM_AesGcmCryptorOpen)->Repetitions(7);
BENCHMARK(BM_OpenSslOpenNonceOnly)->Repetitions(7);
BENCHMARK(BM_OpenSslOpenParamsPass)->Repetitions(7);
BENCHMARK(BM_BareAeadSeal600)->Repetitions(7);
BENCHMARK(BM_AesGcmCryptorSeal600)->Repetitions(7);
BENCHMARK(BM_SerializeAndBareSeal600)->Repetitions(7);
BENCHMARK(BM_SignalCryptorEncrypt600)->Repetitions(7);

}  // namespace
}  // namespace cloud::zentrik::media

int main(int argc, char** argv) {
  std::printf("OpenSSL baseline: %s\n", cloud::zentrik::bench::OpenSslGcmOpener::Version().c_str());
  // Each row holds a label, the benchmark above the line, the one below it and a remark. A ratio
  // under 1 means that the first is faster: 1.05 allows 5 % more CPU time than the baseline, and
  // 0.8 asks for a fifth less.
  return cloud::zentrik::bench::RunWithRatios(
      argc, argv,
      {{"Open: AesGcmCryptor / bare EVP_AEAD_CTX_open", "BM_AesGcmCryptorOpen/repeats:7",
        "BM_BareAeadOpen/repeats:7", "goal <= 1.05"},
       {"Open: AesGcmCryptor / OpenSSL 3, nonce only", "BM_AesGcmCryptorOpen/repeats:7",
        "BM_OpenSslOpenNonceOnly/repeats:7", "goal <= 0.8"},
       {"Open: AesGcmCryptor / OpenSSL 3, parameter pass", "BM_AesGcmCryptorOpen/repeats:7",
        "BM_OpenSslOpenParamsPass/repeats:7", "goal <= 0.8"},
       {"Open: bare EVP_AEAD_CTX_open / OpenSSL 3, nonce only", "BM_BareAeadOpen/repeats:7",
        "BM_OpenSslOpenNonceOnly/repeats:7", "for comparison"},
       {"Seal 600 B: AesGcmCryptor / bare EVP_AEAD_CTX_seal", "BM_AesGcmCryptorSeal600/repeats:7",
        "BM_BareAeadSeal600/repeats:7", "goal <= 1.05"},
       {"Signal of 600 B: Encrypt / bare EVP_AEAD_CTX_seal", "BM_SignalCryptorEncrypt600/repeats:7",
        "BM_BareAeadSeal600/repeats:7", "goal <= 1.05"},
       {"Signal of 600 B: Encrypt / serialize + bare seal", "BM_SignalCryptorEncrypt600/repeats:7",
        "BM_SerializeAndBareSeal600/repeats:7", "for comparison"}},
      cloud::zentrik::bench::Figure::kCpuTime, [] {
        // Non-zero: the counter is live, so the zeros per operation mean it.
        std::printf("Heap allocations counted over the whole run: %lld\n",
                    static_cast<long long>(cloud::zentrik::bench::HeapAllocations()));
      });
}
