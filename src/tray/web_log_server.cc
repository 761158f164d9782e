#include "tray/web_log_server.h"

#include <errno.h>
#include <microhttpd.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tray/web_log_page.h"
#include "utils/base/text.h"
#include "utils/base/thread_start.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"

namespace tray {
namespace {

constexpr const char* kContentType = "text/plain; charset=utf-8";
// Nothing reads a request body; it is counted and dropped, and a body beyond this (announced or
// chunked) ends the connection with a 413 so that a local client cannot keep the server busy.
constexpr std::uint64_t kMaxRequestBody = std::uint64_t{1} << 20;
// Connections served at once per address. Each costs two descriptors (the library's and the one
// kept to end it) and a small buffer, not a thread; the ceiling keeps both addresses together
// well under the usual limit of 1024 open files. When it is reached, the connection that has
// waited longest without a request in progress gives way to the new one, so no number of idle
// or trickling clients can lock a fresh one out.
constexpr std::size_t kMaxConnections = 150;
// Room for connections that were told to go but that the library has not closed yet. The
// library splits its own limit among its threads and holds, unanswered, a connection handed to a
// full one, so its limit is set to what one thread may get; the slots above are the real limit.
constexpr std::size_t kClosingSlack = 32;
// A connection with no traffic for this long is closed, and one that has not started its next
// request this long after its last answer too: a browser reloading the page keeps its
// connection, a client that stalls or trickles gives its place back.
constexpr unsigned kIdleSeconds = 30;
// A new connection must have sent its first request's headers within this: long enough for any
// client on this machine, short enough that a slow sender cannot keep a place.
constexpr unsigned kHeaderSeconds = 10;
// Threads per address: one per core of the machines this runs on is enough to keep up with
// a local browser and with a load test alike.
constexpr unsigned kThreadsPerAddress = 2;
// The page's send buffer, shared by the connections that read that page.
constexpr std::size_t kSendBlock = std::size_t{256} * 1024;

// The page for the log's current generation, shared by every response that is being sent. A
// response is sent straight from the log's blocks that its snapshot pins, with no copy, so
// readers of one generation share those bytes and readers of different generations share the
// blocks they have in common: however many readers, the memory is the log plus what left it
// while they read.
class PageCache {
 public:
  PageCache() = default;
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;
  ~PageCache() {
    if (page_ != nullptr) MHD_destroy_response(page_);
  }

  // Queues the current page on `connection`. False if it could not be built or queued.
  bool Queue(MHD_Connection* connection) {
    utils::MutexLock lock(&mu_);
    const std::uint64_t generation = utils::WindowLogGeneration();
    if (page_ == nullptr || generation != generation_) {
      utils::LogSnapshot snapshot = utils::WindowLogSnapshot();
      MHD_Response* fresh = Build(snapshot);
      if (fresh == nullptr) return false;
      if (page_ != nullptr) MHD_destroy_response(page_);  // in-flight responses keep their blocks
      page_ = fresh;
      generation_ = snapshot.generation();
    }
    // Queued under mu_ so that a rebuild on another thread cannot release the page in between.
    return MHD_queue_response(connection, MHD_HTTP_OK, page_) == MHD_YES;
  }

  // Lets go of a page the log has moved past, so that an idle server pins no old blocks.
  void ReleaseIfStale() {
    utils::MutexLock lock(&mu_);
    if (page_ != nullptr && utils::WindowLogGeneration() != generation_) {
      MHD_destroy_response(page_);
      page_ = nullptr;
    }
  }

 private:
  static MHD_Response* Build(const utils::LogSnapshot& snapshot) {
    auto* held = new utils::LogSnapshot(snapshot);
    MHD_Response* response = MHD_create_response_from_callback(
        held->size(), kSendBlock,
        [](void* cls, std::uint64_t pos, char* buf, std::size_t max) -> ssize_t {
          const auto* page = static_cast<const utils::LogSnapshot*>(cls);
          const std::size_t n = page->Read(static_cast<std::size_t>(pos), buf, max);
          return n > 0 ? static_cast<ssize_t>(n) : MHD_CONTENT_READER_END_OF_STREAM;
        },
        held, [](void* cls) { delete static_cast<utils::LogSnapshot*>(cls); });
    if (response == nullptr) {
      delete held;
      return nullptr;
    }
    if (MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kContentType) != MHD_YES ||
        MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept") != MHD_YES) {
      MHD_destroy_response(response);
      return nullptr;
    }
    return response;
  }

