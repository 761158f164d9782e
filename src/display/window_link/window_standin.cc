// A stand-in window program for the window host's tests: it appends the last line of its own
// executable file (a version mark the test puts there) to the file named by
// KELDO_STANDIN_STARTS, then stops itself, as a hung window would: it never reads its socket.
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

int main() {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  std::string mark = bytes.substr(bytes.rfind('\n', bytes.size() - 2) + 1);
  if (!mark.empty() && mark.back() == '\n') mark.pop_back();
  const char* starts = getenv("KELDO_STANDIN_STARTS");
  if (starts == nullptr) return 2;
  std::ofstream(starts, std::ios::app) << mark << "\n" << std::flush;
  raise(SIGSTOP);
  return 0;
}
