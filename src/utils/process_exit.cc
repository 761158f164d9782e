#include "utils/process_exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace utils {

void ExitProcess(int status) {
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) {
    // Someone else is already ending the process with their status.
    for (;;) pause();
  }
  std::fflush(nullptr);  // stdio is used only for the rare lines that bypass Log
  _exit(status & 0xff);
}

void FatalError() { ExitProcess(1); }

}  // namespace utils
