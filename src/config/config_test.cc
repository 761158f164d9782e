#include "config/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "utils/log.h"
#include "utils/settings.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// A fresh configs folder per test, under a temporary root that is removed afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keldo-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ + "/data/configs";
    path_ = folder_ + "/Keldo_Node_Config.json";
    backup_ = path_ + ".backup";
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Put(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Files in the configs folder other than the config and its backup: leftover temporaries.
  std::vector<std::string> Strays() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder_, ec)) {
      const std::string p = e.path().string();
      if (p != path_ && p != backup_) out.push_back(p);
    }
    return out;
  }
  utils::Status Write(const ConfigMap& map) { return WriteConfigFile(path_, folder_, map); }

  std::string root_, folder_, path_, backup_;
};

TEST_F(ConfigFileTest, ReadCases) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::optional<ConfigMap> want;    // nullopt: error expected
    const char* error_prefix;
  } cases[] = {
      {"missing file", std::nullopt, ConfigMap{}, ""},
      {"zero bytes", "", std::nullopt, "error parsing config JSON: parse error at line 1"},
      {"null", "null", ConfigMap{}, ""},
      {"array", "[]", std::nullopt, "error parsing config JSON: the top-level value is an array"},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt, "error parsing config JSON: "},
      {"trailing text", "{\"a\":1}\n}", std::nullopt, "error parsing config JSON: "},
      {"duplicate keys", R"({"a":1,"a":2})", ConfigMap{{"a", 2.0}}, ""},
      {"invalid UTF-8", "{\"apiKey\":\"k\xFF\"}", ConfigMap{{"apiKey", "k\xEF\xBF\xBD"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    if (c.file) Put(path_, *c.file);
    utils::Result<ConfigMap> map = ReadConfigFile(path_);
    if (c.want) {
      ASSERT_TRUE(map.has_value()) << map.error().message;
      EXPECT_EQ(*map, *c.want);
    } else {
      ASSERT_FALSE(map.has_value());
      EXPECT_TRUE(map.error().message.starts_with(c.error_prefix)) << map.error().message;
    }
  }
}

TEST_F(ConfigFileTest, ReadingAFolderIsAReadError) {
  fs::create_directories(path_);
  utils::Result<ConfigMap> map = ReadConfigFile(path_);
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().message, "error reading config file: read " + path_ + ": Is a directory");
}

// Given no file and no configs folder, a save creates both, sorts the keys and makes no backup.
TEST_F(ConfigFileTest, FirstSaveCreatesFolderAndPrivateFile) {
  ASSERT_TRUE(Write({{"webUIPort", "8265"}, {"apiKey", "secret"}, {"a", 1.0}}));
  EXPECT_EQ(Get(path_), "{\n  \"a\": 1,\n  \"apiKey\": \"secret\",\n  \"webUIPort\": \"8265\"\n}");
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_EQ(Mode(path_) & 0077, 0u) << "a new file holding secrets must not be readable by others";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(Mode(folder_), 0755u & ~mask);
  EXPECT_TRUE(Strays().empty());
  EXPECT_NE(utils::WindowLogStr().find("Config saved to: " + path_ + "\n"), std::string::npos);
}

// Given an existing file, a save keeps its key order, appends new keys sorted, drops removed keys,
// re-sorts nested objects, and backs up the exact previous bytes.
TEST_F(ConfigFileTest, SaveKeepsOrderAndBacksUpPreviousText) {
  const std::string old_text =
      "{\"serverPort\": 8266, \"gone\": 1,\n\"webUIPort\": 1.0, \"nested\": {\"b\": 1, \"a\": 2},"
      " \"serverPort\": 8267}";
  Put(path_, old_text);
  utils::Result<ConfigMap> map = ReadConfigFile(path_);
  ASSERT_TRUE(map.has_value()) << map.error().message;
  map->erase("gone");
  (*map)["openBrowser"] = true;
  (*map)["auth"] = false;
  (*map)["html"] = "<b>&";
  ASSERT_TRUE(Write(*map));
  EXPECT_EQ(Get(path_), R"({
  "serverPort": 8267,
  "webUIPort": 1,
  "nested": {
    "a": 2,
    "b": 1
  },
  "auth": false,
  "html": "\u003cb\u003e\u0026",
  "openBrowser": true
})");
  EXPECT_EQ(Get(backup_), old_text);
  EXPECT_NE(utils::WindowLogStr().find("Created config backup: " + backup_ + "\n"),
            std::string::npos);

  // The next save backs up the text of this one, replacing the older backup.
  const std::string second = Get(path_);
  ASSERT_TRUE(Write({{"x", 1}}));
  EXPECT_EQ(Get(backup_), second);
  EXPECT_EQ(Get(path_), "{\n  \"x\": 1\n}");
  EXPECT_TRUE(Strays().empty());
}

