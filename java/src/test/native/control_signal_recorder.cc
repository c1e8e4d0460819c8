// The reference server's control peer as a program for the Java tests: it
// binds a free loopback port, prints "control port <n>", answers
// registrations as asked, and once the client has sent the expected number
// of other signals (or the time is up) prints every signal it opened, one
// "signal <payload case> <serialized bytes in hex>" line each, and exits.
//
// Usage: control_signal_recorder KEY REPLY SIGNALS TIMEOUT_MS [CLIENT_ID]
//   REPLY: ack, shutdown or none; SIGNALS: non-registration signals to await.
// Exits 0 when the expected signals arrived, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "media/common/clock.h"
#include "server/control_peer.h"

namespace {

using cloud::zentrik::proto::Signal;
using cloud::zentrik::server::ControlPeer;
using cloud::zentrik::server::ControlPeerOptions;
using cloud::zentrik::server::ControlReply;

size_t CountOtherSignals(const std::vector<Signal>& signals) {
  size_t count = 0;
  for (const Signal& signal : signals) count += signal.payload_case() != Signal::kRegister;
  return count;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::cerr << "usage: control_signal_recorder KEY ack|shutdown|none SIGNALS TIMEOUT_MS "
                 "[CLIENT_ID]\n";
    return 2;
  }
  ControlPeerOptions options;
  options.key = argv[1];
  const std::string reply = argv[2];
  if (reply == "ack") {
    options.reply = ControlReply::kRegisterAck;
  } else if (reply == "shutdown") {
    options.reply = ControlReply::kShutdown;
  } else if (reply == "none") {
    options.reply = ControlReply::kNothing;
  } else {
    std::cerr << "control_signal_recorder: unknown reply " << reply << "\n";
    return 2;
  }
  const size_t expected = std::strtoul(argv[3], nullptr, 10);
  const int timeout_ms = std::atoi(argv[4]);
  options.run_ms = timeout_ms + 1000;
  if (argc == 6) options.client_id = argv[5];

  ControlPeer peer(options);
  if (!peer.Start()) return 1;
  std::cout << "control port " << peer.port() << std::endl;

  const int64_t end_ms = cloud::zentrik::media::MonotonicMillis() + timeout_ms;
  while (CountOtherSignals(peer.signals()) < expected &&
         cloud::zentrik::media::MonotonicMillis() < end_ms) {
    (void)peer.WaitForSignals(peer.signals().size() + 1, 10);
  }
  peer.Stop();
  const std::vector<Signal> signals = peer.signals();
  for (const Signal& signal : signals) {
    std::cout << "signal " << signal.payload_case() << " " << Hex(signal.SerializeAsString())
              << "\n";
  }
  std::cout << "registrations " << peer.registrations() << "\n" << std::flush;
  return CountOtherSignals(signals) >= expected ? 0 : 1;
}
