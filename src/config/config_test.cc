#include "config/config.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "utils/base/json_text.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"
#include "utils/runtime/web_ui_port.h"
#include "testing/test_util.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// A fresh configs folder per test, under a temporary root that is removed afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    folder_ = root_ + "/data/configs";
    path_ = folder_ + "/Keldo_Node_Config.json";
    backup_ = path_ + ".backup";
  }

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

  testkit::TempDir dir_;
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

// A file that cannot be parsed is kept whole under a name of its own before the save replaces
// it; a later save over another unreadable file keeps that one beside, never over, the first.
TEST_F(ConfigFileTest, UnparsableOriginalIsKeptUnderANameOfItsOwn) {
  const std::string bom = "\xEF\xBB\xBF{\"custom\":1,\"apiKey\":\"k\"}";
  const std::string nul = std::string("{\"a\":1}\0junk", 12);
  std::vector<std::string> kept;
  for (const std::string& original : {bom, nul}) {
    Put(path_, original, 0640);
    WriteOutcome outcome;
    ASSERT_TRUE(WriteConfigFile(path_, folder_, {{"a", 2}}, &outcome));
    ASSERT_EQ(outcome.kept_unreadable.rfind(path_ + ".unreadable-", 0), 0u)
        << outcome.kept_unreadable;
    EXPECT_EQ(Get(outcome.kept_unreadable), original);
    EXPECT_EQ(Mode(outcome.kept_unreadable), 0640u);
    EXPECT_EQ(Get(path_), "{\n  \"a\": 2\n}");
    kept.push_back(outcome.kept_unreadable);
  }
  EXPECT_NE(kept[0], kept[1]);
  EXPECT_EQ(Get(kept[0]), bom);
  EXPECT_NE(utils::WindowLogStr().find("it was kept as: " + kept[1]), std::string::npos);

  // A file that parses, or holds nothing, leaves nothing beside it.
  for (const std::string& readable : {std::string("{\"a\":1}"), std::string()}) {
    Put(path_, readable);
    WriteOutcome outcome;
    ASSERT_TRUE(WriteConfigFile(path_, folder_, {{"a", 3}}, &outcome));
    EXPECT_EQ(outcome.kept_unreadable, "");
  }
  EXPECT_EQ(Strays().size(), 2u);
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

// Given a config whose group a saving user cannot take over (owned by root, writable by anyone,
// saved by an ordinary user), the new file is that user's, and the old group's bits are dropped
// rather than handed to the user's own group: a save never widens who may read the file.
TEST_F(ConfigFileTest, SaveByAnotherUserNeverWidensAccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  Put(path_, "{}", 0666);
  ASSERT_EQ(::chown(path_.c_str(), 0, 0), 0);
  for (const std::string& dir : {root_, root_ + "/data", folder_}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    ::_exit(Write({{"apiKey", "secret"}}).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0606u);
  EXPECT_EQ(Mode(backup_), 0606u);
}

// Issue 28. Given a config file the saving user cannot read (another user's 0600 file in the
// user's folder, or the user's own file with mode 000), or can read but not write in place
// (another user's 0644 file), the save fails with an error that says so and leaves the file, its
// mode and owner as they were, with no backup or temporary beside it. The rename alone would
// have succeeded and replaced it with the form's fields only.
TEST_F(ConfigFileTest, SaveNeverReplacesAFileItCouldNotReadOrWriteInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    const char* why;  // the error's words before the path
    const char* after_path;
  } cases[] = {
      {"root's 0600 file", 0, 0600, "cannot read ", ""},
      {"own file with mode 000", kNobody, 0000, "cannot read ", ""},
      {"root's 0644 file", 0, 0644, "cannot write ", " in place"},
  };
  const std::string original = R"({"apiKey": "secret", "custom": [1, 2]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    Put(path_, original, c.mode);
    ASSERT_EQ(::chown(path_.c_str(), c.owner, c.owner), 0);
    for (const std::string& dir : {root_, root_ + "/data", folder_}) {
      ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(2);
      }
      const utils::Status s = Write({{"webUIPort", "8265"}});
      const std::string message = s.ok() ? "saved" : s.error().message;
      (void)!::write(pipe_fds[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) message.append(buf, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(message, std::string("error writing config file: ") + c.why + path_ + c.after_path +
                           " (Permission denied); it was left as it is");
    EXPECT_EQ(Get(path_), original);
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_FALSE(fs::exists(backup_));
    EXPECT_TRUE(Strays().empty());
  }
}

// Issue 28. Given a file that parses but holds text that is not valid UTF-8 (a Latin-1 byte in a
// key's value or in a key, an escaped lone surrogate), the read names the top-level keys whose
// text is not what the file holds, and the first save that rewrites the file (here of another
// field) first keeps the original whole beside it; the next save has nothing more to keep.
TEST_F(ConfigFileTest, TextThatIsNotValidUtf8IsNamedAndItsOriginalKept) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {"Latin-1 byte in a secret", "{\"apiKey\": \"SECRET\xe9" "123\", \"a\": 1}", {"apiKey"}},
      {"escaped lone surrogate", R"({"a": 1, "k": "x\ud800y"})", {"k"}},
      {"deep in a list", "{\"a\": 1, \"list\": [{\"n\": \"\xff\"}], \"ok\": \"fine\"}", {"list"}},
      {"in a key", "{\"a\": 1, \"b\xe9\": 1}", {"b" + fffd}},
      {"two fields", "{\"a\": 1, \"x\": \"\xc3\", \"y\": \"\xed\xa0\x80\"}", {"x", "y"}},
      {"valid text only", "{\"a\": 1, \"s\": \"" + fffd + R"( \ud83d\ude00 \u00e9"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    Put(path_, c.text, 0600);
    utils::Result<ConfigFileRead> read = ReadConfigFileWithReport(path_);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->not_as_stored, c.keys);

    ConfigMap form = read->values;
    form["a"] = 2;
    WriteOutcome outcome;
    ASSERT_TRUE(WriteConfigFile(path_, folder_, form, &outcome));
    EXPECT_EQ(outcome.not_as_stored, c.keys);
    EXPECT_EQ(outcome.kept_unreadable, "");
    if (c.keys.empty()) {
      EXPECT_EQ(outcome.kept_not_as_stored, "");
      EXPECT_TRUE(Strays().empty());
      continue;
    }
    ASSERT_EQ(outcome.kept_not_as_stored.rfind(path_ + ".invalid-text-", 0), 0u)
        << outcome.kept_not_as_stored;
    EXPECT_EQ(Get(outcome.kept_not_as_stored), c.text);
    EXPECT_EQ(Mode(outcome.kept_not_as_stored), 0600u);

    // The file now holds U+FFFD as text: exact from here on.
    WriteOutcome again;
    ASSERT_TRUE(WriteConfigFile(path_, folder_, form, &again));
    EXPECT_EQ(again.kept_not_as_stored, "");
    EXPECT_EQ(Strays().size(), 1u);
    utils::Result<ConfigFileRead> reread = ReadConfigFileWithReport(path_);
    ASSERT_TRUE(reread);
    EXPECT_TRUE(reread->not_as_stored.empty());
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

// A device node of our own (same numbers as /dev/<name>) in `folder`: a save that wrongly replaced
// it would clobber only the test's copy, never the machine's /dev/null. Empty when nodes cannot be
// made here and the real one would be at risk (root may replace files in /dev).
std::string PrivateDevice(const std::string& folder, const char* name, unsigned minor) {
  const std::string path = folder + "/" + name;
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) return path;
  return ::geteuid() == 0 ? std::string() : std::string("/dev/") + name;
}

// Runs `op` on a thread of its own for at most a few seconds. An `op` stuck opening or reading the
// FIFO `fifo` is released by opening the FIFO from here (read and write, so neither side waits),
// so a hang fails the test instead of stopping it.
template <typename T>
std::optional<T> WithinDeadline(std::function<T()> op, const std::string& fifo) {
  std::future<T> result = std::async(std::launch::async, std::move(op));
  if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return result.get();
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  result.wait();
  return std::nullopt;
}

// Given a config path that names no regular file (a link to a device or a FIFO, a FIFO, an endless
// device, a file beyond the size cap), reading it, saving over it and taking the web UI port from
// it each end at once with a clear error (or the default port), and the save replaces nothing and
// leaves no backup or temporary behind.
TEST_F(ConfigFileTest, HostileTargetsAreRefusedWithoutHangOrReplacement) {
  const std::string too_large =
      "larger than " + std::to_string(utils::kMaxConfigFileBytes) + " bytes";
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> make;  // false: cannot be made here
    std::string read_error;  // after "error reading config file: read <path>: "
    std::string save_error;  // after "error writing config file: "
  };
  const std::string fifo = root_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string null_dev = PrivateDevice(root_, "null", 3);
  const std::string zero_dev = PrivateDevice(root_, "zero", 5);
  auto link_to = [](const std::string& target) {
    return [target](const std::string& path) {
      if (target.empty()) return false;
      fs::create_symlink(target, path);
      return true;
    };
  };
  const Case cases[] = {
      {"link to the null device", link_to(null_dev), "not a regular file but a character device",
       "write " + path_ + ": not a regular file but a character device"},
      {"link to the zero device", link_to(zero_dev), "not a regular file but a character device",
       "write " + path_ + ": not a regular file but a character device"},
      {"link to a FIFO", link_to(fifo), "not a regular file but a FIFO",
       "write " + path_ + ": not a regular file but a FIFO"},
      {"FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; },
       "not a regular file but a FIFO", "write " + path_ + ": not a regular file but a FIFO"},
      {"file beyond the cap",
       [](const std::string& path) {
         // Sparse: no disk space, but its size is what a reader would have to hold.
         std::ofstream(path) << R"({"webUIPort": 9000})";
         return ::truncate(path.c_str(), utils::kMaxConfigFileBytes + 1) == 0;
       },
       too_large, "read " + path_ + ": " + too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    if (!c.make(path_)) {
      ADD_FAILURE() << "cannot make a private device node here";
      continue;
    }
    struct stat before;
    ASSERT_EQ(::lstat(path_.c_str(), &before), 0);

    std::optional<utils::Result<ConfigMap>> read =
        WithinDeadline<utils::Result<ConfigMap>>([&] { return ReadConfigFile(path_); }, fifo);
    ASSERT_TRUE(read.has_value()) << "reading hung";
    ASSERT_FALSE(read->has_value());
    EXPECT_EQ(read->error().message,
              "error reading config file: read " + path_ + ": " + c.read_error);

    std::optional<std::int64_t> port =
        WithinDeadline<std::int64_t>([&] { return utils::getWebUIPort(path_); }, fifo);
    ASSERT_TRUE(port.has_value()) << "the web UI port reader hung";
    EXPECT_EQ(*port, utils::kDefaultWebUIPort);

    auto save = [&] { return Write({{"apiKey", "secret"}}); };
    std::optional<utils::Status> saved = WithinDeadline<utils::Status>(save, fifo);
    ASSERT_TRUE(saved.has_value()) << "saving hung";
    ASSERT_FALSE(saved->ok());
    EXPECT_EQ(saved->error().message, "error writing config file: " + c.save_error);

    struct stat after;
    ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the config path was replaced";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_TRUE(Strays().empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(backup_)));
  }
  for (const std::string& dev : {null_dev, zero_dev}) {
    struct stat st;
    if (dev.empty()) continue;
    ASSERT_EQ(::stat(dev.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << dev << " was replaced";
  }
}

// Sets the file's modification time two minutes back: a temporary abandoned that long ago.
void Age(const std::string& path) {
  const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Names of the temporaries that replacing `base` in `folder` uses.
std::vector<std::string> Temporaries(const std::string& folder, const std::string& base) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("." + base + ".tmp-") || name.starts_with("." + base + ".backup.tmp-")) {
      out.push_back(name);
    }
  }
  return out;
}

// Given a process killed with SIGKILL in the middle of its saves (which leaves a temporary holding
// the whole config), the config still reads, and the next save removes the leftovers.
TEST_F(ConfigFileTest, SaveRemovesTemporariesOfKilledSaves) {
  // A large value keeps each save busy long enough to be caught in the middle.
  const ConfigMap big = {{"apiKey", "secret"}, {"blob", std::string(4 << 20, 'x')}};
  ASSERT_TRUE(Write(big));
  const std::string base = fs::path(path_).filename().string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A kill that lands just after a rename leaves nothing: try again.
  while (Temporaries(folder_, base).empty() && std::chrono::steady_clock::now() < deadline) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)Write(big);
    }
    while (Temporaries(folder_, base).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  ASSERT_GE(Temporaries(folder_, base).size(), 1u) << "no save was caught before its rename";

  utils::Result<ConfigMap> read = ReadConfigFile(path_);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, (ConfigMap{{"apiKey", "secret"}, {"blob", std::string(4 << 20, 'x')}}));
  // Left alone while young (a save may be about to lock it), removed once abandoned.
  ASSERT_TRUE(Write({{"apiKey", "secret"}}));
  ASSERT_GE(Temporaries(folder_, base).size(), 1u);
  for (const std::string& name : Temporaries(folder_, base)) Age(folder_ + "/" + name);
  ASSERT_TRUE(Write({{"apiKey", "secret"}}));
  EXPECT_TRUE(Temporaries(folder_, base).empty());
  EXPECT_TRUE(Strays().empty());
}

