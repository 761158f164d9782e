#include "utils/supervision/config_watch.h"

#include "utils/supervision/module_state.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>

#include "utils/base/file_ops.h"
#include "utils/base/mutex.h"
#include "utils/runtime/log.h"
#include "utils/runtime/paths.h"
#include "utils/runtime/settings.h"

namespace utils {

std::atomic<bool> ConfigFileReady{false};

namespace {

// The current watch's cancellation token. The lock is held only to swap or set tokens, never
// while sleeping or logging.
Mutex pollMutex;
std::shared_ptr<std::atomic<bool>>& PollCancel() EXCLUSIVE_LOCKS_REQUIRED(pollMutex) {
  static auto* token = new std::shared_ptr<std::atomic<bool>>();  // outlives exiting threads
  return *token;
}

// Raises ConfigFileReady unless the watch was cancelled meanwhile: a cancelled watch must not
// report a file for a worker that is being replaced.
void MarkReady(const std::atomic<bool>& cancelled) {
  {
    MutexLock lock(&pollMutex);
    if (cancelled.load()) return;
    ConfigFileReady.store(true);
  }
  // The window, in a process of its own, hears of it with the module's state.
  NotifyModuleStateChanged();
}

}  // namespace

ConfigWatchToken beginConfigWatch() {
  auto token = std::make_shared<std::atomic<bool>>(false);
  {
    MutexLock lock(&pollMutex);
    if (PollCancel()) PollCancel()->store(true);
    PollCancel() = token;
    // Here rather than on the watch's thread: a watch whose thread runs late must not lower the
    // flag after a newer watch raised it.
    ConfigFileReady.store(false);
  }
  NotifyModuleStateChanged();
  return token;
}

void pollForConfigFile(std::chrono::milliseconds interval) {
  pollForConfigFile(beginConfigWatch(), interval);
}

void pollForConfigFile(ConfigWatchToken token, std::chrono::milliseconds interval) {
  const std::string& path = Settings().ModuleConfigPath;
  Log("Polling for config file to exist: " + path);
  for (int attempt = 0; attempt < ConfigPollMaxAttempts; ++attempt) {
    if (token->load()) {
      Log("Polling cancelled");
      return;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      // The reported time counts looks, not measured time.
      Log("Config file found after " + std::to_string(attempt * 1000) + "ms");
      MarkReady(*token);
      return;
    }
    std::this_thread::sleep_for(interval);
  }
  Log("Config file not found after " + std::to_string(ConfigPollMaxAttempts) +
      " seconds, will use defaults");
  MarkReady(*token);
}

void cancelConfigWatch() {
  MutexLock lock(&pollMutex);
  if (PollCancel()) PollCancel()->store(true);
}

void cancelConfigWatch(const ConfigWatchToken& token) {
  MutexLock lock(&pollMutex);
  if (token) token->store(true);
}

void writeLastRun() {
  const RuntimeSettings& s = Settings();
  if (Status st = EnsureFolder(s.ConfigsFolder); !st.ok()) {
    Log("Error ensuring configs folder: " + st.error().message);
    return;
  }
  const std::string path = s.ConfigsFolder + "/Last_Run_" + s.ModuleName + ".txt";
  // 0644: the record names a program, nothing secret.
  if (Status st = WriteWholeFile(path, s.LaunchBinaryName, 0644); !st) {
    Log("Error writing last run file: " + st.error().message);
  }
}

}  // namespace utils
