/*
 * Spawns the program with stdin on /dev/null and stdout on a pipe, which a reader thread splits
 * into lines under mu_. Every wait polls a copy of those lines, or the process, through WaitUntil.
 * WaitExit marks the program ended. Otherwise the destructor ends it before joining the reader.
 */
#include "testing/running_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testing/test_util.h"

namespace testkit {

RunningProgram::RunningProgram(const ProgramOptions& options) : options_(options) {
  int out[2];
  // Both ends are close-on-exec, so the program keeps only its dup2'd stdout, and the reader sees
  // end of file once that is closed.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&fa, options_.working_dir.c_str());
  for (const auto& [fd, target] : options_.inherit_fds) {
    posix_spawn_file_actions_adddup2(&fa, fd, target);
  }
  std::vector<char*> argv = {const_cast<char*>(options_.exe.c_str())};
  for (const std::string& a : options_.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : options_.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The path is used as given, without a PATH search, and the environment is exactly options_.env.
  EXPECT_EQ(posix_spawn(&pid_, options_.exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end is closed; while it stays open, read would never return 0.
  close(out[1]);
  reader_ = std::thread([this, fd = out[0]] { Read(fd); });
}

RunningProgram::~RunningProgram() {
  if (!exited_) {
    bool ended = false;
    if (options_.terminate_grace) {
      kill(pid_, SIGTERM);
      ended = WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                        *options_.terminate_grace);
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits for end of file on the pipe, so all output is read.
  reader_.join();
}

std::vector<std::string> RunningProgram::Lines() {
  utils::MutexLock lock(&mu_);
  return lines_;
}

bool RunningProgram::HasLine(const std::string& line) {
  for (const std::string& l : Lines()) {
    if (l == line) return true;
  }
  return false;
}

std::string RunningProgram::WaitForLine(const std::string& prefix) {
  std::string found;
  WaitForLineWhere([&](const std::string& l) {
    if (!l.starts_with(prefix)) return false;
    found = l;
    return true;
  });
  return found;
}

bool RunningProgram::WaitForLineWhere(const std::function<bool(const std::string&)>& match) {
  return WaitUntil(
      [&] {
        for (const std::string& l : Lines()) {
          if (match(l)) return true;
        }
        return false;
      },
      options_.line_deadline);
}

void RunningProgram::Signal(int sig) { kill(pid_, sig); }

int RunningProgram::WaitExit() {
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                               options_.exit_deadline);
  // exited_ stays false, so the destructor still kills the program.
  if (!ended) return -1;
  exited_ = true;
  // After a join, a new empty thread keeps the destructor's join valid.
  reader_.join();
  reader_ = std::thread([] {});
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RunningProgram::Read(int fd) {
  std::string pending;
  char buf[65536];
  ssize_t n;
  // A line without its newline waits in pending. "ab\ncd" stores "ab" and keeps "cd", and an
  // unfinished last line at end of file is dropped.
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0, nl;
    utils::MutexLock lock(&mu_);
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      lines_.push_back(pending.substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  close(fd);
}

bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  // An unreadable stat file means the process no longer exists.
  if (!(stat >> pid_field >> comm >> state)) return true;
  return state == "Z";
}

}  // namespace testkit
