#include "utils/supervision/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string_view>

#include "utils/base/unique_fd.h"

// glibc's own name of clone(). ThreadSanitizer intercepts `clone` and treats it as a fork, which
// corrupts its bookkeeping when the child shares our memory; glibc's posix_spawn avoids the
// interceptor the same way (it calls its internal clone).
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace utils {
namespace {

// The kernel's signal set: 64 signals, 8 bytes (glibc's sigset_t is larger).
constexpr long kKernelSigsetBytes = 8;
constexpr long kKernelSignals = 64;
// Room for the child's few calls, and for the sanitizers' clone hooks in those builds.
constexpr std::size_t kChildStackBytes = 256 * 1024;
// Where the child keeps SpawnSpec::program_fd until it runs it (0, 1, 2 and kPassedFd are taken).
constexpr long kProgramFdInChild = kPassedFd + 1;

// Where the child stopped; kNone when it reached the program.
enum class Stage {
  kNone,
  kProcessGroup,
  kStandardInput,
  kStandardOutput,
  kPassedFd,
  kProgramFd,
  kChdir,
  kCloseFds,
  kExec
};

// Shared by the parent and the child (CLONE_VM). The parent fills the first part before the
// clone; the child writes the last two fields before it ends, and the parent reads them after
// the clone returned, which CLONE_VFORK delays until the child executed the program or ended.
struct ChildArgs {
  char* const* argv;
  char* const* envp;
  const char* const* candidates;  // paths to try in turn, as execvp does
  std::size_t candidate_count;
  const char* working_dir;  // null: ours
  int stdin_fd;             // above 3, so moving it never overwrites another source
  int stdout_fd;            // above 3, or -1
  int pass_fd;              // above 3, or -1
  int program_fd;           // above 4, or -1: run this file instead of the candidates
  bool new_process_group;
  bool die_with_thread;
  pid_t parent;
  long close_limit;  // for kernels without close_range
  Stage stage;
  int err;
};

// The child, between clone and execve. It shares the parent's memory, so it makes raw system
// calls only: no allocation, no locks, and none of the sanitizers' interceptors, which would
// write the parent's bookkeeping from here. All signals are blocked on entry (the parent blocked
// them before the clone), so none of the parent's handlers can run on this stack.
__attribute__((no_sanitize("address", "thread", "undefined"))) int ChildMain(void* raw) {
  ChildArgs* a = static_cast<ChildArgs*>(raw);
  // SIG_DFL is 0 on Linux and a zero action has no flags and no mask, whatever the kernel's
  // layout of the structure; 64 bytes cover every layout.
  const unsigned long zero[8] = {};
  Stage stage = Stage::kNone;
  long err = 0;

  // The default action for every signal; SIGKILL and SIGSTOP refuse, which is fine.
  for (long sig = 1; sig <= kKernelSignals; ++sig) {
    syscall(SYS_rt_sigaction, sig, zero, nullptr, kKernelSigsetBytes);
  }
  if (a->new_process_group && syscall(SYS_setpgid, 0, 0) != 0) {
    stage = Stage::kProcessGroup;
    goto fail;
  }
  if (a->die_with_thread) {
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // The parent may have died before the signal was set: then nobody would ever send it.
    if (syscall(SYS_getppid) != a->parent) syscall(SYS_exit_group, 127);
  }
  if (syscall(SYS_dup3, a->stdin_fd, STDIN_FILENO, 0) < 0) {
    stage = Stage::kStandardInput;
    goto fail;
  }
  if (a->stdout_fd >= 0 && syscall(SYS_dup3, a->stdout_fd, STDOUT_FILENO, 0) < 0) {
    stage = Stage::kStandardOutput;
    goto fail;
  }
  if (a->pass_fd >= 0 && syscall(SYS_dup3, a->pass_fd, kPassedFd, 0) < 0) {
    stage = Stage::kPassedFd;
    goto fail;
  }
  // The program's file moves just above the descriptors the child keeps, close-on-exec, so it
  // survives the closing below and is gone once the program runs.
  if (a->program_fd >= 0 &&
      syscall(SYS_dup3, a->program_fd, kProgramFdInChild, O_CLOEXEC) < 0) {
    stage = Stage::kProgramFd;
    goto fail;
  }
  if (a->working_dir != nullptr && syscall(SYS_chdir, a->working_dir) != 0) {
    stage = Stage::kChdir;
    goto fail;
  }
  // Without a passed descriptor, number 3 is below the kept program file: closed on its own.
  if (a->program_fd >= 0 && a->pass_fd < 0) syscall(SYS_close, kPassedFd);
  {
    const long first_closed = a->program_fd >= 0 ? kProgramFdInChild + 1
                              : a->pass_fd >= 0  ? kPassedFd + 1
                                                 : kPassedFd;
    if (syscall(SYS_close_range, first_closed, UINT_MAX, 0) != 0) {
      if (errno != ENOSYS) {
        stage = Stage::kCloseFds;
        goto fail;
      }
      for (long fd = first_closed; fd < a->close_limit; ++fd) syscall(SYS_close, fd);
    }
  }
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, zero, nullptr, kKernelSigsetBytes);

  stage = Stage::kExec;
  err = ENOENT;
  if (a->program_fd >= 0) {
    syscall(SYS_execveat, kProgramFdInChild, "", a->argv, a->envp, AT_EMPTY_PATH);
    err = errno;
    // A script's interpreter opens it again through /dev/fd, which a close-on-exec descriptor
    // no longer names by then (ENOENT): such a file runs with the descriptor left open for it.
    if (err == ENOENT && syscall(SYS_fcntl, kProgramFdInChild, F_SETFD, 0) == 0) {
      syscall(SYS_execveat, kProgramFdInChild, "", a->argv, a->envp, AT_EMPTY_PATH);
      err = errno;
    }
  }
  for (std::size_t i = 0; a->program_fd < 0 && i < a->candidate_count; ++i) {
    syscall(SYS_execve, a->candidates[i], a->argv, a->envp);
    const int e = errno;
    // execvp's rule: a file that is there but not executable is reported unless a later
    // candidate runs; a missing one is passed over; anything else ends the search.
    if (e == EACCES) {
      err = EACCES;
    } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
      err = e;
      break;
    }
  }
  a->stage = stage;
  a->err = static_cast<int>(err);
  syscall(SYS_exit_group, 127);
  return 127;

fail:
  a->stage = stage;
  a->err = errno;
  syscall(SYS_exit_group, 127);
  return 127;
}

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The paths execvp would try for `spec`, in order.
std::vector<std::string> Candidates(const SpawnSpec& spec) {
  if (!spec.search_path || spec.program.find('/') != std::string::npos) return {spec.program};
  if (spec.program.empty()) return {};
  // glibc's default when PATH is unset.
  const std::string path = LookupEnv(spec.env, "PATH").value_or("/bin:/usr/bin");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = path.find(':', start);
    std::string_view dir(path.data() + start,
                         (colon == std::string::npos ? path.size() : colon) - start);
    // An empty entry is the current folder.
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + spec.program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// A close-on-exec copy of `fd` numbered above kProgramFdInChild. The child moves its copies onto
// 0, 1, kPassedFd and kProgramFdInChild in that order; copies numbered above all of those are
// never overwritten before they are moved.
Result<UniqueFd> AboveStandardFds(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(kProgramFdInChild) + 1);
  if (copy < 0) return SysError("fcntl", errno);
  return UniqueFd(copy);
}

