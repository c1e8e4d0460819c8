// The zentrik-server program as the demo and the benchmarks run it: its
// command line, its port lines, a whole streamed clip and its ending.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/clock.h"
#include "media/common/signal_cryptor.h"
#include "media/common/udp_socket.h"
#include "media/control_streamer.h"
#include "proto/control.pb.h"

namespace cloud::zentrik::server {
namespace {

// Runs the built server binary as a child process in each test and judges it from outside: by exit
// status, by the text on its two output streams and, in some tests, by a JSON file of counters.
// The order matters: start the child, read its port lines, connect clients to those ports, then
// wait for the exit before trusting the collected output or opening the counters. Ports are
// requested as 0, so the printed lines are how a test learns where to connect. Clients use the
// same fixed key as the server, except where the server makes its own.
constexpr char kKey[] = "00112233445566778899aabbccddeeff";
constexpr char kId[] = "123e4567-e89b-12d3-a456-426655440000";

// One run of the program with its standard output and error on pipes.
class Program {
 public:
  explicit Program(std::vector<std::string> arguments) {
    int out[2];
    int err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // Replaces the child's standard streams before execv, since the new program inherits its
      // open descriptors.
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      close(out[0]);
      close(err[0]);
      std::vector<char*> argv;
      // The program's path becomes argv[0]. It has to go in before the loop below takes pointers,
      // because an insertion can move the strings and leave earlier pointers dangling.
      arguments.insert(arguments.begin(), ZENTRIK_SERVER_PATH);
      for (std::string& argument : arguments) argv.push_back(argument.data());
      // execv finds the end of the argument list by this null pointer.
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, and 127 differs from the statuses the tests expect (0, 1 and 2).
      _exit(127);
    }
    // The parent has to give up its copies of the write ends: while one is open, read() would not
    // report the end of the stream after the child exits, and Wait() would sit out its timeouts.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    // Covers a test that left early on a failed ASSERT. The pid_ > 0 check matters because a
    // failed fork leaves -1, and kill(-1, ...) addresses every process the caller may signal.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      // Reaps the killed child so that it does not stay behind as a zombie.
      Wait();
    }
    close(out_);
    close(err_);
  }

  // The next line of standard output within |timeout_ms|, or "".
  std::string ReadLine(int timeout_ms) {
    // The deadline is fixed once, so a line that arrives in several pieces shares one time budget
    // instead of restarting it with each piece.
    const int64_t deadline = media::MonotonicMillis() + timeout_ms;
    while (true) {
      // Looks in the text already read before polling. If "control port 5000\nvideo port 6000\n"
      // arrives in one read, the first call returns the first line and moves line_start_ to 18;
      // the second call finds its line without touching the pipe.
      const size_t end = stdout_.find('\n', line_start_);
      if (end != std::string::npos) {
        std::string line = stdout_.substr(line_start_, end - line_start_);
        line_start_ = end + 1;
        return line;
      }
      const int64_t left = deadline - media::MonotonicMillis();
      // A negative timeout would make poll() wait without limit, hence the check on |left|. The
      // result "" also stands for end of stream and for an empty line, and an unfinished last line
      // is not returned.
      if (left <= 0 || !ReadSome(out_, &stdout_, static_cast<int>(left))) return "";
    }
  }

