#include "display/window/window_frame.h"


#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "display/actions/actions.h"
#include "display/window/desktop_scale.h"
#include "display/window/input_method.h"
#include "display/window/window_headless.h"
#include "display/window/window_tasks.h"
#include "display/window/window_theme.h"
#include "utils/supervision/config_watch.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"
#include "testing/node_settings.h"
#include "testing/test_util.h"

namespace display {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The real window frame, headless, over a temporary node-module installation whose config file
// exists; xdg-open is a recording stand-in on PATH and the restart is counted.
class WindowFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(node_.root().empty());
    root_ = node_.root();
    std::ofstream(node_.settings().ModuleConfigPath)
        << R"({"nodeName":"n1","apiKey":"key-123456","pathTranslators":[
              {"server":"/a","node":"/b"}],"extra":true})";
    const std::string bin = root_ + "/bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << root_
                                     << "/opened\n";
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + old_path_).c_str(), 1);
    const utils::RuntimeSettings& s = utils::Settings();
    inputs_.config = ConfigFileOf(s);
    inputs_.config_ready = true;
    inputs_.config_present = true;
    inputs_.log_location = s.LogLocation;
    inputs_.title = "Keldo Node";
    actions_.tasks = &tasks_;
    actions_.restart.restart = [this] { ++restarts_; };
    actions_.restart.pause = std::chrono::milliseconds(100);
    actions_.exit = [] { ExitNode(); };
    actions_.open = [](const std::string& target) { OpenWithDesktop(target); };
    Frame();
    Frame();
  }
  void TearDown() override {
    tasks_.WaitAll();
    setenv("PATH", old_path_.c_str(), 1);
  }

  void Frame() { window_.Frame(draw_); }
  // A click, then a frame that shows what carrying out its intents changed (the window draws
  // one after acting).
  void Click(const std::string& name) {
    ASSERT_TRUE(window_.Click(name, draw_)) << name;
    Frame();
  }
  void Type(const std::string& text) {
    for (char c : text) ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(c));
    Frame();
    Frame();
  }
  nlohmann::ordered_json Saved() const {
    return nlohmann::ordered_json::parse(ReadAll(utils::Settings().ModuleConfigPath));
  }

  testkit::NodeSettingsFolder node_;
  std::string root_, old_path_;
  ConfigFormState form_;
  utils::TaskGroup tasks_;
  WindowActions actions_;
  std::atomic<int> restarts_{0};
  WindowFrameState state_;
  HeadlessWindow window_;
  WindowFrameInputs inputs_;
  HeadlessWindow::DrawFn draw_ = [this](const Ui& ui) {
    // The window log, taken again when it moved, as the window program takes its copy.
    if (const std::uint64_t generation = utils::WindowLogGeneration();
        generation != inputs_.log.generation) {
      inputs_.log.generation = generation;
      inputs_.log.text = std::make_shared<const std::string>(utils::WindowLogStr());
    }
    PrepareForm(inputs_, form_);
    CarryOut(DrawWindowFrame(ui, state_, inputs_, form_), inputs_, form_, actions_);
  };
};

TEST_F(WindowFrameTest, TabButtonsSwitchTheBody) {
  EXPECT_TRUE(window_.Has("Save"));
  EXPECT_FALSE(window_.Has("Auto-scroll"));
  Click("Logs");
  EXPECT_EQ(inputs_.tab, WindowTab::kLogs);
  EXPECT_TRUE(window_.Has("Auto-scroll"));
  EXPECT_TRUE(window_.Has("Open Logs Folder"));
  EXPECT_FALSE(window_.Has("Save"));
  Click("Configuration");
  EXPECT_EQ(inputs_.tab, WindowTab::kConfiguration);
  EXPECT_TRUE(window_.Has("Save"));
}

TEST_F(WindowFrameTest, WaitingScreenOffersNoControls) {
  inputs_.config_ready = false;
  Frame();
  EXPECT_FALSE(window_.Has("Save"));
  EXPECT_FALSE(window_.Has("edit##nodeName"));
  EXPECT_TRUE(window_.Has("Logs"));  // the header and tabs stay usable
}

