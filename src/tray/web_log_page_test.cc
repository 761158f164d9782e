#include "tray/web_log_page.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "utils/runtime/log.h"

namespace tray {
namespace {

TEST(WebLogViewTest, AcceptTable) {
  struct Case {
    const char* accept;  // nullptr: no Accept header
    WebLogView view;
  } cases[] = {
      // Browsers: a page load names HTML first.
      {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
       "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7",
       WebLogView::kPage},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", WebLogView::kPage},
      {"application/xhtml+xml", WebLogView::kPage},
      {"TEXT/HTML", WebLogView::kPage},
      {" text/html ; charset=utf-8 ; q=0.5 , text/plain;q=0.4", WebLogView::kPage},
      // Scripts and tools: today's plain text.
      {nullptr, WebLogView::kPlainText},
      {"", WebLogView::kPlainText},
      {"*/*", WebLogView::kPlainText},
      {"text/*", WebLogView::kPlainText},
      {"text/plain", WebLogView::kPlainText},
      {"text/plain, text/html;q=0.5", WebLogView::kPlainText},
      {"text/html;q=0.5, text/plain", WebLogView::kPlainText},
      {"text/html, text/plain", WebLogView::kPlainText},  // a tie: the client knows plain text
      {"text/html;q=0", WebLogView::kPlainText},
      {"text/html;q=0.000", WebLogView::kPlainText},
      {"text/html;q=2", WebLogView::kPlainText},  // malformed quality counts as 0
      {"text/htmlx", WebLogView::kPlainText},
      {"image/avif,image/webp,*/*;q=0.8", WebLogView::kPlainText},  // a favicon fetch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept != nullptr ? c.accept : "(none)");
    EXPECT_EQ(ChooseWebLogView("/", c.accept), c.view);
    EXPECT_EQ(ChooseWebLogView("/any/path", c.accept), c.view);
  }
  // The page's own files answer whatever the Accept.
  const char* browser = "text/html,*/*;q=0.8";
  EXPECT_EQ(ChooseWebLogView("/.keldo/page.js", browser), WebLogView::kScript);
  EXPECT_EQ(ChooseWebLogView("/.keldo/page.css", nullptr), WebLogView::kStyle);
  EXPECT_EQ(ChooseWebLogView("/.keldo/live", "*/*"), WebLogView::kLive);
  EXPECT_EQ(ChooseWebLogView("/.keldo/plain", browser), WebLogView::kPlainText);
  EXPECT_EQ(ChooseWebLogView("/.keldo/other", browser), WebLogView::kPage);
}

// A page following the log gets every line once across its requests, learns when it missed
// lines, and starts over (with a notice) when its cursor is from another run of the program.
TEST(WebLogLiveTest, CursorFollowsTheLog) {
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  utils::SetLogOutputFdForTesting(devnull);
  utils::Log("first");

  WebLogLiveReply reply = FollowWebLog("");
  EXPECT_STREQ(reply.start, "new");
  EXPECT_EQ(reply.Text(), utils::WindowLogStr());
  EXPECT_FALSE(reply.more);
  const std::string cursor = reply.next;
  EXPECT_EQ(cursor.substr(0, cursor.find('.')), WebLogInstance());

  reply = FollowWebLog(cursor);
  EXPECT_STREQ(reply.start, "continued");
  EXPECT_EQ(reply.Text(), "");
  EXPECT_EQ(reply.next, cursor);

  utils::Log("second <script>alert(1)</script>");
  reply = FollowWebLog(cursor);
  EXPECT_STREQ(reply.start, "continued");
  EXPECT_EQ(reply.Text(), "second <script>alert(1)</script>\n");

  for (const char* foreign : {"0123456789abcdef.0", "garbage", ".", "x.12"}) {
    SCOPED_TRACE(foreign);
    reply = FollowWebLog(foreign);
    EXPECT_STREQ(reply.start, "restart");
    EXPECT_EQ(reply.Text(), utils::WindowLogStr());
  }
  const std::string ours = std::string(WebLogInstance()) + ".";
  for (const std::string& odd : {ours + "1x", ours + "", ours + "-1"}) {
    SCOPED_TRACE(odd);
    EXPECT_STREQ(FollowWebLog(odd).start, "restart");
  }

  // A long log comes in capped replies of whole lines, a line beyond the cap whole.
  const std::string huge(kWebLogLiveMaxBytes + 10, 'h');
  const std::string big(kWebLogLiveMaxBytes * 3 / 5, 'b');
  const std::string tail = FollowWebLog(cursor).next;
  for (const std::string& line : {huge, big, big}) utils::Log(line);
  std::string followed;
  std::string at = tail;
  for (int reads = 0; reads < 3; ++reads) {
    reply = FollowWebLog(at);
    EXPECT_STREQ(reply.start, "continued");
    EXPECT_EQ(reply.more, reads < 2) << reads;
    followed += reply.Text();
    at = reply.next;
  }
  EXPECT_EQ(followed, huge + "\n" + big + "\n" + big + "\n");

  // Lines that left the log before the page asked for them.
  for (std::size_t i = 0; i < utils::kWindowLogLimit; ++i) utils::Log("filler");
  reply = FollowWebLog(cursor);
  EXPECT_STREQ(reply.start, "gap");
  EXPECT_EQ(reply.Text(), utils::WindowLogStr());

  utils::SetLogOutputFdForTesting(STDOUT_FILENO);
  ::close(devnull);
}

}  // namespace
}  // namespace tray