  utils::Mutex mu_;
  MHD_Response* page_ GUARDED_BY(mu_) = nullptr;
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
};

// The connections of one address: when each last started waiting for a request, and a descriptor
// of its socket that this side keeps, so that it can end the connection (shutdown) without racing
// the library closing and reusing its own descriptor number.
class Slots {
 public:
  struct Conn {
    int own_fd = -1;       // our duplicate of the socket
    bool serving = false;  // a request's headers are in and its answer is not done
    bool first = true;     // no request finished on it yet
    bool ending = false;   // shut down, waiting for the library to close it
    std::chrono::steady_clock::time_point since;  // of the current state
  };

  Slots() = default;
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  ~Slots() {
    for (auto& [conn, owned] : conns_) ::close(conn->own_fd);
  }

  // A socket just accepted (`fd`), before the library gets it. Ends the connection that has
  // waited longest if the slots are full. False if no duplicate could be made.
  bool Add(int fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    utils::MutexLock lock(&mu_);
    MakeRoomLocked(kMaxConnections - 1);
    auto conn = std::make_unique<Conn>();
    conn->own_fd = own;
    conn->since = std::chrono::steady_clock::now();
    pending_[fd] = conn.get();
    conns_.emplace(conn.get(), std::move(conn));
    ++live_;
    return true;
  }

  // The library refused the socket it was given (and closed it).
  void Refused(int fd) {
    utils::MutexLock lock(&mu_);
    auto it = pending_.find(fd);
    if (it == pending_.end()) return;
    Forget(it->second);
    pending_.erase(it);
  }

  // Makes room for a descriptor when the process ran out of them.
  void EndOldest() {
    utils::MutexLock lock(&mu_);
    MakeRoomLocked(live_ > 0 ? live_ - 1 : 0);
  }

  // Ends the connections whose headers are overdue.
  void Expire() {
    const auto now = std::chrono::steady_clock::now();
    utils::MutexLock lock(&mu_);
    for (auto& [conn, owned] : conns_) {
      if (conn->serving || conn->ending) continue;
      const auto allowed = std::chrono::seconds(conn->first ? kHeaderSeconds : kIdleSeconds);
      if (now - conn->since > allowed) End(conn);
    }
  }

  // No connection open or on its way: nothing has a deadline.
  bool Empty() {
    utils::MutexLock lock(&mu_);
    return conns_.empty();
  }

  // The library's connection callbacks.
  void Started(MHD_Connection* connection, void** socket_context) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    utils::MutexLock lock(&mu_);
    auto it = pending_.find(info->connect_fd);
    if (it == pending_.end()) return;
    *socket_context = it->second;
    pending_.erase(it);
  }
  void Closed(void* socket_context) {
    if (socket_context == nullptr) return;
    utils::MutexLock lock(&mu_);
    Forget(static_cast<Conn*>(socket_context));
  }
  void Serving(MHD_Connection* connection, bool serving) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) return;
    utils::MutexLock lock(&mu_);
    auto* conn = static_cast<Conn*>(info->socket_context);
    if (!serving && conn->serving) conn->first = false;
    conn->serving = serving;
    conn->since = std::chrono::steady_clock::now();
  }

 private:
  // Ends connections until at most `keep` are left that were not told to end: first those that
  // wait for a request, the longest waiting first, then, if every one is being answered, the
  // oldest answer.
  void MakeRoomLocked(std::size_t keep) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    while (live_ > keep) {
      Conn* victim = nullptr;
      for (auto& [conn, owned] : conns_) {
        if (conn->ending) continue;
        if (victim == nullptr || (victim->serving && !conn->serving) ||
            (victim->serving == conn->serving && conn->since < victim->since)) {
          victim = conn;
        }
      }
      if (victim == nullptr) return;
      End(victim);
    }
  }

  void End(Conn* conn) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // The library sees the end on its next read or write and closes the connection.
    (void)::shutdown(conn->own_fd, SHUT_RDWR);
    conn->ending = true;
    --live_;
  }

  void Forget(Conn* conn) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!conn->ending) --live_;
    ::close(conn->own_fd);
    conns_.erase(conn);
  }

  utils::Mutex mu_;
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_ GUARDED_BY(mu_);
  // By the library's descriptor, until it starts.
  std::unordered_map<int, Conn*> pending_ GUARDED_BY(mu_);
  std::size_t live_ GUARDED_BY(mu_) = 0;  // connections not told to end
};

// What the library's callbacks reach.
struct ServeContext {
  PageCache* page;
  Slots* slots;
};

