#include "tray/web_log_slots.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tray {

struct ConnectionSlots::Conn {
  int own_fd = -1;       // our duplicate of the socket
  bool serving = false;  // a request's headers are in and its answer is not done
  bool first = true;     // no request finished on it yet
  bool ending = false;   // shut down, waiting for the library to close it
  Clock::time_point since;  // of the current state
};

ConnectionSlots::ConnectionSlots(Limits limits) : limits_(limits) {}

ConnectionSlots::~ConnectionSlots() {
  utils::MutexLock lock(&mu_);
  for (auto& [conn, owned] : conns_) ::close(conn->own_fd);
}

bool ConnectionSlots::Add(int fd, Clock::time_point now) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  utils::MutexLock lock(&mu_);
  MakeRoomLocked(limits_.capacity > 0 ? limits_.capacity - 1 : 0);
  auto conn = std::make_unique<Conn>();
  conn->own_fd = own;
  conn->since = now;
  pending_[fd] = conn.get();
  conns_.emplace(conn.get(), std::move(conn));
  ++live_;
  return true;
}

void ConnectionSlots::Refused(int fd) {
  utils::MutexLock lock(&mu_);
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  Forget(it->second);
  pending_.erase(it);
}

void ConnectionSlots::EndOldest() {
  utils::MutexLock lock(&mu_);
  MakeRoomLocked(live_ > 0 ? live_ - 1 : 0);
}

void ConnectionSlots::Expire(Clock::time_point now) {
  utils::MutexLock lock(&mu_);
  for (auto& [conn, owned] : conns_) {
    if (conn->serving || conn->ending) continue;
    if (now - conn->since > (conn->first ? limits_.header : limits_.idle)) End(conn);
  }
}

bool ConnectionSlots::Empty() {
  utils::MutexLock lock(&mu_);
  return conns_.empty();
}

ConnectionSlots::Conn* ConnectionSlots::Started(int fd) {
  utils::MutexLock lock(&mu_);
  auto it = pending_.find(fd);
  if (it == pending_.end()) return nullptr;
  Conn* conn = it->second;
  pending_.erase(it);
  return conn;
}

void ConnectionSlots::Closed(Conn* conn) {
  if (conn == nullptr) return;
  utils::MutexLock lock(&mu_);
  Forget(conn);
}

void ConnectionSlots::Serving(Conn* conn, bool serving, Clock::time_point now) {
  if (conn == nullptr) return;
  utils::MutexLock lock(&mu_);
  if (!serving && conn->serving) conn->first = false;
  conn->serving = serving;
  conn->since = now;
}

// Ends connections until at most `keep` are left that were not told to end: first those that
// wait for a request, the longest waiting first, then, if every one is being answered, the
// oldest answer.
void ConnectionSlots::MakeRoomLocked(std::size_t keep) {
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

void ConnectionSlots::End(Conn* conn) {
  // The library sees the end on its next read or write and closes the connection.
  (void)::shutdown(conn->own_fd, SHUT_RDWR);
  conn->ending = true;
  --live_;
}

void ConnectionSlots::Forget(Conn* conn) {
  if (!conn->ending) --live_;
  ::close(conn->own_fd);
  conns_.erase(conn);
}

}  // namespace tray
