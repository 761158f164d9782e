#pragma once
// The web log server for its tests: a test that calls StartWebLog gets the server serving from a
// free port on a thread of its own, stopped and joined when the test ends. Header only, so that
// keldo_testing does not depend on the tray program's libraries: a test that includes it links
// keldo_weblog. Threads: the test's main thread.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "testing/ports.h"
#include "testing/test_util.h"
#include "tray/web_log_server.h"
#include "utils/runtime/settings.h"

namespace testkit {

class WebLogFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
    }
  }

  // Picks `free_ports` free ports, runs `hold` on the first (to make it busy), points the web log
  // port at it and starts the server, then waits until it listens on `listens_at` ports above the
  // first and has logged so: the socket listens before that line is written, and tests compare
  // the page with the log. The first port, or -1 (with a test failure) when anything did not work.
  int StartWebLog(int free_ports = 1, const std::function<void(int)>& hold = {},
                  int listens_at = 0) {
    const int base = FreePortRange(free_ports);
    EXPECT_GT(base, 0) << "no free ports";
    if (base <= 0) return -1;
    if (hold) hold(base);
    utils::NodeLogPort = base;
    server_ = std::make_unique<tray::WebLogServer>();
    thread_ = std::thread([this] { (void)server_->server(); });
    const bool listening = WaitForListening(base + listens_at);
    EXPECT_TRUE(listening) << "the web log never listened on " << base + listens_at;
    if (!listening) return -1;
    const bool announced = WaitForLogLine("Web log available at http://localhost:" +
                                          std::to_string(base + listens_at));
    EXPECT_TRUE(announced) << "the web log never said it listens on " << base + listens_at;
    return announced ? base : -1;
  }

  std::unique_ptr<tray::WebLogServer> server_;

 private:
  std::thread thread_;
};

}  // namespace testkit