TEST_F(WindowFrameTest, TypedTextIsSavedAndUnknownKeysKept) {
  Click("edit##nodeName");
  Type("-x");
  EXPECT_EQ(form_.fields.at("nodeName").text, "n1-x");
  Click("Save");
  const auto saved = Saved();
  EXPECT_EQ(saved["nodeName"], "n1-x");
  EXPECT_EQ(saved["apiKey"], "key-123456");  // the masked secret, saved as its real value
  EXPECT_EQ(saved["extra"], true);
  EXPECT_EQ(form_.Status(), (StatusLine{"Config saved successfully", kStatusGreen}));
  EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(WindowFrameTest, SaveAndRestartSavesRestartsAndReportsTwice) {
  form_.fields.at("priority").text = "50";
  Click("Save & Restart");
  EXPECT_EQ(Saved()["priority"], 50);
  EXPECT_EQ(form_.Status(),
            (StatusLine{"Config saved, restarting...", kStatusRestarting}));
  ASSERT_TRUE(WaitFor([&] { return form_.Status().msg == "Restarted"; }));
  EXPECT_EQ(form_.Status().color, kStatusGreen);
  EXPECT_EQ(restarts_.load(), 1);
}

// At Save, a field the user did not edit takes what the file holds now (the module writes its
// config too); a field the user edited wins.
TEST_F(WindowFrameTest, SaveKeepsWhatAnotherWriterChangedUnlessEdited) {
  const struct {
    const char* name;
    bool edit_node_name;
    const char* node_name;
  } cases[] = {{"untouched", false, "from-module"}, {"edited", true, "n1-x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(utils::Settings().ModuleConfigPath, std::ios::trunc)
        << R"({"nodeName":"n1","apiKey":"key-123456","extra":true})";
    form_.initialized = false;  // filled again from this file
    Frame();
    if (c.edit_node_name) {
      Click("edit##nodeName");
      Type("-x");
    }
    // The module rewrites its config after the form was filled.
    std::ofstream(utils::Settings().ModuleConfigPath, std::ios::trunc)
        << R"({"nodeName":"from-module","apiKey":"generated-key","extra":false})";
    Click("Save");
    const auto saved = Saved();
    EXPECT_EQ(saved["nodeName"], c.node_name);
    EXPECT_EQ(saved["apiKey"], "generated-key");
    EXPECT_EQ(saved["extra"], false);
    // The form shows what was saved.
    EXPECT_EQ(form_.fields.at("nodeName").text, c.node_name);
    EXPECT_EQ(form_.secretValues.at("apiKey"), "generated-key");
  }
}

TEST_F(WindowFrameTest, FailedSaveDoesNotRestart) {
  fs::remove(utils::Settings().ModuleConfigPath);
  fs::create_directories(utils::Settings().ModuleConfigPath);
  Click("Save & Restart");
  EXPECT_EQ(form_.Status().msg.rfind("Error: error writing config file: ", 0), 0u);
  tasks_.WaitAll();
  EXPECT_EQ(restarts_.load(), 0);
  // A long message (a rename between two paths) wraps within the window instead of running off
  // its edge.
  const std::string dir = utils::Settings().ConfigsFolder;
  form_.SetStatus({"Error: error writing config file: rename " + dir +
                       "/.Keldo_Node_Config.json.tmp-Ab12Cd " + dir +
                       "/Keldo_Node_Config.json: Permission denied",
                   DangerColor});
  Frame();
  ASSERT_TRUE(window_.Has("status"));
  const ItemRect status = window_.rects().at("status");
  EXPECT_GE(status.min.x, 0);
  EXPECT_LE(status.max.x, ImGui::GetIO().DisplaySize.x);
  EXPECT_GT(status.max.y - status.min.y, 1.5f * window_.ui().Font(11)->FontSize);
}

TEST_F(WindowFrameTest, PathTranslatorRowsAreAddedAndRemoved) {
  Click("+");
  ASSERT_EQ(form_.pathTranslators.size(), 2u);
  EXPECT_EQ(form_.pathTranslators[1].ServerEditor.text, "");
  Click("X##0");
  ASSERT_EQ(form_.pathTranslators.size(), 1u);
  EXPECT_EQ(form_.pathTranslators[0].ServerEditor.text, "");

  // Two "X" clicks waiting for the same frame remove both rows; the others keep their order.
  for (const char* name : {"r1", "r2", "r3"}) {
    form_.AddPathTranslatorRow().ServerEditor.text = name;
  }
  form_.pathTranslators[0].RemoveBtn.Click();
  form_.pathTranslators[2].RemoveBtn.Click();
  Frame();
  ASSERT_EQ(form_.pathTranslators.size(), 2u);
  EXPECT_EQ(form_.pathTranslators[0].ServerEditor.text, "r1");
  EXPECT_EQ(form_.pathTranslators[1].ServerEditor.text, "r3");
  Click("Save");
  EXPECT_EQ(Saved()["pathTranslators"].dump(),
            R"([{"server":"r1","node":""},{"server":"r3","node":""}])");
}

TEST_F(WindowFrameTest, HiddenSecretIsReadOnlyUntilShown) {
  const std::string masked = maskSecret("key-123456");
  EXPECT_EQ(form_.fields.at("apiKey").text, masked);
  Click("edit##apiKey");
  Type("zz");
  EXPECT_EQ(form_.fields.at("apiKey").text, masked);  // read-only while hidden

  Click("toggle##apiKey");  // "Show/Edit"
  EXPECT_TRUE(form_.secretVisible.at("apiKey"));
  EXPECT_EQ(form_.fields.at("apiKey").text, "key-123456");
  Click("edit##apiKey");
  Type("7");
  Frame();
  EXPECT_EQ(form_.secretValues.at("apiKey"), "key-1234567");

  Click("toggle##apiKey");  // "Hide"
  EXPECT_FALSE(form_.secretVisible.at("apiKey"));
  EXPECT_EQ(form_.fields.at("apiKey").text, maskSecret("key-1234567"));
  Click("Save");
  EXPECT_EQ(Saved()["apiKey"], "key-1234567");
}

// Every text editor gives back exactly what it was given unless typed into, and a typed
// character changes only the end of the text: characters beyond U+FFFF, U+FFFD, private-use
// characters and a byte the reader replaced all survive, and no NUL is ever added. A NUL, which
// the editor cannot hold, survives a focus; typing into its field drops it.
TEST_F(WindowFrameTest, EditorsKeepEveryByteUnlessTyped) {
  struct Case {
    const char* name;
    std::string in_file;  // the JSON string literal's bytes as the file holds them
    std::string value;    // the value the reader gives for it
  } cases[] = {
      {"emoji", "Rocket \xF0\x9F\x9A\x80 node", "Rocket \xF0\x9F\x9A\x80 node"},
      {"cjk", "/opt/\xE6\x9D\xB1\xE4\xBA\xAC/HandBrakeCLI", "/opt/\xE6\x9D\xB1\xE4\xBA\xAC/HandBrakeCLI"},
      {"combining", "e\xCC\x81te\xCC\x81", "e\xCC\x81te\xCC\x81"},
      {"replacement", "a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "b"},
      {"lone byte", "ab\xFF" "cd", "ab\xEF\xBF\xBD" "cd"},
      {"last scalar and private use", "\xF4\x8F\xBF\xBF-\xEE\x80\x80-\xF0\x9F\x8E\xAC",
       "\xF4\x8F\xBF\xBF-\xEE\x80\x80-\xF0\x9F\x8E\xAC"},
      {"escaped NUL and tab", "a\\u0000b\\tc", std::string("a\0b\tc", 5)},
  };
  // The editors of one kind each: text, both path cells, the shown secret.
  const char* editors[] = {"edit##nodeName", "server##0", "node##0", "edit##apiKey"};
  auto value_of = [](const nlohmann::ordered_json& saved, const std::string& editor) {
    if (editor == "server##0") return saved["pathTranslators"][0]["server"].get<std::string>();
    if (editor == "node##0") return saved["pathTranslators"][0]["node"].get<std::string>();
    if (editor == "edit##apiKey") return saved["apiKey"].get<std::string>();
    return saved["nodeName"].get<std::string>();
  };
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_End] = 1;
  for (const Case& c : cases) {
    for (const char* editor : editors) {
      for (bool type : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " in " + editor + (type ? ", typed" : ", focused"));
        std::ofstream(utils::Settings().ModuleConfigPath, std::ios::trunc)
            << R"({"nodeName":")" << c.in_file << R"(","apiKey":")" << c.in_file
            << R"(","priority":7,"pathTranslators":[{"server":")" << c.in_file
            << R"(","node":")" << c.in_file << R"("}]})";
        form_.initialized = false;
        form_.secretVisible.clear();
        Frame();
        Frame();
        // The field says why it shows less than its value, or other text than the file holds.
        const bool replaced = c.in_file.find('\xFF') != std::string::npos;
        EXPECT_EQ(window_.Has("text_note##nodeName"),
                  replaced || c.value.find('\0') != std::string::npos);
        if (std::string(editor) == "edit##apiKey") Click("toggle##apiKey");
        Click(editor);
        Click("edit##priority");  // a whole-number field, focused too
        Click(editor);
        if (type) {
          io.KeysDown[1] = true;
          Frame();
          io.KeysDown[1] = false;
          Type("x");
        }
        Click("Save");
        const std::string file = ReadAll(utils::Settings().ModuleConfigPath);
        EXPECT_EQ(file.find('\0'), std::string::npos);
        const auto saved = Saved();
        EXPECT_EQ(saved["priority"], 7);
        for (const char* other : editors) {
          std::string want = c.value;
          if (type && other == std::string(editor)) {
            std::erase(want, '\0');
            want += "x";
          }
          EXPECT_EQ(value_of(saved, other), want) << other;
        }
      }
    }
  }
}

