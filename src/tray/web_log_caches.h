#pragma once
// The web log's two shared answers, each built once per change of the window log and queued on
// every connection that asks while the log stands still: the plain-text page, and the browser
// page's first live reply (the log from its oldest line). Responses are sent straight from the
// log's blocks that a snapshot pins, never from copies, so readers of one generation share those
// bytes and readers of different generations share the blocks they have in common: however many
// readers, the memory is the log plus what left it while they read.
//
// Internal to the web log server (it names the HTTP library's types). Threads: any; each cache
// rebuilds and queues under its own lock, so a rebuild on one thread never releases an answer
// another is queuing. Failure: Queue returns false when the answer could not be built or queued.

#include <microhttpd.h>

#include <cstdint>

#include "tray/web_log_page.h"
#include "utils/base/mutex.h"

namespace tray {

inline constexpr const char* kPlainTextType = "text/plain; charset=utf-8";

// Headers of every response of the browser's views: the page's policy, no type sniffing, no
// referrer, and how long a browser may keep it. False if one could not be added.
bool AddPageHeaders(MHD_Response* response, const char* content_type, const char* cache);

// A live reply, sent from the snapshot's blocks, which the response holds until it is gone.
// nullptr if it could not be built.
MHD_Response* BuildLive(const WebLogLiveReply& live);

// The plain-text page for the log's current generation.
class PageCache {
 public:
  PageCache() = default;
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;
  ~PageCache();

  // Queues the current page on `connection`.
  bool Queue(MHD_Connection* connection);
  // Lets go of a page the log has moved past, so that an idle server pins no old blocks.
  void ReleaseIfStale();

 private:
  utils::Mutex mu_;
  MHD_Response* page_ GUARDED_BY(mu_) = nullptr;
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
};

// The browser page's first live reply, the same for every page opened while the log stands still.
class FirstReplyCache {
 public:
  FirstReplyCache() = default;
  FirstReplyCache(const FirstReplyCache&) = delete;
  FirstReplyCache& operator=(const FirstReplyCache&) = delete;
  ~FirstReplyCache();

  bool Queue(MHD_Connection* connection);

 private:
  utils::Mutex mu_;
  MHD_Response* reply_ GUARDED_BY(mu_) = nullptr;
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace tray
