// The web log server with a full window log, for bench/weblog/run.sh: logs 4999 lines of about
// 100 bytes (to /dev/null; only the window log matters), serves the page on the loopback
// addresses from <port>, and once it is up writes the exact page body to <body file> so that
// nginx can serve the same bytes. Runs until it is killed.
//
//   weblog_bench_server <port> <body file>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tray/web_log_server.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"

namespace {

// A worker line of about 100 bytes, coloured as the module prints them.
std::string WorkerLine(int i) {
  static const char* const kLevels[] = {"INFO", "WARN", "ERROR", "DEBUG"};
  std::string line = "\x1b[90m2026-12-17 03:00:00.000\x1b[0m \x1b[32m" +
                     std::string(kLevels[i % 4]) + "\x1b[0m [Worker] processed item " +
                     std::to_string(i) + " of the current batch";
  line.resize(100, '.');
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <body file>\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string body_file = argv[2];
  utils::SetLogOutputFdForTesting(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  for (int i = 0; i < static_cast<int>(utils::kWindowLogLimit) - 1; ++i) {
    utils::Log(WorkerLine(i));
  }

  utils::NodeLogPort = port;
  tray::WebLogServer server;
  std::thread serving([&server] { (void)server.server(); });
  // The "available" line is the last one logged; from then on the page no longer changes.
  const std::string ready = "Web log available at http://localhost:" + std::to_string(port);
  while (utils::WindowLogStr().find(ready) == std::string::npos) {
    if (utils::NodeLogPort.load() != port) {
      std::fprintf(stderr, "port %d is not available\n", port);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string tmp = body_file + ".tmp";
  std::ofstream(tmp, std::ios::binary) << utils::WindowLogStr();
  std::rename(tmp.c_str(), body_file.c_str());
  serving.join();
  return 1;
}
