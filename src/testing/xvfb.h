#pragma once
// A private X server for the window's tests: Xvfb on a display it picks itself (-displayfd),
// ended when the object goes or by Stop(), or killed when the thread that started it ends.
// Threads: the test's main thread.

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace testkit {

class Xvfb {
 public:
  // Starts Xvfb with one screen of `geometry` (WIDTHxHEIGHTxDEPTH); display() is empty on failure.
  // With `display_name` (":N") it takes that display, for a server that comes back where one
  // went away; otherwise it picks a free one.
  explicit Xvfb(const std::string& geometry = "1280x900x24", const std::string& dpi = "96",
                const std::string& display_name = "") {
    if (!display_name.empty()) {
      StartOn(display_name, geometry, dpi);
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test killed at its timeout cannot stop the server; it must not outlive the test.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // it ended before the request took hold
      dup2(fds[1], 3);
      const std::string fd = "3";
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "-dpi",
             dpi.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    ssize_t n = 0;
    while ((n = read(fds[0], &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
      if (n == 1 && c == '\n') break;
      if (n == 1) number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() { Stop(); }
  // Ends the server (SIGTERM, so it removes its socket) and waits for it; clients lose their
  // connection as when a session ends. Idempotent.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  void StartOn(const std::string& name, const std::string& geometry, const std::string& dpi) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(fds[1], 3);
      // -displayfd with a given display: the number is written once the server listens, and
      // nothing when the display is taken (the server ends instead).
      execlp("Xvfb", "Xvfb", name.c_str(), "-displayfd", "3", "-screen", "0", geometry.c_str(),
             "-dpi", dpi.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    ssize_t n = 0;
    while ((n = read(fds[0], &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
      if (n == 1 && c == '\n') break;
      if (n == 1) number += c;
    }
    close(fds[0]);
    if (!number.empty() && ":" + number == name) {
      display_ = name;
    } else {
      Stop();
    }
  }

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace testkit
