#pragma once
// The web log's connection slots for one address: which connections are open, what each is
// doing (waiting for its first request, being answered, idle between requests) and since when,
// and the eviction rule that keeps a fresh client from being locked out. The server's accept
// thread adds sockets; the HTTP library's threads report starts, requests and closes.
//
// Each slot keeps a duplicate of its socket, so that a connection is ended (shutdown) without
// racing the library closing and reusing its own descriptor number; the library then sees the end
// on its next read or write and closes its side, which frees the slot.
//
// Threads: every member may be called from any thread. Failure: Add fails only when no duplicate
// descriptor can be made; nothing else fails.

#include <chrono>
#include <cstddef>
#include <memory>
#include <unordered_map>

#include "utils/base/mutex.h"

namespace tray {

class ConnectionSlots {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t capacity;           // connections not told to end
    std::chrono::seconds header;    // a new connection's first request headers are due
    std::chrono::seconds idle;      // a later request must start this long after the last answer
  };
  struct Conn;  // the library's socket context for one connection

  explicit ConnectionSlots(Limits limits);
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;
  ~ConnectionSlots();

  // A socket just accepted (`fd`), before the library gets it. When the slots are full, first
  // ends the connection that has waited longest for a request, or, if every one is being
  // answered, the oldest answer. False if no duplicate could be made.
  bool Add(int fd, Clock::time_point now);
  // The library refused the socket it was given (and closed it).
  void Refused(int fd);
  // Makes room for a descriptor when the process ran out of them: ends one connection by the
  // same rule.
  void EndOldest();
  // Ends the connections whose first headers or next request are overdue.
  void Expire(Clock::time_point now);
  // No connection open or on its way: nothing has a deadline.
  bool Empty();

  // The library started serving the socket `fd` that Add was given: its context, or nullptr when
  // it is not ours (refused meanwhile).
  Conn* Started(int fd);
  // The library closed the connection.
  void Closed(Conn* conn);
  // A request's headers are in (true), or its answer is done (false).
  void Serving(Conn* conn, bool serving, Clock::time_point now);

 private:
  void MakeRoomLocked(std::size_t keep) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void End(Conn* conn) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Forget(Conn* conn) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Limits limits_;
  utils::Mutex mu_;
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_ GUARDED_BY(mu_);
  // By the library's descriptor, until it starts.
  std::unordered_map<int, Conn*> pending_ GUARDED_BY(mu_);
  std::size_t live_ GUARDED_BY(mu_) = 0;  // connections not told to end
};

}  // namespace tray