// What reaches the file and the clipboard through the editors and the Logs tab, with the
// clipboard played by the test: real characters both ways, whatever their plane.
TEST_F(WindowFrameTest, TypedPastedAndCopiedTextIsExact) {
  static std::string clipboard;
  ImGuiIO& io = ImGui::GetIO();
  io.SetClipboardTextFn = [](void*, const char* text) { clipboard = text; };
  io.GetClipboardTextFn = [](void*) { return clipboard.c_str(); };
  enum { kA = 1, kC, kV, kEnd };
  io.KeyMap[ImGuiKey_A] = kA;
  io.KeyMap[ImGuiKey_C] = kC;
  io.KeyMap[ImGuiKey_V] = kV;
  io.KeyMap[ImGuiKey_End] = kEnd;
  auto key = [&](int k, bool ctrl) {
    io.KeyCtrl = ctrl;
    io.KeysDown[k] = true;
    Frame();
    io.KeysDown[k] = false;
    io.KeyCtrl = false;
    Frame();
  };
  const std::string rocket = "Rocket \xF0\x9F\x9A\x80 node";
  const std::string clapper = "\xF0\x9F\x8E\xAC";
  const std::string private_use = "\xEE\x80\x80";  // U+E000
  struct Case {
    const char* name;
    std::function<void()> act;  // with nodeName focused, holding `rocket`
    std::string saved;          // nodeName in the file after Save
    std::string copied;         // the clipboard afterwards
  } cases[] = {
      {"focus", [] {}, rocket, "-"},
      {"type an emoji at the end",
       [&] {
         key(kEnd, false);
         io.AddInputCharactersUTF8(clapper.c_str());
         Frame();
       },
       rocket + clapper, "-"},
      {"paste a path with an emoji",
       [&] {
         clipboard = "/media/" + clapper + " Movies";
         key(kA, true);
         key(kV, true);
       },
       "/media/" + clapper + " Movies", "/media/" + clapper + " Movies"},
      {"paste a private-use character",
       [&] {
         clipboard = "http://srv/" + private_use;
         key(kA, true);
         key(kV, true);
       },
       "http://srv/" + private_use, "http://srv/" + private_use},
      {"copy the field", [&] { key(kC, true); }, rocket, rocket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(utils::Settings().ModuleConfigPath, std::ios::trunc)
        << R"({"nodeName":")" << rocket << R"("})";
    form_.initialized = false;
    clipboard = "-";
    Frame();
    Frame();
    Click("edit##nodeName");
    c.act();
    Click("Save");
    EXPECT_EQ(Saved()["nodeName"].get<std::string>(), c.saved);
    EXPECT_EQ(clipboard, c.copied);
  }

  // A Logs row: the emoji and the escape character as they are, the byte no UTF-8 can carry
  // as U+FFFD.
  utils::Log("copy-me \xF0\x9F\x9A\x80 \x1B x \xFF");
  Click("Logs");
  std::snprintf(state_.logs.filter, sizeof state_.logs.filter, "copy-me");
  Frame();
  Frame();
  const ItemRect list = window_.rects().at("##log_list");
  io.MousePos = ImVec2(list.min.x + 20, list.min.y + 5);
  Frame();
  io.MouseDown[1] = true;
  Frame();
  io.MouseDown[1] = false;
  Frame();
  EXPECT_EQ(clipboard, "copy-me \xF0\x9F\x9A\x80 \x1B x \xEF\xBF\xBD");
  io.SetClipboardTextFn = nullptr;
  io.GetClipboardTextFn = nullptr;
}

// A config file that exists but does not parse is said so instead of silently showing the
// defaults, and the first Save keeps it under a name of its own, logged and in the status line.
TEST_F(WindowFrameTest, UnreadableConfigIsSaidAndKeptBySave) {
  const std::string path = utils::Settings().ModuleConfigPath;
  const std::string original = "\xEF\xBB\xBF{\"nodeName\":\"n1\",\"custom\":42}";
  std::ofstream(path, std::ios::trunc) << original;
  form_.initialized = false;
  Frame();
  Frame();
  EXPECT_TRUE(window_.Has("unreadable_notice"));
  Click("Save");
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(utils::Settings().ConfigsFolder)) {
    if (e.path().filename().string().rfind("Keldo_Node_Config.json.unreadable-", 0) == 0) {
      kept.push_back(e.path().string());
    }
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadAll(kept[0]), original);
  EXPECT_EQ(form_.Status(),
            (StatusLine{"Config saved; the unreadable previous file was kept as " + kept[0],
                        kStatusOrange}));
  EXPECT_NE(utils::WindowLogStr().find("it was kept as: " + kept[0]), std::string::npos);
  EXPECT_FALSE(window_.Has("unreadable_notice"));
}

