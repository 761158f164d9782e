#pragma once
// Loopback ports for network tests, which share the machine with other tests running in
// parallel: a port held the way a foreign program would hold it, a range of free ports picked at
// random and checked, and waiting until something listens. Threads: any.

namespace testkit {

// A listening socket on one loopback address (IPv4 or IPv6 only), closed with the object. Without
// SO_REUSEPORT, as a foreign program holding the port would be.
class PortHolder {
 public:
  PortHolder(bool ipv6, int port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A base port with `count` ports free on both loopback addresses, or -1.
int FreePortRange(int count);

// Waits (10 s at the most) until a connection to 127.0.0.1:`port` is accepted.
bool WaitForListening(int port);

}  // namespace testkit
