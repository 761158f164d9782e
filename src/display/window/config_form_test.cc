/*
 * Tests the configuration form's helpers and its life cycle against a real file on disk. The first
 * test checks secret masking, value-to-text and value-to-integer conversion from case tables. The
 * fixture points the runtime settings at a temporary configs folder for one module, and the other
 * tests fill a form from that file, edit it and save it back. Each table-driven case deletes the
 * configs folder first, so no case sees a file an earlier case wrote. The saved JSON, the form's
 * status line, the window log and the emitted app events are what each case checks.
 */
#include "display/window/config_form.h"
#include "display/window/window_tasks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "utils/runtime/app_events.h"
#include "config/value_text.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"
#include "testing/node_settings.h"
#include "testing/test_util.h"

namespace display {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Builds the expected mask prefix: n copies of kBullet, one for each masked byte.
std::string Bullets(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kBullet;
  return out;
}

// The masking table expects inputs of two bytes or fewer to stay in clear, and longer ones to keep
// their last two bytes with one bullet per earlier byte. For example, "abc" gives one bullet
// followed by "bc".
TEST(ConfigFormText, MaskValueTextAndIntegers) {
  struct Mask {
    std::string in, out;
  } masks[] = {{"", ""},
               {"a", "a"},
               {"ab", "ab"},
               {"abc", Bullets(1) + "bc"},
               {"0123456789", Bullets(8) + "89"},
               // The last two bytes split a three-byte character: bytes count, not characters.
               {"x\xE2\x82\xAC", Bullets(2) + "\x82\xAC"}};
  // Streaming the input names the failing case in the test output.
  for (const auto& m : masks) EXPECT_EQ(maskSecret(m.in), m.out) << m.in;

  // Whole-valued doubles print without a fraction, as in 8266.0 giving "8266". Other doubles print
  // in shortest round-trip form, so 0.1 + 0.2 gives "0.30000000000000004". A null prints as empty
  // text and a list prints as compact JSON.
  struct Text {
    config::ConfigValue in;
    std::string out;
  } texts[] = {{"a b", "a b"},
               {true, "true"},
               {false, "false"},
               {std::int64_t{-42}, "-42"},
               {8266.0, "8266"},
               {-3.0, "-3"},
               {0.5, "0.5"},
               {0.1 + 0.2, "0.30000000000000004"},
               {1e21, "1e+21"},
               {nullptr, ""},
               {config::ConfigList{1.0, "x"}, "[1,\"x\"]"}};
  // The label is the expected text, since some inputs, such as the list, have no plain form to
  // print.
  for (const auto& t : texts) EXPECT_EQ(config::ValueText(t.in), t.out) << t.out;

  // Doubles truncate toward zero, so 2.9 gives 2 and -2.9 gives -2, and a double beyond the int64
  // range gives no value. Strings may carry surrounding spaces and one sign, but one past
  // INT64_MAX, trailing letters, an inner space, a lone sign or empty text gives no value.
  // Booleans and null give no value either.
  struct Int {
    config::ConfigValue in;
    std::optional<std::int64_t> out;
  } ints[] = {{std::int64_t{7}, 7},
              {2.9, 2},
              {-2.9, -2},
              {1e300, std::nullopt},
              {" +42 ", 42},
              {"-0", 0},
              {"9223372036854775807", INT64_MAX},
              {"9223372036854775808", std::nullopt},
              {"12abc", std::nullopt},
              {"1 2", std::nullopt},
              {"+", std::nullopt},
              {"", std::nullopt},
              {true, std::nullopt},
              {nullptr, std::nullopt}};
  for (const auto& c : ints) EXPECT_EQ(config::IntegerValue(c.in), c.out) << config::ValueText(c.in);
}

// A temporary configs folder with the module's config file path set in the runtime settings.
class ConfigFormTest : public ::testing::Test {
 protected:
  // Asserting the temp dir exists stops every later write from landing in a path relative to the
  // working directory.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    UseModule("Keldo_Node");
  }

