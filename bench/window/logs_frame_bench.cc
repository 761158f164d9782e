// Time of one frame of the window on the Logs tab with a full window log, headless (ImGui frame
// work without SDL or GPU): reading and trimming the log, splitting it, colouring, cleaning and
// laying out the rows in view; then the same with the Logs filter searching the whole log.
//
//   window_logs_frame_bench [frames]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "display/window/local_source.h"
#include "display/window/window_frame.h"
#include "display/window/window_headless.h"
#include "testing/node_settings.h"
#include "utils/runtime/log.h"

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 500;
  const testkit::NodeSettingsFolder node;
  utils::SetLogOutputFdForTesting(open("/dev/null", O_WRONLY | O_CLOEXEC));
  const char* levels[] = {"INFO", "WARN", "ERROR", "DEBUG", "FATAL"};
  for (int i = 0; i < 5000; ++i) {
    utils::Log("[2024-05-01T12:00:00.000Z] " + std::string(levels[i % 5]) +
               " \x1B[32mworker\x1B[0m job " + std::to_string(i) +
               " transcoding segment 42 of 118, fps 61.4, speed 2.5x");
  }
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

  // Unfiltered (the log's tail), then the filter over the whole log: many matches, and none
  // (every line searched, none shown).
  for (const char* filter : {"", "job 4", "no such text"}) {
    std::snprintf(state.logs.filter, sizeof state.logs.filter, "%s", filter);
    for (int i = 0; i < 3; ++i) window.Frame(draw);
    std::vector<double> ms;
    ms.reserve(frames);
    for (int i = 0; i < frames; ++i) {
      // A new line per frame, as a busy worker gives.
      utils::Log("INFO frame " + std::to_string(i));
      const auto t0 = std::chrono::steady_clock::now();
      window.Frame(draw);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
              .count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("logs frame (full log, filter \"%s\", %zu matches, %d rows laid out): median %.3f ms"
                "  p95 %.3f ms  max %.3f ms\n",
                filter, state.logs.matches, state.logs.ml.rows_drawn, ms[ms.size() / 2],
                ms[ms.size() * 95 / 100], ms.back());
  }
  return 0;
}
