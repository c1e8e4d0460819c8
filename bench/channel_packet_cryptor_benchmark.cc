// ChannelPacketCryptor::Decrypt of a full-size sealed datagram (540 bytes:
// 526 bytes of ciphertext, the 8-byte tag, the 6-byte trailer), beside a bare
// BoringSSL EVP_AEAD_CTX_open of the same ciphertext with a context made once,
// measured in the same run.
//
// Two pairs:
//  - out of place: the datagram stays sealed, the cryptor writes into a
//    second array and the baseline opens into one;
//  - in place, as the video player does it: each iteration first copies the
//    sealed datagram into the receive array (standing in for the socket),
//    then the cryptor opens the packet viewing it there (parsed once, before
//    the loop), or the baseline opens it there.
// The program ends with the ratio of the medians of each pair (goal: at most
// 1.05) and the heap allocations per operation (goal: 0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/bare_gcm_opener.h"
#include "bench/ratio_summary.h"
#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/video/channel_packet.h"
#include "media/video/channel_packet_cryptor.h"

namespace cloud::zentrik::media::video {
namespace {

using bench::HeapAllocations;

constexpr int kDatagramLength = ChannelPacket::kMaxLength;
constexpr int kTrailerLength = ChannelPacket::kTrailerLength;
constexpr int kCiphertextLength = kDatagramLength - kTrailerLength - kChannelPacketTagLength;
const std::string kKey = HexStringToBytes("2b7e151628aed2a6abf7158809cf4f3c");
// block 0x010203, packet 4 of K = 40, N = 48: a source packet.
constexpr uint8_t kTrailer[kTrailerLength] = {0x01, 0x02, 0x03, 4, 40, 48};

Nonce TrailerNonce() {
  Nonce nonce = 0;
  for (uint8_t byte : kTrailer) nonce = (nonce << 8) | byte;
  return nonce;
}

// The plain payload and the sealed datagram, made once.
struct Datagram {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> sealed;
};

const Datagram& SealedDatagram() {
  static const Datagram datagram = [] {
    Datagram d;
    d.plain.resize(kCiphertextLength);
    for (int i = 0; i < kCiphertextLength; ++i) d.plain[i] = static_cast<uint8_t>(i * 13 + 5);
    d.sealed.resize(kDatagramLength);
    AesGcmCryptor sealer;
    int length = 0;
    if (!sealer.Init(kKey, kChannelPacketTagLength, kChannelPacketNoncePrefix) ||
        !sealer.Seal(d.plain.data(), kCiphertextLength, nullptr, 0, TrailerNonce(), d.sealed.data(),
                     &length) ||
        length != kCiphertextLength + kChannelPacketTagLength) {
      std::abort();
    }
    std::memcpy(d.sealed.data() + length, kTrailer, kTrailerLength);
    return d;
  }();
  return datagram;
}

void ReportAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs_per_op"] =
      static_cast<double>(HeapAllocations() - before) / static_cast<double>(state.iterations());
}

bool SamePlaintext(const uint8_t* output) {
  return std::memcmp(output, SealedDatagram().plain.data(), kCiphertextLength) == 0;
}

void BM_BareAeadOpen(benchmark::State& state) {
  const Datagram& datagram = SealedDatagram();
  std::vector<uint8_t> output(kDatagramLength);
  bench::BareGcmOpener opener(kKey, kChannelPacketTagLength, kChannelPacketNoncePrefix);
  const int64_t before = HeapAllocations();
  for (auto _ : state) {
    if (!opener.Open(datagram.sealed.data(), kCiphertextLength, TrailerNonce(), output.data())) {
      return state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  if (!SamePlaintext(output.data())) state.SkipWithError("wrong plaintext");
}
BENCHMARK(BM_BareAeadOpen)->Repetitions(7);

void BM_ChannelPacketCryptorDecrypt(benchmark::State& state) {
  std::vector<uint8_t> sealed = SealedDatagram().sealed;
  const ChannelPacket input(ByteBuffer(sealed.data(), kDatagramLength), kDatagramLength);
  std::vector<uint8_t> output_storage(kDatagramLength);
  ByteBuffer output(output_storage.data(), kDatagramLength);
  ChannelPacketCryptor cryptor;
  if (!input.IsValid() || !cryptor.Init(kDecryptorMode, kKey)) {
    return state.SkipWithError("set-up failed");
  }
  const int64_t before = HeapAllocations();
  for (auto _ : state) {
    const ChannelPacket plain = cryptor.Decrypt(input, &output);
    if (!plain.IsValid()) return state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plain.payload_length());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  if (!SamePlaintext(output_storage.data())) state.SkipWithError("wrong plaintext");
}
BENCHMARK(BM_ChannelPacketCryptorDecrypt)->Repetitions(7);

void BM_BareAeadOpenInPlace(benchmark::State& state) {
  const Datagram& datagram = SealedDatagram();
  std::vector<uint8_t> receive(kDatagramLength);
  bench::BareGcmOpener opener(kKey, kChannelPacketTagLength, kChannelPacketNoncePrefix);
  const int64_t before = HeapAllocations();
  for (auto _ : state) {
    std::memcpy(receive.data(), datagram.sealed.data(), kDatagramLength);
    if (!opener.Open(receive.data(), kCiphertextLength, TrailerNonce(), receive.data())) {
      return state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(receive.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  if (!SamePlaintext(receive.data())) state.SkipWithError("wrong plaintext");
}
BENCHMARK(BM_BareAeadOpenInPlace)->Repetitions(7);

void BM_ChannelPacketCryptorDecryptInPlace(benchmark::State& state) {
  const Datagram& datagram = SealedDatagram();
  std::vector<uint8_t> receive(kDatagramLength);
  ByteBuffer buffer(receive.data(), kDatagramLength);
  std::memcpy(receive.data(), datagram.sealed.data(), kDatagramLength);
  // Parsed once: every iteration restores the same bytes under the view.
  const ChannelPacket packet(buffer, kDatagramLength);
  ChannelPacketCryptor cryptor;
  if (!packet.IsValid() || !cryptor.Init(kDecryptorMode, kKey)) {
    return state.SkipWithError("set-up failed");
  }
  const int64_t before = HeapAllocations();
  for (auto _ : state) {
    std::memcpy(receive.data(), datagram.sealed.data(), kDatagramLength);
    const ChannelPacket plain = cryptor.Decrypt(packet, &buffer);
    if (!plain.IsValid()) return state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plain.payload_length());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  if (!SamePlaintext(receive.data()) ||
      std::memcmp(receive.data() + kCiphertextLength, kTrailer, kTrailerLength) != 0) {
    state.SkipWithError("wrong plaintext or trailer");
  }
}
BENCHMARK(BM_ChannelPacketCryptorDecryptInPlace)->Repetitions(7);

}  // namespace
}  // namespace cloud::zentrik::media::video

int main(int argc, char** argv) {
  using cloud::zentrik::bench::Ratio;
  return cloud::zentrik::bench::RunWithRatios(
      argc, argv,
      {{"Decrypt / bare EVP_AEAD_CTX_open, out of place",
        "BM_ChannelPacketCryptorDecrypt/repeats:7", "BM_BareAeadOpen/repeats:7", "goal <= 1.05"},
       {"Decrypt / bare EVP_AEAD_CTX_open, in place with the copy",
        "BM_ChannelPacketCryptorDecryptInPlace/repeats:7", "BM_BareAeadOpenInPlace/repeats:7",
        "goal <= 1.05"}},
      cloud::zentrik::bench::Figure::kCpuTime, [] {
        // Non-zero: the counter is live, so the zeros per operation mean it.
        std::printf("Heap allocations counted over the whole run: %lld\n",
                    static_cast<long long>(cloud::zentrik::bench::HeapAllocations()));
      });
}