  // Replaces the global settings, which Path, File, Put and the configs folder all read
  // afterwards. A case must therefore call this before touching any file.
  void UseModule(const std::string& module) {
    utils::SetSettings(testkit::NodeSettingsIn(root_, module));
  }
  std::string Path() const { return utils::Settings().ModuleConfigPath; }
  // Rebuilt from the current settings on every call, so after UseModule it reflects the new
  // module's file and catalogue.
  static ConfigFile File() { return ConfigFileOf(utils::Settings()); }
  // Recreates the folder because cases delete it. Truncating and writing in binary mode lays down
  // the given bytes exactly, corrupt text included.
  void Put(const std::string& text) {
    fs::create_directories(utils::Settings().ConfigsFolder);
    std::ofstream(Path(), std::ios::binary | std::ios::trunc) << text;
  }
  // Parses as ordered_json so key order is as the file has it. Invalid JSON makes nlohmann throw,
  // which fails the test.
  json Saved() const {
    std::ifstream in(Path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
  }
  // A plain substring search over the window log text.
  static bool Logged(const std::string& text) {
    return utils::WindowLogStr().find(text) != std::string::npos;
  }

  testkit::TempDir dir_;
  std::string root_;
};

// Each case starts from an empty folder, optionally writes a file, fills a fresh form and runs its
// checks on it.
TEST_F(ConfigFormTest, FillsFromFileOrDefaults) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    std::function<void(ConfigFormState&)> check;
  } cases[] = {
      {"no file: catalogue defaults", nullptr,
       [](ConfigFormState& f) {
         EXPECT_EQ(f.fields.at("priority").text, "-1");
         EXPECT_EQ(f.fields.at("apiKey").text, "");  // empty secret: empty editor
         EXPECT_EQ(f.secretValues.at("apiKey"), "");
         EXPECT_FALSE(f.secretVisible.at("apiKey"));
         EXPECT_EQ(f.enumFields.at("nodeType").value, "mapped");
         EXPECT_FALSE(f.boolFields.at("startPaused").value);
         // With no file, the form still gets one empty path-translator row.
         ASSERT_EQ(f.pathTranslators.size(), 1u);
         EXPECT_EQ(f.pathTranslators[0].ServerEditor.text, "");
       }},
      {"file values, odd kinds", R"({"apiKey":"0123456789","nodeName":8266,"priority":5,
          "startPaused":"true","nodeType":"weird","pathTranslators":{"server":"a"},
          "handbrakePath":null})",
       [](ConfigFormState& f) {
         EXPECT_EQ(f.secretValues.at("apiKey"), "0123456789");
         // A secret longer than two bytes is shown masked, while secretValues keeps the real text
         // for saving.
         EXPECT_EQ(f.fields.at("apiKey").text, maskSecret("0123456789"));
         EXPECT_EQ(f.fields.at("nodeName").text, "8266");
         EXPECT_EQ(f.fields.at("priority").text, "5");
         EXPECT_FALSE(f.boolFields.at("startPaused").value);  // text "true" is no boolean
         EXPECT_EQ(f.enumFields.at("nodeType").value, "weird");
         EXPECT_TRUE(f.pathTranslators.empty());  // present but not a list: no default row
         // A JSON null in a text field fills the editor with empty text.
         EXPECT_EQ(f.fields.at("handbrakePath").text, "");
       }},
      {"short secret in clear, list rows", R"({"apiKey":"ab","pathTranslators":[
          {"server":"/s","node":"/n"}, 3, {"node":"/only"}]})",
       [](ConfigFormState& f) {
         EXPECT_EQ(f.fields.at("apiKey").text, "ab");
         ASSERT_EQ(f.pathTranslators.size(), 2u);  // the non-object element is skipped
         EXPECT_EQ(f.pathTranslators[0].ServerEditor.text, "/s");
         EXPECT_EQ(f.pathTranslators[0].NodeEditor.text, "/n");
         EXPECT_EQ(f.pathTranslators[1].ServerEditor.text, "");
         EXPECT_EQ(f.pathTranslators[1].NodeEditor.text, "/only");
       }},
      {"corrupt file: defaults", "{\"priority\": 5,",
       [](ConfigFormState& f) {
         EXPECT_EQ(f.fields.at("priority").text, "-1");
         // A parse error falls back to catalogue defaults and logs the error with this prefix.
         EXPECT_TRUE(Logged("Error loading config: error parsing config JSON: "));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(utils::Settings().ConfigsFolder);
    if (c.file) Put(c.file);
    ConfigFormState form;
    InitConfigForm(form, File());
    // InitConfigForm marks the form as initialized by itself, without the readiness gate that
    // PrepareForm applies.
    ASSERT_TRUE(form.initialized);
    c.check(form);
  }
}

