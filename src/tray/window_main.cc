// The window program: the tray program's window in a process of its own, started by the tray
// program (never by hand) with one end of a socket pair. Takes no arguments.

#include <unistd.h>

#include "tray/window_program.h"

int main() {
  // _exit: a restart or opener task may still run; nothing here needs a static destructor.
  _exit(tray::RunWindowProcess());
}
