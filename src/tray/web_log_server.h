#pragma once
// The web log page: a small HTTP server that answers every request, whatever its path or method,
// with the window log as plain text. It listens on the loopback addresses only (127.0.0.1 and
// ::1, both on the same port) and refuses requests whose Host header is present but not a
// loopback name (or holds a control byte), so neither other machines nor web pages that rebind a
// DNS name to 127.0.0.1 can read the log, which may hold paths and keys. Request bodies are read
// and dropped; one beyond 1 MiB, chunked or not, is answered 413 and its connection closed.
//
// Ownership and threads: a WebLogServer is owned by the thread that runs server() or startServer()
// on it; Stop() may be called from any thread and makes a running startServer() return. Each
// address is served by a small fixed set of event-driven threads, so slow or idle connections
// never hold up another client: a connection must send its first request's headers within 10 s
// and start each later one within 30 s of the last answer, and when an address's 150 places are
// taken the connection that has waited longest gives way to the new one. All of them are joined before startServer() returns. Responses are sent straight from
// shared snapshots of the window log (utils::LogSnapshot), never from copies, so readers cost
// about the log's size however many there are and however the log changes while they read.
//
// Failure: a port counts as taken unless both loopback addresses bind. A half-bound pair releases
// the address it did get, so no port leaks. startServer() returns its error as a value without
// logging it. server() logs "Port <port> is not available, trying next port..." for a port it
// could not bind and tries the next; when the serving threads cannot start it logs
// "Error starting web log server: <error>" and stops, and after the last busy port it logs
// that no port was free, so a missing page always has a line saying why.

#include <atomic>
#include <condition_variable>
#include <string_view>

#include "utils/base/mutex.h"
#include "utils/base/result.h"

namespace tray {

inline constexpr int kWebLogPortTries = 5;

// True for a Host header naming this machine's loopback: "localhost" (any case), "127.0.0.1" or
// "[::1]", each with or without ":<port>".
bool IsLoopbackHost(std::string_view host);

class WebLogServer {
 public:
  WebLogServer() = default;
  WebLogServer(const WebLogServer&) = delete;
  WebLogServer& operator=(const WebLogServer&) = delete;

  // `startServer`: binds `port` on both loopback addresses or returns the error at once without
  // logging. Once bound, starts the serving threads (an error, not logged, if they cannot
  // start), then logs "Web log available at http://localhost:<port>" and serves until Stop() (no
  // error). The line comes only once it serves, and before any request is answered; a failed
  // accept or client write ends one connection at most, never the serving.
  utils::Status startServer(int port);

  // `server`: tries utils::NodeLogPort and the ports above it, kWebLogPortTries in all, logging
  // "Port <port> is not available, trying next port..." and raising NodeLogPort after each busy
  // port. Returns after the last busy port, after a start failure, or when a try ended without an
  // error. Called on one thread only. Busy ports are logged here and give no error (the program
  // serves on without its web log); the error returned, not logged, is a free port whose serving
  // threads could not be started, a start failure that ends the program.
  utils::Status server();

  // Makes a running or later startServer()/server() return. Callable from any thread.
  void Stop();

 private:
  utils::Mutex mu_;
  std::condition_variable_any changed_;
  bool stop_requested_ GUARDED_BY(mu_) = false;
  bool start_failed_ = false;    // the last startServer() bound its port but could not serve it
};

}  // namespace tray
