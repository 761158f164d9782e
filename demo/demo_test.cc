// The demo module on the real node runtime, in a temporary installation layout, and the
// assembled demo installations under the real launcher: the config file lands exactly where the
// launcher looks for it, status lines keep to the protocol, the server variant serves its web UI
// port, and SIGTERM or SIGINT end the module with status 0.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/running_program.h"
#include "testing/test_util.h"
#include "utils/base/environment.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testkit::ProgramOptions;
using testkit::RunningProgram;
using testkit::TempDir;
using testkit::WaitUntil;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts `argv` with this process's environment, less the data root and the sandbox marker
// (the test decides where data goes and that this is no sandbox), plus `extra_env`, whose
// entries replace inherited ones of the same name.
std::unique_ptr<RunningProgram> Start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& extra_env,
                                      const fs::path& working_dir) {
  ProgramOptions options;
  options.exe = argv.at(0);
  options.args.assign(argv.begin() + 1, argv.end());
  options.working_dir = working_dir.string();
  options.line_deadline = seconds(20);
  options.exit_deadline = seconds(10);
  for (const std::string& entry : utils::ProcessEnvironment()) {
    std::string name = entry.substr(0, entry.find('=') + 1);
    if (name == "rootDataPath=" || name == "KELDO_FLATPAK=") continue;
    if (std::any_of(extra_env.begin(), extra_env.end(),
                    [&](const std::string& x) { return x.rfind(name, 0) == 0; })) {
      continue;
    }
    options.env.push_back(entry);
  }
  options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
  return std::make_unique<RunningProgram>(options);
}

// Whether some line so far contains `text`, waiting for it up to the program's line deadline.
bool WaitForText(RunningProgram& p, const std::string& text) {
  return p.WaitForLineWhere(
      [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

bool IsStatusLine(const std::string& line) {
  return line.find("isModuleProcessing") != std::string::npos ||
         line.find("isConnectedToServer") != std::string::npos;
}

// A temporary installation of the demo module: <root>/apps/app/srcug/main.js.
class DemoModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    fs::create_directories(apps() / "app" / "srcug");
    fs::copy_file(KELDO_DEMO_MAIN_JS, apps() / "app" / "srcug" / "main.js");
  }

  fs::path apps() const { return root_ / "apps"; }

  std::unique_ptr<RunningProgram> StartModule(const std::string& module,
                                              const std::vector<std::string>& env = {}) {
    std::ofstream(apps() / "app" / "srcug" / "module.json")
        << R"({"moduleName": ")" << module << R"("})";
    return Start({KELDO_TEST_NODE, (apps() / "app" / "srcug" / "main.js").string()}, env,
                 root_);
  }

  TempDir dir_;
  fs::path root_;
};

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
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(config); }, seconds(15)));
    // Written in one piece after the folder exists; give the write a moment to finish.
    ASSERT_TRUE(WaitForText(*module, "Created config file"));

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

    module->Signal(SIGTERM);
    EXPECT_EQ(module->WaitExit(), 0);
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
  ASSERT_TRUE(WaitForText(*module, "Web UI listening"));
  std::string response = HttpGet(port);
  EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
  EXPECT_NE(response.find("text/html"), std::string::npos);
  EXPECT_NE(response.find("<h1>"), std::string::npos);
  EXPECT_EQ(ReadFile(config), original);

  module->Signal(SIGTERM);
  EXPECT_EQ(module->WaitExit(), 0);
}

TEST_F(DemoModuleTest, StatusLinesKeepToTheProtocolAndSignalsEndTheModuleCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    auto module = StartModule("Keldo_Node");
    ASSERT_TRUE(module->WaitForLineWhere(
        [](const std::string& l) { return l == R"({"isConnectedToServer":true})"; }));
    for (const std::string& line : module->Lines()) {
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
    module->Signal(sig);
    EXPECT_EQ(module->WaitExit(), 0);
  }
}

// The installations that scripts/demo.sh runs: the launcher copy finds the runtime, main.js and
// the module name, and the watch finds the config file that the module writes.
TEST(DemoInstallationTest, RunsUnderTheLauncher) {
  for (const char* module : {"Keldo_Node", "Keldo_Server"}) {
    SCOPED_TRACE(module);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    fs::path data = dir.path();
    std::string folder = std::string(module) == "Keldo_Node" ? "node" : "server";
    // A port of its own, so a demo the user has running does not get in the way.
    fs::create_directories(data / "configs");
    std::ofstream(data / "configs" / (std::string(module) + "_Config.json"))
        << R"({"webUIPort": ")" << FreeLoopbackPort() << R"("})";
    {
      // Under ThreadSanitizer: the launcher ends through _exit while its supervisor still owns
      // per-start threads, by design; races are still reported.
      const char* tsan = getenv("TSAN_OPTIONS");
      auto launcher = Start({std::string(KELDO_DEMO_DIR) + "/" + folder + "/app/" + module},
                            {"rootDataPath=" + data.string(),
                             std::string("TSAN_OPTIONS=") + (tsan ? std::string(tsan) + ":" : "") +
                                 "report_thread_leaks=0"},
                            data);
      EXPECT_TRUE(launcher->WaitForLineWhere([](const std::string& l) {
        return l.find("Connected to server") != std::string::npos ||
               l.find("Server ready") != std::string::npos;
      }));
      EXPECT_FALSE(launcher->WaitForLine("Config file found after ").empty());
      for (const std::string& line : launcher->Lines()) EXPECT_FALSE(IsStatusLine(line)) << line;
      launcher->Signal(SIGTERM);
      EXPECT_EQ(launcher->WaitExit(), 0);
    }
    EXPECT_EQ(ReadFile(data / "configs" / ("Last_Run_" + std::string(module) + ".txt")), module);
  }
}

}  // namespace
