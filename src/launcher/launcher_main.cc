// The console program: supervises the module's worker and mirrors every log line to standard
// output. Takes no arguments; the executable's own name selects the module.

#include "utils/supervision/startup.h"

int main() {
  utils::StartProgram();
  utils::WaitForSupervisorAndExit();
}
