#pragma once
// The watch for the module's config file after each worker start (the module writes the file on
// its first start), and the last-run record.
//
// Threads: pollForConfigFile runs on a thread of its own per worker start; beginConfigWatch,
// cancelConfigWatch and ConfigFileReady may be used from any thread. Cancelling never waits for
// the watch.

#include <atomic>
#include <chrono>
#include <memory>

namespace utils {

inline constexpr int ConfigPollMaxAttempts = 30;
inline constexpr std::chrono::milliseconds kConfigPollInterval{1000};

// True once the watch since the last worker start found the file or gave up; false while a
// watch is running or after it was cancelled.
extern std::atomic<bool> ConfigFileReady;

// One watch's cancellation token: true once cancelled.
using ConfigWatchToken = std::shared_ptr<std::atomic<bool>>;

// The first step of a watch, for a caller that runs the rest on a thread it starts: cancels the
// previous watch and makes a new token the current one, so that a cancel reaches this watch from
// now on, even before its thread has run.
ConfigWatchToken beginConfigWatch();

// The rest of the watch begun with `token`: looks for Settings().ModuleConfigPath (anything by
// that name counts) up to ConfigPollMaxAttempts times, `interval` apart; logs what it found.
void pollForConfigFile(ConfigWatchToken token,
                       std::chrono::milliseconds interval = kConfigPollInterval);
// Both steps on the calling thread.
void pollForConfigFile(std::chrono::milliseconds interval = kConfigPollInterval);

// Cancels the current watch, if any; it ends at its next look. Harmless when repeated.
void cancelConfigWatch();
// Cancels the watch of `token`, whether or not it is still the current one.
void cancelConfigWatch(const ConfigWatchToken& token);

// Writes LaunchBinaryName into ConfigsFolder/Last_Run_<ModuleName>.txt (mode 0644, no line end),
// creating the folder; failures are logged, never returned.
void writeLastRun();

}  // namespace utils