TEST_F(WindowFrameTest, AutoScrollHoldsTheEndOnlyWhileTicked) {
  Click("Logs");
  for (int i = 0; i < 300; ++i) utils::Log("scroll line " + std::to_string(i));
  Frame();
  ASSERT_TRUE(state_.logs.autoScrollCheckbox);
  ASSERT_GT(state_.logs.ml.scroll_max, 0);
  EXPECT_FLOAT_EQ(state_.logs.ml.scroll_y, state_.logs.ml.scroll_max);
  ASSERT_TRUE(window_.Wheel("##log_list", 5, draw_));
  Frame();
  EXPECT_FLOAT_EQ(state_.logs.ml.scroll_y, state_.logs.ml.scroll_max);  // undone

  Click("Auto-scroll");
  EXPECT_FALSE(state_.logs.autoScrollCheckbox);
  ASSERT_TRUE(window_.Wheel("##log_list", 5, draw_));
  Frame();
  const float held = state_.logs.ml.scroll_y;
  EXPECT_LT(held, state_.logs.ml.scroll_max);
  for (int i = 0; i < 20; ++i) utils::Log("more " + std::to_string(i));
  Frame();
  Frame();
  EXPECT_FLOAT_EQ(state_.logs.ml.scroll_y, held);  // the position holds

  Click("Auto-scroll");
  EXPECT_FLOAT_EQ(state_.logs.ml.scroll_y, state_.logs.ml.scroll_max);
}

