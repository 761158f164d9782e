// The demo module on the real node runtime, in a temporary installation layout, and the
// assembled demo installations under the real launcher: the config file lands exactly where the
// launcher looks for it, status lines keep to the protocol, the server variant serves its web UI
// port, and SIGTERM or SIGINT end the module with status 0.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process whose standard output is read line by line.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('=') + 1);
      // The test decides where data goes and that this is no sandbox; extra entries replace
      // inherited ones of the same name.
      if (name == "rootDataPath=" || name == "KELDO_FLATPAK=") continue;
      if (std::any_of(extra_env.begin(), extra_env.end(),
                      [&](const std::string& x) { return x.rfind(name, 0) == 0; })) {
        continue;
      }
      env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp, argp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(p[1]);
    out_ = p[0];
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::vector<std::string>& lines() const { return lines_; }

  // Reads lines until `done` holds for one of them or the deadline passes; true if it held.
  bool ReadUntil(const std::function<bool(const std::string&)>& done, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (std::size_t checked = 0;;) {
      for (; checked < lines_.size(); ++checked) {
        if (done(lines_[checked])) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        close(out_);
        out_ = -1;
        continue;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
      }
    }
  }

  // The exit status, or nullopt if the process is still running at the deadline.
  std::optional<int> WaitExit(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (Clock::now() > deadline) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

bool IsStatusLine(const std::string& line) {
  return line.find("isModuleProcessing") != std::string::npos ||
         line.find("isConnectedToServer") != std::string::npos;
}

// A temporary installation of the demo module: <root>/apps/app/srcug/main.js.
class DemoModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keldo-demo-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(apps() / "app" / "srcug");
    fs::copy_file(KELDO_DEMO_MAIN_JS, apps() / "app" / "srcug" / "main.js");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path apps() const { return root_ / "apps"; }

  std::unique_ptr<Process> StartModule(const std::string& module,
                                       const std::vector<std::string>& env = {}) {
    std::ofstream(apps() / "app" / "srcug" / "module.json")
        << R"({"moduleName": ")" << module << R"("})";
    auto p = std::make_unique<Process>(
        std::vector<std::string>{KELDO_NODE_EXECUTABLE,
                                 (apps() / "app" / "srcug" / "main.js").string()},
        env);
    EXPECT_TRUE(p->started());
    return p;
  }

  fs::path root_;
};

