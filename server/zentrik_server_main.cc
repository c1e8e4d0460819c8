// zentrik-server: the reference server as a program, for the demo and the
// benchmarks. Runs a video peer and a control peer on loopback (or any IPv4
// address) until the clip has been streamed, the control peer's run time is
// over, or SIGINT/SIGTERM arrives. Prints the bound ports first, one
// "<channel> port <n>" line each, then the peers' summaries; with
// --stats-json also writes their counters to a file when the run ends.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "media/common/logging.h"
#include "server/control_peer.h"
#ifdef ZENTRIK_LIVE_ENCODER
#include "server/live_encoder.h"
#endif
#include "server/server_stats.h"
#include "server/video_peer.h"

namespace cloud::zentrik::server {
namespace {

// Written by the signal handler and read by the wait loop in Main. A volatile sig_atomic_t is a
// type the language lets a handler write while the main flow reads it.
volatile std::sig_atomic_t g_interrupted = 0;

// Does nothing but raise the flag. Stopping peers and printing from a handler would not be
// async-signal-safe, so that work stays in Main, which leaves its wait loop once it sees the flag.
void OnSignal(int) { g_interrupted = 1; }

// Filled in two steps: Main sets the defaults that differ from the peers' own, then the options
// from MakeOptions write into it through pointers. It must therefore stay in place for as long as
// those options are used.
struct Settings {
  VideoPeerOptions video;
  ControlPeerOptions control;
  bool run_video = true;
  bool run_control = true;
  bool help = false;
  // Encode the test pattern live in place of streaming the clip.
  bool live = false;
  // Where the fresh key of a run without --key goes.
  std::string key_out;
  // Where the counters go at the end of the run; empty: nowhere.
  std::string stats_json;
};

// A fresh random 128-bit key as hexadecimal text; empty when the system has
// no randomness to give.
std::string FreshKey() {
  // 16 bytes become 32 hexadecimal digits, the shorter of the two key lengths that the help of
  // --key names.
  unsigned char bytes[16];
  // An error (-1) and a short read both differ from 16, so a partly filled buffer never becomes a
  // key.
  if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return {};
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    // The high half of the byte goes first: 0xA7 gives 10, then 7, so the text gains "a7".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

// Writes |key| and a newline to a new file at |path| that only its owner may
// read.
bool WriteKeyFile(const std::string& path, const std::string& key) {
  // O_TRUNC empties a file that is already there, and the mode argument counts only when open
  // creates the file.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string line = key + "\n";
  // The mode is set before the first byte is written, because a file that existed already keeps
  // its old, perhaps wider, permissions through open. A short write counts as failure, and nothing
  // is written when fchmod fails.
  const bool written = fchmod(fd, 0600) == 0 &&
                       write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // close stands first in the expression so that the descriptor is released even when the write
  // failed. An error reported by close also makes the result false.
  return close(fd) == 0 && written;
}

// One command-line option: its name, the text of its value (empty for a
// switch), what it does, and how it is applied. A false result of |apply|
// means the value does not parse.
struct Option {
  std::string name;
  std::string value;
  std::string help;
  std::function<bool(const std::string&)> apply;
};

// Accepts a whole decimal text from -2147483647 to 2147483647 and leaves |value| untouched on
// failure. The lower limit is one above the smallest 32-bit int, so "-2147483648" is refused.
bool ParseInt(const std::string& text, int* value) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a leftover error would
  // otherwise reject a good number.
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test: strtol then leaves |end| on the terminator, just as after a
  // complete parse. For "12x" |end| stops at the x and the text is refused.
  if (text.empty() || *end != '\0' || errno != 0 || parsed < -2147483647L || parsed > 2147483647L) {
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

// The 64-bit unsigned counterpart of ParseInt, with the same rule that |value| changes only on
// success.
bool ParseUint64(const std::string& text, uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps the result, so "-1" would come out as
  // 18446744073709551615 without the test of the first character.
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0) return false;
  *value = parsed;
  return true;
}

bool ParseDouble(const std::string& text, double* value) {
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // NaN is the one value that does not equal itself, so the last test refuses the text "nan".
  if (text.empty() || *end != '\0' || !(parsed == parsed)) return false;
  *value = parsed;
  return true;
}

// Builds the table that both ParseCommandLine and PrintHelp walk, so a new option needs just one
// entry here. The appliers keep pointers into |s|, which must outlive the table. Defaults named in
// the help strings are plain text and must be kept in step with the values set in Main and in the
// option structs.
std::vector<Option> MakeOptions(Settings* s) {
  FaultOptions* faults = &s->video.sender.faults;
  // Makes an applier for a plain int field. The pointer is captured by value, so the applier does
  // not depend on this function's locals after it returns.
  auto integer = [](int* field) {
    return [field](const std::string& text) { return ParseInt(text, field); };
  };
  auto real = [](double* field) {
    return [field](const std::string& text) { return ParseDouble(text, field); };
  };
  // One option sets the address of both peers, while each has its own port option.
  auto both_ports_address = [s](const std::string& text) {
    s->video.address = text;
    s->control.address = text;
    return true;
  };
  // A switch applier must return true to count as accepted. Setting a field to true yields that
  // already; setting one to false yields false, hence the negation in entries such as no-video.
  return {
      {"help", "", "print this text and exit", [s](const std::string&) { return s->help = true; }},
      {"address", "A", "IPv4 address both peers bind to (default 127.0.0.1)", both_ports_address},
      {"video-port", "N", "UDP port of the video peer; 0 picks a free one (default 3392)",
       integer(&s->video.port)},
      {"control-port", "N", "UDP port of the control peer; 0 picks a free one (default 3393)",
       integer(&s->control.port)},
      {"no-video", "", "run no video peer",
       [s](const std::string&) { return !(s->run_video = false); }},
      {"no-control", "", "run no control peer",
       [s](const std::string&) { return !(s->run_control = false); }},
      {"id", "TEXT", "client id both peers accept (default 123e4567-e89b-12d3-a456-426655440000)",
       [s](const std::string& text) {
         // Both peers get the same id, so that one client can register with either of them.
         s->video.client_id = text;
         s->control.client_id = text;
         return true;
       }},
      {"key", "HEX",
       "the session's key, 32 or 64 hexadecimal digits (default: a fresh random key; see "
       "--key-out)",
       [s](const std::string& text) {
         // Both peers share the session's key. --key and --key-file write the same fields, so the
         // later one on the command line wins.
         s->video.sender.key = text;
         s->control.key = text;
         return !text.empty();  // an empty key would make a fresh one
       }},
      {"key-file", "PATH", "read the key text from the first line of a file instead",
       [s](const std::string& path) {
         std::ifstream file(path);
         std::string text;
         // Fails for a file that cannot be opened and for one with no line at all. Trailing
         // carriage returns and spaces are then stripped, so a file with CRLF line ends gives the
         // same key.
         if (!file || !std::getline(file, text)) return false;
         while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
         s->video.sender.key = text;
         s->control.key = text;
         return !text.empty();
       }},
      {"key-out", "PATH",
       "without --key or --key-file: write the fresh key this run makes to PATH (mode 0600)",
       [s](const std::string& path) {
         s->key_out = path;
         return !path.empty();
       }},
      {"stats-json", "PATH",
       "when the run ends, write the counters of both peers to PATH as JSON (datagrams made, "
       "dropped on purpose and sent, frames sent, reports received, faults)",
       [s](const std::string& path) {
         s->stats_json = path;
         return !path.empty();
       }},
      {"encryption", "", "seal channel packets and expect sealed video signals",
       [s](const std::string&) { return s->video.sender.encryption = true; }},
      {"clip", "PATH", "H.264 Annex B clip to stream (default the sample clip)",
       [s](const std::string& text) {
         s->video.clip_path = text;
         return true;
       }},
      {"loops", "N", "times the clip is streamed (default 1)", integer(&s->video.loops)},
      {"live", "",
       "encode a moving test pattern live with x264 (320x240, the clip's stream shape) in "
       "place of streaming the clip (--clip is then unused)",
       [s](const std::string&) { return s->live = true; }},
      {"live-frames", "N", "with --live: frames per loop (default 120, the clip's 4 s)",
       integer(&s->video.encoder_frames)},
      {"key-frames-on-loss", "",
       "with --live: answer a report of a frame the client had to withhold with a key frame, "
       "at most one per round trip",
       [s](const std::string&) { return s->video.key_frames_on_loss = true; }},
      {"frame-rate", "F", "frames per second; 0 sends as fast as possible (default 30)",
       real(&s->video.sender.frame_rate)},
      {"redundancy", "R", "repair packets per block: ceil(K * R) (default 0.2)",
       real(&s->video.sender.redundancy)},
      {"max-packets-per-block", "N", "most source and repair packets of a block (default 75)",
       integer(&s->video.sender.max_packets_per_block)},
      {"max-payload", "N", "largest source payload in bytes; 0 the largest that fits (default 0)",
       integer(&s->video.sender.max_payload_length)},
      {"pad-length", "N", "lengthen every datagram to N bytes with an extension; 0 off (default 0)",
       integer(&s->video.sender.pad_length)},
      {"fillers", "N", "filler packets per block (default 0)",
       integer(&s->video.sender.num_filler_packets)},
      {"flags", "N", "flags field of every frame's custom data (default 0)",
       [s](const std::string& text) {
         uint64_t value = 0;
         // Parsed as 64 bits so that an oversized value is seen before it is narrowed: 4294967296
         // is refused instead of turning into 0.
         if (!ParseUint64(text, &value) || value > 0xFFFFFFFFu) return false;
         s->video.sender.flags = static_cast<uint32_t>(value);
         return true;
       }},
      {"no-custom-data", "", "append no custom data unit to the frames",
       [s](const std::string&) { return !(s->video.sender.custom_data = false); }},
      {"register-timeout-ms", "N",
       "how long the video peer waits for a registration (default 30000)",
       integer(&s->video.registration_timeout_ms)},
      {"linger-ms", "N", "how long the video peer reads reports after the clip (default 500)",
       integer(&s->video.linger_ms)},
      {"client-gone-ms", "N",
       "the stream ends once neither a status report nor a registration came from the client "
       "for this long; 0 never (default 5000)",
       integer(&s->video.client_gone_ms)},
      {"follow-client", "",
       "a registration accepted from another address moves the video stream there (a client "
       "whose network changed); sealed, only one newer than every signal the client sent "
       "before, never a replayed one",
       [s](const std::string&) { return s->video.follow_client = true; }},
      {"control-reply", "KIND",
       "answer to a registration: ack, shutdown, pong or none (default ack)",
       [s](const std::string& text) {
         // The match is exact and case-sensitive. Any other text returns false and leaves the
         // reply as it was.
         if (text == "ack")
           s->control.reply = ControlReply::kRegisterAck;
         else if (text == "shutdown")
           s->control.reply = ControlReply::kShutdown;
         else if (text == "pong")
           s->control.reply = ControlReply::kPong;
         else if (text == "none")
           s->control.reply = ControlReply::kNothing;
         else
           return false;
         return true;
       }},
      {"shutdown-kind", "N", "kind field of the shutdown answer, 0 to 5 (default 0)",
       integer(&s->control.shutdown_kind)},
      {"control-run-ms", "N",
       "how long the control peer runs; with a video peer it also ends with the video (default "
       "60000)",
       integer(&s->control.run_ms)},
      {"seed", "N", "seed of every network fault (default 1)",
       [faults](const std::string& text) { return ParseUint64(text, &faults->seed); }},
      {"loss", "P", "probability that a datagram is lost", real(&faults->loss_rate)},
      {"burst-enter", "P", "burst loss: probability of entering the bad state per datagram",
       real(&faults->burst_enter_rate)},
      {"burst-exit", "P", "burst loss: probability of leaving the bad state (default 0.5)",
       real(&faults->burst_exit_rate)},
      {"burst-loss", "P", "burst loss: loss probability in the bad state (default 1)",
       real(&faults->burst_loss_rate)},
      {"drop", "I,J,...", "indices of datagrams (from 0) that are always lost",
       [faults](const std::string& text) {
         std::stringstream list(text);
         std::string item;
         // For "3,5" the loop adds 3, then 5. A repeated --drop adds to the earlier indices
         // instead of replacing them. An empty item, as in "3,,5", does not parse and fails the
         // option.
         while (std::getline(list, item, ',')) {
           uint64_t index = 0;
           // The upper limit keeps the index within int64_t, so the cast below cannot turn it
           // negative.
           if (!ParseUint64(item, &index) || index > (1ull << 62)) return false;
           faults->drop_indices.insert(static_cast<int64_t>(index));
         }
         return true;
       }},
      {"duplicate", "P", "probability that a datagram is sent twice",
       real(&faults->duplicate_rate)},
      {"reorder", "P", "probability that a datagram is held back", real(&faults->reorder_rate)},
      {"reorder-window", "N", "a held datagram is overtaken by 1 to N later ones (default 3)",
       integer(&faults->reorder_window)},
      {"corrupt", "P", "probability that one bit of a datagram is flipped",
       real(&faults->corrupt_rate)},
      {"truncate", "P", "probability that a datagram is cut short", real(&faults->truncate_rate)},
      {"oversize", "P",
       "probability that random bytes lengthen a datagram to 541-1472 bytes, past the largest "
       "channel packet",
       real(&faults->oversize_rate)},
      {"garbage", "P", "probability that a datagram of random bytes follows a datagram",
       real(&faults->garbage_rate)},
      {"wrong-key", "P", "probability that a datagram is sealed under a wrong key (--encryption)",
       real(&faults->wrong_key_rate)},
  };
}

void PrintHelp(const std::vector<Option>& options) {
  std::cout << "Usage: zentrik-server [options]\n"
               "Reference server for the client library: a video peer that streams an H.264\n"
               "clip as channel packets and a control peer that answers registrations.\n"
               "Options take their value as --name=value or --name value.\n\n";
  for (const Option& option : options) {
    // An option with a value shows its placeholder after an equals sign, such as "  --loss=P"; a
    // switch shows its name alone.
    std::string left = "  --" + option.name + (option.value.empty() ? "" : "=" + option.value);
    // Help texts start at column 30. A shorter left part is padded, so "  --loss=P" with its 10
    // characters gains 20 spaces; one of 30 or more puts the help on a line of its own with the
    // same indent.
    if (left.size() < 30)
      left.resize(30, ' ');
    else
      left += "\n" + std::string(30, ' ');
    std::cout << left << option.help << "\n";
  }
}

// Returns false with a message on stderr when the command line is unusable.
bool ParseCommandLine(int argc, char** argv, const std::vector<Option>& options) {
  // Options are applied in the order given, so for one that sets a single field the last
  // occurrence wins. The first bad argument ends the parse, with the earlier ones already applied.
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (argument.rfind("--", 0) != 0) {
      std::cerr << "zentrik-server: unexpected argument " << argument << " (see --help)\n";
      return false;
    }
    argument = argument.substr(2);
    std::string value;
    bool has_value = false;
    // The split is at the first equals sign: "loss=0.1" gives the name "loss" and the value "0.1",
    // and a value may itself contain further equals signs.
    const size_t equals = argument.find('=');
    if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument = argument.substr(0, equals);
      has_value = true;
    }
    const Option* found = nullptr;
    for (const Option& option : options) {
      if (option.name == argument) found = &option;
    }
    if (found == nullptr) {
      std::cerr << "zentrik-server: unknown option --" << argument << " (see --help)\n";
      return false;
    }
    // An empty placeholder marks a switch, so an option that takes a value must have a non-empty
    // one in the table.
    if (found->value.empty()) {
      if (has_value) {
        std::cerr << "zentrik-server: --" << argument << " takes no value\n";
        return false;
      }
    } else if (!has_value) {
      if (i + 1 >= argc) {
        std::cerr << "zentrik-server: --" << argument << " needs a value\n";
        return false;
      }
      // The next argument is taken as the value whatever it looks like, even with leading dashes,
      // and the increment keeps the loop from reading it as an option.
      value = argv[++i];
    }
    if (!found->apply(value)) {
      std::cerr << "zentrik-server: bad value for --" << argument << ": " << value << "\n";
      return false;
    }
  }
  return true;
}

// Exit status 2 stands for an unusable command line or build, and 1 for a failure while preparing
// or running. The checks come before either peer starts.
int Main(int argc, char** argv) {
  Settings settings;
  settings.video.port = 3392;
  settings.video.clip_path = ZENTRIK_DEFAULT_CLIP;
  settings.video.registration_timeout_ms = 30000;
  settings.video.linger_ms = 500;
  settings.control.port = 3393;
  settings.control.run_ms = 60000;
  const std::vector<Option> options = MakeOptions(&settings);
  if (!ParseCommandLine(argc, argv, options)) return 2;
  // Tested after the whole command line has parsed, so --help beside a bad option still ends with
  // the error and status 2.
  if (settings.help) {
    PrintHelp(options);
    return 0;
  }
  // Also what the wait loop below relies on: past this point at least one of the two peers will
  // exist.
  if (!settings.run_video && !settings.run_control) {
    std::cerr << "zentrik-server: nothing to run\n";
    return 2;
  }
  // A key is per session: a run that is given none makes its own.
  if (settings.video.sender.key.empty() && settings.control.key.empty()) {
    const std::string key = FreshKey();
    if (key.empty()) {
      std::cerr << "zentrik-server: no randomness for a fresh key\n";
      return 1;
    }
    settings.video.sender.key = key;
    settings.control.key = key;
    // The file is complete before a peer starts and prints its port, so a script that waits for
    // the port line can read the key right away.
    if (!settings.key_out.empty() && !WriteKeyFile(settings.key_out, key)) {
      std::cerr << "zentrik-server: cannot write the key to " << settings.key_out << "\n";
      return 1;
    }
  } else if (!settings.key_out.empty()) {
    std::cerr << "zentrik-server: --key-out is for runs without --key or --key-file\n";
    return 2;
  }

  if (settings.video.key_frames_on_loss && !settings.live) {
    std::cerr << "zentrik-server: --key-frames-on-loss needs --live (the clip's frames are "
                 "encoded already)\n";
    return 2;
  }
  // With --no-video nothing would use the encoder, so --live then has no effect.
  if (settings.live && settings.run_video) {
#ifdef ZENTRIK_LIVE_ENCODER
    // This sender serves only to learn the largest frame that fits the chosen packet options; the
    // encoder is then held to that limit.
    Sender probe(settings.video.sender);
    if (!probe.Init()) return 1;  // the video peer would refuse the same options
    // Encoded for the clip's 30 frames/s whatever the pace of sending, so
    // that a frame carries as many bytes as a frame of the clip.
    LiveEncoderOptions live;
    live.max_frame_length = probe.MaxFrameLength();
    auto encoder = std::make_shared<LiveEncoder>(live);
    if (!encoder->Init()) return 1;
    // The settings hold a share of the encoder, which keeps it alive after this block ends.
    settings.video.encoder = encoder;
#else
    std::cerr
        << "zentrik-server: this build has no live encoder (built with ZENTRIK_LIVE_ENCODER=OFF)\n";
    return 2;
#endif
  }

  // Installed before the peers start, so a signal during start-up is remembered in the flag and
  // the wait loop is skipped, while the stops and summaries still run.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  std::unique_ptr<VideoPeer> video;
  std::unique_ptr<ControlPeer> control;
  if (settings.run_control) {
    control = std::make_unique<ControlPeer>(settings.control);
    if (!control->Start()) return 1;
    // std::endl flushes, so a program that reads this output through a pipe gets the port at once
    // and not when the buffer fills.
    std::cout << "control port " << control->port() << std::endl;
  }
  if (settings.run_video) {
    video = std::make_unique<VideoPeer>(settings.video);
    if (!video->Start()) return 1;
    std::cout << "video port " << video->port() << std::endl;
  }

  while (!g_interrupted) {
    // With a video peer present only that one is waited for, so the end of the video ends the run
    // for the control peer too. The control peer's own end counts only when it runs alone. Each
    // false result leads back to the check of the signal flag.
    if (video != nullptr ? video->Wait(50) : control->Wait(50)) break;
  }
  // Reached the same way after a signal and after a normal end, so an interrupted run also prints
  // its summaries.
  if (video != nullptr) {
    video->Stop();
    std::cout << video->Summary() << std::endl;
  }
  if (control != nullptr) {
    control->Stop();
    std::cout << control->Summary() << std::endl;
  }
  // Done after both peers have been stopped. The pointer of a peer that was not run is null here.
  // A failed write turns the exit status to 1 although the run itself is over.
  if (!settings.stats_json.empty() &&
      !WriteFileAtomically(settings.stats_json,
                           ServerStatsJson(settings.video, video.get(), control.get()))) {
    std::cerr << "zentrik-server: cannot write the counters to " << settings.stats_json << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace cloud::zentrik::server

// The entry point has to be in the global namespace, so it only forwards to Main and returns its
// exit status.
int main(int argc, char** argv) { return cloud::zentrik::server::Main(argc, argv); }