TEST_F(WindowFrameTest, FolderButtonsLogAndOpen) {
  Click("Open Configs Folder");
  Click("Logs");
  Click("Open Logs Folder");
  // The openers run on tasks of their own, so the two may finish in either order.
  const std::string configs_then_logs =
      utils::Settings().ConfigsFolder + "\n" + utils::Settings().LogLocation + "\n";
  const std::string logs_then_configs =
      utils::Settings().LogLocation + "\n" + utils::Settings().ConfigsFolder + "\n";
  EXPECT_TRUE(WaitFor([&] {
    const std::string opened = ReadAll(root_ + "/opened");
    return opened == configs_then_logs || opened == logs_then_configs;
  })) << ReadAll(root_ + "/opened");
  const std::string log = utils::WindowLogStr();
  EXPECT_NE(log.find("Opening configs folder: " + utils::Settings().ConfigsFolder), std::string::npos);
  EXPECT_NE(log.find("Opening logs folder: " + utils::Settings().LogLocation), std::string::npos);
  // The openers' tasks end after they wrote; they are joined before the test ends.
  WaitForOpenersForTesting();
}

TEST_F(WindowFrameTest, ExitButtonEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Click("Exit"), ::testing::ExitedWithCode(0), "");
}

// The shortcuts, keys only: Ctrl+S saves the form and Ctrl+Shift+S saves and restarts;
// Ctrl+Page Down switches to Logs, Ctrl+F then typing filters the log, Escape clears the filter;
// Ctrl+Page Up and Ctrl+(Shift+)Tab switch back and forth.
TEST_F(WindowFrameTest, ShortcutsSaveSwitchTabsAndFilter) {
  constexpr int kTab = 43, kS = 22, kF = 9, kPageUp = 75, kPageDown = 78, kEscape = 41;
  const auto ctrl = HeadlessWindow::kCtrl, shift = HeadlessWindow::kShift;
  form_.fields.at("priority").text = "50";
  window_.Key(kS, ctrl, draw_);
  EXPECT_EQ(Saved()["priority"], 50);
  EXPECT_EQ(restarts_.load(), 0);
  form_.fields.at("priority").text = "51";
  window_.Key(kS, ctrl | shift, draw_);
  EXPECT_EQ(Saved()["priority"], 51);
  ASSERT_TRUE(WaitFor([&] { return restarts_.load() == 1; }));

  window_.Key(kPageDown, ctrl, draw_);
  EXPECT_EQ(inputs_.tab, WindowTab::kLogs);
  window_.Key(kS, ctrl, draw_);  // nothing to save from the Logs tab
  EXPECT_EQ(restarts_.load(), 1);
  utils::Log("needle one");
  utils::Log("hay");
  window_.Key(kF, ctrl, draw_);
  Type("needle");
  EXPECT_STREQ(state_.logs.filter, "needle");
  EXPECT_EQ(state_.logs.matches, 1);
  window_.Key(kEscape, 0, draw_);
  EXPECT_STREQ(state_.logs.filter, "");

  window_.Key(kPageUp, ctrl, draw_);
  EXPECT_EQ(inputs_.tab, WindowTab::kConfiguration);
  window_.Key(kTab, ctrl, draw_);
  EXPECT_EQ(inputs_.tab, WindowTab::kLogs);
  window_.Key(kF, ctrl, draw_);  // from Configuration too: to Logs, into the filter
  window_.Key(kTab, ctrl | shift, draw_);
  EXPECT_EQ(inputs_.tab, WindowTab::kConfiguration);
}

