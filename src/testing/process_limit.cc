/*
 * Runs a built program under a per-user process limit and checks how it ended there. The
 * constructor picks the limited user once. Under hands the installation to that user when this
 * process is root, then rewrites the options so that limited_exec is started instead, with the
 * limit, the real program and the user passed in its environment. ExpectEndedAtAStartPoint reads
 * the finished run's output. LiveChildren and ThreadCount read /proc to see what the program left
 * behind.
 */
#include "testing/process_limit.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace testkit {
namespace {

namespace fs = std::filesystem;

}  // namespace

ProcessLimit::ProcessLimit(std::string limited_exec, RootRunsAs as)
    : limited_exec_(std::move(limited_exec)), as_(as) {
  // With an unused id, a process with pid 123456 gets 1700000000 + 23456 = 1700023456. When the
  // `nobody` account is missing, a fixed id is used instead.
  if (as == RootRunsAs::kNobody) {
    const passwd* nobody = getpwnam("nobody");
    uid_ = nobody != nullptr ? nobody->pw_uid : 65534;
  } else {
    // Far above the ids of real users, and apart for concurrent test processes.
    uid_ = 1700000000 + static_cast<uid_t>(getpid() % 100000);
  }
}

ProgramOptions ProcessLimit::Under(int n, const Installation& inst, ProgramOptions options) const {
  if (geteuid() == 0) {
    // The iterator skips the root itself, so the root is changed separately below; lchown changes
    // links themselves rather than their targets.
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(inst.root)) {
      EXPECT_EQ(lchown(e.path().c_str(), uid_, uid_), 0) << e.path();
    }
    EXPECT_EQ(chown(inst.root.c_str(), uid_, uid_), 0);
  }
  options.env.push_back("KELDO_LIMIT_NPROC=" + std::to_string(n));
  // This is taken before exe is replaced below, so it names the real program.
  options.env.push_back("KELDO_LIMIT_EXEC=" + options.exe);
  options.env.push_back("KELDO_LIMIT_UID=" + std::to_string(uid_));
  // Others may run as `nobody`: a namespace of its own keeps their processes out of the count.
  if (as_ == RootRunsAs::kNobody) options.env.push_back("KELDO_LIMIT_NAMESPACE=1");
  options.exe = limited_exec_;
  // limited_exec gets no arguments; it learns everything from the environment.
  options.args.clear();
  return options;
}

std::string ExpectEndedAtAStartPoint(RunningProgram& run, int status, AfterTheError after) {
  const std::vector<std::string> lines = run.Lines();
  if (lines.empty()) {
    ADD_FAILURE() << "no output; status " << status;
    return "";
  }
  std::string all;
  for (const std::string& line : lines) all += "\n  " + line;
  EXPECT_EQ(status, 1) << all;
  int error = -1;
  int errors = 0;
  // Remembers the index of the first error line and counts all of them, so a second one fails the
  // check.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("Error starting ")) continue;
    if (error < 0) error = static_cast<int>(i);
    ++errors;
  }
  if (error < 0) {
    ADD_FAILURE() << "no \"Error starting\" line:" << all;
    return "";
  }
  EXPECT_EQ(errors, 1) << "one line:" << all;
  if (after == AfterTheError::kNothing) {
    EXPECT_EQ(error, static_cast<int>(lines.size()) - 1) << "the last line:" << all;
  }
  const std::string& line = lines[error];
  const std::string reason = ": Resource temporarily unavailable";
  EXPECT_TRUE(line.ends_with(reason)) << line;
  // "Error starting watch: Resource temporarily unavailable" gives "Error starting watch"; without
  // that ending the whole line comes back.
  return line.ends_with(reason) ? line.substr(0, line.size() - reason.size()) : line;
}

std::vector<pid_t> LiveChildren() {
  std::vector<pid_t> out;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after its closing parenthesis.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    // These are the state and parent pid fields; zombies are left out because they have already
    // ended.
    rest >> state >> ppid;
    // stoi cannot fail here, since the name was checked to be all digits.
    if (ppid == getpid() && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

int ThreadCount(pid_t pid, const std::string& name) {
  int count = 0;
  std::error_code ec;
  // With the error code, a process that is gone yields 0 instead of throwing.
  for (const fs::directory_entry& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(e.path() / "comm"), comm);
    if (comm == name) ++count;
  }
  return count;
}

}  // namespace testkit