bool WaitForFile(const fs::path& p, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!fs::exists(p)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST_F(DemoModuleTest, WritesItsConfigFileWhereTheLauncherLooksForIt) {
  struct Case {
    const char* name;
    const char* module;
    const char* root_data_path;  // nullptr: unset; "DATA": <root>/data
    const char* data_folder;     // where the configs folder must appear: "apps" or "data"
  } cases[] = {
      {"node, default data root", "Keldo_Node", nullptr, "apps"},
      {"node, empty rootDataPath counts as unset", "Keldo_Node", "", "apps"},
      {"server, rootDataPath set", "Keldo_Server", "DATA", "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "data");
    fs::remove_all(apps() / "configs");
    std::vector<std::string> env;
    if (c.root_data_path != nullptr) {
      std::string v = c.root_data_path;
      env.push_back("rootDataPath=" + (v == "DATA" ? (root_ / "data").string() : v));
    }
    auto module = StartModule(c.module, env);
    fs::path config = root_ / c.data_folder / "configs" / (std::string(c.module) + "_Config.json");
    ASSERT_TRUE(WaitForFile(config, seconds(15)));
    // Written in one piece after the folder exists; give the write a moment to finish.
    ASSERT_TRUE(module->ReadUntil(
        [](const std::string& l) { return l.find("Created config file") != std::string::npos; },
        seconds(5)));

    std::string text = ReadFile(config);
    EXPECT_EQ(text.rfind("{\n  \"", 0), 0u) << "two-space indented object";
    EXPECT_NE(text.back(), '\n') << "no trailing line break";
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "holds secrets";
    auto json = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(json.is_object());
    if (std::string(c.module) == "Keldo_Server") {
      EXPECT_EQ(json["serverPort"], "8266");
      EXPECT_EQ(json["webUIPort"], "8265");
      EXPECT_TRUE(std::regex_match(json["authSecretKey"].get<std::string>(),
                                   std::regex("[0-9a-f]{64}")));
    } else {
      EXPECT_EQ(json["nodeType"], "mapped");
      EXPECT_EQ(json["priority"], -1);
      EXPECT_EQ(json["pathTranslators"],
                nlohmann::json::parse(R"([{"server": "", "node": ""}])"));
      EXPECT_EQ(json["apiKey"], "");
    }
    // Nothing in the other place.
    const char* other = std::string(c.data_folder) == "apps" ? "data" : "apps";
    EXPECT_FALSE(fs::exists(root_ / other / "configs"));

    kill(module->pid(), SIGTERM);
    EXPECT_EQ(module->WaitExit(seconds(5)), 0);
  }
}

int FreeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The whole response to "GET /", or empty when the connection fails.
std::string HttpGet(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) {
        response.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  close(s);
  return response;
}

TEST_F(DemoModuleTest, ServerKeepsAnExistingConfigAndServesItsWebUIPort) {
  int port = FreeLoopbackPort();
  fs::create_directories(apps() / "configs");
  fs::path config = apps() / "configs" / "Keldo_Server_Config.json";
  std::string original = "{\n  \"webUIPort\": \"" + std::to_string(port) +
                         "\",\n  \"authSecretKey\": \"kept\"\n}";
  std::ofstream(config) << original;

  auto module = StartModule("Keldo_Server");
  ASSERT_TRUE(module->ReadUntil(
      [](const std::string& l) { return l.find("Web UI listening") != std::string::npos; },
      seconds(15)));
  std::string response = HttpGet(port);
  EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
  EXPECT_NE(response.find("text/html"), std::string::npos);
  EXPECT_NE(response.find("<h1>"), std::string::npos);
  EXPECT_EQ(ReadFile(config), original);

  kill(module->pid(), SIGTERM);
  EXPECT_EQ(module->WaitExit(seconds(5)), 0);
}

TEST_F(DemoModuleTest, StatusLinesKeepToTheProtocolAndSignalsEndTheModuleCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    auto module = StartModule("Keldo_Node");
    ASSERT_TRUE(module->ReadUntil(
        [](const std::string& l) { return l == R"({"isConnectedToServer":true})"; }, seconds(15)));
    for (const std::string& line : module->lines()) {
      if (IsStatusLine(line)) {
        auto json = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(json.is_object()) << line;
        for (auto& [key, value] : json.items()) {
          EXPECT_TRUE(key == "isModuleProcessing" || key == "isConnectedToServer") << line;
          EXPECT_TRUE(value.is_boolean()) << line;
        }
      } else {
        EXPECT_TRUE(std::regex_search(line, std::regex("\x1b\\[3[0-9]m(INFO|WARN|ERROR|DEBUG)"
                                                       "\x1b\\[0m")))
            << "a coloured level word: " << line;
      }
    }
    kill(module->pid(), sig);
    EXPECT_EQ(module->WaitExit(seconds(5)), 0);
  }
}

// The installations that scripts/demo.sh runs: the launcher copy finds the runtime, main.js and
// the module name, and the watch finds the config file that the module writes.
TEST(DemoInstallationTest, RunsUnderTheLauncher) {
  for (const char* module : {"Keldo_Node", "Keldo_Server"}) {
    SCOPED_TRACE(module);
    char tmpl[] = "/tmp/keldo-demo-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path data = tmpl;
    std::string folder = std::string(module) == "Keldo_Node" ? "node" : "server";
    // A port of its own, so a demo the user has running does not get in the way.
    fs::create_directories(data / "configs");
    std::ofstream(data / "configs" / (std::string(module) + "_Config.json"))
        << R"({"webUIPort": ")" << FreeLoopbackPort() << R"("})";
    {
      // Under ThreadSanitizer: the launcher ends through _exit while its supervisor still owns
      // per-start threads, by design; races are still reported.
      const char* tsan = getenv("TSAN_OPTIONS");
      Process launcher({std::string(KELDO_DEMO_DIR) + "/" + folder + "/app/" + module},
                       {"rootDataPath=" + data.string(),
                        std::string("TSAN_OPTIONS=") + (tsan ? std::string(tsan) + ":" : "") +
                            "report_thread_leaks=0"});
      ASSERT_TRUE(launcher.started());
      EXPECT_TRUE(launcher.ReadUntil(
          [](const std::string& l) { return l.find("Connected to server") != std::string::npos ||
                                            l.find("Server ready") != std::string::npos; },
          seconds(20)));
      EXPECT_TRUE(launcher.ReadUntil(
          [](const std::string& l) { return l.rfind("Config file found after ", 0) == 0; },
          seconds(5)));
      for (const std::string& line : launcher.lines()) EXPECT_FALSE(IsStatusLine(line)) << line;
      kill(launcher.pid(), SIGTERM);
      EXPECT_EQ(launcher.WaitExit(seconds(10)), 0);
    }
    EXPECT_EQ(ReadFile(data / "configs" / ("Last_Run_" + std::string(module) + ".txt")), module);
    fs::remove_all(data);
  }
}

}  // namespace
