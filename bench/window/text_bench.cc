// The window's cost for text in many scripts, beside Latin-only text in the same run:
//
//   window_text_bench frame <latin|mixed> [frames]
//       one Logs-tab frame with a full window log, headless (no SDL or GPU); "mixed" lines hold
//       Cyrillic, Greek, CJK, Arabic, Devanagari and emoji, with new CJK characters arriving as
//       lines are logged, so some frames rebuild the font atlas (those count in p95 and max);
//   window_text_bench rss <latin|cjk> <seconds>
//       the real window (needs DISPLAY) open on the Configuration tab over a config whose texts
//       are all Latin or all CJK (about 700 distinct characters), resident set after it settled.
//
// Each mode is one process, so run.sh prints the pairs side by side.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "display/window/window.h"
#include "display/window/window_control.h"
#include "display/window/local_source.h"
#include "display/window/window_frame.h"
#include "display/window/window_headless.h"
#include "testing/node_settings.h"
#include "utils/runtime/log.h"
#include "utils/base/utf8.h"

namespace {

// `count` CJK ideographs starting at the `first`-th one.
std::string Cjk(int first, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    utils::AppendUtf8(out, 0x4E00 + static_cast<char32_t>((first + i) % 20000));
  }
  return out;
}

std::string LogLine(bool mixed, int i) {
  const char* levels[] = {"INFO", "WARN", "ERROR", "DEBUG", "FATAL"};
  std::string line = "[2024-05-01T12:00:00.000Z] " + std::string(levels[i % 5]) +
                     " \x1B[32mworker\x1B[0m job " + std::to_string(i) + " ";
  if (!mixed) return line + "transcoding segment 42 of 118, fps 61.4, speed 2.5x";
  switch (i % 6) {
    case 0:
      return line + "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB3\xD1\x80\xD0\xB5\xD1\x81\xD1\x81 42%";
    case 1:
      return line +
             "\xCE\xB5\xCF\x80\xCE\xB5\xCE\xBE\xCE\xB5\xCF\x81\xCE\xB3\xCE\xB1\xCF\x83\xCE\xAF\xCE"
             "\xB1";
    case 2:
      return line + "/media/" + Cjk(i, 6) + "/" + Cjk(i * 7, 4) + ".mkv";
    case 3:
      return line + "\xD9\x85\xD9\x84\xD9\x81 \xD8\xAC\xD8\xAF\xD9\x8A\xD8\xAF";
    case 4:
      return line + "\xE0\xA4\xAB\xE0\xA4\xBC\xE0\xA4\xBE\xE0\xA4\x87\xE0\xA4\xB2";
    default:
      return line + "done \xF0\x9F\x9A\x80 \xF0\x9F\x8E\xAC";
  }
}

int Frames(bool mixed, int frames) {
  const testkit::NodeSettingsFolder node;
  utils::SetLogOutputFdForTesting(open("/dev/null", O_WRONLY | O_CLOEXEC));
  for (int i = 0; i < 5000; ++i) utils::Log(LogLine(mixed, i));
  const display::LocalWindowSource local(display::WindowTab::kLogs);
  const display::WindowSource& source = local.source();
  display::HeadlessWindow window(ImVec2(800, 600));
  display::WindowFrameState state;
  display::WindowFrameInputs inputs;
  auto draw = [&](const display::Ui& ui) {
    source.refresh(inputs);
    (void)display::DrawWindowFrame(ui, state, inputs, *source.form);
  };
  for (int i = 0; i < 10; ++i) window.Frame(draw);  // warm up
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    utils::Log(LogLine(mixed, 5000 + i));  // a new line per frame, as a busy worker gives
    const auto t0 = std::chrono::steady_clock::now();
    window.Frame(draw);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("logs frame, %-6s full log: median %.3f ms  p95 %.3f ms  max %.3f ms\n",
              mixed ? "mixed" : "latin", ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
  return 0;
}

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

int Rss(bool cjk, int seconds) {
  const testkit::NodeSettingsFolder node;
  if (node.root().empty()) return 1;
  auto text = [cjk](int first, int count) {
    return cjk ? Cjk(first, count) : std::string(static_cast<std::size_t>(count), 'a' + first % 26);
  };
  std::string translators;
  for (int row = 0; row < 12; ++row) {
    if (row > 0) translators += ",";
    translators += R"({"server":"/)" + text(100 + row * 50, 24) + R"(","node":"/)" +
                   text(125 + row * 50, 24) + R"("})";
  }
  std::ofstream(node.settings().ModuleConfigPath)
      << R"({"nodeName":")" << text(0, 30) << R"(","serverURL":"http://)" << text(30, 20)
      << R"(","apiKey":")" << text(50, 20) << R"(","nodeType":"mapped","pathTranslators":[)"
      << translators << R"(],"handbrakePath":"/opt/)" << text(800, 30) << R"(","ffmpegPath":"/opt/)"
      << text(830, 30) << R"(","mkvpropeditPath":"/opt/)" << text(860, 30)
      << R"(","unmappedNodeCache":"/var/)" << text(890, 30)
      << R"(","priority":-1,"maxLogSizeMB":10,"startPaused":false})";
  utils::SetLogOutputFdForTesting(open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::thread window([] { (void)display::RunLocalWindow(display::WindowTab::kConfiguration); });
  while (!display::IsWindowShowing()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::printf("window on a %-5s config: RSS %ld KiB  peak %ld KiB\n", cjk ? "CJK" : "latin",
              StatusKiB("VmRSS:"), StatusKiB("VmHWM:"));
  display::CloseWindow();
  window.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  const std::string kind = argc > 2 ? argv[2] : "";
  if (mode == "frame") return Frames(kind == "mixed", argc > 3 ? std::atoi(argv[3]) : 500);
  if (mode == "rss") return Rss(kind == "cjk", argc > 3 ? std::atoi(argv[3]) : 5);
  std::fprintf(stderr, "usage: %s frame <latin|mixed> [frames] | rss <latin|cjk> <seconds>\n",
               argv[0]);
  return 2;
}
