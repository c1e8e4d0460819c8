#include "testing/raw_udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace cloud::zentrik::testing {

std::string RawSocketsUnavailableReason() {
  const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return std::string("raw sockets need CAP_NET_RAW: ") + std::strerror(errno);
  close(fd);
  return std::string();
}

UdpSniffer::UdpSniffer(int port) : port_(port) { fd_ = socket(AF_INET, SOCK_RAW, IPPROTO_UDP); }

UdpSniffer::~UdpSniffer() {
  if (fd_ >= 0) close(fd_);
}

bool UdpSniffer::Capture(int timeout_ms, std::string* payload, int* source_port) {
  if (fd_ < 0) return false;
  std::vector<uint8_t> packet(65536);
  for (;;) {
    pollfd entry = {fd_, POLLIN, 0};
    const int ready = poll(&entry, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t length = recv(fd_, packet.data(), packet.size(), MSG_DONTWAIT);
    if (length < static_cast<ssize_t>(sizeof(iphdr))) continue;
    iphdr ip;
    std::memcpy(&ip, packet.data(), sizeof(ip));
    const size_t header = size_t{ip.ihl} * 4;
    if (ip.protocol != IPPROTO_UDP || static_cast<size_t>(length) < header + sizeof(udphdr)) {
      continue;
    }
    udphdr udp;
    std::memcpy(&udp, packet.data() + header, sizeof(udp));
    if (ntohs(udp.dest) != port_) continue;
    const size_t start = header + sizeof(udphdr);
    payload->assign(reinterpret_cast<const char*>(packet.data() + start),
                    static_cast<size_t>(length) - start);
    if (source_port != nullptr) *source_port = ntohs(udp.source);
    return true;
  }
}

bool SendForgedUdp(const std::string& source_address, int source_port, int destination_port,
                   const std::string& payload) {
  const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return false;
  std::vector<uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  iphdr ip = {};
  ip.version = 4;
  ip.ihl = sizeof(iphdr) / 4;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.tot_len = htons(static_cast<uint16_t>(packet.size()));
  ip.saddr = inet_addr(source_address.c_str());
  ip.daddr = htonl(INADDR_LOOPBACK);
  udphdr udp = {};
  udp.source = htons(static_cast<uint16_t>(source_port));
  udp.dest = htons(static_cast<uint16_t>(destination_port));
  udp.len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
  udp.check = 0;  // none: allowed over IPv4
  std::memcpy(packet.data(), &ip, sizeof(ip));
  std::memcpy(packet.data() + sizeof(ip), &udp, sizeof(udp));
  std::memcpy(packet.data() + sizeof(ip) + sizeof(udp), payload.data(), payload.size());
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const ssize_t sent = sendto(fd, packet.data(), packet.size(), 0,
                              reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  close(fd);
  return sent == static_cast<ssize_t>(packet.size());
}

}  // namespace cloud::zentrik::testing