// PrepareForm leaves the form empty until config_ready is set. After that it fills the form once,
// and a later change to the file is not read back in.
TEST_F(ConfigFormTest, FillsOnlyOnceAndOnlyWhenTheWatchEnded) {
  ConfigFormState form;
  WindowFrameInputs inputs;
  inputs.config = File();
  PrepareForm(inputs, form);
  EXPECT_FALSE(form.initialized);
  EXPECT_TRUE(form.fields.empty());

  inputs.config_ready = true;
  Put(R"({"nodeName":"first"})");
  PrepareForm(inputs, form);
  Put(R"({"nodeName":"second"})");
  PrepareForm(inputs, form);
  // The second file's "second" is ignored because the form was already initialized.
  EXPECT_EQ(form.fields.at("nodeName").text, "first");
}

TEST_F(ConfigFormTest, SaveMergesTheFormIntoTheFile) {
  struct Case {
    const char* name;
    const char* module;
    const char* file;  // nullptr: no file
    std::function<void(ConfigFormState&)> edit;
    std::function<void(const json&, const ConfigFormState&)> check;
    // The status line the form is expected to show after saving.
    StatusLine status;
  } cases[] = {
      {"untouched masked secret keeps its real value; types follow the catalogue", "Keldo_Server",
       R"({"authSecretKey":"s3cr3t-value","serverPort":8266,"zkeep":{"b":1,"a":[2]},"auth":"yes"})",
       [](ConfigFormState&) {},
       [](const json& j, const ConfigFormState&) {
         EXPECT_EQ(j["authSecretKey"], "s3cr3t-value");
         EXPECT_EQ(j["serverPort"], "8266");  // a text field writes text
         EXPECT_EQ(j["auth"], false);          // a non-boolean stays off
         EXPECT_EQ(j["openBrowser"], true);
         // A key absent from the file is written with its catalogue default, as an integer and not
         // as 10.0.
         EXPECT_EQ(j["maxLogSizeMB"], 10);
         EXPECT_TRUE(j["maxLogSizeMB"].is_number_integer());
         EXPECT_EQ(j["zkeep"], json::parse(R"({"a":[2],"b":1})"));  // unknown key kept
       },
       {"Config saved successfully", kStatusGreen}},
      {"edited secret and exact texts", "Keldo_Node", R"({"apiKey":"old-key-1"})",
       [](ConfigFormState& f) {
         f.fields["apiKey"].text = "new key ";
         f.fields["nodeName"].text = "  my node ";
         // Whole numbers are parsed through surrounding spaces and written as JSON integers, while
         // the editor keeps the text as typed.
         f.fields["priority"].text = " 42 ";
       },
       [](const json& j, const ConfigFormState& f) {
         EXPECT_EQ(j["apiKey"], "new key ");
         // Saving also updates the stored secret to the edited text.
         EXPECT_EQ(f.secretValues.at("apiKey"), "new key ");
         EXPECT_EQ(j["nodeName"], "  my node ");
         EXPECT_EQ(j["priority"], 42);
         EXPECT_EQ(f.fields.at("priority").text, " 42 ");  // kept as typed
       },
       {"Config saved successfully", kStatusGreen}},
      {"invalid and empty whole numbers", "Keldo_Node", R"({"maxLogSizeMB":5,"priority":"x"})",
       [](ConfigFormState& f) {
         f.fields["maxLogSizeMB"].text = "12abc";
         f.fields["priority"].text = "1.5";
       },
       [](const json& j, const ConfigFormState& f) {
         // Invalid integer text falls back to the file's value when that value is usable, and the
         // editor is rewritten to show it. The fallback is logged and named in an orange status.
         EXPECT_EQ(j["maxLogSizeMB"], 5);  // the file's value first
         EXPECT_EQ(f.fields.at("maxLogSizeMB").text, "5");
         EXPECT_EQ(j["priority"], -1);  // unusable file value: the default
         EXPECT_TRUE(Logged("Invalid numeric input for maxLogSizeMB, resetting to 5"));
         EXPECT_TRUE(Logged("Invalid numeric input for priority, resetting to -1"));
       },
       {"Invalid numeric values reset: Priority, Max Log Size (MB)", kStatusOrange}},
      {"empty whole number takes the default silently", "Keldo_Node", R"({"priority":7})",
       [](ConfigFormState& f) { f.fields["priority"].text = "  "; },
       [](const json& j, const ConfigFormState& f) {
         // Blank text takes the catalogue default with a green status and no reset entry.
         EXPECT_EQ(j["priority"], -1);
         EXPECT_EQ(f.fields.at("priority").text, "-1");
       },
       {"Config saved successfully", kStatusGreen}},
      {"path translators, enum outside the options", "Keldo_Node",
       R"({"nodeType":"weird","pathTranslators":[{"server":"a","node":"b"},7]})",
       [](ConfigFormState& f) {
         // AddPathTranslatorRow returns the new row, which is appended after the rows read from
         // the file. Its text is written untrimmed, and its empty node path is written as "".
         f.AddPathTranslatorRow().ServerEditor.text = " /srv ";
       },
       [](const json& j, const ConfigFormState&) {
         EXPECT_EQ(j["nodeType"], "weird");
         // The non-object element 7 does not survive: only object rows are kept.
         EXPECT_EQ(j["pathTranslators"].dump(),
                   R"([{"server":"a","node":"b"},{"server":" /srv ","node":""}])");
       },
       {"Config saved successfully", kStatusGreen}},
      {"every row removed writes an empty list", "Keldo_Node", nullptr,
       [](ConfigFormState& f) { f.pathTranslators.clear(); },
       [](const json& j, const ConfigFormState&) {
         // With every row removed, an empty list is written, not the key dropped.
         EXPECT_EQ(j["pathTranslators"], json::array());
         EXPECT_EQ(j.size(), 12u);  // every catalogue field, nothing else
       },
       {"Config saved successfully", kStatusGreen}},
      {"corrupt file: only the catalogue is written, the original kept", "Keldo_Node",
       "{\"custom\": 1,", [](ConfigFormState&) {},
       [](const json& j, const ConfigFormState&) {
         EXPECT_FALSE(j.contains("custom"));
         EXPECT_EQ(j.size(), 12u);
         // The file's unknown key is lost, because the file could not be parsed to merge with. The
         // original bytes are renamed aside and the new status names the path they were kept at.
         EXPECT_TRUE(Logged("Error reloading config for validation: error parsing config JSON"));
         EXPECT_TRUE(Logged("The config file could not be parsed; it was kept as: "));
       },
       // followed by the kept file's time-stamped name
       {"Config saved; the unreadable previous file was kept as ", kStatusOrange}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Switching module before the removal makes it delete this case's configs folder.
    UseModule(c.module);
    fs::remove_all(utils::Settings().ConfigsFolder);
    if (c.file) Put(c.file);
    ConfigFormState form;
    InitConfigForm(form, File());
    c.edit(form);
    const utils::Status saved = SaveConfig(form, File());
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    c.check(Saved(), form);
    StatusLine got = form.Status();
    // For the kept-file status, the message ends with the kept file's path. The test reads that
    // file, checks it holds the original bytes, and then cuts the path off so the equality below
    // compares only the fixed text.
    if (c.status.msg.ends_with("kept as ") && got.msg.starts_with(c.status.msg)) {
      std::ifstream kept(got.msg.substr(c.status.msg.size()), std::ios::binary);
      std::stringstream bytes;
      bytes << kept.rdbuf();
      EXPECT_EQ(bytes.str(), c.file);
      got.msg = c.status.msg;
    }
    EXPECT_EQ(got, c.status);
  }
}

TEST_F(ConfigFormTest, FailedWriteReportsTheErrorAndChangesNothingElse) {
  Put(R"({"nodeName":"n"})");
  ConfigFormState form;
  InitConfigForm(form, File());
  // A folder where the file should be: reading and writing it both fail.
  fs::remove(Path());
  fs::create_directories(Path());
  std::vector<utils::AppEvent> events;
  // Every app event raised during the save is captured in a local vector.
  utils::SetAppEventListener([&](const utils::AppEvent& e) { events.push_back(e); });
  const utils::Status saved = SaveConfig(form, File());
  // The listener is cleared before any assertion can return early, so it never outlives the vector
  // it writes to.
  utils::SetAppEventListener({});
  ASSERT_FALSE(saved.ok());
  // The tray tells the desktop about it, too.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, utils::AppEventKind::kConfigSaveFailed);
  EXPECT_EQ(events[0].detail, saved.error().message);
  // rfind at position 0 returning 0 is a starts-with check.
  EXPECT_EQ(saved.error().message.rfind("error writing config file: ", 0), 0u)
      << saved.error().message;
  // The failure shows as "Error: " plus the message, in the danger colour.
  EXPECT_EQ(form.Status(), (StatusLine{"Error: " + saved.error().message, DangerColor}));
  EXPECT_TRUE(Logged("Error saving config: " + saved.error().message));
}

}  // namespace
}  // namespace display
