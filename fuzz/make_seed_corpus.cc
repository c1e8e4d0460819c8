// Writes the committed seed corpora under fuzz/corpus/<target>/: the worked
// example datagrams of the channel packet format, datagrams of the first
// frames of the sample clip as the reference server's sender builds them
// (plain, padded, sealed under the fuzz targets' fixed keys), sealed Signals,
// and frames with custom data, each encoded in the input format of its
// target (see FuzzDataHelper and the targets' headers).
//
// Usage: make_seed_corpus <clip.h264> <corpus directory>. Run by hand when a
// target's input format changes; the output is committed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/common/byte_buffer.h"
#include "media/common/signal_cryptor.h"
#include "proto/control.pb.h"
#include "proto/video.pb.h"
#include "server/clip.h"
#include "server/sender.h"

namespace {

namespace media = cloud::zentrik::media;
namespace server = cloud::zentrik::server;
namespace proto = cloud::zentrik::proto;
using Bytes = std::vector<uint8_t>;

// The fixed keys of the targets.
const char kPipelineKeyHex[] = "000102030405060708090a0b0c0d0e0f";

std::string SignalKey() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(0xA0 + i));
  return key;
}

// Encoders of the FuzzDataHelper reads.
void PutRange(int value, int low, int high, Bytes* out) {
  const unsigned span = static_cast<unsigned>(high - low) + 1;
  const unsigned v = static_cast<unsigned>(value - low);
  if (span > 256) out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}
void PutBytes(const Bytes& bytes, Bytes* out) {
  out->insert(out->end(), bytes.begin(), bytes.end());
}

