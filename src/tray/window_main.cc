// The window program: the tray program's window in a process of its own, started by the tray
// program (never by hand) with one end of a socket pair. Takes no arguments.

#include <unistd.h>

#include "tray/window_program.h"
#include "utils/base/inherited_signals.h"

int main() {
  utils::ResetInheritedSignals();
  // _exit: a restart or opener task may still run; nothing here needs a static destructor.
  _exit(tray::RunWindowProcess());
}
