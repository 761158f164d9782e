#pragma once
// The watch for the module's config file after each worker start, and the last-run record.

#include <atomic>

namespace utils {

inline constexpr int ConfigPollMaxAttempts = 30;

// True once the watch since the last worker start found the file or gave up; false while a
// watch is running or after it was cancelled.
extern std::atomic<bool> ConfigFileReady;

// Looks for Settings().ModuleConfigPath once per watch interval, up to ConfigPollMaxAttempts
// times. Cancels the previous watch. Runs on a thread of its own.
void pollForConfigFile();
// Cancels the running watch, if any (RestartProcess).
void cancelConfigWatch();

// Writes LaunchBinaryName into ConfigsFolder/Last_Run_<ModuleName>.txt; failures are logged.
void writeLastRun();

}  // namespace utils
