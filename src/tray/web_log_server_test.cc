#include "tray/web_log_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "utils/log.h"
#include "utils/settings.h"

namespace tray {
namespace {

using std::chrono::steady_clock;

// A listening socket on one loopback address, closed with the object. Without SO_REUSEPORT, as a
// foreign program holding the port would be.
class PortHolder {
 public:
  PortHolder(bool ipv6, int port) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = -1;
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      addr.sin6_addr = in6addr_loopback;
      int yes = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ok_ = rc == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A base port with `count` ports free on both loopback addresses (other tests may run in
// parallel, so the range is chosen at random and checked).
int FreePortRange(int count) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int base = pick(rng);
    bool all_free = true;
    for (int p = base; p < base + count && all_free; ++p) {
      all_free = PortHolder(false, p).ok() && PortHolder(true, p).ok();
    }
    if (all_free) return base;
  }
  return -1;
}

struct Reply {
  int status = -1;  // -1: no answer
  std::string body;
  std::string content_type;
};

Reply Send(const std::string& address, int port, const std::string& method, const std::string& path,
           const std::string& host) {
  httplib::Client client(address, port);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(5));
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers.emplace("Host", host);
  if (method == "POST" || method == "PUT") req.body = "ignored=1";
  auto res = client.send(req);
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Content-Type")};
}

// Polls until the page answers on `port` or the deadline passes.
bool WaitForPage(int port) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (steady_clock::now() < deadline) {
    if (Send("127.0.0.1", port, "GET", "/", "localhost").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool LogHas(const std::string& line) {
  return utils::WindowLogStr().find(line + "\n") != std::string::npos;
}

// Runs server() on a thread of its own; stops and joins it at the end of the scope.
class RunningServer {
 public:
  RunningServer() : thread_([this] { server_.server(); }) {}
  ~RunningServer() {
    server_.Stop();
    thread_.join();
  }
  WebLogServer& get() { return server_; }

 private:
  WebLogServer server_;
  std::thread thread_;
};

// Runs first, while nothing in this process has logged yet.
TEST(WebLogServerTest, EmptyLogIsAnEmptyPage) {
  ASSERT_EQ(utils::WindowLogStr(), "") << "this case needs a process that has not logged";
  const int base = FreePortRange(1);
  ASSERT_GT(base, 0);
  WebLogServer server;
  std::thread t([&] { (void)server.startServer(base); });
  ASSERT_TRUE(WaitForPage(base));
  Reply r = Send("127.0.0.1", base, "GET", "/", "localhost");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  // The "available" line is the only one logged so far.
  EXPECT_EQ(r.body, "Web log available at http://localhost:" + std::to_string(base) + "\n");
  server.Stop();
  t.join();
}

TEST(IsLoopbackHostTest, Table) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"localhost:8267", true},
      {"LocalHost:1", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8268", true},
      {"[::1]", true},
      {"[::1]:8267", true},
      {"localhost:", true},
      {"", false},
      {"example.com", false},
      {"localhost.example.com", false},
      {"127.0.0.1.nip.io", false},
      {"127.0.0.2", false},
      {"[::2]:8267", false},
      {"::1", false},
      {"localhost:80x", false},
      {"localhost:8267:1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"localhost:1234567", false},
      {"10.0.0.1:8267", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << '"' << c.host << '"';
  }
}

// Given [::1]:base held by another program, the server gives 127.0.0.1:base back (no leaked
// half-bound port), moves to base + 1 and answers every path and method there on both
// addresses with the log, byte for byte, unless the Host header names another machine.
TEST(WebLogServerTest, FallsBackPastAHalfBusyPortAndServesAnyRequest) {
  const int base = FreePortRange(2);
  ASSERT_GT(base, 0);
  PortHolder busy_v6(true, base);
  ASSERT_TRUE(busy_v6.ok());
  utils::NodeLogPort = base;

  RunningServer running;
  ASSERT_TRUE(WaitForPage(base + 1));
  EXPECT_EQ(utils::NodeLogPort.load(), base + 1);
  EXPECT_TRUE(LogHas("Port " + std::to_string(base) + " is not available, trying next port..."));
  EXPECT_TRUE(LogHas("Web log available at http://localhost:" + std::to_string(base + 1)));
  EXPECT_TRUE(PortHolder(false, base).ok()) << "127.0.0.1:" << base << " was not released";

  // A second copy of the program cannot share the port.
  WebLogServer second;
  EXPECT_FALSE(second.startServer(base + 1).ok());

  utils::Log("50% done \x1b[32mgreen\x1b[0m <b>&amp;</b> %s %d");
  const std::string log = utils::WindowLogStr();
  const std::string port = std::to_string(base + 1);
  struct Case {
    const char* address;
    const char* method;
    const char* path;
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1", "GET", "/", "localhost:" + port, 200},
      {"127.0.0.1", "GET", "/some/other/path?x=1&y=%20", "127.0.0.1:" + port, 200},
      {"127.0.0.1", "POST", "/submit", "localhost", 200},
      {"127.0.0.1", "PUT", "/", "LOCALHOST:" + port, 200},
      {"127.0.0.1", "DELETE", "/x", "localhost", 200},
      {"127.0.0.1", "OPTIONS", "/", "localhost", 200},
      {"127.0.0.1", "TRACE", "/", "localhost", 200},
      {"::1", "GET", "/", "[::1]:" + port, 200},
      {"::1", "POST", "/a/b", "localhost:" + port, 200},
      {"127.0.0.1", "GET", "/", "attacker.example:" + port, 403},
      {"::1", "POST", "/", "rebound.example", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.method + " " + c.path + " Host: " + c.host);
    Reply r = Send(c.address, base + 1, c.method, c.path, c.host);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, log);
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.body.find("green"), std::string::npos);
    }
  }