// Blocks every signal, the two that glibc reserves for itself included, for the calling thread,
// and restores the previous mask when it goes.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    const unsigned long all = ~0ul;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &old_, kKernelSigsetBytes);
  }
  ~AllSignalsBlocked() {
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_, nullptr, kKernelSigsetBytes);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  unsigned long old_ = 0;
};

Error StageError(const SpawnSpec& spec, Stage stage, int err) {
  switch (stage) {
    case Stage::kProcessGroup:
      return SysError("setpgid", err);
    case Stage::kStandardInput:
    case Stage::kStandardOutput:
    case Stage::kPassedFd:
    case Stage::kProgramFd:
      return SysError("dup3", err);
    case Stage::kChdir:
      return SysError("chdir " + spec.working_dir, err);
    case Stage::kCloseFds:
      return SysError("close_range", err);
    case Stage::kNone:
    case Stage::kExec:
      break;
  }
  return SysError(spec.program, err);
}

}  // namespace

Result<pid_t> SpawnProcess(const SpawnSpec& spec) {
  static_assert(sizeof(unsigned long) * 8 >= kKernelSignals, "one word holds the kernel's set");
  const std::vector<std::string> candidate_paths =
      spec.program_fd >= 0 ? std::vector<std::string>{spec.program} : Candidates(spec);
  if (candidate_paths.empty()) return SysError(spec.program, ENOENT);
  std::vector<const char*> candidates;
  for (const std::string& c : candidate_paths) candidates.push_back(c.c_str());
  std::vector<char*> argv = CStrings(spec.args);
  std::vector<char*> envp = CStrings(spec.env);

  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull.valid()) return SysError("open /dev/null", errno);
  Result<UniqueFd> stdin_fd = AboveStandardFds(devnull.get());
  if (!stdin_fd) return stdin_fd.error();
  UniqueFd stdout_copy;
  if (spec.stdout_fd >= 0) {
    Result<UniqueFd> copy = AboveStandardFds(spec.stdout_fd);
    if (!copy) return copy.error();
    stdout_copy = std::move(*copy);
  }
  UniqueFd pass_copy;
  if (spec.pass_fd >= 0) {
    Result<UniqueFd> copy = AboveStandardFds(spec.pass_fd);
    if (!copy) return copy.error();
    pass_copy = std::move(*copy);
  }

  UniqueFd program_copy;
  if (spec.program_fd >= 0) {
    Result<UniqueFd> copy = AboveStandardFds(spec.program_fd);
    if (!copy) return copy.error();
    program_copy = std::move(*copy);
  }

  struct rlimit files {};
  long close_limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    close_limit = static_cast<long>(files.rlim_cur);
  }

  ChildArgs args{};
  args.argv = argv.data();
  args.envp = envp.data();
  args.candidates = candidates.data();
  args.candidate_count = candidates.size();
  args.working_dir = spec.working_dir.empty() ? nullptr : spec.working_dir.c_str();
  args.stdin_fd = stdin_fd->get();
  args.stdout_fd = stdout_copy.valid() ? stdout_copy.get() : -1;
  args.pass_fd = pass_copy.valid() ? pass_copy.get() : -1;
  args.program_fd = program_copy.valid() ? program_copy.get() : -1;
  args.new_process_group = spec.new_process_group;
  args.die_with_thread = spec.die_with_thread;
  args.parent = ::getpid();
  args.close_limit = close_limit;
  args.stage = Stage::kNone;
  args.err = 0;

  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return SysError("mmap", errno);
  pid_t pid = -1;
  int clone_err = 0;
  {
    AllSignalsBlocked blocked;
    pid = __clone(ChildMain, static_cast<char*>(stack) + kChildStackBytes,
                  CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    if (pid < 0) clone_err = errno;
  }
  ::munmap(stack, kChildStackBytes);
  // Too many processes or threads (EAGAIN) ends up here, reported like posix_spawn would.
  if (pid < 0) return SysError(spec.program, clone_err);

  if (args.stage != Stage::kNone) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return StageError(spec, args.stage, args.err);
  }
  return pid;
}

}  // namespace utils