  // Exit status after reading both streams to their end.
  int Wait() {
    // Drains the pipes before waitpid(), because a child blocked on a full pipe cannot exit. The
    // 10 seconds apply to each read, not to the whole loop, which stops at end of stream, on an
    // error or after that much silence.
    while (ReadSome(out_, &stdout_, 10000)) {
    }
    while (ReadSome(err_, &stderr_, 10000)) {
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    // Keeps the destructor from signalling a process id that has been reaped and that the system
    // may have given to another process.
    exited_ = true;
    // Death by a signal gives -1, so a test that sends SIGTERM and expects 0 proves that the
    // server caught it and exited normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Only sends the signal; the caller follows with Wait() to collect the remaining output and the
  // status.
  void Terminate() { kill(pid_, SIGTERM); }
  // Holds what has been read so far, including lines ReadLine() already returned. It is complete
  // only after Wait().
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  // Does at most one poll and one read, appending up to 4096 bytes. False covers timeout, end of
  // stream and error alike. A closed pipe wakes poll() through POLLHUP even though only POLLIN is
  // requested, and the read then returns 0.
  static bool ReadSome(int fd, std::string* text, int timeout_ms) {
    pollfd descriptor = {fd, POLLIN, 0};
    if (poll(&descriptor, 1, timeout_ms) <= 0) return false;
    char chunk[4096];
    const ssize_t count = read(fd, chunk, sizeof(chunk));
    if (count <= 0) return false;
    text->append(chunk, static_cast<size_t>(count));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string stdout_;
  std::string stderr_;
  // Index in stdout_ of the first character ReadLine() has not handed out. The text itself is not
  // trimmed, so out() can still be searched as a whole.
  size_t line_start_ = 0;
};

// The number (or true, false, null) that follows "name": inside the object
// named |object| of a document written by --stats-json; "" when absent.
std::string JsonMember(const std::string& json, const std::string& object,
                       const std::string& name) {
  const size_t start = json.find("\"" + object + "\": {");
  if (start == std::string::npos) return "";
  // The opening quote is part of the search, so "loss" does not match inside
  // "status_reports_with_loss".
  const size_t at = json.find("\"" + name + "\": ", start);
  // The first closing brace after the object's start is taken as its end, so a member of a later
  // object is not mistaken for this one. An object nested inside would cut the search short.
  if (at == std::string::npos || at > json.find('}', start)) return "";
  // Skips two quotes, a colon and a space besides the name: for "loss" that is 4 + 4 = 8
  // characters.
  const size_t value = at + name.size() + 4;
  return json.substr(value, json.find_first_of(",}", value) - value);
}

// A file that cannot be opened reads as an empty string, for which JsonMember() then returns "".
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// "control port 40000" with channel "control" gives 40000. Another channel's line, or the "" of a
// ReadLine() that timed out, gives -1, so the callers' check for a port above 0 catches both.
int PortOf(const std::string& line, const std::string& channel) {
  const std::string prefix = channel + " port ";
  if (line.rfind(prefix, 0) != 0) return -1;
  return std::stoi(line.substr(prefix.size()));
}

// A control streamer's options for the server's control peer on |port|.
media::ControlStreamerOptions ControlOptions(int port, const std::string& key = kKey) {
  media::ControlStreamerOptions options;
  options.key = key;
  options.port = port;
  options.handshake_timeout_ms = 2000;
  return options;
}

// A client of the server's video peer: sends signals sealed as the player
// seals them, and receives its datagrams into |storage|.
class VideoClient {
 public:
  explicit VideoClient(int port) {
    // A constructor cannot return a result, so the outcome is kept for ready(), which tests assert
    // before using the client. The encryptor is set up only if the socket connected.
    ready_ = socket_.Connect("127.0.0.1", port) &&
             encryptor_.Init(media::kEncryptorMode, media::HexStringToBytes(kKey), 2,
                             media::ClockBasedInitialNonce(2));
  }
  bool ready() const { return ready_; }

  // |with_id|: the registration's form, the client id as associated data.
  bool Send(const proto::Signal& signal, bool with_id) {
    // Rewinds so that the sealed bytes start at storage[0], where the socket sends from. This
    // overwrites the last datagram received, so a caller must read what it needs from |storage|
    // first.
    buffer_.set_position(0);
    int length = 0;
    const bool sealed = with_id ? encryptor_.Encrypt(signal, kId, &buffer_, &length)
                                : encryptor_.Encrypt(signal, &buffer_, &length);
    // A partial send counts as a failure, just as a failed seal does.
    return sealed && socket_.Send(storage, length) == length;
  }
  bool Register() {
    proto::Signal registration;
    // The same id travels inside the message and, through |with_id|, as its associated data.
    registration.mutable_register_()->set_client_id(kId);
    return Send(registration, true);
  }
  // The length received, or below 0 when nothing came within |timeout_ms|.
  int Receive(int timeout_ms) {
    // Each datagram lands at storage[0] again and replaces the one before.
    buffer_.set_position(0);
    return socket_.Receive(&buffer_, timeout_ms);
  }

  uint8_t storage[2048];

 private:
  // Points into this same object, so a copied or moved client would carry a buffer that still
  // refers to the old one's storage.
  media::ByteBuffer buffer_{storage, sizeof(storage)};
  media::UdpSocket socket_;
  media::SignalCryptor encryptor_;
  bool ready_ = false;
};

TEST(ZentrikServerTest, HelpListsTheSettingsOfEveryPeerAndFault) {
  Program program({"--help"});
  EXPECT_EQ(program.Wait(), 0);
  for (const char* option : {"--video-port=N",
                             "--control-port=N",
                             "--key=HEX",
                             "--key-file=PATH",
                             "--encryption",
                             "--redundancy=R",
                             "--frame-rate=F",
                             "--max-packets-per-block=N",
                             "--pad-length=N",
                             "--fillers=N",
                             "--control-reply=KIND",
                             "--seed=N",
                             "--stats-json=PATH",
                             "--loss=P",
                             "--burst-enter=P",
                             "--drop=I,J,...",
                             "--duplicate=P",
                             "--reorder=P",
                             "--reorder-window=N",
                             "--corrupt=P",
                             "--truncate=P",
                             "--garbage=P",
                             "--wrong-key=P",
                             "--live",
                             "--live-frames=N",
                             "--key-frames-on-loss"}) {
    // The two spaces before and the one after make this match a whole entry: "  --live " is not
    // satisfied by the line for --live-frames=N.
    EXPECT_NE(program.out().find(std::string("  ") + option + " "), std::string::npos) << option;
  }
}

TEST(ZentrikServerTest, RefusesUnusableCommandLines) {
  // A key file whose first line is empty gives no key.
  const std::string empty_key_file = ::testing::TempDir() + "zentrik_server_empty_key";
  // The temporary stream is closed at the end of this statement, so the content is on file before
  // the server starts. The valid key on the second line would let a reader that skips blank lines
  // succeed, which the case below rules out.
  std::ofstream(empty_key_file) << "\n" << kKey << "\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  // Status 2 goes with complaints about the flags themselves, 1 with trouble from a peer's
  // options, the clip or the output file. So "--key=abc" passes the command line and is refused by
  // the control peer with 1, while an empty "--key=" already fails as a flag with 2.
  const Case cases[] = {
      {{"--bogus"}, 2, "zentrik-server: unknown option --bogus (see --help)"},
      {{"--loss=abc"}, 2, "zentrik-server: bad value for --loss: abc"},
      {{"--loss"}, 2, "zentrik-server: --loss needs a value"},
      {{"--encryption=1"}, 2, "zentrik-server: --encryption takes no value"},
      {{"--no-video", "--no-control"}, 2, "zentrik-server: nothing to run"},
      {{"--no-video", "--control-port=0", "--key=abc"},
       1,
       "Control peer needs a key of 32 or 64 hexadecimal digits."},
      {{"--no-video", "--control-port=0", "--control-run-ms=1", "--key="},
       2,
       "zentrik-server: bad value for --key: "},
      {{"--no-video", "--control-port=0", "--control-run-ms=1", "--key-file=" + empty_key_file},
       2,
       "zentrik-server: bad value for --key-file: " + empty_key_file},
      {{"--no-video", "--key=" + std::string(kKey), "--key-out=/tmp/k"},
       2,
       "zentrik-server: --key-out is for runs without --key or --key-file"},
      {{"--no-control", "--video-port=0", "--loss=2"},
       1,
       "Sender options refused: The loss rate must lie between 0 and 1."},
      {{"--key-frames-on-loss"}, 2, "zentrik-server: --key-frames-on-loss needs --live"},
#ifdef ZENTRIK_LIVE_ENCODER
      {{"--no-control", "--video-port=0", "--live", "--live-frames=0"},
       1,
       "A live stream needs at least one frame per loop."},
#else
      {{"--no-control", "--video-port=0", "--live"},
       2,
       "zentrik-server: this build has no live encoder"},
#endif
      {{"--no-control", "--video-port=0", "--clip=/nonexistent"},
       1,
       "Cannot open clip /nonexistent."},
      {{"--no-video", "--control-port=0", "--key=" + std::string(kKey), "--control-run-ms=1",
        "--stats-json=/nonexistent/stats.json"},
       1,
       "zentrik-server: cannot write the counters to /nonexistent/stats.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Program program(c.arguments);
    EXPECT_EQ(program.Wait(), c.status);
    // Searches instead of comparing, so other log lines may surround the message.
    EXPECT_NE(program.err().find(c.message), std::string::npos) << program.err();
  }
  std::remove(empty_key_file.c_str());
}

TEST(ZentrikServerTest, StreamsTheSampleClipAndEndsByItself) {
  Program program({"--video-port=0", "--control-port=0", "--key=" + std::string(kKey),
                   "--encryption", "--frame-rate=500", "--linger-ms=100", "--pad-length=540"});
  // The control line has to come first: read in the other order, PortOf() would return -1 for
  // both.
  const int control_port = PortOf(program.ReadLine(5000), "control");
  const int video_port = PortOf(program.ReadLine(5000), "video");
  ASSERT_GT(control_port, 0);
  ASSERT_GT(video_port, 0);

  media::ControlStreamer streamer(ControlOptions(control_port));
  EXPECT_TRUE(streamer.Connect());

  VideoClient client(video_port);
  ASSERT_TRUE(client.ready());
  ASSERT_TRUE(client.Register());
  const uint8_t* storage = client.storage;
  int datagrams = 0;
  int last_block = -1;
  while (true) {
    // Silence of 500 ms is taken as the end of the stream; at 500 frames per second the frames are
    // only 2 ms apart.
    const int received = client.Receive(500);
    if (received < 0) break;
    ASSERT_EQ(received, 540);
    // Padding sits behind the six-byte trailer, and its last three bytes are a 16-bit length and
    // one more byte. The length covers the whole padding: with 0x00 0x64 it is 100, so the trailer
    // starts at 540 - 100 - 6 = 434.
    const int trailer = 540 - ((storage[537] << 8) | storage[538]) - 6;
    // The trailer opens with the block id as 24 bits, high byte first: 0, 0, 119 reads as 119.
    last_block = (storage[trailer] << 16) | (storage[trailer + 1] << 8) | storage[trailer + 2];
    ++datagrams;
  }
  // One block per frame, counted from 0, so 120 frames end at 119.
  EXPECT_EQ(last_block, 119);
  EXPECT_EQ(program.Wait(), 0);
  const std::string sent_prefix = "Video peer: 120 frames in ";
  const size_t sent_at = program.out().find(sent_prefix);
  ASSERT_NE(sent_at, std::string::npos) << program.out();
  // Everything sent arrived: 500 frames per second keeps each burst well
  // inside a socket's receive buffer.
  EXPECT_EQ(std::stoi(program.out().substr(sent_at + sent_prefix.size())), datagrams);
  EXPECT_NE(program.out().find("Control peer: 1 registrations, 1 replies"), std::string::npos);
  EXPECT_GT(datagrams, 120);
  // Each summary once, on standard output, and not again among the log lines.
  const std::string all = program.out() + program.err();
  for (const char* summary : {"Video peer: 120 frames in ", "Control peer: 1 registrations"}) {
    SCOPED_TRACE(summary);
    const size_t first = all.find(summary);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(all.find(summary, first + 1), std::string::npos) << all;
  }
}

// The counters the server writes at the end agree with what a client saw
// arrive: every datagram made was dropped on purpose or sent (a duplicate
// sent once more), every byte sent arrived, and the reports and signals the
// client sent were counted.
TEST(ZentrikServerTest, WritesItsCountersAsJsonWhenTheRunEnds) {
  const std::string path = ::testing::TempDir() + "zentrik_server_stats.json";
  // Removes a leftover from an earlier run, which could otherwise pass for this run's counters.
  std::remove(path.c_str());
  Program program({"--video-port=0", "--control-port=0", "--key=" + std::string(kKey),
                   "--encryption", "--frame-rate=500", "--linger-ms=300",
                   "--seed=18446744073709551615", "--loss=0.1", "--drop=0,3,7", "--duplicate=0.05",
                   "--stats-json=" + path});
  const int control_port = PortOf(program.ReadLine(5000), "control");
  const int video_port = PortOf(program.ReadLine(5000), "video");
  ASSERT_GT(control_port, 0);
  ASSERT_GT(video_port, 0);

  media::ControlStreamer streamer(ControlOptions(control_port));
  ASSERT_TRUE(streamer.Connect());
  proto::Signal back;
  // The one control signal sent after connecting, matched by signals_received being 1 below: the
  // registration is counted apart.
  back.mutable_back();
  ASSERT_TRUE(streamer.Send(back));

  VideoClient client(video_port);
  ASSERT_TRUE(client.ready());
  ASSERT_TRUE(client.Register());
  int64_t datagrams = 0;
  int64_t bytes = 0;
  while (true) {
    const int received = client.Receive(500);
    if (received < 0) break;
    // Waits for the first datagram, which shows that the registration took effect. The two
    // reports, one without loss and one with it, give the counts 2 and 1 checked below.
    if (datagrams == 0) {
      for (bool loss : {false, true}) {
        proto::Signal report;
        report.mutable_video_status()->set_loss(loss);
        ASSERT_TRUE(client.Send(report, false));
      }
    }
    ++datagrams;
    bytes += received;
  }
  ASSERT_EQ(program.Wait(), 0);
  const std::string json = ReadFile(path);
  SCOPED_TRACE(json);
  EXPECT_EQ(JsonMember(json, "video", "registered"), "true");
  EXPECT_EQ(JsonMember(json, "video", "frames_to_send"), "120");
  EXPECT_EQ(JsonMember(json, "video", "frames_sent"), "120");
  EXPECT_EQ(JsonMember(json, "video", "datagrams_sent"), std::to_string(datagrams));
  EXPECT_EQ(JsonMember(json, "video", "bytes_sent"), std::to_string(bytes));
  // std::stoll throws on "", so a missing counter fails the test here.
  const int64_t lost_at_random = std::stoll(JsonMember(json, "faults", "lost_at_random"));
  const int64_t duplicated = std::stoll(JsonMember(json, "faults", "duplicated"));
  // Without at least one loss and one duplicate the sums below would hold without testing those
  // faults.
  EXPECT_GT(lost_at_random, 0);
  EXPECT_GT(duplicated, 0);
  EXPECT_EQ(JsonMember(json, "faults", "dropped_by_index"), "3");
  EXPECT_EQ(JsonMember(json, "video", "datagrams_dropped_on_purpose"),
            std::to_string(3 + lost_at_random));
  // Arrivals include the extra copies but not the drops. With 640 arrived, 30 duplicated and 60
  // lost at random, the server must have made 640 - 30 + 3 + 60 = 673.
  EXPECT_EQ(JsonMember(json, "video", "datagrams_made"),
            std::to_string(datagrams - duplicated + 3 + lost_at_random));
  EXPECT_EQ(JsonMember(json, "video", "status_reports_received"), "2");
  EXPECT_EQ(JsonMember(json, "video", "status_reports_with_loss"), "1");
  // Loss the repair packets mended is no loss report.
  EXPECT_EQ(JsonMember(json, "video", "loss_reports"), "0");
  EXPECT_EQ(JsonMember(json, "video", "key_frames_on_loss"), "0");
  EXPECT_EQ(JsonMember(json, "video", "longest_decodable_gap_us"), "null");  // no report times
  EXPECT_EQ(JsonMember(json, "settings", "key_frames_on_loss"), "false");
  EXPECT_NE(json.find("\"source\": \"clip\""), std::string::npos);
  EXPECT_EQ(JsonMember(json, "settings", "loss"), "0.1");
  EXPECT_EQ(JsonMember(json, "settings", "encryption"), "true");
  EXPECT_EQ(JsonMember(json, "settings", "seed"), "18446744073709551615");
  EXPECT_EQ(JsonMember(json, "control", "registrations"), "1");
  EXPECT_EQ(JsonMember(json, "control", "signals_received"), "1");
  EXPECT_EQ(json.find(kKey), std::string::npos);  // the key never leaves the server
  std::remove(path.c_str());
}

#ifdef ZENTRIK_LIVE_ENCODER
// A live run answers a report of a withheld frame with one key frame and
// counts both; the schedule of key frames goes on 30 frames after it.
TEST(ZentrikServerTest, EncodesLiveAndAnswersAWithheldFrameWithAKeyFrame) {
  const std::string path = ::testing::TempDir() + "zentrik_server_live_stats.json";
  std::remove(path.c_str());
  Program program({"--no-control", "--video-port=0", "--key=" + std::string(kKey), "--encryption",
                   "--live", "--live-frames=60", "--key-frames-on-loss", "--frame-rate=100",
                   "--linger-ms=100", "--stats-json=" + path});
  const int video_port = PortOf(program.ReadLine(5000), "video");
  ASSERT_GT(video_port, 0);
  VideoClient client(video_port);
  ASSERT_TRUE(client.ready());
  ASSERT_TRUE(client.Register());
  bool reported = false;
  int last_block = -1;
  while (true) {
    const int received = client.Receive(500);
    if (received < 0) break;
    // No padding is requested in this run, so the trailer is the last six bytes: a datagram of 500
    // bytes has it at 494.
    const int trailer = received - 6;
    last_block = (client.storage[trailer] << 16) | (client.storage[trailer + 1] << 8) |
                 client.storage[trailer + 2];
    // By block 3 the frames named in the report have had their turn. The flag keeps it to one
    // report, and the block id is already read when Send() overwrites |storage|.
    if (last_block >= 3 && !reported) {
      proto::Signal report;
      report.mutable_video_status()->set_last_decodable_frame_id(1);
      report.mutable_video_status()->set_last_undecodable_frame_id(2);
      report.mutable_video_status()->set_loss(true);
      ASSERT_TRUE(client.Send(report, false));
      reported = true;
    }
  }
  EXPECT_EQ(last_block, 59);
  ASSERT_EQ(program.Wait(), 0) << program.err();
  const std::string json = ReadFile(path);
  SCOPED_TRACE(json);
  EXPECT_EQ(JsonMember(json, "video", "frames_sent"), "60");
  EXPECT_EQ(JsonMember(json, "video", "loss_reports"), "1");
  EXPECT_EQ(JsonMember(json, "video", "key_frames_on_loss"), "1");
  // The opening frame, the answer to the report and one scheduled frame. If the answer is frame 5,
  // the next is 35 and the one after would be 65, past the last frame, 59. The count holds as long
  // as the answer comes no later than frame 29.
  EXPECT_EQ(JsonMember(json, "video", "key_frames_sent"), "3");
  EXPECT_EQ(JsonMember(json, "settings", "key_frames_on_loss"), "true");
  EXPECT_NE(json.find("\"source\": \"live\""), std::string::npos);
  EXPECT_NE(program.out().find("3 key frames, 1 of them on loss"), std::string::npos);
  std::remove(path.c_str());
}
#endif

// Without a key the server makes a fresh one for the run, which only the
// file --key-out names tells; the client connects with it.
TEST(ZentrikServerTest, MakesAFreshKeyForEveryRunWithoutOne) {
  std::vector<std::string> keys;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const std::string path = ::testing::TempDir() + "zentrik_server_key_" + std::to_string(run);
    std::remove(path.c_str());
    Program program({"--no-video", "--control-port=0", "--key-out=" + path});
    const int control_port = PortOf(program.ReadLine(5000), "control");
    ASSERT_GT(control_port, 0);
    struct stat status;
    // The key file has to exist by the time the port line is out, so a client that waits for that
    // line can read it at once.
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::ifstream file(path);
    std::string key;
    ASSERT_TRUE(std::getline(file, key));
    // 32 hexadecimal digits make a key of 16 bytes.
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    keys.push_back(key);

    media::ControlStreamer streamer(ControlOptions(control_port, key));
    EXPECT_TRUE(streamer.Connect());
    program.Terminate();
    EXPECT_EQ(program.Wait(), 0);
    // Never printed, from the port lines to the summaries.
    EXPECT_EQ(program.out().find(key), std::string::npos) << program.out();
    EXPECT_EQ(program.err().find(key), std::string::npos) << program.err();
    std::remove(path.c_str());
  }
  // Both entries exist here, since a failed ASSERT in the loop would have returned from the test.
  EXPECT_NE(keys[0], keys[1]);
}

TEST(ZentrikServerTest, EndsOnSigtermWithItsCountersWritten) {
  const std::string path = ::testing::TempDir() + "zentrik_server_stats_sigterm.json";
  std::remove(path.c_str());
  // No client registers, and the timeout of 60 seconds lies far beyond the 2 seconds allowed
  // below, so an ending in time can only come from the signal.
  Program program(
      {"--video-port=0", "--no-control", "--register-timeout-ms=60000", "--stats-json=" + path});
  // Waiting for the port line makes sure the server is up before it is signalled.
  ASSERT_GT(PortOf(program.ReadLine(5000), "video"), 0);
  const int64_t start_ms = media::MonotonicMillis();
  program.Terminate();
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_LT(media::MonotonicMillis() - start_ms, 2000);
  EXPECT_NE(program.out().find("Video peer: 0 frames in 0 datagrams"), std::string::npos);
  const std::string json = ReadFile(path);
  EXPECT_EQ(JsonMember(json, "video", "registered"), "false") << json;
  EXPECT_EQ(JsonMember(json, "video", "datagrams_made"), "0") << json;
  // A peer that was not run is written as null instead of an object, which JsonMember() could not
  // tell from a missing one, hence the plain search.
  EXPECT_NE(json.find("\"control\": null"), std::string::npos) << json;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace cloud::zentrik::server
