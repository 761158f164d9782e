#include "tray/web_log_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/web_log_fixture.h"
#include "tray/web_log_page.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"

namespace tray {
namespace {

using std::chrono::steady_clock;
using testkit::FreePortRange;
using testkit::PortHolder;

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

using WebLogServerTest = testkit::WebLogFixture;

// Runs first, while nothing in this process has logged yet.
TEST_F(WebLogServerTest, EmptyLogIsAnEmptyPage) {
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
  using namespace std::string_view_literals;
  struct Case {
    std::string_view host;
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
      // A control byte anywhere: a name cut at it would read as loopback.
      {"localhost\0"sv, false},
      {"localhost\0.attacker.example"sv, false},
      {"localhost\x01"sv, false},
      {"local\thost"sv, false},
      {"127.0.0.1\x7f"sv, false},
      {"localhost:80\r"sv, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback)
        << '"' << c.host << "\" (" << c.host.size() << ')';
  }
}

// Given [::1]:base held by another program, the server gives 127.0.0.1:base back (no leaked
// half-bound port), moves to base + 1 and answers every path and method there on both
// addresses with the log, byte for byte, unless the Host header names another machine.
TEST_F(WebLogServerTest, FallsBackPastAHalfBusyPortAndServesAnyRequest) {
  std::unique_ptr<PortHolder> busy_v6;
  const int base = StartWebLog(2, [&](int port) {
    busy_v6 = std::make_unique<PortHolder>(true, port);
    ASSERT_TRUE(busy_v6->ok());
  }, 1);
  ASSERT_GT(base, 0);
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
TEST_F(WebLogServerTest, RequestAfterABodyOnTheSameConnectionIsAnswered) {
  const int base = StartWebLog();
  ASSERT_GT(base, 0);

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
  const std::string length = "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Larger than httplib's read buffer, so an unread body would be parsed as the next request.
  const std::string post_body(100000, 'z');
  for (const std::string& request : {"POST /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                         std::to_string(post_body.size()) + "\r\n\r\n" + post_body,
                                     std::string("GET /b HTTP/1.1\r\nHost: localhost\r\n\r\n")}) {
    SCOPED_TRACE(request.substr(0, 40));
    const std::string answer = exchange(request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find(length), std::string::npos) << answer;
    ASSERT_GE(answer.size(), body.size());
    EXPECT_EQ(answer.substr(answer.size() - body.size()), body);
  }
  ::close(fd);
}

// With all five ports busy the server logs five refusals, leaves NodeLogPort one above the last
// port tried and returns.
TEST_F(WebLogServerTest, GivesUpAfterFiveBusyPorts) {
  const int base = FreePortRange(kWebLogPortTries);
  ASSERT_GT(base, 0);
  std::vector<std::unique_ptr<PortHolder>> held;
  for (int p = base; p < base + kWebLogPortTries; ++p) {
    held.push_back(std::make_unique<PortHolder>(false, p));
    ASSERT_TRUE(held.back()->ok());
  }
  utils::NodeLogPort = base;
  WebLogServer server;
  EXPECT_TRUE(server.server().ok());  // returns by itself; busy ports do not end the program
  EXPECT_EQ(utils::NodeLogPort.load(), base + kWebLogPortTries);
  for (int p = base; p < base + kWebLogPortTries; ++p) {
    EXPECT_TRUE(LogHas("Port " + std::to_string(p) + " is not available, trying next port..."));
  }
  EXPECT_FALSE(LogHas("Web log available at http://localhost:" + std::to_string(base + 4)));
  EXPECT_TRUE(LogHas("Error starting web log server: no free port from " + std::to_string(base) +
                     " to " + std::to_string(base + 4)));
}

// A client on a raw loopback socket, for requests no HTTP library would send. Reads give up after
// 10 s, far beyond any answer and far below the server's 30 s idle limit.
class RawClient {
 public:
  explicit RawClient(int port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      addr.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // False once the server closed or reset the connection.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response: its status (-1 when the connection ended first) and body. `head` responses
  // carry no body whatever their Content-Length says.
  Reply Read(bool head = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return {};
    }
    const std::string headers = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    Reply reply;
    if (headers.rfind("HTTP/1.1 ", 0) != 0) return {};
    reply.status = std::atoi(headers.c_str() + 9);
    std::size_t length = 0;
    if (std::size_t at = headers.find("\r\nContent-Length: "); at != std::string::npos) {
      length = std::stoul(headers.substr(at + 18));
    }
    if (std::size_t at = headers.find("\r\nContent-Type: "); at != std::string::npos) {
      reply.content_type = headers.substr(at + 16, headers.find("\r\n", at + 2) - at - 16);
    }
    if (head) length = 0;
    while (buffer_.size() < length) {
      if (!Fill()) return {};
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

  // Reads until `bytes` bytes of the response have come; false if the connection ended first.
  bool ReadAtLeast(std::size_t bytes) {
    while (buffer_.size() < bytes) {
      if (!Fill()) return false;
    }
    return true;
  }

  // One response whose body is handed to `sink` piece by piece instead of kept: its status
  // (-1 when the connection ended first).
  int ReadStreamed(const std::function<void(std::string_view)>& sink) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return -1;
    }
    const std::string headers = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    const std::size_t at = headers.find("\r\nContent-Length: ");
    if (headers.rfind("HTTP/1.1 ", 0) != 0 || at == std::string::npos) return -1;
    std::size_t left = std::stoul(headers.substr(at + 18));
    while (left > 0) {
      if (buffer_.empty() && !Fill()) return -1;
      const std::size_t n = std::min(left, buffer_.size());
      sink(std::string_view(buffer_).substr(0, n));
      buffer_.erase(0, n);
      left -= n;
    }
    return std::atoi(headers.c_str() + 9);
  }

  // True when the server has closed the connection already; does not wait.
  bool ClosedByServerNow() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // True when the server closes the connection (end of stream or reset) before the read limit.
  bool ClosedByServer() {
    while (buffer_.empty()) {
      char c;
      const ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      buffer_ += c;
    }
    return false;  // more bytes came instead
  }

 private:
  bool Fill() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// Given raw requests as odd clients send them, each is answered on its connection in order: every
// method gets the page, pipelined requests all get theirs, a missing Host is served (no browser
// omits it), a Host with a control byte is refused, and "Connection: close" closes at once.
TEST_F(WebLogServerTest, AnswersEveryRequestOfAConnectionInOrder) {
  const int base = StartWebLog();
  ASSERT_GT(base, 0);
  const std::string log = utils::WindowLogStr();

  const std::string chunked_body = "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string requests;
    std::vector<int> statuses;  // in order; 0 marks a HEAD answer (200 without a body)
    bool closes;                // the last request asked for "Connection: close"
  } cases[] = {
      {"pipelined GET, chunked POST, HEAD",
       "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"
       "POST /b HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_body +
           "HEAD /c HTTP/1.1\r\nHost: localhost\r\n\r\n"
           "GET /d HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       {200, 200, 0, 200},
       true},
      {"PROPFIND",
       "PROPFIND / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       {200},
       true},
      {"FOO, then GET on the same connection",
       "FOO /x HTTP/1.1\r\nHost: localhost\r\n\r\nGET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
       {200, 200},
       false},
      {"no Host, HTTP/1.1", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", {200}, true},
      {"no Host, HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", {200}, true},
      {"Host with a control byte",
       "GET / HTTP/1.1\r\nHost: localhost\x01\r\nConnection: close\r\n\r\n",
       {403},
       true},
      {"Host with DEL",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\x7f\r\nConnection: close\r\n\r\n",
       {403},
       true},
      {"Host of another machine",
       "GET / HTTP/1.1\r\nHost: rebound.example\r\nConnection: close\r\n\r\n",
       {403},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(base);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.requests));
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      SCOPED_TRACE("response " + std::to_string(i + 1));
      const bool head = c.statuses[i] == 0;
      const Reply r = client.Read(head);
      EXPECT_EQ(r.status, head ? 200 : c.statuses[i]);
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
      if (r.status == 200 && !head) {
        EXPECT_EQ(r.body, log);
      }
      if (r.status == 403) {
        EXPECT_EQ(r.body.find("Web log available"), std::string::npos);
      }
    }
    if (c.closes) {
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
}

// Given many connections that each hold the server (slow clients sending their headers a few
// bytes at a time, or idle kept-alive connections after a page), a new client still gets the
// page at once and the held connections keep working.
TEST_F(WebLogServerTest, ManySlowOrIdleConnectionsDoNotStarveANewClient) {
  const int base = StartWebLog();
  ASSERT_GT(base, 0);
  const std::string log = utils::WindowLogStr();

  enum class Hold { kSlowHeaders, kIdleKeepAlive };
  struct Case {
    const char* name;
    Hold hold;
    int connections;
  } cases[] = {{"slowloris", Hold::kSlowHeaders, 64},
               {"idle keep-alive", Hold::kIdleKeepAlive, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < c.connections; ++i) {
      held.push_back(std::make_unique<RawClient>(base));
      RawClient& h = *held.back();
      ASSERT_TRUE(h.connected());
      if (c.hold == Hold::kSlowHeaders) {
        ASSERT_TRUE(h.Send("GET / HTTP/1.1\r\nHost: loc"));
      } else {
        ASSERT_TRUE(h.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        ASSERT_EQ(h.Read().status, 200);
      }
    }
    // Every held connection is still waiting: a further byte from each of the slow ones.
    for (auto& h : held) {
      if (c.hold == Hold::kSlowHeaders) {
        ASSERT_TRUE(h->Send("al"));
      }
    }
    for (int round = 0; round < 3; ++round) {
      Reply r = Send("127.0.0.1", base, "GET", "/", "localhost");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, log);
    }
    // The held connections finish their requests and are answered too.
    for (auto& h : held) {
      ASSERT_TRUE(h->Send(c.hold == Hold::kSlowHeaders
                              ? "host\r\n\r\n"
                              : "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    }
    for (auto& h : held) EXPECT_EQ(h->Read().status, 200);
  }
}

std::size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// A numbered 64 KiB line, so a page can be checked for whole lines in order.
std::string LongLine(int number) {
  char head[16];
  std::snprintf(head, sizeof head, "%08d ", number);
  return head + std::string(64 * 1024 - 9, static_cast<char>('a' + number % 26));
}

// Given a 328 MB log of long lines that gains a line between one reader's start and the next, 32
// readers that stall part-way through pin about the log, not a page each; a reader that finishes
// gets whole consecutive lines, as the log stood at one moment.
TEST_F(WebLogServerTest, ReadersOfAChangingLogShareItsMemory) {
  constexpr int kLines = 4999;
  constexpr int kReaders = 32;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  utils::SetLogOutputFdForTesting(devnull);
  const int base = StartWebLog();
  ASSERT_GT(base, 0);
  ASSERT_TRUE(WaitForPage(base));
  int next = 0;
  for (; next < kLines; ++next) utils::Log(LongLine(next));
  const std::size_t log_bytes = utils::WindowLogSnapshot().size();
  const std::size_t before = ResidentBytes();

  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<RawClient>(base));
    ASSERT_TRUE(readers.back()->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(readers.back()->ReadAtLeast(64 * 1024));
    utils::Log(LongLine(next++));
  }
  const std::size_t held = ResidentBytes();
  EXPECT_LT(held, before + log_bytes / 2)
      << "log " << log_bytes << ", resident before readers " << before << ", with readers " << held;

  // Checked line by line as it comes, so that the test holds no copy of the page.
  constexpr std::size_t kLineBytes = 64 * 1024 + 1;
  std::string line;
  std::size_t body_bytes = 0;
  int first = -1;
  int checked = 0;
  bool in_order = true;
  const int status = readers.front()->ReadStreamed([&](std::string_view piece) {
    body_bytes += piece.size();
    while (!piece.empty()) {
      const std::size_t n = std::min(kLineBytes - line.size(), piece.size());
      line.append(piece.substr(0, n));
      piece.remove_prefix(n);
      if (line.size() < kLineBytes) break;
      if (first < 0) first = std::atoi(line.c_str());
      in_order = in_order && line == LongLine(first + checked) + "\n";
      ++checked;
      line.clear();
    }
  });
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body_bytes, log_bytes);
  EXPECT_EQ(checked, kLines);
  EXPECT_TRUE(in_order) << "lines from " << first;
  // Short lines push the 320 MB out of the process-wide log: tests after this one in the same
  // process (the binary run by hand) read the whole page hundreds of times.
  for (std::size_t i = 0; i < utils::kWindowLogLimit; ++i) utils::Log("-");
  utils::SetLogOutputFdForTesting(STDOUT_FILENO);
  ::close(devnull);
}

// Given a process limit that lets no thread start, the server returns that error, naming the
// threads, for the program to end with; it neither blames the port nor tries the others.
// Run in a child under a user id of its own, since the limit counts every thread of a user (and
// root is exempt from it).
TEST_F(WebLogServerTest, AThreadLimitAtStartIsLoggedAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id of its own";
  const int base = FreePortRange(kWebLogPortTries);
  ASSERT_GT(base, 0);
  const uid_t uid = 1700000000 + static_cast<uid_t>(::getpid() % 100000);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe work would be safe with threads about; this process has none yet.
    const rlimit one{1, 1};
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &one) != 0) {
      ::_exit(77);
    }
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    utils::SetLogOutputFdForTesting(devnull);
    utils::NodeLogPort = base;
    const std::uint64_t before = utils::WindowLogGeneration();
    WebLogServer server;
    const utils::Status served = server.server();  // returns: nothing could start
    const utils::LogSnapshot snapshot = utils::WindowLogSnapshot();
    const std::string log = snapshot.Text(snapshot.lines() - (snapshot.generation() - before));
    const bool said = !served.ok() && served.error().message.starts_with(
                                          "serving the web log on port " + std::to_string(base) +
                                          ": cannot start its threads");
    const bool blamed_port = log.find("is not available") != std::string::npos;
    const bool announced = log.find("Web log available") != std::string::npos;
    if (said && !blamed_port && !announced && utils::NodeLogPort.load() == base) ::_exit(0);
    (void)!::write(STDERR_FILENO, log.data(), log.size());  // for the failure message
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "could not set up the limit";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Given a process limit that lets only some of the serving threads start, the server says "Web
// log available" only when it then serves (and before any page is answered): a start that fails
// after the port is bound logs no success line before its error. The limit is raised one by one
// from none until the server serves, each in a child under a user id of its own that logs to a
// pipe this test reads.
TEST_F(WebLogServerTest, SaysItIsAvailableOnlyOnceItServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id of its own";
  const int base = FreePortRange(1);
  ASSERT_GT(base, 0);
  const uid_t uid = 1700000000 + static_cast<uid_t>(::getpid() % 100000) + 1;
  int failed_starts = 0;
  bool served = false;
  for (int limit = 1; limit <= 40 && !served; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit n{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
          ::setrlimit(RLIMIT_NPROC, &n) != 0) {
        ::_exit(77);
      }
      utils::SetLogOutputFdForTesting(out[1]);
      utils::NodeLogPort = base;
      WebLogServer server;
      const utils::Status status = server.startServer(base);
      ::_exit(status.ok() ? 0 : 3);
    }
    ::close(out[1]);
    std::string lines;
    bool announced = false;
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      pollfd fd{out[0], POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - steady_clock::now());
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      lines.append(buf, static_cast<std::size_t>(n));
      announced = lines.find("Web log available at http://localhost:" + std::to_string(base)) !=
                  std::string::npos;
      if (announced) break;
    }
    ::close(out[0]);
    if (announced) {
      // It serves, and the page it serves holds the line.
      const Reply r = Send("127.0.0.1", base, "GET", "/", "localhost");
      EXPECT_EQ(r.status, 200) << lines;
      EXPECT_NE(r.body.find("Web log available at"), std::string::npos) << r.body;
      served = true;
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "could not set up the limit";
    if (!served) {
      ASSERT_TRUE(WIFEXITED(status)) << "the server neither served nor returned: " << lines;
      EXPECT_EQ(WEXITSTATUS(status), 3) << lines;
      ++failed_starts;
    }
  }
  EXPECT_TRUE(served);
  EXPECT_GT(failed_starts, 1);  // the start failed at more than one of its threads
}

// Given 1,000 connections held on the two addresses, half idle after an answer and half trickling
// their headers, a fresh client on either address is still answered (the longest waiting ones give
// way), and a connection that trickles its headers is closed at the header deadline however
// steadily it sends.
TEST_F(WebLogServerTest, AFreshClientIsServedWhileThousandsOfConnectionsAreHeld) {
  rlimit files;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 4096) GTEST_SKIP() << "needs 4096 open files";
  const rlimit raised{4096, files.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  const int base = StartWebLog();
  ASSERT_GT(base, 0);
  ASSERT_TRUE(WaitForPage(base));
  const std::string log = utils::WindowLogStr();

  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 1000; ++i) {
    const bool ipv6 = i % 2 == 1;
    held.push_back(std::make_unique<RawClient>(base, ipv6));
    RawClient& h = *held.back();
    ASSERT_TRUE(h.connected()) << i;
    if (i % 4 < 2) {
      ASSERT_TRUE(h.Send("GET / HTTP/1.1\r\nHost: loc"));  // trickling: never finishes
    } else {
      ASSERT_TRUE(h.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      // An early one may already have given way to later ones.
      (void)h.Read();
    }
  }
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "[::1]" : "127.0.0.1");
    RawClient fresh(base, ipv6);
    ASSERT_TRUE(fresh.connected());
    ASSERT_TRUE(fresh.Send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    const Reply r = fresh.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, log);
  }
  held.clear();

