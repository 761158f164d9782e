// The web log page in a real browser: headless Chromium loads it from the server, runs its
// script and prints the resulting document. What the user would see must be the log's text with
// its colours as styles and its markup as text, following the log while it grows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "testing/running_program.h"
#include "testing/test_util.h"
#include "testing/web_log_fixture.h"
#include "utils/runtime/log.h"

namespace tray {
namespace {

using testkit::ProgramOptions;
using testkit::RunningProgram;
using testkit::TempDir;

// The document Chromium shows for `url` after `budget_ms` of virtual time: long enough for the
// page to poll the server many times, as timers run ahead while nothing is loading.
std::string DumpDom(const std::string& url, int budget_ms) {
  TempDir home;
  ProgramOptions options;
  options.exe = KELDO_TEST_CHROMIUM;
  options.working_dir = home.path();
  options.env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  options.args = {"--headless",
                  "--no-sandbox",  // the tests run as root
                  "--disable-gpu",
                  "--disable-quic",
                  "--no-first-run",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--user-data-dir=" + home.path() + "/profile",
                  "--virtual-time-budget=" + std::to_string(budget_ms),
                  "--dump-dom",
                  url};
  options.exit_deadline = std::chrono::seconds(90);
  RunningProgram chromium(options);
  EXPECT_EQ(chromium.WaitExit(), 0);
  std::string dom;
  for (const std::string& line : chromium.Lines()) dom += line + "\n";
  return dom;
}

using WebLogBrowserTest = testkit::WebLogFixture;

TEST_F(WebLogBrowserTest, ShowsTheLogAsTheLogsTabDoesAndFollowsIt) {
  ASSERT_EQ(::access(KELDO_TEST_CHROMIUM, X_OK), 0)
      << KELDO_TEST_CHROMIUM << " is missing: scripts/setup.sh installs chromium";
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  utils::SetLogOutputFdForTesting(devnull);

  utils::Log("\x1b[32mINFO\x1b[0m ready");
  utils::Log("\x1b[1;31mERROR\x1b[0m failed \x1b[38;5;200mwith\x1b[0m\x1b[2K code 7");
  utils::Log("worker said <script>document.title='pwned'</script>");
  utils::Log("worker said <img src=x onerror=\"document.title='pwned'\"> & more");

  const int port = StartWebLog();
  ASSERT_GT(port, 0);
  const std::string url = "http://localhost:" + std::to_string(port) + "/";

  // The log keeps growing while the browser has the page.
  std::atomic<bool> done = false;
  std::thread ticking([&done] {
    for (int i = 0; !done; ++i) {
      utils::Log("tick " + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const std::string dom = DumpDom(url, 30000);
  done = true;
  ticking.join();
  utils::SetLogOutputFdForTesting(STDOUT_FILENO);
  ::close(devnull);

  ASSERT_NE(dom.find("<main id=\"log\""), std::string::npos) << dom;
  EXPECT_EQ(dom.find('\x1b'), std::string::npos);
  EXPECT_EQ(dom.find("[0m"), std::string::npos);
  // Rows coloured by their level word, the words by their own sequences; unknown ones dropped.
  EXPECT_NE(dom.find("<div class=\"row lv-info\"><span class=\"f2\">INFO</span> ready</div>"),
            std::string::npos);
  EXPECT_NE(dom.find("<div class=\"row lv-error\"><span class=\"f1 b\">ERROR</span> failed "
                     "with code 7</div>"),
            std::string::npos);
  // A worker's markup is text: escaped in the document, never run.
  EXPECT_NE(dom.find("worker said &lt;script&gt;document.title='pwned'&lt;/script&gt;"),
            std::string::npos);
  EXPECT_NE(dom.find("worker said &lt;img src=x onerror=\"document.title='pwned'\"&gt; &amp; more"),
            std::string::npos);
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_NE(dom.find("<title>Logs</title>"), std::string::npos);
  EXPECT_NE(dom.find("class=\"status live\""), std::string::npos);

  // Lines logged after the page loaded arrived in later replies, without a reload.
  std::smatch updates;
  ASSERT_TRUE(std::regex_search(dom, updates, std::regex("data-updates=\"([0-9]+)\"")));
  EXPECT_GE(std::stoi(updates[1]), 2);
  EXPECT_NE(dom.find("<div class=\"row\">tick 1</div>"), std::string::npos);
}

}  // namespace
}  // namespace tray
