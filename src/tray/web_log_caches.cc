/*
 * Builds and caches the two answers that many connections share: the plain-text log page and the
 * first live reply. Each cache keeps one MHD response and the log generation it was built from. It
 * rebuilds under its lock when the window log's generation moves on, and queues that same response
 * on every connection that asks. Each response owns a heap copy of a log snapshot, freed by the
 * response's cleanup callback, so the blocks it reads stay pinned until the response is gone.
 */
#include "tray/web_log_caches.h"

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "utils/runtime/log.h"

namespace tray {
namespace {

// The page's send buffer, shared by the connections that read that page.
constexpr std::size_t kSendBlock = std::size_t{256} * 1024;

MHD_Response* BuildPage(const utils::LogSnapshot& snapshot) {
  // From here on the heap copy belongs to the response; the free callback passed below deletes it
  // when the response is destroyed.
  auto* held = new utils::LogSnapshot(snapshot);
  MHD_Response* response = MHD_create_response_from_callback(
      held->size(), kSendBlock,
      [](void* cls, std::uint64_t pos, char* buf, std::size_t max) -> ssize_t {
        const auto* page = static_cast<const utils::LogSnapshot*>(cls);
        const std::size_t n = page->Read(static_cast<std::size_t>(pos), buf, max);
        // A zero-length read is reported as the end of the stream rather than as zero bytes.
        return n > 0 ? static_cast<ssize_t>(n) : MHD_CONTENT_READER_END_OF_STREAM;
      },
      held, [](void* cls) { delete static_cast<utils::LogSnapshot*>(cls); });
  if (response == nullptr) {
    // No response took the snapshot, so it is freed here.
    delete held;
    return nullptr;
  }
  if (MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kPlainTextType) !=
          MHD_YES ||
      MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept") != MHD_YES) {
    // Destroying the response also runs its free callback, which deletes the snapshot.
    MHD_destroy_response(response);
    return nullptr;
  }
  return response;
}

}  // namespace

bool AddPageHeaders(MHD_Response* response, const char* content_type, const char* cache) {
  return MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type) ==
             MHD_YES &&
         MHD_add_response_header(response, "Content-Security-Policy", kWebLogPagePolicy) ==
             MHD_YES &&
         MHD_add_response_header(response, "X-Content-Type-Options", "nosniff") == MHD_YES &&
         MHD_add_response_header(response, "Referrer-Policy", "no-referrer") == MHD_YES &&
         MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cache) == MHD_YES;
}

MHD_Response* BuildLive(const WebLogLiveReply& live) {
  std::vector<MHD_IoVec> body;
  // Each piece points into the snapshot's blocks; held keeps those blocks alive after live goes
  // away, for as long as the response lives.
  for (std::string_view piece : live.pieces) body.push_back({piece.data(), piece.size()});
  auto* held = new utils::LogSnapshot(live.snapshot);
  MHD_Response* response = MHD_create_response_from_iovec(
      body.data(), static_cast<unsigned>(body.size()),
      [](void* cls) { delete static_cast<utils::LogSnapshot*>(cls); }, held);
  if (response == nullptr) {
    delete held;
    return nullptr;
  }
  if (!AddPageHeaders(response, kPlainTextType, "no-store") ||
      MHD_add_response_header(response, "X-Log-Next", live.next.c_str()) != MHD_YES ||
      MHD_add_response_header(response, "X-Log-Start", live.start) != MHD_YES ||
      MHD_add_response_header(response, "X-Log-More", live.more ? "1" : "0") != MHD_YES) {
    MHD_destroy_response(response);
    return nullptr;
  }
  return response;
}

PageCache::~PageCache() {
  utils::MutexLock lock(&mu_);
  if (page_ != nullptr) MHD_destroy_response(page_);
}

bool PageCache::Queue(MHD_Connection* connection) {
  utils::MutexLock lock(&mu_);
  const std::uint64_t generation = utils::WindowLogGeneration();
  // page_ is nullptr on the first call and after ReleaseIfStale. For example, a page built at
  // generation 7 is rebuilt once the log reports 8.
  if (page_ == nullptr || generation != generation_) {
    utils::LogSnapshot snapshot = utils::WindowLogSnapshot();
    MHD_Response* fresh = BuildPage(snapshot);
    if (fresh == nullptr) return false;
    if (page_ != nullptr) MHD_destroy_response(page_);  // in-flight responses keep their blocks
    page_ = fresh;
    // The snapshot's own generation is stored, not the one read above. If the log changed in
    // between, the next call still matches and does not rebuild needlessly.
    generation_ = snapshot.generation();
  }
  // Queued under mu_ so that a rebuild on another thread cannot release the page in between.
  return MHD_queue_response(connection, MHD_HTTP_OK, page_) == MHD_YES;
}

void PageCache::ReleaseIfStale() {
  utils::MutexLock lock(&mu_);
  if (page_ != nullptr && utils::WindowLogGeneration() != generation_) {
    MHD_destroy_response(page_);
    page_ = nullptr;
  }
}

FirstReplyCache::~FirstReplyCache() {
  utils::MutexLock lock(&mu_);
  if (reply_ != nullptr) MHD_destroy_response(reply_);
}

bool FirstReplyCache::Queue(MHD_Connection* connection) {
  utils::MutexLock lock(&mu_);
  if (reply_ == nullptr || utils::WindowLogGeneration() != generation_) {
    // An empty cursor never takes FollowWebLog's generation-only shortcut, so this reply always
    // carries a snapshot read from the oldest line.
    const WebLogLiveReply live = FollowWebLog("");
    MHD_Response* fresh = BuildLive(live);
    if (fresh == nullptr) return false;
    if (reply_ != nullptr) MHD_destroy_response(reply_);  // in-flight replies keep theirs
    reply_ = fresh;
    generation_ = live.snapshot.generation();
  }
  // Queued under mu_ so that a rebuild on another thread cannot release the reply in between.
  return MHD_queue_response(connection, MHD_HTTP_OK, reply_) == MHD_YES;
}

}  // namespace tray