  // A byte every half second keeps an idle timer going, not the header deadline (10 s).
  RawClient trickler(base);
  ASSERT_TRUE(trickler.Send("GET / HTTP/1.1\r\n"));
  bool closed = false;
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (!closed && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    closed = !trickler.Send("X-Slow: 1\r\n") || trickler.ClosedByServerNow();
  }
  EXPECT_TRUE(closed) << "a trickling connection kept its place for 30 s";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
}

// Given request bodies beyond the 1 MiB cap, announced or chunked, the server stops reading them
// (the client cannot push 64 MiB through), answers 413 as the server's header promises, also to
// a client that is still sending, and keeps serving everyone else.
TEST_F(WebLogServerTest, RefusesRequestBodiesBeyondTheCap) {
  const int base = StartWebLog();
  ASSERT_GT(base, 0);

  // Announced: refused from the headers alone, before any body byte.
  {
    RawClient client(base);
    ASSERT_TRUE(
        client.Send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2147483648\r\n\r\n"));
    EXPECT_EQ(client.Read().status, 413);
    EXPECT_TRUE(client.ClosedByServer());
  }
  const std::string chunked_head =
      "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  // Chunked and complete, one chunk past the cap, then the client waits for the answer.
  {
    RawClient client(base);
    std::string request = chunked_head;
    for (int i = 0; i < 17; ++i) request += chunk;
    (void)client.Send(request + "0\r\n\r\n");  // the server may stop reading before the end
    const Reply r = client.Read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Request body too large\n");
  }
  // Chunked without end: 64 KiB chunks until the server stops taking them, 64 MiB at most; the
  // answer is there to read after the connection ended under the sender.
  {
    RawClient client(base);
    ASSERT_TRUE(client.Send(chunked_head));
    std::size_t sent = 0;
    constexpr std::size_t kLimit = std::size_t{64} << 20;
    while (sent < kLimit && client.Send(chunk)) sent += 0x10000;
    EXPECT_LT(sent, kLimit) << "the server read the whole body";
    EXPECT_EQ(client.Read().status, 413);
  }
  const Reply after = Send("127.0.0.1", base, "GET", "/", "localhost");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, utils::WindowLogStr());
}

// Browsers get the page and its files under a policy that allows nothing else; every other
// client gets the log as plain text exactly as before, on both addresses.
TEST_F(WebLogServerTest, NegotiatesThePageAndServesItsFiles) {
  const int base = StartWebLog();
  ASSERT_GT(base, 0);
  utils::Log("\x1b[32mINFO\x1b[0m <img src=x onerror=alert(1)>");
  const std::string log = utils::WindowLogStr();

  const char* browser = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  struct Case {
    const char* address;
    const char* path;
    const char* accept;  // nullptr: none sent
    const char* content_type;
  } cases[] = {
      {"127.0.0.1", "/", browser, "text/html; charset=utf-8"},
      {"::1", "/anything?x=1", browser, "text/html; charset=utf-8"},
      {"127.0.0.1", "/", nullptr, "text/plain; charset=utf-8"},
      {"127.0.0.1", "/", "*/*", "text/plain; charset=utf-8"},
      {"::1", "/", "text/plain", "text/plain; charset=utf-8"},
      {"127.0.0.1", "/", "text/*", "text/plain; charset=utf-8"},
      {"127.0.0.1", "/.keldo/plain", browser, "text/plain; charset=utf-8"},
      {"127.0.0.1", "/.keldo/page.js", browser, "text/javascript; charset=utf-8"},
      {"127.0.0.1", "/.keldo/page.css", "text/css,*/*;q=0.1", "text/css; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.path + " Accept: " +
                 (c.accept != nullptr ? c.accept : "(none)"));
    httplib::Client client(c.address, base);
    httplib::Headers headers = {{"Host", "localhost"}};
    if (c.accept != nullptr) headers.emplace("Accept", c.accept);
    auto res = client.Get(c.path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
    const std::string type = c.content_type;
    if (type.starts_with("text/plain")) {
      EXPECT_EQ(res->body, log);
      continue;
    }
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), kWebLogPagePolicy);
    EXPECT_EQ(res->body.find("onerror"), std::string::npos);  // the log is not in the page
  }

  // A page still refuses a foreign Host.
  httplib::Client client("127.0.0.1", base);
  auto refused = client.Get("/", {{"Host", "rebound.example"}, {"Accept", browser}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  // The live endpoint: the whole log first, then only what came after.
  auto first = client.Get("/.keldo/live", {{"Host", "localhost"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, utils::WindowLogStr());
  EXPECT_EQ(first->get_header_value("X-Log-Start"), "new");
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");
  utils::Log("after the first read");
  auto next = client.Get("/.keldo/live?at=" + first->get_header_value("X-Log-Next"),
                         {{"Host", "localhost"}});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "after the first read\n");
  EXPECT_EQ(next->get_header_value("X-Log-Start"), "continued");
  EXPECT_EQ(next->get_header_value("X-Log-More"), "0");
}

}  // namespace
}  // namespace tray
