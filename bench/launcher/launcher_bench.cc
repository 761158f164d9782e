// Measures the launcher's output forwarding against cat, with the same fast writer feeding both:
//   1. throughput, for each of the writer's ways of making lines (one that costs almost nothing,
//      one that copies a template per line, one that formats every line with printf):
//      writer | cat > /dev/null, then the launcher (worker = writer) > /dev/null,
//      five rounds of each, alternating; per side the round of median time is reported:
//      lines/s while the window log fills and once it is full, CPU seconds and peak RSS of the
//      forwarding process, and their ratios to cat;
//   2. integrity: the launcher's output read back, every worker line checked whole and in order
//      (with the cheapest and the printf writer);
//   3. idle: the launcher's RSS while its worker writes nothing, and the time from SIGTERM to exit.
// Usage: launcher_bench <launcher binary> <line_writer binary> [lines]
// Prints its report through the project's log; exits 1 when a check fails or a run goes wrong.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_lines.h"
#include "utils/runtime/log.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

[[gnu::format(printf, 1, 2)]] void Logf(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  utils::Log(buf);
}

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// [SECTION] processes

struct Child {
  pid_t pid = -1;
};

// Starts argv[0] with the given standard input and output (-1: inherit), working directory and
// extra environment entries (NAME=value, replacing inherited ones of the same name).
std::optional<Child> Spawn(const std::vector<std::string>& argv, int in_fd, int out_fd,
                           const std::string& cwd, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) {
      return x.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int err = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    Logf("cannot start %s: %s", argv[0].c_str(), std::strerror(err));
    return std::nullopt;
  }
  return Child{pid};
}

struct Ended {
  int status = 0;
  rusage usage{};  // the process and the children it reaped
};

Ended Wait(const Child& c) {
  Ended e;
  while (wait4(c.pid, &e.status, 0, &e.usage) < 0 && errno == EINTR) {
  }
  return e;
}

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"); -1 when unreadable.
long ProcStatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

