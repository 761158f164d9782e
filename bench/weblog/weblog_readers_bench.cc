// Memory of the web log page against the number of its readers, for bench/weblog/readers.sh: fills
// the window log with 4,999 lines of 64 KiB (a 328 MB page), serves it, and lets <readers> clients
// fetch the whole page at once, each at its own pace, while the log stays as it is ("static") or
// gains a line every 100 ms ("changing"). Prints one line: readers, mode, resident memory with the
// log alone, peak resident memory (VmHWM) by the end, and the median and longest fetch.
//
//   weblog_readers_bench <port> <readers> static|changing

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tray/web_log_server.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

std::size_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::string(field).size()));
  }
  return 0;
}

std::string LongLine(int number) {
  return std::to_string(number) + " " + std::string(64 * 1024 - 12, 'a' + number % 26);
}

// Fetches the page once and drops it; the seconds it took, or -1.
double Fetch(int port) {
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const char request[] = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1) {
    ::close(fd);
    return -1;
  }
  static thread_local char buf[1 << 16];
  std::size_t total = 0;
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  if (total < 300'000'000) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <readers> static|changing\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int readers = std::atoi(argv[2]);
  const bool changing = std::string(argv[3]) == "changing";
  utils::SetLogOutputFdForTesting(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  utils::NodeLogPort = port;
  tray::WebLogServer server;
  std::thread serving([&server] { (void)server.server(); });
  const std::string ready = "Web log available at http://localhost:" + std::to_string(port);
  while (utils::WindowLogStr().find(ready) == std::string::npos) {
    if (utils::NodeLogPort.load() != port) {
      std::fprintf(stderr, "port %d is not available\n", port);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int next = 0;
  for (; next < static_cast<int>(utils::kWindowLogLimit) - 1; ++next) utils::Log(LongLine(next));
  const std::size_t log_only = StatusKiB("VmRSS:");

  std::atomic<bool> done{false};
  std::thread logger([&] {
    while (changing && !done.load()) {
      utils::Log(LongLine(next++));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<double> seconds(static_cast<std::size_t>(readers));
  std::vector<std::thread> clients;
  for (int i = 0; i < readers; ++i) {
    clients.emplace_back([&, i] { seconds[static_cast<std::size_t>(i)] = Fetch(port); });
  }
  for (std::thread& t : clients) t.join();
  done = true;
  logger.join();
  std::sort(seconds.begin(), seconds.end());
  const bool failed = seconds.front() < 0;
  std::printf("readers %2d  %-8s  log alone %5zu MiB  peak %5zu MiB  fetch median %5.1f s  longest %5.1f s%s\n",
              readers, changing ? "changing" : "static", log_only / 1024, StatusKiB("VmHWM:") / 1024,
              seconds[seconds.size() / 2], seconds.back(), failed ? "  (a fetch failed)" : "");
  std::fflush(stdout);
  std::_Exit(failed ? 1 : 0);
}