void Write(const std::filesystem::path& directory, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(directory);
  std::ofstream file(directory / name, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes Hex(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 3) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<Bytes> SenderDatagrams(const server::Clip& clip, int frames, bool encryption,
                                   int pad_length) {
  server::SenderOptions options;
  options.encryption = encryption;
  options.key = kPipelineKeyHex;
  options.pad_length = pad_length;
  options.redundancy = 0.5;
  options.num_filler_packets = 1;
  server::Sender sender(options);
  std::vector<Bytes> datagrams;
  if (!sender.Init()) return datagrams;
  for (int i = 0; i < frames && i < static_cast<int>(clip.size()); ++i) {
    if (!sender.SendFrame(clip.access_units()[i], &datagrams)) break;
  }
  return datagrams;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seed_corpus <clip.h264> <corpus directory>\n");
    return 2;
  }
  server::Clip clip;
  if (!clip.Load(argv[1])) return 1;
  const std::filesystem::path corpus = argv[2];

  // The worked example: block 1, K = 2, N = 3.
  const std::vector<Bytes> worked = {
      Hex("61 62 63 00 00 01 00 02 03 "),
      Hex("64 65 00 00 01 01 02 03 "),
      Hex("00 F6 67 93 21 00 00 01 02 02 03 "),
      Hex("00 F6 67 93 21 00 00 01 02 02 03 00 03 00 "),
  };
  for (size_t i = 0; i < worked.size(); ++i) {
    Write(corpus / "channel_packet", "worked_" + std::to_string(i), worked[i]);
  }
  const std::vector<Bytes> plain = SenderDatagrams(clip, 3, false, 0);
  const std::vector<Bytes> padded = SenderDatagrams(clip, 3, false, 540);
  const std::vector<Bytes> sealed = SenderDatagrams(clip, 3, true, 0);
  const std::vector<Bytes> sealed_padded = SenderDatagrams(clip, 3, true, 540);
  for (size_t i = 0; i < plain.size() && i < 6; ++i) {
    Write(corpus / "channel_packet", "sender_plain_" + std::to_string(i), plain[i]);
    Write(corpus / "channel_packet", "sender_padded_" + std::to_string(i), padded[i]);
    Write(corpus / "channel_packet", "sender_sealed_" + std::to_string(i), sealed[i]);
  }

  // receive_pipeline: a configuration byte, then raw records (op 0).
  const auto raw_stream = [](uint8_t config, const std::vector<Bytes>& datagrams) {
    Bytes input = {config};
    for (const Bytes& d : datagrams) {
      input.push_back(0);
      PutRange(static_cast<int>(d.size()), 0, 544, &input);
      PutBytes(d, &input);
    }
    return input;
  };
  Write(corpus / "receive_pipeline", "worked_block", raw_stream(0x00, {worked[0], worked[1]}));
  Write(corpus / "receive_pipeline", "worked_block_repair",
        raw_stream(0x00, {worked[2], worked[1]}));
  Write(corpus / "receive_pipeline", "sender_plain", raw_stream(0x00, plain));
  Write(corpus / "receive_pipeline", "sender_padded", raw_stream(0x00, padded));
  Write(corpus / "receive_pipeline", "sender_sealed", raw_stream(0x01, sealed));
  Write(corpus / "receive_pipeline", "sender_sealed_padded", raw_stream(0x01, sealed_padded));
  Write(corpus / "receive_pipeline", "sender_sealed_deferred", raw_stream(0x81, sealed));
  // Block records (op 3) of the first clip frames, no faults, then with loss.
  for (int loss : {0, 40}) {
    for (uint8_t encryption : {0, 1}) {
      Bytes input = {encryption};
      for (int f = 0; f < 4; ++f) {
        const Bytes& unit = clip.access_units()[f].bytes;
        const Bytes body(unit.begin(), unit.begin() + std::min<size_t>(unit.size(), 1500));
        input.push_back(3);
        PutRange(0, 0, 2, &input);        // next block
        input.push_back(f == 0 ? 1 : 0);  // key frame
        PutRange(static_cast<int>(body.size()), 0, 1500, &input);
        PutBytes(body, &input);
        input.push_back(0);                           // custom data
        input.push_back(255);                         // no flags
        input.push_back(255);                         // full fragments
        PutRange(2, 0, 6, &input);                    // two repairs
        input.push_back(255);                         // no filler
        input.push_back(255);                         // no extension
        input.push_back(static_cast<uint8_t>(loss));  // loss rate
        // The frame as the target builds it: delimiter, slice header, body,
        // custom data unit.
        proto::VideoCustomData custom_data;
        custom_data.set_reference_frame_id(f == 0 ? 0xFFFFFFFF : f - 1);
        const size_t frame_length = 6 + 5 + body.size() + 4 + custom_data.ByteSizeLong();
        const int num_datagrams = static_cast<int>((frame_length + 499) / 500) + 2;
        for (int p = 0; p < num_datagrams; ++p) {
          if (loss > 0 && p == 0) {
            input.push_back(0);  // the first source packet is lost
            continue;
          }
          input.insert(input.end(), {255, 255, 255});  // sent once, intact
        }
        PutRange(0, 0, 3, &input);  // no swaps
      }
      Write(
          corpus / "receive_pipeline",
          "blocks_" + std::string(encryption ? "sealed" : "plain") + "_loss" + std::to_string(loss),
          input);
    }
  }

  // signal_cryptor: sealed records (1) with Signal plaintext, raw records (0)
  // with envelopes from the library's encryptor.
  std::vector<proto::Signal> signals(4);
  proto::Register* reg = signals[0].mutable_register_();
  reg->set_client_id("123e4567-e89b-12d3-a456-426655440000");
  reg->set_key(kPipelineKeyHex);
  reg->set_name("video_player");
  proto::Register_Subscription* subscription = reg->add_subscriptions();
  subscription->set_name("video_streamer");
  subscription->set_format("raw");
  proto::VideoStatus* status = signals[1].mutable_video_status();
  status->set_report_time(123456789000);
  status->set_last_decodable_frame_id(7);
  status->set_last_undecodable_frame_id(0xFFFFFFFF);
  status->set_loss(true);
  status->set_bytes_received(840);
  signals[2].mutable_register_ack();
  media::SignalCryptor encryptor;
  if (!encryptor.Init(media::kEncryptorMode, SignalKey(), 3, 9ull << 32)) return 1;
  for (size_t i = 0; i < signals.size(); ++i) {
    const std::string plaintext = signals[i].SerializeAsString();
    Bytes sealed_record = {1};
    PutRange(static_cast<int>(plaintext.size()), 0, 600, &sealed_record);
    PutBytes(Bytes(plaintext.begin(), plaintext.end()), &sealed_record);
    PutRange(0, 0, 40, &sealed_record);                             // no associated data
    sealed_record.push_back(255);                                   // own prefix
    sealed_record.insert(sealed_record.end(), {0, 0, 7, 0, 0, 1});  // nonce
    sealed_record.push_back(255);                                   // envelope prefix
    sealed_record.push_back(255);                                   // no flip
    Write(corpus / "signal_cryptor", "sealed_" + std::to_string(i), sealed_record);

    Bytes storage(540);
    media::ByteBuffer buffer(storage.data(), 540);
    int length = 0;
    const std::string ad = i == 0 ? reg->client_id() : "";
    if (!encryptor.Encrypt(signals[i], ad, &buffer, &length)) return 1;
    Bytes raw_record = {0};
    PutRange(static_cast<int>(ad.size()), 0, 40, &raw_record);
    raw_record.push_back(255);  // plain ad length
    PutRange(length, 0, 600, &raw_record);
    PutBytes(Bytes(storage.begin(), storage.begin() + length), &raw_record);
    raw_record.push_back(255);  // true input length
    Write(corpus / "signal_cryptor", "envelope_" + std::to_string(i), raw_record);
  }

  // custom_data: frame array index 0 (65536), a first id, then frames from
  // the clip, each with the server's custom data unit.
  for (int variant = 0; variant < 3; ++variant) {
    Bytes input = {static_cast<uint8_t>(variant == 2 ? 3 : 0), 0};
    for (int f = 0; f < 3; ++f) {
      const Bytes& unit = clip.access_units()[f].bytes;
      const Bytes body(unit.begin(), unit.begin() + std::min<size_t>(unit.size(), 700));
      PutRange(static_cast<int>(body.size()), 0, 700, &input);
      PutBytes(body, &input);
      input.push_back(0);  // custom data unit
      input.push_back(variant == 1 ? 0xE0 : 0x60);
      proto::VideoCustomData custom_data;
      custom_data.set_reference_frame_id(f == 0 ? 0xFFFFFFFF : f);
      if (variant == 1) custom_data.set_flags(1);
      const std::string message = custom_data.SerializeAsString();
      PutRange(static_cast<int>(message.size()), 0, 24, &input);
      PutBytes(Bytes(message.begin(), message.end()), &input);
      PutRange(200, 1, 256, &input);  // fragment length
      const size_t frame_length = body.size() + 4 + message.size();
      for (size_t p = 0; p < (frame_length + 199) / 200; ++p) input.push_back(255);  // none lost
      PutRange(0, 0, 3, &input);                                                     // next id
    }
    Write(corpus / "custom_data", "clip_frames_" + std::to_string(variant), input);
  }
  std::printf("seed corpus written to %s\n", corpus.c_str());
  return 0;
}
