#include "tray/web_log_server.h"

#include <errno.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "utils/log.h"
#include "utils/settings.h"

namespace tray {
namespace {

constexpr const char* kContentType = "text/plain; charset=utf-8";
// Nothing reads a request body; the limit only keeps a local client from filling memory.
constexpr std::size_t kMaxRequestBody = std::size_t{1} << 20;
// httplib closes a keep-alive connection after 5 requests by default; a page reloaded every
// second would reconnect all the time.
constexpr std::size_t kKeepAliveRequests = 100;

// httplib keeps the listening socket to itself, and Server::stop() does nothing before
// listen_after_bind() has started, so a server that bound but never listened (its partner
// address failed) would keep the port. This wrapper reaches the socket for those two cases.
class LoopbackServer : public httplib::Server {
 public:
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  LoopbackServer() = default;
  ~LoopbackServer() override { CloseUnlistened(); }

  // Only for a socket that no listen_after_bind() has touched.
  void CloseUnlistened() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
  }

  // Wakes the accept loop, which then closes the socket itself. Works whether or not the loop
  // has started yet (it fails its first accept then).
  void ShutdownListener() {
    socket_t sock = svr_sock_.load();
    if (sock != INVALID_SOCKET) ::shutdown(sock, SHUT_RDWR);
  }

  // After listen_after_bind() returned: httplib may have closed the socket on a failed accept
  // without clearing its record, so the number is dropped here, never closed again.
  void ForgetListener() { svr_sock_.exchange(INVALID_SOCKET); }
};

void ServePage(const httplib::Request& req, httplib::Response& res) {
  if (!IsLoopbackHost(req.get_header_value("Host"))) {
    res.status = 403;
    res.set_content("Forbidden\n", kContentType);
    return;
  }
  res.status = 200;
  res.body = utils::WindowLogStr();  // a consistent snapshot, moved rather than copied again
  res.set_header("Content-Type", kContentType);
}

void Configure(LoopbackServer& server) {
  server.set_socket_options([](socket_t sock) {
    // SO_REUSEADDR lets a restarted program take the port back from TIME_WAIT; httplib's default
    // SO_REUSEPORT would also let a second copy bind the same port, which is left out on purpose.
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Child processes (the worker, the desktop opener) must not inherit the listener.
    (void)::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_payload_max_length(kMaxRequestBody);
  // Every path and every method gets the page. Routed methods have their body read (and so
  // skipped) before the handler runs, which keeps pipelined requests in step; methods that
  // httplib does not route are answered before routing.
  const std::string any_path = ".*";
  server.Get(any_path, ServePage);  // also answers HEAD, without the body
  server.Post(any_path, ServePage);
  server.Put(any_path, ServePage);
  server.Patch(any_path, ServePage);
  server.Delete(any_path, ServePage);
  server.Options(any_path, ServePage);
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    static const char* const kRouted[] = {"GET",   "HEAD",   "POST",   "PUT",
                                          "PATCH", "DELETE", "OPTIONS"};
    for (const char* method : kRouted) {
      if (req.method == method) return httplib::Server::HandlerResponse::Unhandled;
    }
    ServePage(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
}

utils::Error BindError(const char* address, int port, int err) {
  std::string what = std::string("listen tcp ") + address + ":" + std::to_string(port);
  if (err != 0) return utils::SysError(what, err);
  return utils::Error{what + ": bind failed"};
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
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
  return EqualsIgnoreCase(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

utils::Status WebLogServer::startServer(int port) {
  if (port <= 0 || port > 65535) {
    return utils::Error{"listen tcp :" + std::to_string(port) + ": invalid port"};
  }
  LoopbackServer v4;
  LoopbackServer v6;
  Configure(v4);
  Configure(v6);
  errno = 0;
  if (!v4.bind_to_port("127.0.0.1", port)) return BindError("127.0.0.1", port, errno);
  errno = 0;
  if (!v6.bind_to_port("::1", port)) {
    const int err = errno;
    v4.CloseUnlistened();  // half-bound: give the IPv4 port back
    return BindError("[::1]", port, err);
  }
  utils::Log("Web log available at http://localhost:" + std::to_string(port));

  // Each address has its own accept loop; when one fails or a stop is asked for, both end.
  struct Listener {
    LoopbackServer* server;
    bool done = false;  // guarded by mu_
    bool ok = true;     // guarded by mu_
  };
  Listener listeners[] = {{&v4}, {&v6}};
  auto run = [this](Listener* l) {
    const bool ok = l->server->listen_after_bind();
    std::lock_guard lock(mu_);
    l->server->ForgetListener();
    l->done = true;
    l->ok = ok;
    changed_.notify_all();
  };
  std::thread t4(run, &listeners[0]);
  std::thread t6(run, &listeners[1]);

  bool stopped = false;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stop_requested_ || listeners[0].done || listeners[1].done; });
    stopped = stop_requested_;
    // Under mu_ a listener that is not done still owns its socket (see ForgetListener).
    for (Listener& l : listeners) {
      if (!l.done) l.server->ShutdownListener();
    }
  }
  t4.join();
  t6.join();
  if (stopped) return utils::Status::Ok();
  return utils::Error{"serving the web log on port " + std::to_string(port) + " failed"};
}

void WebLogServer::server() {
  for (int tries = 0; tries < kWebLogPortTries; ++tries) {
    {
      std::lock_guard lock(mu_);
      if (stop_requested_) return;
    }
    const std::int64_t port = utils::NodeLogPort.load();
    if (startServer(static_cast<int>(port)).ok()) return;
    utils::Log("Port " + std::to_string(port) + " is not available, trying next port...");
    utils::NodeLogPort.fetch_add(1);
  }
}

void WebLogServer::Stop() {
  std::lock_guard lock(mu_);
  stop_requested_ = true;
  changed_.notify_all();
}

}  // namespace tray
