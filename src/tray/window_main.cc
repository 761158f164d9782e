// The window program: the tray program's window in a process of its own, started by the tray
// program (never by hand) with one end of a socket pair. Takes no arguments.

#include <unistd.h>

#include "display/window/window_process.h"
#include "utils/base/inherited_signals.h"

int main() {
  utils::ResetInheritedSignals();
  // _exit: the reader thread may still be blocked on the socket; nothing here needs a static
  // destructor to run.
  _exit(display::RunWindowProcess());
}
