#include "testing/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "testing/test_util.h"

extern char** environ;

namespace testkit {
namespace {

// The daemon forks away from us, so once it ends it is someone else's zombie for a moment:
// count that as gone.
bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  if (!(stat >> pid_field >> comm >> state)) return true;
  return state == "Z" || state == "X";
}

}  // namespace

utils::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start(Users users) {
  // For kAny, the session bus's own settings but for the users let in (a session bus lets in its
  // own user only). The daemon reads the file at start; it is gone with `config_dir` when Start
  // returns.
  TempDir config_dir;
  const std::string config_file = config_dir.path() + "/any-user.conf";
  if (users == Users::kAny) {
    std::ofstream(config_file) << R"(<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  }
  const std::string config_arg = "--config-file=" + config_file;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return utils::SysError("pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const char* config = users == Users::kAny ? config_arg.c_str() : "--session";
  const char* argv[] = {"dbus-daemon",       config,          "--fork",
                        "--print-address=1", "--print-pid=1", nullptr};
  pid_t launcher = 0;
  const int err = posix_spawnp(&launcher, "dbus-daemon", &actions, nullptr,
                               const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return utils::SysError("spawn dbus-daemon", err);
  }
  // Line 1 is the address, line 2 the daemon's pid; the forked daemon then lets go of the pipe.
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(launcher, &status, 0) < 0 && errno == EINTR) {
  }
  const auto nl = out.find('\n');
  if (nl == std::string::npos) return utils::Error{"dbus-daemon printed no address: " + out};
  std::string address = out.substr(0, nl);
  const pid_t pid = static_cast<pid_t>(std::atoi(out.c_str() + nl + 1));
  if (address.empty() || pid <= 0) return utils::Error{"dbus-daemon printed no pid: " + out};
  return std::unique_ptr<PrivateBus>(new PrivateBus(std::move(address), pid));
}

PrivateBus::~PrivateBus() { Kill(); }

void PrivateBus::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ProcessGone(pid_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ProcessGone(pid_)) kill(pid_, SIGKILL);
  pid_ = 0;
}

}  // namespace testkit
