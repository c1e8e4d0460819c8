#include "media/video/channel_packet_cryptor.h"

#include <cstring>

#include "media/common/byte_io.h"
#include "media/common/logging.h"

namespace cloud::zentrik::media::video {
namespace {

// extension_length and the final 0x00: what a kExtendedRepair packet binds.
constexpr int kExtensionAssociatedDataLength = 3;

}  // namespace

bool ChannelPacketCryptor::Init(Mode mode, const std::string& key) {
  if (!cryptor_.Init(key, kChannelPacketTagLength, kChannelPacketNoncePrefix)) {
    // A failed Init() also disables an object that was ready before, so a later Decrypt() stops at
    // its CHECK.
    mode_ = kUninitializedMode;
    return false;
  }
  mode_ = mode;
  return true;
}

ChannelPacket ChannelPacketCryptor::Decrypt(const ChannelPacket& input, ByteBuffer* output) {
  CHECK(mode_ == kDecryptorMode) << "Not yet initialized or not in decryptor mode.";
  const int total_length = input.length();
  if (total_length - kChannelPacketTagLength > output->capacity()) {
    LOG_LIMITED(ERROR) << "Failed to decrypt: Length of the decrypted channel packet "
                       << "would exceed the capacity of the backing buffer.";
    return ChannelPacket();
  }
  // Only a parsed packet has the trailer the nonce is read from.
  if (input.trailer_length() < ChannelPacket::kTrailerLength) {
    LOG_LIMITED(ERROR) << "Failed to decrypt: Invalid channel packet.";
    return ChannelPacket();
  }

  const uint8_t* trailer = input.trailer();
  const int trailer_length = input.trailer_length();
  const Nonce nonce = ByteReader(trailer, ChannelPacket::kTrailerLength).ReadBigEndian48(0);
  const uint8_t* ad = nullptr;
  int ad_length = 0;
  if (input.type() == kExtendedRepair) {
    ad = trailer + trailer_length - kExtensionAssociatedDataLength;
    ad_length = kExtensionAssociatedDataLength;
  }

  int plain_length = 0;
  if (!cryptor_.Open(input.payload(), input.payload_length(), ad, ad_length, nonce, output->data(),
                     &plain_length)) {
    return ChannelPacket();
  }
  // In place the destination lies 8 bytes below the source.
  std::memmove(output->data() + plain_length, trailer, trailer_length);
  // Parsing the opened packet again would split it the same way: its
  // trailer bytes are those of the parsed input, and the extension still
  // fits (the input's payload held at least the tag).
  return ChannelPacket(*output, plain_length, trailer_length);
}

}  // namespace cloud::zentrik::media::video
