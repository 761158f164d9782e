#pragma once
// The web log as a browser sees it: which view a request gets, the page with its script and
// style (compiled in), the headers that keep the page to its own files, and the replies of the
// endpoint the page follows the log with. No HTTP library types: web_log_server.cc sends what
// this decides.
//
// Views: a request whose Accept header names text/html (or XHTML) above text/plain gets the page;
// every other one (curl, scripts, "*/*", no Accept) gets the log as plain text, as before. Paths
// under /.keldo/ serve the page's script, style, live endpoint and plain text whatever the Accept.
//
// Threads: every function may be called from any thread; the assets are immutable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/runtime/log.h"

namespace tray {

enum class WebLogView { kPlainText, kPage, kScript, kStyle, kLive };

// The view for a request to `path` (without its query). `accept` is the Accept header, or
// nullptr when there is none.
WebLogView ChooseWebLogView(std::string_view path, const char* accept);

// Whether an Accept header value asks for HTML before plain text: text/html or
// application/xhtml+xml named with a quality above 0 and above that of text/plain. Wildcards
// ("*/*", "text/*") never choose HTML.
bool AcceptsHtml(std::string_view accept);

// A fixed response: the page, its script or its style.
struct WebLogAsset {
  std::string_view body;
  const char* content_type;
};
// For kPage, kScript and kStyle.
WebLogAsset WebLogPageAsset(WebLogView view);

// Headers for every response of the page's views. The policy allows the page's own script,
// style and endpoint and nothing else: no inline script or style, no other origin, no framing.
inline constexpr const char* kWebLogPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// What the live endpoint answers a page that asked for the lines after `at`: an opaque cursor
// naming this process and a line number, empty on the first request.
struct WebLogLiveReply {
  // The body: whole log lines, each followed by "\n", as pieces of `snapshot`'s blocks (valid
  // while it lives), so a reply shares the log's memory instead of copying it.
  utils::LogSnapshot snapshot;
  std::vector<std::string_view> pieces;
  std::string next;    // the cursor of the next request (X-Log-Next)
  const char* start;   // X-Log-Start: "new", "continued", "gap" (lines were dropped) or "restart"
  bool more = false;   // X-Log-More: more lines are waiting, ask again at once

  std::string Text() const;  // the body as one text
};
// Bytes of log text per reply; the page asks again at once while there is more, so a large log
// costs each request at most this much sending.
inline constexpr std::size_t kWebLogLiveMaxBytes = std::size_t{1} << 20;
WebLogLiveReply FollowWebLog(std::string_view at);

// This process's part of a cursor: random, so a page notices that the program restarted.
std::string_view WebLogInstance();

}  // namespace tray