// What one request has shown so far; lives from its headers until MHD reports it finished.
struct RequestState {
  bool host_refused = false;
  std::uint64_t body_bytes = 0;
};

MHD_Result QueueStatic(MHD_Connection* connection, unsigned status, const char* text) {
  MHD_Response* response = MHD_create_response_from_buffer(
      std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  (void)MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kContentType);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

// A body that passes the cap while it arrives (chunked: no length told in advance). The library
// takes a response only before the body or after all of it, and closing alone resets the
// connection under a client that is still sending, so the client would never learn why. The 413
// is written to the socket here, where the library has nothing of this request queued, and the
// library then closes the connection without reading the rest; the client reads the answer
// before the reset.
MHD_Result RefuseBodyMidway(MHD_Connection* connection) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 23\r\n\r\n"
      "Request body too large\n";
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) {
    // A small write on a socket that has sent nothing of this request fits at once; if it did
    // not, the connection ends without it, as before.
    (void)::send(info->connect_fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return MHD_NO;
}

// Headers of every response of the browser's views: the page's policy, no type sniffing, no
// referrer, and how long a browser may keep it.
bool AddPageHeaders(MHD_Response* response, const char* content_type, const char* cache) {
  return MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type) ==
             MHD_YES &&
         MHD_add_response_header(response, "Content-Security-Policy", kWebLogPagePolicy) ==
             MHD_YES &&
         MHD_add_response_header(response, "X-Content-Type-Options", "nosniff") == MHD_YES &&
         MHD_add_response_header(response, "Referrer-Policy", "no-referrer") == MHD_YES &&
         MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cache) == MHD_YES;
}

// A live reply, sent from the snapshot's blocks, which the response holds until it is gone.
MHD_Response* BuildLive(const WebLogLiveReply& live) {
  std::vector<MHD_IoVec> body;
  for (std::string_view piece : live.pieces) body.push_back({piece.data(), piece.size()});
  auto* held = new utils::LogSnapshot(live.snapshot);
  MHD_Response* response = MHD_create_response_from_iovec(
      body.data(), static_cast<unsigned>(body.size()),
      [](void* cls) { delete static_cast<utils::LogSnapshot*>(cls); }, held);
  if (response == nullptr) {
    delete held;
    return nullptr;
  }
  if (!AddPageHeaders(response, kContentType, "no-store") ||
      MHD_add_response_header(response, "X-Log-Next", live.next.c_str()) != MHD_YES ||
      MHD_add_response_header(response, "X-Log-Start", live.start) != MHD_YES ||
      MHD_add_response_header(response, "X-Log-More", live.more ? "1" : "0") != MHD_YES) {
    MHD_destroy_response(response);
    return nullptr;
  }
  return response;
}