// The caret handed to the input method: none until a field is edited, then inside that field
// at its caret, moving right with the text typed and back to the start with Home; none again
// once the field is left.
TEST_F(WindowFrameTest, InputMethodGetsTheCaretOfTheFieldBeingEdited) {
  EXPECT_EQ(InputMethodCaret(), std::nullopt);
  Click("edit##nodeName");
  const ItemRect field = window_.rects().at("edit##nodeName");
  const std::optional<CaretRect> first = InputMethodCaret();
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(first->x, field.min.x - 1);
  EXPECT_LE(first->x, field.max.x);
  EXPECT_GE(first->y, field.min.y);
  EXPECT_LE(first->y + first->h, field.max.y + 1);
  EXPECT_GT(first->h, 0);
  Type("wide text");
  const std::optional<CaretRect> typed = InputMethodCaret();
  ASSERT_TRUE(typed.has_value());
  EXPECT_GT(typed->x, first->x);
  EXPECT_EQ(typed->y, first->y);
  window_.Key(74, 0, draw_);  // Home
  ASSERT_TRUE(InputMethodCaret().has_value());
  EXPECT_LT(InputMethodCaret()->x, first->x);
  window_.Key(41, 0, draw_);  // Escape leaves the field
  EXPECT_EQ(InputMethodCaret(), std::nullopt);
  EXPECT_EQ(form_.fields.at("nodeName").text, "n1");  // and leaves it as it was
}

