#pragma once
// The watch for the module's config file after each worker start (the module writes the file on
// its first start), and the last-run record.
//
// Threads: pollForConfigFile runs on a thread of its own per worker start; cancelConfigWatch and
// ConfigFileReady may be used from any thread. Cancelling never waits for the watch.

#include <atomic>
#include <chrono>

namespace utils {

inline constexpr int ConfigPollMaxAttempts = 30;
inline constexpr std::chrono::milliseconds kConfigPollInterval{1000};

// True once the watch since the last worker start found the file or gave up; false while a
// watch is running or after it was cancelled.
extern std::atomic<bool> ConfigFileReady;

// Looks for Settings().ModuleConfigPath (anything by that name counts) up to
// ConfigPollMaxAttempts times, `interval` apart; logs what it found. Cancels the previous watch.
void pollForConfigFile(std::chrono::milliseconds interval = kConfigPollInterval);
// Cancels the running watch, if any; it ends at its next look. Harmless when repeated.
void cancelConfigWatch();

// Writes LaunchBinaryName into ConfigsFolder/Last_Run_<ModuleName>.txt (mode 0644, no line end),
// creating the folder; failures are logged, never returned.
void writeLastRun();

}  // namespace utils
