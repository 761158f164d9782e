// Holds the real window open for a while and reports what it cost: CPU time of the whole process
// (user + system) and its peak resident set. Needs an X server (DISPLAY).
//
//   window_open_bench <config|logs|logs-busy|closed> <seconds> [screenshot-marker-file]
//
// "logs-busy" also logs a line every 250 ms during the measured span, so every redraw has new
// rows to show.
// The window log is filled to its limit first, so the Logs tab shows 499 rows of a full log.
// With a marker file, the file is created once the window has drawn, for screenshot scripts.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "display/window/local_source.h"
#include "display/window/window_control.h"
#include "testing/node_settings.h"
#include "utils/runtime/log.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <config|logs|logs-busy|closed> <seconds> [marker]\n", argv[0]);
    return 2;
  }
  const std::string tab = argv[1];
  const int seconds = std::atoi(argv[2]);
  const std::string marker = argc > 3 ? argv[3] : "";

  const testkit::NodeSettingsFolder node;
  if (node.root().empty()) return 1;
  std::ofstream(node.settings().ModuleConfigPath)
      << R"({"nodeName":"render-02","serverURL":"http://127.0.0.1:8266","apiKey":"k3y-0123456789",
            "nodeType":"mapped","pathTranslators":[{"server":"/media","node":"/mnt/media"}],
            "priority":-1,"maxLogSizeMB":10,"startPaused":false})";
  // Quiet standard output: the log is for the window here.
  utils::SetLogOutputFdForTesting(open("/dev/null", O_WRONLY | O_CLOEXEC));
  const char* levels[] = {"INFO", "WARN", "ERROR", "DEBUG", "FATAL"};
  for (int i = 0; i < 5000; ++i) {
    utils::Log("[2024-05-01T12:00:00.000Z] " + std::string(levels[i % 5]) +
               " \x1B[32mworker\x1B[0m job " + std::to_string(i) +
               " transcoding segment 42 of 118, fps 61.4, speed 2.5x");
  }

  const double cpu_at_start = CpuSeconds();
  std::thread window;
  if (tab != "closed") {
    window = std::thread([&tab] {
      const display::WindowTab shown = tab == "logs" || tab == "logs-busy"
                                           ? display::WindowTab::kLogs
                                           : display::WindowTab::kConfiguration;
      if (const utils::Status ended = display::RunLocalWindow(shown); !ended) {
        std::fprintf(stderr, "%s\n", ended.error().message.c_str());
        std::exit(1);
      }
    });
    while (!display::IsWindowShowing()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (!marker.empty()) std::ofstream(marker) << "drawn\n";
  }
  // The measured span starts once the window has settled: opening it (fonts, GL) is reported
  // apart.
  const double cpu_before = CpuSeconds();
  const double open_cpu = cpu_before - cpu_at_start;
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread busy([&] {
    for (int i = 0; tab == "logs-busy" && !done.load(); ++i) {
      utils::Log("INFO busy line " + std::to_string(i));
      display::RedrawWindow();  // as the window program's reader does for news
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  const double cpu = CpuSeconds() - cpu_before;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done.store(true);
  busy.join();
  display::CloseWindow();
  if (window.joinable()) window.join();
  std::printf(
      "window %-6s  opening %.3f s cpu;  then wall %.1f s  cpu %.3f s  (%.2f%% of a core);  "
      "peak RSS %ld KiB\n",
      tab.c_str(), open_cpu, wall, cpu, 100 * cpu / wall, PeakRssKiB());
  return 0;
}