  // HEAD gets the headers of the page and no body.
  httplib::Client client("127.0.0.1", base + 1);
  auto head = client.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

// A request body is read and skipped, so the next request on the same kept-alive connection
// still gets its own answer instead of a 400 for the left-over body bytes.
TEST(WebLogServerTest, RequestAfterABodyOnTheSameConnectionIsAnswered) {
  const int base = FreePortRange(1);
  ASSERT_GT(base, 0);
  utils::NodeLogPort = base;
  RunningServer running;
  ASSERT_TRUE(WaitForPage(base));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(base));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string body = utils::WindowLogStr();
  // Sends one request and reads exactly one response (headers, then Content-Length bytes).
  auto exchange = [fd](const std::string& request) {
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) answer += c;
    const std::string length_header = "Content-Length: ";
    const std::size_t at = answer.find(length_header);
    if (at == std::string::npos) return answer;
    std::size_t remaining = std::stoul(answer.substr(at + length_header.size()));
    char buf[65536];
    for (ssize_t n; remaining > 0 && (n = ::read(fd, buf, std::min(sizeof buf, remaining))) > 0;) {
      answer.append(buf, n);
      remaining -= static_cast<std::size_t>(n);
    }
    return answer;
  };
  const std::string status_and_length =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Larger than httplib's read buffer, so an unread body would be parsed as the next request.
  const std::string post_body(100000, 'z');
  for (const std::string& request : {"POST /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                         std::to_string(post_body.size()) + "\r\n\r\n" + post_body,
                                     std::string("GET /b HTTP/1.1\r\nHost: localhost\r\n\r\n")}) {
    SCOPED_TRACE(request.substr(0, 40));
    const std::string answer = exchange(request);
    EXPECT_EQ(answer.rfind(status_and_length, 0), 0u) << answer;
    ASSERT_GE(answer.size(), body.size());
    EXPECT_EQ(answer.substr(answer.size() - body.size()), body);
  }
  ::close(fd);
}

// With all five ports busy the server logs five refusals, leaves NodeLogPort one above the last
// port tried and returns.
TEST(WebLogServerTest, GivesUpAfterFiveBusyPorts) {
  const int base = FreePortRange(kWebLogPortTries);
  ASSERT_GT(base, 0);
  std::vector<std::unique_ptr<PortHolder>> held;
  for (int p = base; p < base + kWebLogPortTries; ++p) {
    held.push_back(std::make_unique<PortHolder>(false, p));
    ASSERT_TRUE(held.back()->ok());
  }
  utils::NodeLogPort = base;
  WebLogServer server;
  server.server();  // returns by itself
  EXPECT_EQ(utils::NodeLogPort.load(), base + kWebLogPortTries);
  for (int p = base; p < base + kWebLogPortTries; ++p) {
    EXPECT_TRUE(LogHas("Port " + std::to_string(p) + " is not available, trying next port..."));
  }
  EXPECT_FALSE(LogHas("Web log available at http://localhost:" + std::to_string(base + 4)));
}

}  // namespace
}  // namespace tray
