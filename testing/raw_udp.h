// Raw IPv4 sockets for tests that play an attacker on loopback: a sniffer
// that captures copies of the UDP datagrams sent to a port (as a keyless
// listener on the path would), and a sender that puts any source address and
// port on a datagram (a forged source). Both need CAP_NET_RAW; without it
// they report !ok() and the test skips what needs them.
//
// Every receive is bounded by its time-out. One thread at a time.
#ifndef TESTING_RAW_UDP_H_
#define TESTING_RAW_UDP_H_

#include <cstdint>
#include <string>

namespace cloud::zentrik::testing {

// Why raw sockets cannot be used here (empty when they can), for a skip
// message.
std::string RawSocketsUnavailableReason();

class UdpSniffer {
 public:
  // Captures the UDP datagrams for 127.0.0.1:|port| from now on.
  explicit UdpSniffer(int port);
  UdpSniffer(const UdpSniffer&) = delete;
  UdpSniffer& operator=(const UdpSniffer&) = delete;
  virtual ~UdpSniffer();

  bool ok() const { return fd_ >= 0; }
  // The payload of the next datagram to the port (and its source port)
  // within |timeout_ms|; false on time-out.
  [[nodiscard]] bool Capture(int timeout_ms, std::string* payload, int* source_port = nullptr);

 private:
  int fd_ = -1;
  const int port_;
};

// Sends |payload| to 127.0.0.1:|destination_port| as if from
// |source_address|:|source_port| (dotted IPv4). False when it could not be
// sent (no raw socket).
[[nodiscard]] bool SendForgedUdp(const std::string& source_address, int source_port,
                                 int destination_port, const std::string& payload);

}  // namespace cloud::zentrik::testing

#endif  // TESTING_RAW_UDP_H_
