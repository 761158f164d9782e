// A stand-in for the window program that shows what the window would: it takes the tray's
// messages as the window does, keeps the log in the window's own LogMirror, and on every show
// request writes the lines the Logs tab would list to $KELDO_TEST_DIR/mirror.txt (through a
// rename, so a reader never sees half a file). Lines out of order end it with status 3.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tray/window_program.h"
#include "display/window_link/window_wire.h"

int main() {
  const char* fd_text = getenv(display::kWindowFdVariable);
  const char* dir = getenv("KELDO_TEST_DIR");
  if (fd_text == nullptr || dir == nullptr) return 2;
  const int fd = std::atoi(fd_text);
  display::FrameReader reader;
  tray::LogMirror mirror;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return 0;
    reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    for (;;) {
      auto frame = reader.Next();
      if (!frame) return 4;
      if (!*frame) break;
      if ((*frame)->type == display::WireType::kLogLines) {
        auto lines = display::DecodeLogLines((*frame)->body);
        if (!lines || !mirror.Apply(*lines)) return 3;
      } else if ((*frame)->type == display::WireType::kShow) {
        display::FrameLog log;
        mirror.Take(log);
        const std::string path = std::string(dir) + "/mirror.txt";
        std::ofstream(path + ".tmp", std::ios::binary | std::ios::trunc) << *log.text;
        std::rename((path + ".tmp").c_str(), path.c_str());
      }
    }
  }
}
