#include "utils/runtime/process_exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace utils {
namespace {
std::atomic<bool> exiting{false};
thread_local bool holds_exit = false;
}  // namespace

bool ClaimExitForThisThread() {
  if (!exiting.exchange(true)) holds_exit = true;
  return holds_exit;
}

void ExitProcess(int status) {
  if (!holds_exit && exiting.exchange(true)) {
    // Someone else is already ending the process with their status.
    for (;;) pause();
  }
  std::fflush(nullptr);  // stdio is used only for the rare lines that bypass Log
  _exit(status & 0xff);
}

void FatalError() { ExitProcess(1); }

}  // namespace utils