// A page's first live reply (the log from its oldest line) is the same for every page opened
// while the log stands still, so, as the plain page, it is built once per change of the log.
class FirstReplyCache {
 public:
  bool Queue(MHD_Connection* connection) {
    utils::MutexLock lock(&mu_);
    if (reply_ == nullptr || utils::WindowLogGeneration() != generation_) {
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

 private:
  utils::Mutex mu_;
  MHD_Response* reply_ GUARDED_BY(mu_) = nullptr;
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
};

// The browser's views: the page, its script and style (static, never copied) and the live
// endpoint.
MHD_Result QueuePageView(MHD_Connection* connection, WebLogView view) {
  MHD_Response* response = nullptr;
  if (view == WebLogView::kLive) {
    const char* at = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "at");
    if (at == nullptr || *at == '\0') {
      // Never destroyed: a serving thread may still use it while the process exits.
      static FirstReplyCache* first = new FirstReplyCache();
      return first->Queue(connection) ? MHD_YES : MHD_NO;
    }
    response = BuildLive(FollowWebLog(at));
  } else {
    const WebLogAsset asset = WebLogPageAsset(view);
    response = MHD_create_response_from_buffer(
        asset.body.size(), const_cast<char*>(asset.body.data()), MHD_RESPMEM_PERSISTENT);
    if (response != nullptr &&
        (!AddPageHeaders(response, asset.content_type, "no-cache") ||
         (view == WebLogView::kPage &&
          MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept") != MHD_YES))) {
      MHD_destroy_response(response);
      response = nullptr;
    }
  }
  if (response == nullptr) return MHD_NO;
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

// The Host check: a request naming a host that is not this machine's loopback may come from a
// web page whose DNS name was rebound to 127.0.0.1, and must not read the log. No Host at all is
// served (browsers always send one). A control byte in the value is refused; the HTTP library
// itself ends a header value at a NUL byte, so what follows a NUL never reaches this check (no
// browser can send one, so the rebinding protection does not depend on it).
bool HostAllowed(MHD_Connection* connection) {
  const char* value = nullptr;
  std::size_t size = 0;
  if (MHD_lookup_connection_value_n(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST,
                                    std::strlen(MHD_HTTP_HEADER_HOST), &value, &size) != MHD_YES) {
    return true;
  }
  return value != nullptr && IsLoopbackHost(std::string_view(value, size));
}

// Called by MHD once the headers are in, once per piece of request body, and once more after the
// body; any method and path gets the log, as plain text unless a browser asks for the page.
MHD_Result HandleRequest(void* cls, MHD_Connection* connection, const char* url,
                         const char* /*method*/, const char* /*version*/,
                         const char* /*upload_data*/, std::size_t* upload_data_size,
                         void** req_cls) {
  auto* context = static_cast<ServeContext*>(cls);
  auto* state = static_cast<RequestState*>(*req_cls);
  if (state == nullptr) {
    state = new RequestState();
    *req_cls = state;
    context->slots->Serving(connection, true);
    state->host_refused = !HostAllowed(connection);
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxRequestBody) {
      return QueueStatic(connection, MHD_HTTP_CONTENT_TOO_LARGE, "Request body too large\n");
    }
    return MHD_YES;  // the body, if any, comes next
  }
  if (*upload_data_size > 0) {
    // The body is dropped as it arrives, so a chunked one is held to the same cap.
    state->body_bytes += *upload_data_size;
    *upload_data_size = 0;
    if (state->body_bytes > kMaxRequestBody) return RefuseBodyMidway(connection);
    return MHD_YES;
  }
  if (state->host_refused) return QueueStatic(connection, MHD_HTTP_FORBIDDEN, "Forbidden\n");
  const WebLogView view = ChooseWebLogView(
      url != nullptr ? url : "",
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT));
  if (view != WebLogView::kPlainText) return QueuePageView(connection, view);
  return context->page->Queue(connection) ? MHD_YES : MHD_NO;
}

void RequestDone(void* cls, MHD_Connection* connection, void** req_cls,
                 MHD_RequestTerminationCode /*toe*/) {
  auto* context = static_cast<ServeContext*>(cls);
  delete static_cast<RequestState*>(*req_cls);
  *req_cls = nullptr;
  context->slots->Serving(connection, false);
  context->page->ReleaseIfStale();
}

void ConnectionNotice(void* cls, MHD_Connection* connection, void** socket_context,
                      MHD_ConnectionNotificationCode code) {
  auto* context = static_cast<ServeContext*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    context->slots->Started(connection, socket_context);
  } else {
    context->slots->Closed(*socket_context);
    *socket_context = nullptr;
  }
}

// A listening socket on one loopback address. SO_REUSEADDR lets a restarted program take the port
// back from TIME_WAIT; SO_REUSEPORT is left out on purpose so that a second copy of the program
// cannot bind the same port. Close-on-exec: the worker and the desktop opener must not inherit it.
utils::Result<int> Listen(bool ipv6, int port) {
  const char* address = ipv6 ? "[::1]" : "127.0.0.1";
  const std::string what = std::string("listen tcp ") + address + ":" + std::to_string(port);
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return utils::SysError(what, errno);
  int yes = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int rc;
  if (ipv6) {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return utils::SysError(what, err);
  }
  return fd;
}

// Serves `listen_fd` (which it takes over) on threads of its own until destroyed: one that accepts
// and keeps the slots, and the library's pool that answers.
class Daemon {
 public:
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    if (acceptor_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
      acceptor_.join();
    }
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);  // joins its threads, closes its sockets
    ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  static utils::Result<std::unique_ptr<Daemon>> Start(int listen_fd, PageCache* page,
                                                      const std::string& what) {
    std::unique_ptr<Daemon> d(new Daemon(listen_fd, page));
    d->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->wake_fd_ < 0) return utils::SysError(what + ": eventfd", errno);
    errno = 0;
    d->daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET |
            MHD_USE_ITC,
        0, nullptr, nullptr, HandleRequest, &d->context_, MHD_OPTION_THREAD_POOL_SIZE,
        kThreadsPerAddress, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(2 * (kMaxConnections + kClosingSlack)), MHD_OPTION_CONNECTION_TIMEOUT,
        kIdleSeconds, MHD_OPTION_NOTIFY_COMPLETED, RequestDone, &d->context_,
        MHD_OPTION_NOTIFY_CONNECTION, ConnectionNotice, &d->context_, MHD_OPTION_END);
    if (d->daemon_ == nullptr) {
      // The port is bound by now, so what failed is the daemon's own start: its threads (a
      // process or thread limit) or its event queue.
      const int err = errno;
      return utils::SysError(what + ": cannot start its threads", err != 0 ? err : EAGAIN);
    }
    Daemon* raw = d.get();
    utils::Result<std::thread> acceptor =
        utils::StartThread("weblog-accept", [raw] { raw->AcceptLoop(); });
    if (!acceptor) {
      return utils::Error{what + ": cannot start its threads: " + acceptor.error().message};
    }
    d->acceptor_ = std::move(*acceptor);
    return d;
  }

 private:
  Daemon(int listen_fd, PageCache* page) : listen_fd_(listen_fd), context_{page, &slots_} {}

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // The header deadlines are checked once a second while connections are open; an idle
      // server sleeps until one comes.
      const int ready = ::poll(fds, 2, slots_.Empty() ? -1 : 1000);
      if (ready < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (ready > 0 && (fds[0].revents & POLLIN) != 0) AcceptAll();
      slots_.Expire();
    }
  }

  void AcceptAll() {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Out of descriptors: end the longest waiting connection so that the next try finds one.
        if (errno == EMFILE || errno == ENFILE) slots_.EndOldest();
        return;  // EAGAIN (all taken) or a failure that the next poll retries
      }
      if (!slots_.Add(fd)) {
        ::close(fd);
        slots_.EndOldest();
        continue;
      }
      if (MHD_add_connection(daemon_, fd, reinterpret_cast<sockaddr*>(&addr), len) != MHD_YES) {
        slots_.Refused(fd);  // the library closed it
      }
    }
  }

  int listen_fd_;
  int wake_fd_ = -1;
  Slots slots_;
  ServeContext context_;
  MHD_Daemon* daemon_ = nullptr;
  std::thread acceptor_;
};

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  for (char c : host) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty()) {
    if (port[0] != ':' || port.size() > 6) return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return utils::EqualsIgnoringAsciiCase(name, "localhost") || name == "127.0.0.1" ||
         name == "[::1]";
}

