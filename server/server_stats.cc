/*
 * Renders the options and counters of the video and control peers as one JSON text and writes a
 * text to a file in a single replacing step. The helpers each build one object with JsonObject,
 * and the finished text of an inner object goes into the outer one unchanged. Values are read from
 * the peers through their accessors while the text is built, and nothing is kept between calls.
 * Producing the text and storing it are separate, so a caller can use either alone.
 */
#include "server/server_stats.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace cloud::zentrik::server {
namespace {

// Builds one JSON object, member by member; nested objects are whole texts
// made by another writer.
class JsonObject {
 public:
  // The overloads take exactly these four types. A plain int converts equally well to several of
  // them and does not compile, which is why callers cast to int64_t or uint64_t.
  JsonObject& Add(const char* name, int64_t value) { return Raw(name, std::to_string(value)); }
  JsonObject& Add(const char* name, uint64_t value) { return Raw(name, std::to_string(value)); }
  JsonObject& Add(const char* name, bool value) { return Raw(name, value ? "true" : "false"); }
  JsonObject& Add(const char* name, double value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) return Raw(name, "null");
    // The shortest text that reads back as the same number; whole numbers
    // without an exponent.
    char text[32];
    // Without this branch 30 would come out as 3e+01, which already reads back as the same number
    // at precision 1. Below 1e15 the digits and a sign fit the buffer easily.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
      std::snprintf(text, sizeof(text), "%.0f", value);
      return Raw(name, text);
    }
    // Tries rising precision until the text converts back exactly: 29.97 reads as 30 up to
    // precision 3 and is right at 4. Seventeen digits are enough for every double, so the last try
    // succeeds at the latest.
    for (int precision = 1; precision <= 17; ++precision) {
      std::snprintf(text, sizeof(text), "%.*g", precision, value);
      if (std::strtod(text, nullptr) == value) break;
    }
    return Raw(name, text);
  }
  // Neither argument is escaped or checked: |name| must need no escaping and |json| must be a
  // complete JSON value, with its own quotes if it is a string.
  JsonObject& Raw(const char* name, const std::string& json) {
    text_ << (empty_ ? "{" : ", ") << '"' << name << "\": " << json;
    empty_ = false;
    return *this;
  }
  // The closing brace goes on the returned copy only, so members can still be added afterwards.
  std::string Text() const { return empty_ ? "{}" : text_.str() + "}"; }

 private:
  std::ostringstream text_;
  bool empty_ = true;
};

std::string FaultsJson(const FaultCounts& counts) {
  return JsonObject()
      .Add("datagrams", counts.datagrams)
      .Add("dropped_by_index", counts.dropped_by_index)
      .Add("lost_at_random", counts.lost_at_random)
      .Add("lost_in_bursts", counts.lost_in_bursts)
      .Add("duplicated", counts.duplicated)
      .Add("reordered", counts.reordered)
      .Add("corrupted", counts.corrupted)
      .Add("truncated", counts.truncated)
      .Add("garbage", counts.garbage)
      .Add("wrong_key", counts.wrong_key)
      .Add("oversized", counts.oversized)
      .Text();
}

// Reports whether encryption is on but not the key, and the number of dropped indices rather than
// the list.
std::string SettingsJson(const VideoPeerOptions& options) {
  const SenderOptions& sender = options.sender;
  const FaultOptions& faults = sender.faults;
  return JsonObject()
      .Raw("source", options.encoder != nullptr ? "\"live\"" : "\"clip\"")
      .Add("key_frames_on_loss", options.key_frames_on_loss)
      .Add("encryption", sender.encryption)
      .Add("redundancy", sender.redundancy)
      .Add("max_packets_per_block", static_cast<int64_t>(sender.max_packets_per_block))
      .Add("frame_rate", sender.frame_rate)
      .Add("loops", static_cast<int64_t>(options.loops))
      .Add("seed", static_cast<uint64_t>(faults.seed))
      .Add("loss", faults.loss_rate)
      .Add("burst_enter", faults.burst_enter_rate)
      .Add("burst_exit", faults.burst_exit_rate)
      .Add("burst_loss", faults.burst_loss_rate)
      .Add("drop_indices", static_cast<int64_t>(faults.drop_indices.size()))
      .Add("duplicate", faults.duplicate_rate)
      .Add("reorder", faults.reorder_rate)
      .Add("corrupt", faults.corrupt_rate)
      .Add("truncate", faults.truncate_rate)
      .Add("oversize", faults.oversize_rate)
      .Add("garbage", faults.garbage_rate)
      .Add("wrong_key", faults.wrong_key_rate)
      .Text();
}

