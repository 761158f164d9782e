// The window program: the tray program's window in a process of its own, started by the tray
// program (never by hand) with one end of a socket pair. Takes no arguments.

#include <unistd.h>

#include "tray/window_program.h"

int main() {
  // _exit: the reader thread may still be blocked on the socket; nothing here needs a static
  // destructor to run.
  _exit(tray::RunWindowProcess());
}
