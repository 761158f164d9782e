/*
 * Table tests that pin the exact tooltip line for several flag combinations, and the summary and
 * body for every event kind NotificationFor names, all built from one underscored module name.
 */
#include "tray/tray_texts.h"

#include <gtest/gtest.h>

namespace tray {
namespace {

TEST(TrayTexts, DescriptionShowsWhatTheBadgesShow) {
  struct Case {
    ModuleState state;
    std::string text;
  } cases[] = {
      {{true, true, true, true}, "Running · Connected · Processing"},
      {{true, false, false, true}, "Running · Disconnected"},
      {{true, true, false, false}, "Running"},  // the server has no connection badge
      {{true, false, true, false}, "Running · Processing"},
      {{false, true, true, true}, "Stopped"},
  };
  // The stopped row sets every other flag as well, which shows that a stopped module's line
  // ignores them.
  for (const Case& c : cases) EXPECT_EQ(StatusDescription(c.state), c.text);
}

TEST(TrayTexts, NotificationTexts) {
  struct Case {
    utils::AppEvent event;
    std::string summary, body;
  } cases[] = {
      {{utils::AppEventKind::kWorkerStopped, 0, ""}, "Keldo Server stopped",
       "The module ended with exit status 0. Keldo Server closes in 10 seconds."},
      {{utils::AppEventKind::kWorkerStopped, -1, ""}, "Keldo Server stopped",
       "The module was ended by a signal. Keldo Server closes in 10 seconds."},
      {{utils::AppEventKind::kWorkerStartFailed, 1, "fork/exec x: Permission denied"},
       "Keldo Server could not start", "fork/exec x: Permission denied"},
      {{utils::AppEventKind::kConfigSaveFailed, 0, "error writing config file: rename a b"},
       "Settings not saved", "error writing config file: rename a b"},
  };
  for (const Case& c : cases) {
    // The module name is passed with an underscore; every case expects the spaced display form,
    // both as app_name and inside the summary and body.
    const display::DesktopNotification n = NotificationFor(c.event, "Keldo_Server");
    EXPECT_EQ(n.app_name, "Keldo Server");
    EXPECT_EQ(n.summary, c.summary);
    EXPECT_EQ(n.body, c.body);
  }
}

}  // namespace
}  // namespace tray
