#include "display/window_link/window_wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace display {
namespace {

// Every frame comes out of a stream as it went in, whatever pieces the stream arrives in, and
// every body decodes to what was encoded.
TEST(WindowWireTest, FramesSurviveAnyCutOfTheStream) {
  WindowHello hello;
  hello.settings.ModuleName = "Keldo_Node";
  hello.settings.ConfigsFolder = "/data/🎬 configs";
  hello.settings.ModuleConfigPath = std::string("/c/x\0y.json", 11);  // any bytes travel
  hello.settings.IsTray = true;
  hello.web_ui_port = 8265;
  hello.node_log_port = 8267;
  hello.tab = WindowTab::kLogs;
  const std::string long_line(300000, 'x');
  const std::vector<std::string> frames = {
      EncodeHello(hello),
      EncodeState(WindowState{{true, false, true, true}, true, false}),
      EncodeLogLines(LogLines{true, 42, "a\n\x1b[31mred\x1b[0m\n\n"}),
      EncodeLogLines(LogLines{false, 45, long_line + "\n"}),
      EncodeShow(ShowRequest{WindowTab::kConfiguration, "token-1"}),
      EncodeEmpty(WireType::kExit),
      EncodeNotify(utils::AppEvent{utils::AppEventKind::kConfigSaveFailed, 0, "disk full"}),
      EncodeTab(WireType::kTab, WindowTab::kLogs),
      EncodeWindowHello(),
  };
  std::string stream;
  for (const std::string& f : frames) stream += f;

  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    std::vector<std::pair<WireType, std::string>> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.Feed(std::string_view(stream).substr(at, piece));
      for (;;) {
        auto next = reader.Next();
        ASSERT_TRUE(next) << next.error().message;
        if (!*next) break;
        got.emplace_back((*next)->type, std::string((*next)->body));
      }
    }
    ASSERT_EQ(got.size(), frames.size());

    auto h = DecodeHello(got[0].second);
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h->settings.ModuleName, "Keldo_Node");
    EXPECT_EQ(h->settings.ConfigsFolder, "/data/🎬 configs");
    EXPECT_EQ(h->settings.ModuleConfigPath, hello.settings.ModuleConfigPath);
    EXPECT_TRUE(h->settings.IsTray);
    EXPECT_FALSE(h->settings.IsProd);
    EXPECT_EQ(h->web_ui_port, 8265);
    EXPECT_EQ(h->node_log_port, 8267);
    EXPECT_EQ(h->tab, WindowTab::kLogs);
    EXPECT_EQ(HelloVersion(got[0].second), kWireVersion);

    auto st = DecodeState(got[1].second);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, (WindowState{{true, false, true, true}, true, false}));

    auto l1 = DecodeLogLines(got[2].second);
    ASSERT_TRUE(l1);
    EXPECT_TRUE(l1->reset);
    EXPECT_EQ(l1->first, 42u);
    EXPECT_EQ(l1->text, "a\n\x1b[31mred\x1b[0m\n\n");
    auto l2 = DecodeLogLines(got[3].second);
    ASSERT_TRUE(l2);
    EXPECT_FALSE(l2->reset);
    EXPECT_EQ(l2->text.size(), long_line.size() + 1);

    auto show = DecodeShow(got[4].second);
    ASSERT_TRUE(show);
    EXPECT_EQ(show->tab, WindowTab::kConfiguration);
    EXPECT_EQ(show->activation_token, "token-1");
    EXPECT_EQ(got[5].first, WireType::kExit);
    auto notify = DecodeNotify(got[6].second);
    ASSERT_TRUE(notify);
    EXPECT_EQ(notify->kind, utils::AppEventKind::kConfigSaveFailed);
    EXPECT_EQ(notify->detail, "disk full");
    auto tab = DecodeTab(got[7].second);
    ASSERT_TRUE(tab);
    EXPECT_EQ(*tab, WindowTab::kLogs);
    EXPECT_EQ(got[8].first, WireType::kWindowHello);
    EXPECT_EQ(HelloVersion(got[8].second), kWireVersion);
  }
}

// A peer's malformed frames are errors, never reads past the body or giant allocations.
TEST(WindowWireTest, MalformedInputIsRefused) {
  const std::string state = EncodeState(WindowState{});
  EXPECT_FALSE(DecodeState(std::string_view(state).substr(5, 0)));      // body too short
  EXPECT_FALSE(DecodeState(std::string(state.substr(5)) + "x"));       // left over
  EXPECT_FALSE(DecodeHello("\xff\xff\xff\x7f"));                       // text past the end
  EXPECT_FALSE(DecodeLogLines(std::string("\0\0\0\0\0\0\0\0\0a", 10)));  // not whole lines
  EXPECT_FALSE(DecodeNotify(std::string("\x09\0\0\0\0\0\0\0\0\0\0\0\0", 13)));  // no such kind
  EXPECT_FALSE(DecodeTab(std::string("\x02\0\0\0", 4)));                 // no such tab

  for (const std::string& header : {std::string("\0\0\0\0", 4), std::string("\xff\xff\xff\xff")}) {
    FrameReader reader;
    reader.Feed(header);
    EXPECT_FALSE(reader.Next());
  }
}

// Hellos of another version are told apart from malformed ones before anything else is read: a
// hello from before versions (it opens with a path's length), a later version, and one too
// short to hold a version.
TEST(WindowWireTest, HelloVersionsAreChecked) {
  WindowHello hello;
  hello.settings.ExePath = "/usr/lib/keldo/node/Keldo_Node_Tray";
  const std::string current = EncodeHello(hello).substr(5);
  std::string unversioned = current.substr(4);  // the layout before versions
  std::string later = current;
  later[0] = static_cast<char>(later[0] + 1);
  const struct {
    const char* name;
    std::string body;
    std::optional<std::uint32_t> version;
    bool decodes;
  } cases[] = {
      {"current", current, kWireVersion, true},
      {"before versions", unversioned, static_cast<std::uint32_t>(hello.settings.ExePath.size()),
       false},
      {"later", later, kWireVersion + 1, false},
      {"too short", std::string("\x02\x00", 2), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HelloVersion(c.body), c.version);
    EXPECT_EQ(HelloVersion(c.body) == kWireVersion, c.decodes);
    EXPECT_EQ(static_cast<bool>(DecodeHello(c.body)), c.decodes);
  }
  EXPECT_NE(WireMismatchMessage().find("restart the program"), std::string::npos);
}

}  // namespace
}  // namespace display
