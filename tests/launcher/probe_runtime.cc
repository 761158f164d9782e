// Stands in for the JavaScript runtime in one launcher test: the real runtime resets its own
// signal state at start, which would hide what the launcher handed over. Reports the signal
// mask, ignored signals, open descriptors, standard input and arguments it started with, then
// waits to be stopped.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) {
        std::printf("%s\n", line.c_str());
      }
    }
  }
  std::string fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || std::stoi(e->d_name) == dirfd(dir)) continue;
      fds += std::string(" ") + e->d_name;
    }
    closedir(dir);
  }
  std::printf("fds%s\n", fds.c_str());
  char target[256] = {};
  if (readlink("/proc/self/fd/0", target, sizeof target - 1) < 0) target[0] = '\0';
  std::printf("stdin %s\n", target);
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
  std::printf("args%s\nprobe done\n", args.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