// Gone from the process table, i.e. reaped by its parent (a zombie still answers kill 0).
bool WaitGone(pid_t pid, std::int64_t timeout_ns) {
  std::int64_t deadline = NowNs() + timeout_ns;
  while (kill(pid, 0) == 0 || errno != ESRCH) {
    if (NowNs() > deadline) return false;
    timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

// [SECTION] the writer's report FIFO

class ReportFifo {
 public:
  explicit ReportFifo(std::string path) : path_(std::move(path)) { mkfifo(path_.c_str(), 0600); }
  const std::string& path() const { return path_; }

  // One report, or nullopt when none arrives within the timeout.
  std::optional<std::string> Read(int timeout_ms) const {
    int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::int64_t deadline = NowNs() + std::int64_t{timeout_ms} * 1'000'000;
    while (text.find('\n') == std::string::npos) {
      int left = static_cast<int>((deadline - NowNs()) / 1'000'000);
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        timespec pause{0, 1'000'000};  // writer gone before writing: wait for the next one
        nanosleep(&pause, nullptr);
      }
    }
    close(fd);
    if (text.find('\n') == std::string::npos) return std::nullopt;
    return text;
  }

 private:
  std::string path_;
};

struct WriterReport {
  pid_t pid = 0;
  std::int64_t start = 0, mark1 = 0, mark2 = 0, end = 0, user_us = 0, sys_us = 0;
};

std::optional<WriterReport> ParseReport(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  WriterReport r;
  std::istringstream in(*text);
  if (!(in >> r.pid >> r.start >> r.mark1 >> r.mark2 >> r.end >> r.user_us >> r.sys_us)) {
    return std::nullopt;
  }
  return r;
}

// [SECTION] the runs

struct Install {
  fs::path root;  // temp folder: apps/app is ExeDir, apps is AppsDir and RootDataPath
  fs::path exe;
  std::vector<std::string> env;
};

std::optional<Install> MakeInstall(const fs::path& launcher, const fs::path& writer) {
  char tmpl[] = "/tmp/keldo-launcher-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return std::nullopt;
  Install in;
  in.root = tmpl;
  fs::path app = in.root / "apps" / "app";
  std::error_code ec;
  fs::create_directories(app / "runtime", ec);
  fs::create_directories(app / "srcug", ec);
  // A copy, not a link: the launcher finds its installation through its own resolved path.
  in.exe = app / "Keldo_Node";
  fs::copy_file(launcher, in.exe, ec);
  if (!ec) fs::copy_file(writer, app / "runtime" / "Keldo_Node_Runtime", ec);
  if (!ec) std::ofstream(app / "srcug" / "main.js") << "// the runtime is the bench writer\n";
  if (ec) {
    Logf("cannot lay out the installation in %s: %s", tmpl, ec.message().c_str());
    return std::nullopt;
  }
  in.env = {"rootDataPath=" + (in.root / "apps").string(), "KELDO_FLATPAK=0"};
  return in;
}

struct Throughput {
  WriterReport writer;
  double cpu_s = 0;    // the forwarding process alone
  long peak_kb = 0;
  std::size_t lines = 0;
};

int OpenDevNull() { return open("/dev/null", O_WRONLY | O_CLOEXEC); }

std::optional<Throughput> RunCat(const fs::path& writer, const std::string& kind,
                                 const ReportFifo& fifo, std::size_t lines) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  int null_fd = OpenDevNull();
  std::vector<std::string> env = {"KELDO_BENCH_LINES=" + std::to_string(lines),
                                  "KELDO_BENCH_REPORT=" + fifo.path(),
                                  "KELDO_BENCH_WRITER=" + kind};
  auto cat = Spawn({"/bin/cat"}, p[0], null_fd, "", {});
  auto w = Spawn({writer.string()}, -1, p[1], "", env);
  close(p[0]);
  close(p[1]);
  close(null_fd);
  if (!cat || !w) return std::nullopt;
  auto report = ParseReport(fifo.Read(300'000));
  Ended ce = Wait(*cat);
  Wait(*w);
  if (!report) return std::nullopt;
  Throughput t;
  t.writer = *report;
  t.lines = lines;
  t.cpu_s = Seconds(ce.usage.ru_utime) + Seconds(ce.usage.ru_stime);
  t.peak_kb = ce.usage.ru_maxrss;
  return t;
}

std::optional<Throughput> RunLauncherToNull(const Install& in, const std::string& kind,
                                            const ReportFifo& fifo, std::size_t lines) {
  int null_fd = OpenDevNull();
  std::vector<std::string> env = in.env;
  env.push_back("KELDO_BENCH_WRITER=" + kind);
  env.push_back("KELDO_BENCH_LINES=" + std::to_string(lines));
  env.push_back("KELDO_BENCH_REPORT=" + fifo.path());
  auto l = Spawn({in.exe.string()}, -1, null_fd, in.root.string(), env);
  close(null_fd);
  if (!l) return std::nullopt;
  auto report = ParseReport(fifo.Read(300'000));
  // The writer's CPU is subtracted from the launcher's total below, so it must have been reaped
  // (counted in the launcher's children) before the launcher ends.
  bool reaped = report && WaitGone(report->pid, 5'000'000'000);
  long peak_kb = ProcStatusKb(l->pid, "VmHWM:");
  kill(l->pid, SIGTERM);  // cuts the launcher's 10-second wait after its worker's end
  Ended e = Wait(*l);
  if (!report || !reaped) {
    Logf("launcher run: no report from the writer (launcher status %d)", e.status);
    return std::nullopt;
  }
  Throughput t;
  t.writer = *report;
  t.lines = lines;
  t.cpu_s = Seconds(e.usage.ru_utime) + Seconds(e.usage.ru_stime) -
            static_cast<double>(report->user_us + report->sys_us) / 1e6;
  t.peak_kb = peak_kb;
  return t;
}

// Reads the launcher's whole output and checks that the worker's lines arrived whole, unaltered
// and in order. Lines that do not start with an escape sequence are the launcher's own.
bool RunIntegrity(const Install& in, const std::string& kind, std::size_t lines) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  std::vector<std::string> env = in.env;
  env.push_back("KELDO_BENCH_WRITER=" + kind);
  env.push_back("KELDO_BENCH_LINES=" + std::to_string(lines));
  auto l = Spawn({in.exe.string()}, -1, p[1], in.root.string(), env);
  close(p[1]);
  if (!l) return false;

  std::size_t next = 0, bad = 0, own = 0;
  std::string first_bad;
  std::vector<std::string> own_lines;
  bool worker_ended = false, signalled = false;
  char expected[bench::kLineBytes];
  std::string pending;
  std::vector<char> buf(1 << 16);
  std::int64_t deadline = NowNs() + 300'000'000'000;
  for (;;) {
    if (!signalled && next >= lines && worker_ended) {
      kill(l->pid, SIGTERM);
      signalled = true;
    }
    if (!signalled && NowNs() > deadline) {
      Logf("integrity run: timed out after %zu worker lines", next);
      kill(l->pid, SIGKILL);
      signalled = true;
    }
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, 1000) <= 0) continue;
    ssize_t n = read(p[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t pos = 0;
    for (std::size_t nl; (nl = pending.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      std::string_view line(pending.data() + pos, nl - pos + 1);
      if (line[0] != '\x1b') {
        ++own;
        if (line.find("Child process exited") != std::string_view::npos) worker_ended = true;
        if (own_lines.size() < 40) own_lines.emplace_back(line.substr(0, line.size() - 1));
        continue;
      }
      bench::FormatLine(next, expected);
      if (line != std::string_view(expected, sizeof expected)) {
        if (bad++ == 0) first_bad = "line " + std::to_string(next) + ": " + std::string(line);
      }
      ++next;
    }
    pending.erase(0, pos);
  }
  close(p[0]);
  Ended e = Wait(*l);

  bool ok = next == lines && bad == 0 && pending.empty();
  Logf(
      "integrity (%s writer): %zu of %zu worker lines received, %zu altered, %zu bytes of a cut "
      "line left; %zu lines of the launcher's own; exit status %d: %s",
      kind.c_str(), next, lines, bad, pending.size(), own,
      WIFEXITED(e.status) ? WEXITSTATUS(e.status) : -1, ok ? "OK" : "FAILED");
  if (!first_bad.empty()) Logf("  first difference at %s", first_bad.c_str());
  if (!ok) {
    for (const auto& s : own_lines) Logf("  launcher: %s", s.c_str());
  }
  return ok;
}

struct Idle {
  long rss_kb = -1;
  double stop_ms = 0;
  int status = -1;
};

std::optional<Idle> RunIdle(const Install& in, const ReportFifo& fifo) {
  int null_fd = OpenDevNull();
  std::vector<std::string> env = in.env;
  env.push_back("KELDO_BENCH_MODE=idle");
  env.push_back("KELDO_BENCH_REPORT=" + fifo.path());
  auto l = Spawn({in.exe.string()}, -1, null_fd, in.root.string(), env);
  close(null_fd);
  if (!l) return std::nullopt;
  bool ready = fifo.Read(30'000).has_value();
  // Let the start-up settle (the config-file watch has begun, its first look is done).
  timespec settle{1, 500'000'000};
  nanosleep(&settle, nullptr);
  Idle r;
  r.rss_kb = ProcStatusKb(l->pid, "VmRSS:");
  std::int64_t t0 = NowNs();
  kill(l->pid, SIGTERM);
  Ended e = Wait(*l);
  r.stop_ms = static_cast<double>(NowNs() - t0) / 1e6;
  r.status = WIFEXITED(e.status) ? WEXITSTATUS(e.status) : -1;
  if (!ready) return std::nullopt;
  return r;
}

double Rate(std::size_t lines, std::int64_t from_ns, std::int64_t to_ns) {
  return to_ns > from_ns ? static_cast<double>(lines) * 1e9 / static_cast<double>(to_ns - from_ns)
                         : 0;
}

void LogThroughput(const char* name, const Throughput& t) {
  const WriterReport& w = t.writer;
  constexpr std::size_t kPhase = bench::kWindowLogLines;
  Logf("%-9s %12.0f %10.2f %9.1f    %12.0f %12.0f %12.0f", name,
       Rate(t.lines, w.start, w.end), t.cpu_s, static_cast<double>(t.peak_kb) / 1024,
       Rate(kPhase, w.start, w.mark1), Rate(kPhase, w.mark1, w.mark2),
       Rate(t.lines - 2 * kPhase, w.mark2, w.end));
}

constexpr int kRounds = 5;

std::optional<Throughput> Median(std::vector<Throughput> runs) {
  if (runs.size() < kRounds) return std::nullopt;
  std::sort(runs.begin(), runs.end(), [](const Throughput& a, const Throughput& b) {
    return a.writer.end - a.writer.start < b.writer.end - b.writer.start;
  });
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    utils::Log("usage: launcher_bench <launcher binary> <line_writer binary> [lines]");
    return 2;
  }
  fs::path launcher = fs::absolute(argv[1]);
  fs::path writer = fs::absolute(argv[2]);
  std::size_t lines = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2'000'000;
  if (lines < 3 * bench::kWindowLogLines) {
    Logf("at least %zu lines, please", 3 * bench::kWindowLogLines);
    return 2;
  }

  // The quick mode (scripts/bench.sh): the two writers with a goal, integrity with one, fewer idle
  // runs, and one line per figure ("figure <name> <value>") for the script to read. The rounds
  // stay five: a round is well under a second, and fewer let one neighbour's burst set a figure.
  const char* quick_env = std::getenv("KELDO_BENCH_QUICK");
  const bool quick = quick_env != nullptr && std::string_view(quick_env) == "1";
  // A baseline launcher (another build's) run in the same alternation, so the two compare on the
  // same neighbours: KELDO_BENCH_BASELINE=<launcher binary>.
  const char* baseline_env = std::getenv("KELDO_BENCH_BASELINE");

  auto install = MakeInstall(launcher, writer);
  if (!install) return 1;
  std::optional<Install> baseline;
  if (baseline_env != nullptr && *baseline_env != '\0') {
    baseline = MakeInstall(fs::absolute(baseline_env), writer);
    if (!baseline) return 1;
  }
  ReportFifo fifo((install->root / "report.fifo").string());
  bool ok = true;

  Logf("launcher bench: %zu lines of %zu bytes (%.0f MB) from %s", lines, bench::kLineBytes,
       static_cast<double>(lines * bench::kLineBytes) / 1e6, launcher.c_str());
  if (baseline) Logf("baseline: %s", baseline_env);
  // Alternating rounds, each side reported by its median round: on a shared machine one round
  // alone says more about the neighbours than about the launcher. The goals are for the writer
  // that costs almost nothing, where the reader's own cost shows most, and for the one that
  // formats every line.
  struct Kind {
    const char* name;
    const char* what;
    double goal;  // 0: reported only
  };
  const Kind kinds[] = {{"block", "pre-formatted block, line numbers written in", 1.1},
                        {"template", "each line copied from its template", 0},
                        {"printf", "every field of every line through snprintf", 1.1}};
  for (const Kind& kind : kinds) {
    if (quick && kind.goal == 0) continue;
    std::vector<Throughput> cats, fwds, bases;
    for (int round = 0; round < kRounds; ++round) {
      auto c = RunCat(writer, kind.name, fifo, lines);
      auto f = RunLauncherToNull(*install, kind.name, fifo, lines);
      std::optional<Throughput> b;
      if (baseline) b = RunLauncherToNull(*baseline, kind.name, fifo, lines);
      if (!c || !f || (baseline && !b)) break;
      cats.push_back(*c);
      fwds.push_back(*f);
      if (b) bases.push_back(*b);
    }
    std::optional<Throughput> cat = Median(cats), fwd = Median(fwds), base = Median(bases);
    if (!cat || !fwd || (baseline && !base)) {
      Logf("throughput runs failed (%s writer)", kind.name);
      ok = false;
      continue;
    }
    Logf("writer \"%s\" (%s), median of %d rounds:", kind.name, kind.what, kRounds);
    Logf("%-9s %12s %10s %9s    %12s %12s %12s", "", "lines/s", "CPU s", "peak MiB",
         "first 4999/s", "next 4999/s", "rest/s");
    LogThroughput("cat", *cat);
    LogThroughput("launcher", *fwd);
    if (base) LogThroughput("baseline", *base);
    auto time_of = [](const Throughput& t) {
      return static_cast<double>(t.writer.end - t.writer.start);
    };
    const double time_ratio = time_of(*fwd) / time_of(*cat);
    char goal[64] = "";
    if (kind.goal > 0) {
      std::snprintf(goal, sizeof goal, " (goal <= %.2fx: %s)", kind.goal,
                    time_ratio <= kind.goal ? "met" : "NOT met");
    }
    Logf("launcher/cat: time %.2fx%s, CPU %.2fx, peak RSS %.2fx", time_ratio, goal,
         fwd->cpu_s / cat->cpu_s,
         static_cast<double>(fwd->peak_kb) / static_cast<double>(cat->peak_kb));
    if (base) {
      Logf("baseline/cat: time %.2fx, CPU %.2fx", time_of(*base) / time_of(*cat),
           base->cpu_s / cat->cpu_s);
    }
    Logf("CPU per line: launcher %.0f ns, cat %.0f ns%s; writer per line: %.0f ns",
         fwd->cpu_s * 1e9 / static_cast<double>(lines),
         cat->cpu_s * 1e9 / static_cast<double>(lines),
         base ? (", baseline " + std::to_string(static_cast<long>(base->cpu_s * 1e9 /
                                                                    static_cast<double>(lines))) +
                 " ns").c_str()
              : "",
         static_cast<double>(cat->writer.user_us + cat->writer.sys_us) * 1e3 /
             static_cast<double>(lines));
    Logf("figure launcher/cat.%s %.3f", kind.name, time_ratio);
    if (base) Logf("figure baseline/cat.%s %.3f", kind.name, time_of(*base) / time_of(*cat));
  }

  for (const Kind& kind : {kinds[0], kinds[2]}) {
    if (quick && kind.name != kinds[0].name) continue;
    ok = RunIntegrity(*install, kind.name, lines) && ok;
  }

  std::vector<Idle> idles;
  for (int i = 0; i < (quick ? 3 : 5); ++i) {
    auto r = RunIdle(*install, fifo);
    if (!r) {
      utils::Log("idle run: the worker never reported ready");
      ok = false;
      break;
    }
    idles.push_back(*r);
  }
  if (!idles.empty()) {
    std::vector<double> stops;
    long rss = 0;
    bool all_zero = true;
    for (const Idle& r : idles) {
      stops.push_back(r.stop_ms);
      rss = std::max(rss, r.rss_kb);
      all_zero = all_zero && r.status == 0;
    }
    std::sort(stops.begin(), stops.end());
    Logf("idle: RSS %.2f MiB (goal < 4 MiB: %s); SIGTERM to exit: median %.2f ms, max %.2f ms "
         "over %zu runs (goal < 50 ms: %s); exit status 0 every time: %s",
         static_cast<double>(rss) / 1024, rss < 4096 ? "met" : "NOT met",
         stops[stops.size() / 2], stops.back(), stops.size(),
         stops.back() < 50 ? "met" : "NOT met", all_zero ? "yes" : "NO");
    ok = ok && all_zero;
    Logf("figure launcher.idle-rss-mib %.2f", static_cast<double>(rss) / 1024);
  }

  std::error_code ec;
  fs::remove_all(install->root, ec);
  if (baseline) fs::remove_all(baseline->root, ec);
  return ok ? 0 : 1;
}