// Only our own leftovers go: names of exactly the temporary pattern of the file being replaced,
// regular files, and none that a save still running holds or has just made.
TEST_F(ConfigFileTest, SaveRemovesOnlyItsOwnStaleTemporaries) {
  Put(path_, "{}", 0600);
  const std::string base = "/.Keldo_Node_Config.json";
  const std::vector<std::string> stale = {base + ".tmp-a1B2c3", base + ".backup.tmp-ZZZZZZ"};
  const std::vector<std::string> kept = {
      base + ".tmp-a1B2c",                      // one character short
      base + ".tmp-a1B2c34",                    // one too many
      base + ".tmp-a1B2c-",                     // not a letter or digit
      "/Keldo_Node_Config.json.tmp-a1B2c3",     // no leading dot
      "/.Keldo_Server_Config.json.tmp-a1B2c3",  // another file's
      "/notes.txt",
  };
  for (const std::string& name : stale) {
    Put(folder_ + name, "{\"apiKey\":\"old secret\"}", 0600);
    Age(folder_ + name);
  }
  for (const std::string& name : kept) {
    Put(folder_ + name, "mine", 0600);
    Age(folder_ + name);
  }
  // A temporary that a save has just made and not yet locked.
  const std::string fresh = folder_ + base + ".tmp-FrEsH1";
  Put(fresh, "being written", 0600);
  // A folder and a link by a matching name are not temporaries of ours; the link's target stays.
  fs::create_directories(folder_ + base + ".tmp-Folder");
  Put(root_ + "/elsewhere", "keep me");
  fs::create_symlink(root_ + "/elsewhere", folder_ + base + ".tmp-Linked");
  // A temporary that a save still running holds (it keeps its lock until its rename).
  const std::string live = folder_ + base + ".tmp-LiVe01";
  Put(live, "in progress", 0600);
  Age(live);
  const int live_fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live_fd, 0);
  ASSERT_EQ(::flock(live_fd, LOCK_EX), 0);

  ASSERT_TRUE(Write({{"apiKey", "new"}}));
  ::close(live_fd);

  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(folder_ + name)) << name;
  for (const std::string& name : kept) EXPECT_EQ(Get(folder_ + name), "mine") << name;
  EXPECT_TRUE(fs::is_directory(folder_ + base + ".tmp-Folder"));
  EXPECT_TRUE(fs::is_symlink(folder_ + base + ".tmp-Linked"));
  EXPECT_EQ(Get(root_ + "/elsewhere"), "keep me");
  EXPECT_EQ(Get(live), "in progress");
  EXPECT_EQ(Get(fresh), "being written");
}

// Given several processes saving one config at once, no save removes another's temporary before
// its rename: every save succeeds and the file holds one of the saves whole.
TEST_F(ConfigFileTest, ConcurrentSavesNeverLoseEachOthersTemporaries) {
  ASSERT_TRUE(Write({{"apiKey", "start"}}));
  constexpr int kWriters = 4;
  constexpr int kSaves = 200;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failed = 0;
      for (int i = 0; i < kSaves; ++i) {
        if (!Write({{"apiKey", "writer " + std::to_string(w)}, {"save", std::to_string(i)}})) {
          ++failed;
        }
      }
      ::_exit(std::min(failed, 100));
    }
    writers.push_back(child);
  }
  for (pid_t child : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "saves that failed in one writer";
  }
  utils::Result<ConfigMap> read = ReadConfigFile(path_);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->size(), 2u);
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