std::string VideoJson(const VideoPeerOptions& options, const VideoPeer& video) {
  // The counts and the status list are each fetched once, so the totals, the loss tally, the last
  // frame ids and the nested faults object agree with one another.
  const FaultCounts faults = video.fault_counts();
  const std::vector<proto::VideoStatus> statuses = video.statuses();
  int64_t with_loss = 0;
  for (const proto::VideoStatus& status : statuses) with_loss += status.loss() ? 1 : 0;
  JsonObject object;
  object.Add("registered", video.registered())
      .Add("finished", video.finished())
      .Add("client_gone", video.client_gone())
      .Add("frames_to_send", video.frames_to_send())
      .Add("frames_sent", static_cast<int64_t>(video.frames_sent()))
      .Add("datagrams_made", faults.datagrams)
      .Add("datagrams_dropped_on_purpose",
           faults.dropped_by_index + faults.lost_at_random + faults.lost_in_bursts)
      .Add("datagrams_sent", video.datagrams_sent())
      .Add("bytes_sent", video.bytes_sent())
      .Add("first_datagram_sent_at_us", video.first_datagram_sent_at_us())
      .Add("last_datagram_sent_at_us", video.last_datagram_sent_at_us())
      .Add("datagrams_ignored", video.ignored_datagrams())
      .Add("datagrams_replayed", video.replayed_datagrams())
      .Add("status_reports_received", static_cast<int64_t>(statuses.size()))
      .Add("status_reports_with_loss", with_loss)
      .Add("loss_reports", video.loss_reports())
      .Add("key_frames_sent", video.key_frames_sent())
      .Add("key_frames_on_loss", video.key_frames_on_loss());
  // A negative gap stands for no value and becomes null, so a reader can tell it from a measured
  // gap of 0.
  if (video.longest_decodable_gap_us() < 0) {
    object.Raw("longest_decodable_gap_us", "null");
  } else {
    object.Add("longest_decodable_gap_us", video.longest_decodable_gap_us());
  }
  // Also keeps back() from being called on an empty vector.
  if (statuses.empty()) {
    object.Raw("last_decodable_frame", "null").Raw("last_undecodable_frame", "null");
  } else {
    object
        .Add("last_decodable_frame",
             static_cast<int64_t>(statuses.back().last_decodable_frame_id()))
        .Add("last_undecodable_frame",
             static_cast<int64_t>(statuses.back().last_undecodable_frame_id()));
  }
  return object.Raw("faults", FaultsJson(faults)).Raw("settings", SettingsJson(options)).Text();
}

std::string ControlJson(const ControlPeer& control) {
  // Register signals are left out here because they have their own count: two registrations and
  // three other signals give 3.
  int64_t others = 0;
  for (const proto::Signal& signal : control.signals()) {
    if (signal.payload_case() != proto::Signal::kRegister) ++others;
  }
  return JsonObject()
      .Add("registrations", static_cast<int64_t>(control.registrations()))
      .Add("replies_sent", static_cast<int64_t>(control.replies_sent()))
      .Add("signals_received", others)
      .Add("datagrams_ignored", control.ignored_datagrams())
      .Add("datagrams_replayed", control.replayed_datagrams())
      .Text();
}

}  // namespace

// A null peer becomes a JSON null, so both members are present in any case. |video_options| is
// read only when there is a video peer.
std::string ServerStatsJson(const VideoPeerOptions& video_options, const VideoPeer* video,
                            const ControlPeer* control) {
  return JsonObject()
             .Raw("video", video != nullptr ? VideoJson(video_options, *video) : "null")
             .Raw("control", control != nullptr ? ControlJson(*control) : "null")
             .Text() +
         "\n";
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  // Placed beside the target so that the rename stays within one file system. Two simultaneous
  // writers of the same path would share this name.
  const std::string temporary = path + ".partial";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // The file is closed first, so it is closed even after a short write, and because buffered bytes
  // may fail to reach the disk only then. The rename runs only if both went well; otherwise the
  // target keeps its former content and the partial file is removed.
  if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace cloud::zentrik::server
