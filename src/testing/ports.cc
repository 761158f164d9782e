/*
 * Picks and probes loopback ports. PortHolder binds and listens on one address, FreePortRange uses
 * short-lived holders to test every port of a random range on both IPv4 and IPv6, and
 * WaitForListening polls with connection attempts.
 */
#include "testing/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>

#include "testing/test_util.h"

namespace testkit {

PortHolder::PortHolder(bool ipv6, int port) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = -1;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // ok is true only when both bind and listen succeed; a failed socket() leaves fd_ at -1, and
  // bind then fails.
  ok_ = rc == 0 && ::listen(fd_, 4) == 0;
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

int FreePortRange(int count) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000);
  // Up to 100 random bases from 20000 to 60000 are tried, and base + count may go past 60000. Each
  // holder is closed right after its check, so the range was free only at that moment.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int base = pick(rng);
    bool all_free = true;
    for (int p = base; p < base + count && all_free; ++p) {
      all_free = PortHolder(false, p).ok() && PortHolder(true, p).ok();
    }
    if (all_free) return base;
  }
  return -1;
}

bool WaitForListening(int port) {
  return WaitUntil(
      [port] {
        // Each attempt opens a new socket and closes it whether connect succeeded or not; only
        // IPv4 loopback is tried.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return connected;
      },
      std::chrono::seconds(10));
}

}  // namespace testkit
