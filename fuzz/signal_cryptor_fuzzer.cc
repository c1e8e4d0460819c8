// SignalCryptor::Decrypt and Signal parsing, on raw envelopes and on
// envelopes sealed under the fixed key around plaintext from the input.
//
// Input format (FuzzDataHelper): records until the input ends, all opened by
// one decryptor (so that its plaintext array grows and is reused). A record
// is either raw bytes handed to Decrypt with an associated data length and an
// input length of the fuzzer's choice, or a plaintext and associated data
// sealed under a chosen prefix and nonce. Oracle for sealed records: the
// envelope opens exactly when it was sealed under the decryptor's prefix and
// the plaintext parses as a Signal; an opened Signal survives another seal
// and open unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_data_helper.h"
#include "fuzz/fuzz_logging.h"
#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/signal_cryptor.h"
#include "proto/control.pb.h"

namespace {

namespace media = cloud::zentrik::media;
using cloud::zentrik::fuzz::FuzzDataHelper;
using cloud::zentrik::proto::Signal;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxInputLength = 8192;
constexpr int kMaxRecords = 16;
constexpr media::NoncePrefix kPrefix = 3;
constexpr int kSendArrayLength = 540;

std::string Key() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(0xA0 + i));
  return key;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "signal_cryptor_fuzzer: %s\n", what);
  std::abort();
}

void PutLittleEndian(uint64_t value, int length, Bytes* out) {
  for (int i = 0; i < length; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Opens |envelope| from a heap array of exactly its size.
bool Open(media::SignalCryptor* decryptor, const Bytes& envelope, int input_length,
          unsigned int ad_length, Signal* signal, std::string* ad) {
  std::unique_ptr<uint8_t[]> storage(new uint8_t[envelope.empty() ? 1 : envelope.size()]);
  if (!envelope.empty()) std::memcpy(storage.get(), envelope.data(), envelope.size());
  media::ByteBuffer buffer(storage.get(), static_cast<int>(envelope.size()));
  return decryptor->Decrypt(&buffer, input_length, ad_length, signal, ad);
}

// Walks what a receiver reads of a Signal.
size_t Inspect(const Signal& signal) {
  size_t total = signal.ByteSizeLong() + static_cast<size_t>(signal.payload_case());
  if (signal.has_register_()) total += signal.register_().client_id().size();
  if (signal.has_video_status()) total += signal.video_status().bytes_received();
  return total;
}

void RawRecord(FuzzDataHelper* in, media::SignalCryptor* decryptor) {
  unsigned int ad_length = in->ReadInRange(0, 40);
  if (in->Chance(8)) ad_length = 0xFFFFFFF0u + in->ReadInRange(0, 15);
  const Bytes envelope = in->ReadBytes(in->ReadInRange(0, 600));
  int input_length = static_cast<int>(envelope.size());
  if (in->Chance(8)) input_length += in->ReadInRange(-40, 40);
  Signal signal;
  std::string ad;
  if (Open(decryptor, envelope, input_length, ad_length, &signal, &ad)) {
    // Forged by chance: a 16-byte tag matched. Still only a Signal.
    (void)Inspect(signal);
  }
}

void SealedRecord(FuzzDataHelper* in, media::SignalCryptor* decryptor,
                  media::SignalCryptor* encryptor) {
  const Bytes plaintext = in->ReadBytes(in->ReadInRange(0, 600));
  const Bytes ad = in->ReadBytes(in->ReadInRange(0, 40));
  const media::NoncePrefix prefix = in->Chance(24) ? in->ReadByte() : kPrefix;
  const media::Nonce nonce = static_cast<media::Nonce>(in->ReadUint24()) << 24 | in->ReadUint24();

  media::AesGcmCryptor sealer;
  if (!sealer.Init(Key(), media::kSignalTagLength, prefix)) std::abort();
  Bytes envelope(plaintext.size() + media::kSignalTagLength);
  int sealed_length = 0;
  if (!sealer.Seal(plaintext.data(), static_cast<int>(plaintext.size()),
                   ad.empty() ? nullptr : ad.data(), static_cast<int>(ad.size()), nonce,
                   envelope.data(), &sealed_length) ||
      sealed_length != static_cast<int>(envelope.size())) {
    std::abort();
  }
  PutLittleEndian(in->Chance(24) ? in->ReadByte() : prefix, 4, &envelope);
  PutLittleEndian(nonce, 8, &envelope);
  envelope.insert(envelope.end(), ad.begin(), ad.end());
  if (in->Chance(16) && !envelope.empty()) {
    const int bit = in->ReadInRange(0, static_cast<int>(envelope.size()) * 8 - 1);
    envelope[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    // A flip in the prefix bytes is ignored by the decryptor; anywhere else
    // the envelope must be refused.
    const size_t byte = bit / 8;
    const size_t prefix_offset = plaintext.size() + media::kSignalTagLength;
    Signal signal;
    std::string opened_ad;
    const bool opened = Open(decryptor, envelope, static_cast<int>(envelope.size()),
                             static_cast<unsigned int>(ad.size()), &signal, &opened_ad);
    if (opened && !(byte >= prefix_offset && byte < prefix_offset + 4)) {
      Fail("a tampered envelope opened");
    }
    return;
  }

  Signal expected;
  const bool parses = expected.ParseFromArray(plaintext.data(), static_cast<int>(plaintext.size()));
  Signal signal;
  std::string opened_ad;
  const bool opened = Open(decryptor, envelope, static_cast<int>(envelope.size()),
                           static_cast<unsigned int>(ad.size()), &signal, &opened_ad);
  if (opened != (prefix == kPrefix && parses)) Fail("opening disagrees with the seal");
  if (!opened) return;
  if (!ad.empty() && opened_ad != std::string(ad.begin(), ad.end())) {
    Fail("associated data changed");
  }
  if (signal.SerializeAsString() != expected.SerializeAsString()) Fail("signal changed");
  (void)Inspect(signal);

  // The receiver's Signal sealed again, as a peer would answer with it.
  std::unique_ptr<uint8_t[]> send_storage(new uint8_t[kSendArrayLength]);
  media::ByteBuffer send_buffer(send_storage.get(), kSendArrayLength);
  int envelope_length = 0;
  if (!encryptor->Encrypt(signal, &send_buffer, &envelope_length)) {
    if (signal.ByteSizeLong() + media::kSignalEnvelopeOverhead <= kSendArrayLength) {
      Fail("a Signal that fits was not sealed");
    }
    return;
  }
  Signal reopened;
  if (!decryptor->Decrypt(&send_buffer, envelope_length, &reopened) ||
      reopened.SerializeAsString() != signal.SerializeAsString()) {
    Fail("a resealed Signal did not survive");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cloud::zentrik::fuzz::QuietLibraryLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputLength) return 0;
  FuzzDataHelper in(data, size);
  media::SignalCryptor decryptor;
  if (!decryptor.Init(media::kDecryptorMode, Key(), kPrefix, 0)) std::abort();
  media::SignalCryptor encryptor;
  if (!encryptor.Init(media::kEncryptorMode, Key(), kPrefix, 5ull << 32)) std::abort();
  for (int record = 0; record < kMaxRecords && !in.empty(); ++record) {
    if (in.ReadBool()) {
      SealedRecord(&in, &decryptor, &encryptor);
    } else {
      RawRecord(&in, &decryptor);
    }
  }
  return 0;
}