// Malformed or non-object old text only loses its order: the save goes on, keys sorted after the
// ones read before the fault, and the backup holds the old bytes (an empty one included).
TEST_F(ConfigFileTest, MalformedOldTextGivesSortedKeys) {
  struct Case {
    const char* name;
    std::string old_text;
    const char* want;
  } cases[] = {
      {"zero bytes", "", "{\n  \"a\": 1,\n  \"c\": 1,\n  \"d\": 1\n}"},
      {"array", "[\"d\"]", "{\n  \"a\": 1,\n  \"c\": 1,\n  \"d\": 1\n}"},
      {"cut after c", "{\"d\":1,\"c\":[", "{\n  \"d\": 1,\n  \"c\": 1,\n  \"a\": 1\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(path_, c.old_text);
    ASSERT_TRUE(Write({{"a", 1}, {"c", 1}, {"d", 1}}));
    EXPECT_EQ(Get(path_), c.want);
    EXPECT_EQ(Get(backup_), c.old_text);
  }
}

// An existing file keeps its permission bits, and the backup is never more readable than it.
TEST_F(ConfigFileTest, PermissionBitsKeptByFileAndBackup) {
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
    SCOPED_TRACE(mode);
    Put(path_, "{}", mode);
    Put(backup_, "old", 0666);
    ASSERT_TRUE(Write({{"apiKey", "k"}}));
    EXPECT_EQ(Mode(path_), mode);
    EXPECT_EQ(Mode(backup_), mode);
  }
}

// A config path that is a link stays a link; the file it points to gets the new text.
TEST_F(ConfigFileTest, SymlinkedConfigIsWrittenThroughToItsTarget) {
  const std::string target = root_ + "/dotfiles/node.json";
  Put(target, R"({"z":1,"a":1})", 0640);
  fs::create_directories(folder_);
  fs::create_symlink("../../dotfiles/node.json", path_);

  ASSERT_TRUE(Write({{"a", 2}, {"z", 2}, {"m", 2}}));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(Get(target), "{\n  \"z\": 2,\n  \"a\": 2,\n  \"m\": 2\n}");
  EXPECT_EQ(Mode(target), 0640u);
  EXPECT_EQ(Get(backup_), R"({"z":1,"a":1})");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/dotfiles"), fs::directory_iterator()), 1)
      << "a temporary was left beside the target";
  EXPECT_TRUE(Strays().empty());
}

// A save that cannot happen leaves the old file and its backup as they were. Tests run as root,
// which ignores permission bits, so the failures are made in ways root also meets: a regular
// file where the configs folder should be, and a file-size limit that stops the write midway.
TEST_F(ConfigFileTest, FailedSaveLeavesOldFileAndBackupIntact) {
  {
    SCOPED_TRACE("configs folder blocked by a file");
    const std::string blocked = root_ + "/blocked";
    Put(blocked, "x");
    utils::Status s = WriteConfigFile(blocked + "/configs/c.json", blocked + "/configs", {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message,
              "error creating configs directory: mkdir " + blocked + ": Not a directory");
  }
  {
    SCOPED_TRACE("disk full while writing");
    const std::string old_text = R"({"apiKey":"old"})";
    Put(path_, old_text);
    ASSERT_TRUE(Write({{"apiKey", "older"}}));  // the backup now holds old_text
    const std::string current = Get(path_);

    // Room for the backup (the current text), not for the new, longer text.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = current.size() + 8;
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    utils::Status s = Write({{"apiKey", std::string(4096, 'n')}});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "error writing config file: write " + path_ + ": File too large");
    EXPECT_EQ(Get(path_), current);
    EXPECT_EQ(Get(backup_), current) << "the backup holds the text from before this save";
    EXPECT_TRUE(Strays().empty());
  }
}

TEST_F(ConfigFileTest, MarshalErrorWritesNothing) {
  Put(path_, "{}");
  utils::Status s = Write({{"bad", std::nan("")}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "error marshaling config: unsupported value: NaN");
  EXPECT_EQ(Get(path_), "{}");
}

// ReadFullConfig and WriteConfig work on the runtime settings' paths.
TEST_F(ConfigFileTest, PublicOperationsUseRuntimeSettings) {
  utils::RuntimeSettings settings;
  settings.ConfigsFolder = folder_;
  settings.ModuleConfigPath = path_;
  utils::SetSettings(settings);
  ASSERT_TRUE(WriteConfig({{"pathTranslators", PathTranslatorList{{"/s", "/n"}}}}));
  utils::Result<ConfigMap> map = ReadFullConfig();
  ASSERT_TRUE(map.has_value()) << map.error().message;
  // Records come back as the plain objects the file holds.
  EXPECT_EQ(
      *map,
      (ConfigMap{{"pathTranslators", ConfigList{ConfigObject{{"node", "/n"}, {"server", "/s"}}}}}));
}

}  // namespace
}  // namespace config