// A field whose text the file holds as bytes that are not UTF-8 is named beside its label until a
// save writes it as shown; the other fields are not.
TEST_F(WindowFrameTest, FieldsNotAsStoredAreNamedUntilSaved) {
  // A secret written with one Latin-1 byte, as a module or a hand edit may leave it.
  std::ofstream(utils::Settings().ModuleConfigPath, std::ios::trunc)
      << "{\"nodeName\":\"n1\",\"apiKey\":\"SECRET\xE9" "123\"}";
  form_.initialized = false;  // filled again from this file
  Frame();
  EXPECT_TRUE(window_.Has("text_note##apiKey"));
  EXPECT_FALSE(window_.Has("text_note##nodeName"));
  Click("Save");
  EXPECT_FALSE(window_.Has("text_note##apiKey"));
  // The original was kept whole before the save rewrote it, and the status line says where.
  EXPECT_NE(form_.Status().msg.find(".invalid-text-"), std::string::npos) << form_.Status().msg;
}

// The unreadable-file notice breaks its line between the error and what Save does; a control
// character in the error itself is still drawn as a box.
TEST(UnreadableNoticeTest, BreaksAfterTheError) {
  EXPECT_EQ(UnreadableNoticeBody("error reading config file: a\nb"),
            "error reading config file: a\xEF\xBF\xBD" "b\nShowing default values. Save keeps the "
            "unreadable file beside the new one (.unreadable-<time>) and writes these values.");
}

// The window's scale from the screen's density: quarter steps from 96 dpi, and no scale-up
// from a screen size that cannot be real (a virtual output of -1 mm, 1 mm or 0 mm).
TEST(WindowScaleTest, FromScreenDensity) {
  const struct {
    float ddpi;
    float scale;
  } cases[] = {
      {96, 1},     {120, 1.25f}, {144, 1.5f}, {192, 2},  {288, 3},   {384, 4},
      {80, 1},     {600, 4},     {0, 1},      {-1, 1},   {-32512, 1}, {32512, 1},
      {1300, 1},   {20, 1},      {NAN, 1},    {INFINITY, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ddpi);
    EXPECT_EQ(ScaleForDpi(c.ddpi), c.scale);
  }
}

// The scale the user chose, from the screen's resources as xrdb writes them: the last Xft.dpi
// entry counts; other resources, a value that is no density and lookalike names do not.
TEST(WindowScaleTest, FromXftDpiResource) {
  const struct {
    const char* resources;
    std::optional<float> dpi;
  } cases[] = {
      {"Xft.dpi:\t144\n", 144.f},
      {"Xcursor.size:\t24\nXft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 192.f},
      {"Xft.dpi: 120.5", 120.5f},
      {"Xft.dpi:\t96\nXft.dpi:\t144\n", 144.f},
      {"Xft.dpi:\t144\r\n", 144.f},
      {"", std::nullopt},
      {"Xft.dpix:\t144\n*dpi:\t144\n", std::nullopt},
      {"Xft.dpi:\t\n", std::nullopt},
      {"Xft.dpi:\tlarge\n", std::nullopt},
      {"Xft.dpi:\t144px\n", std::nullopt},
      {"Xft.dpi:\t0\n", std::nullopt},
      {"Xft.dpi:\t-96\n", std::nullopt},
      {"Xft.dpi:\tnan\n", std::nullopt},
      {"Xft.dpi:\t100000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resources);
    EXPECT_EQ(XftDpiFromResources(c.resources), c.dpi);
  }
  EXPECT_EQ(ScaleForXftDpi(96), 1);
  EXPECT_EQ(ScaleForXftDpi(144), 1.5f);
  EXPECT_EQ(ScaleForXftDpi(192), 2);
  EXPECT_EQ(ScaleForXftDpi(120), 1.25f);  // not rounded: the user's choice is exact
  EXPECT_EQ(ScaleForXftDpi(72), 1);       // the window's floor
  EXPECT_EQ(ScaleForXftDpi(960), 4);
}

}  // namespace
}  // namespace display
