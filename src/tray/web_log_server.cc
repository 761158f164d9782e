// Index of this file:
// [SECTION] Limits
// [SECTION] Requests: the library's callbacks, the Host check, the answers
// [SECTION] Listening sockets and the serving threads (Daemon)
// [SECTION] Public API: the Host rule, starting and stopping
// Rooms of their own: the connection slots and their eviction rule (web_log_slots.h), the shared
// answers (web_log_caches.h), the browser's page (web_log_page.h).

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

#include "tray/web_log_caches.h"
#include "tray/web_log_page.h"
#include "tray/web_log_slots.h"
#include "utils/base/text.h"
#include "utils/base/thread_start.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"

namespace tray {
namespace {

//-------------------------------------------------------------------------------------------------
// [SECTION] Limits
//-------------------------------------------------------------------------------------------------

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
//-------------------------------------------------------------------------------------------------
// [SECTION] Requests: the library's callbacks, the Host check, the answers
//-------------------------------------------------------------------------------------------------

// What the library's callbacks reach.
struct ServeContext {
  PageCache* page;
  ConnectionSlots* slots;
};

ConnectionSlots::Conn* SlotOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<ConnectionSlots::Conn*>(info->socket_context) : nullptr;
}

// What one request has shown so far; lives from its headers until MHD reports it finished.
struct RequestState {
  bool host_refused = false;
  std::uint64_t body_bytes = 0;
};

MHD_Result QueueStatic(MHD_Connection* connection, unsigned status, const char* text) {
  MHD_Response* response = MHD_create_response_from_buffer(
      std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  (void)MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kPlainTextType);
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
    context->slots->Serving(SlotOf(connection), true, std::chrono::steady_clock::now());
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
  context->slots->Serving(SlotOf(connection), false, std::chrono::steady_clock::now());
  context->page->ReleaseIfStale();
}

void ConnectionNotice(void* cls, MHD_Connection* connection, void** socket_context,
                      MHD_ConnectionNotificationCode code) {
  auto* context = static_cast<ServeContext*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) *socket_context = context->slots->Started(info->connect_fd);
  } else {
    context->slots->Closed(static_cast<ConnectionSlots::Conn*>(*socket_context));
    *socket_context = nullptr;
  }
}

//-------------------------------------------------------------------------------------------------
// [SECTION] Listening sockets and the serving threads (Daemon)
//-------------------------------------------------------------------------------------------------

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
// and keeps the slots, and the library's pool that answers. Every thread starts in Start, and
// connections are taken from the listening socket's queue only after Open(), so the server can
// say it serves once nothing can fail any more and before any page is answered.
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
    if (open_fd_ >= 0) ::close(open_fd_);
  }

  // Lets the accept thread take connections (those that came meanwhile wait in the queue).
  void Open() {
    const std::uint64_t one = 1;
    (void)!::write(open_fd_, &one, sizeof one);
  }

  static utils::Result<std::unique_ptr<Daemon>> Start(int listen_fd, PageCache* page,
                                                      const std::string& what) {
    std::unique_ptr<Daemon> d(new Daemon(listen_fd, page));
    d->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->wake_fd_ < 0) return utils::SysError(what + ": eventfd", errno);
    d->open_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->open_fd_ < 0) return utils::SysError(what + ": eventfd", errno);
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
    for (;;) {  // until Open() or the end
      pollfd gate[2] = {{open_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(gate, 2, -1) < 0 && errno != EINTR) return;
      if (gate[1].revents != 0) return;
      if (gate[0].revents != 0) break;
    }
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // The header deadlines are checked once a second while connections are open; an idle
      // server sleeps until one comes.
      const int ready = ::poll(fds, 2, slots_.Empty() ? -1 : 1000);
      if (ready < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (ready > 0 && (fds[0].revents & POLLIN) != 0) AcceptAll();
      slots_.Expire(std::chrono::steady_clock::now());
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
      if (!slots_.Add(fd, std::chrono::steady_clock::now())) {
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
  int open_fd_ = -1;
  ConnectionSlots slots_{{kMaxConnections, std::chrono::seconds(kHeaderSeconds),
                          std::chrono::seconds(kIdleSeconds)}};
  ServeContext context_;
  MHD_Daemon* daemon_ = nullptr;
  std::thread acceptor_;
};

}  // namespace

//-------------------------------------------------------------------------------------------------
// [SECTION] Public API: the Host rule, starting and stopping
//-------------------------------------------------------------------------------------------------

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
  // Said once every thread runs, so it never precedes a start error, and before the first
  // request is answered, so every page shows this line.
  utils::Log("Web log available at http://localhost:" + std::to_string(port));
  (*d4)->Open();
  (*d6)->Open();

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
