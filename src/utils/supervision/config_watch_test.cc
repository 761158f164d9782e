/*
 * Runs the config-file watch and the last-run record against a temporary data folder and checks
 * them through the log lines they produce. The fixture points log output at /dev/null, installs
 * node settings rooted in the temporary folder and records the current count of log lines.
 * NewLines then returns only the lines the test itself caused. Looks are 1 ms or 20 ms apart, so
 * even the full thirty-look path ends quickly.
 */
#include "utils/supervision/config_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "utils/runtime/settings.h"
#include "testing/node_settings.h"
#include "testing/test_util.h"

namespace utils {
namespace {

using testkit::FindLine;
using testkit::LogLinesNow;
using testkit::TempDir;
using testkit::WaitForLogLine;

class ConfigWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log's output descriptor points at /dev/null during the test; TearDown restores stdout
    // and closes this descriptor.
    devnull_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    SetLogOutputFdForTesting(devnull_);
    RuntimeSettings s = testkit::NodeSettingsIn(dir_.path() + "/data");
    // A known launch name gives the last-run record a fixed content to compare against.
    s.LaunchBinaryName = "Keldo_Node_Tray";
    SetSettings(s);
    log_start_ = static_cast<int>(LogLinesNow().size());
  }
  void TearDown() override {
    SetLogOutputFdForTesting(STDOUT_FILENO);
    close(devnull_);
  }
  std::vector<std::string> NewLines() {
    std::vector<std::string> all = LogLinesNow();
    // The min keeps the start inside the list if the log holds fewer lines than when the count was
    // taken.
    return {all.begin() + std::min<std::size_t>(log_start_, all.size()), all.end()};
  }

  TempDir dir_;
  int devnull_ = -1;
  int log_start_ = 0;
};

TEST_F(ConfigWatchTest, AnythingAtThePathIsFoundAtTheFirstLook) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    const std::string& path = Settings().ModuleConfigPath;
    // Each round clears what the previous round left, so the folder round cannot find the file.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(Settings().ConfigsFolder);
    if (folder) {
      std::filesystem::create_directory(path);
    } else {
      std::ofstream(path) << "{}";
    }
    // The flag is reset first, so the check afterwards proves that this watch raised it.
    ConfigFileReady = false;
    log_start_ = static_cast<int>(LogLinesNow().size());
    pollForConfigFile(std::chrono::milliseconds(1));
    EXPECT_TRUE(ConfigFileReady);
    // The attempt counter is 0 at the first look, so the line says 0ms however long the look took.
    EXPECT_EQ(NewLines(), (std::vector<std::string>{"Polling for config file to exist: " + path,
                                                    "Config file found after 0ms"}));
  }
}

TEST_F(ConfigWatchTest, GivesUpAfterThirtyLooksAndStillRaisesReady) {
  pollForConfigFile(std::chrono::milliseconds(1));
  EXPECT_TRUE(ConfigFileReady);
  std::vector<std::string> lines = NewLines();
  // Thirty 1 ms looks still log "30 seconds", because the message counts looks rather than
  // measuring time; only the start line and the give-up line appear.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Config file not found after 30 seconds, will use defaults");
}

TEST_F(ConfigWatchTest, CancelledWatchEndsWithoutRaisingReady) {
  // A long look interval: a cancelled watch must still end at its next look.
  std::thread first([] { pollForConfigFile(std::chrono::milliseconds(20)); });
  // The start line is logged after beginConfigWatch, so once it appears the first watch holds the
  // current token, and the second watch's start will cancel it.
  ASSERT_TRUE(WaitForLogLine("Polling for config file to exist: ", log_start_));
  // A new watch cancels the previous one.
  std::thread second([] { pollForConfigFile(std::chrono::milliseconds(20)); });
  // The first watch ends at its next look because the second watch cancelled it; the second keeps
  // looking until the explicit cancel below.
  first.join();
  cancelConfigWatch();
  second.join();
  cancelConfigWatch();  // harmless after the end
  // beginConfigWatch lowered the flag, and a cancelled watch never raises it.
  EXPECT_FALSE(ConfigFileReady);
  std::vector<std::string> lines = NewLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Polling cancelled"), 2);
  // Neither the "found" line nor the "not found" line may appear.
  EXPECT_EQ(FindLine(lines, "Config file"), -1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ConfigWatchTest, LastRunRecordHoldsTheLaunchName) {
  // With the umask cleared, the mode checked below is exactly the 0644 that writeLastRun asks for.
  const mode_t old_mask = umask(0);
  writeLastRun();
  umask(old_mask);
  const std::string record = Settings().ConfigsFolder + "/Last_Run_Keldo_Node.txt";
  EXPECT_EQ(ReadFile(record), "Keldo_Node_Tray");
  struct stat st;
  ASSERT_EQ(stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // An existing record is cut and rewritten.
  std::ofstream(record) << "something much longer than the name";
  // The rewrite truncates, so no part of the longer old text may survive after the name.
  writeLastRun();
  EXPECT_EQ(ReadFile(record), "Keldo_Node_Tray");
  // A successful write logs nothing.
  EXPECT_TRUE(NewLines().empty());
}

TEST_F(ConfigWatchTest, LastRunFailuresAreLogged) {
  // A regular file where the data folder belongs makes EnsureFolder fail at that component, before
  // any write is tried.
  std::ofstream(dir_.path() + "/data") << "a file where the data folder should be";
  writeLastRun();
  EXPECT_EQ(NewLines(), (std::vector<std::string>{"Error ensuring configs folder: mkdir " +
                                                  dir_.path() + "/data: Not a directory"}));

  // The test is skipped as root, because the folder's permission bits would not stop the write.
  if (geteuid() == 0) GTEST_SKIP() << "root may write into a read-only folder";
  std::filesystem::remove(dir_.path() + "/data");
  std::filesystem::create_directories(Settings().ConfigsFolder);
  // With mode 0555 the folder exists but cannot be written into, so the failure moves from
  // EnsureFolder to opening the record.
  chmod(Settings().ConfigsFolder.c_str(), 0555);
  log_start_ = static_cast<int>(LogLinesNow().size());
  writeLastRun();
  EXPECT_EQ(NewLines(),
            (std::vector<std::string>{"Error writing last run file: open " +
                                      Settings().ConfigsFolder +
                                      "/Last_Run_Keldo_Node.txt: Permission denied"}));
  // Write access is restored so that the temporary folder and its contents can be removed
  // afterwards.
  chmod(Settings().ConfigsFolder.c_str(), 0755);
}

}  // namespace
}  // namespace utils
