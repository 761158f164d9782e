// The window host against stand-in window programs (shell scripts beside a test installation),
// so what it does with the window's process is seen without a display: which file it runs, and
// what it does about a window that reads nothing.
#include "display/window_link/window_host.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "display/actions/activation_token.h"
#include "testing/node_settings.h"
#include "testing/test_util.h"
#include "utils/runtime/settings.h"

namespace display {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The stand-in window program, marked with `version` as its last line: it notes the mark, then
// stops itself as a hung window would (it never reads what the tray sends).
void WriteStoppedWindow(const fs::path& path, const std::string& version) {
  fs::copy_file(KELDO_TEST_STANDIN, path, fs::copy_options::overwrite_existing);
  std::ofstream(path, std::ios::app | std::ios::binary) << "\n" << version << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// Given the window program held at start and a new one renamed over it (a package upgrade), the
// tray still runs the one it started with. Given that window stopped, 10,000 show requests (each
// with a panel's token, as clicks bring) leave the host holding at most about one of them, and the
// window, silent past the answer timeout, is replaced by a new one (the held program again).
TEST(WindowHostTest, HeldProgramAndAStoppedWindowReplaced) {
  const testkit::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  utils::RuntimeSettings settings = testkit::NodeSettingsIn(temp.path());
  settings.ExeDir = temp.path();
  utils::SetSettings(settings);
  const fs::path program = fs::path(temp.path()) / "keldo-tray-window";
  const fs::path starts = fs::path(temp.path()) / "starts";

  ASSERT_EQ(setenv("KELDO_STANDIN_STARTS", starts.c_str(), 1), 0);
  WriteStoppedWindow(program, "old");
  HoldWindowProgram();
  const fs::path upgrade = fs::path(temp.path()) / "keldo-tray-window.new";
  WriteStoppedWindow(upgrade, "new");
  fs::rename(upgrade, program);

  OpenWindow(WindowTab::kConfiguration);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Lines(starts).size() == 1; }));
  EXPECT_EQ(Lines(starts), std::vector<std::string>{"old"});

  const std::string token(1000, 't');
  std::size_t most_queued = 0;
  for (int i = 0; i < 10000; ++i) {
    StoreActivationToken(token);
    OpenWindow(i % 2 == 0 ? WindowTab::kLogs : WindowTab::kConfiguration);
    most_queued = std::max(most_queued, WindowHostQueuedBytesForTesting());
  }
  // A few frames of about a kilobyte each, never thousands.
  EXPECT_LT(most_queued, 16u * 1024) << "frames piled up for a window that does not read";

  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return Lines(starts).size() == 2; },
      kWindowAnswerTimeout + std::chrono::seconds(20)));
  EXPECT_EQ(Lines(starts), (std::vector<std::string>{"old", "old"}));
  EXPECT_TRUE(testkit::WaitForLogLine("Window not answering for 5 s: ending it and opening a new one"));
  EXPECT_TRUE(WindowIsOpen());
}

}  // namespace
}  // namespace display