utils::Status WebLogServer::startServer(int port) {
  if (port <= 0 || port > 65535) {
    return utils::Error{"listen tcp :" + std::to_string(port) + ": invalid port"};
  }
  utils::Result<int> v4 = Listen(false, port);
  if (!v4) return v4.error();
  utils::Result<int> v6 = Listen(true, port);
  if (!v6) {
    ::close(*v4);  // half-bound: give the IPv4 port back
    return v6.error();
  }
  // Logged before the first request can be answered, so every page shows this line.
  utils::Log("Web log available at http://localhost:" + std::to_string(port));
  PageCache page;  // outlives both daemons (declared first, destroyed last)
  const std::string where = "serving the web log on port " + std::to_string(port);
  auto d4 = Daemon::Start(*v4, &page, where);
  if (!d4) {
    ::close(*v6);
    start_failed_ = true;
    return d4.error();
  }
  auto d6 = Daemon::Start(*v6, &page, where);
  if (!d6) {
    start_failed_ = true;
    return d6.error();  // d4 stops and closes its socket on the way out
  }

  utils::MutexLock lock(&mu_);
  while (!stop_requested_) changed_.wait(mu_);
  return utils::Status::Ok();
}

utils::Status WebLogServer::server() {
  for (int tries = 0; tries < kWebLogPortTries; ++tries) {
    {
      utils::MutexLock lock(&mu_);
      if (stop_requested_) return utils::Status::Ok();
    }
    const std::int64_t port = utils::NodeLogPort.load();
    start_failed_ = false;
    const utils::Status status = startServer(static_cast<int>(port));
    if (status.ok()) return status;
    // The port was free; another port would not bring the threads that could not start.
    if (start_failed_) return status;
    utils::Log("Port " + std::to_string(port) + " is not available, trying next port...");
    utils::NodeLogPort.fetch_add(1);
  }
  utils::Log("Error starting web log server: no free port from " +
             std::to_string(utils::NodeLogPort.load() - kWebLogPortTries) + " to " +
             std::to_string(utils::NodeLogPort.load() - 1));
  return utils::Status::Ok();
}

void WebLogServer::Stop() {
  utils::MutexLock lock(&mu_);
  stop_requested_ = true;
  changed_.notify_all();
}

}  // namespace tray
