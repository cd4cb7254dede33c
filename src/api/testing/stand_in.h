// Local stand-ins for tests and tools: the metrics API (plain HTTP or HTTPS with a test CA
// made at run time), and a raw TCP server for scripted peers (stalling servers, broken
// replies, SOCKS5 failure answers).
#ifndef RZ_API_TESTING_STAND_IN_H_
#define RZ_API_TESTING_STAND_IN_H_

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/chan.h"

namespace rz::api::testing {

// A test certificate authority and a server certificate for 127.0.0.1, ::1 and localhost,
// written as PEM files into a fresh temporary directory (removed on destruction).
class TestCa {
 public:
  static absl::StatusOr<std::unique_ptr<TestCa>> Create();
  ~TestCa();

  const std::string& dir() const { return dir_; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  std::string cert_file() const { return dir_ + "/server.pem"; }
  std::string key_file() const { return dir_ + "/server.key"; }

 private:
  std::string dir_;
};

// One request as the stand-in saw it.
struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw query text
  std::map<std::string, std::string> params;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;      // decompressed when Content-Encoding was gzip (or deflate)
  std::string raw_body;  // the bytes as they came, before any decompression
  std::string Header(const std::string& name) const;  // case-insensitive, "" when absent
};

// What the stand-in answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  absl::Duration delay = absl::ZeroDuration();  // cut short when the stand-in stops
  // The body is sent this many times in a row, streamed (a huge answer without holding it).
  size_t repeat = 1;
};

class ApiStandIn {
 public:
  enum class Scheme { kHttp, kHttps };

  // Listens on 127.0.0.1 on `port` (0: a free one). kHttps makes a TestCa (ca()).
  static absl::StatusOr<std::unique_ptr<ApiStandIn>> Start(Scheme scheme = Scheme::kHttp,
                                                           int port = 0);
  ~ApiStandIn();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/api" (or https): the API base URI for the client.
  std::string BaseUri() const;
  const TestCa* ca() const { return ca_.get(); }

  // Answers from the queue first, then the default (200 with an empty body).
  void Enqueue(Reply r);
  void SetDefault(Reply r);
  // Replaces both: computes each reply from the request.
  void SetHandler(std::function<Reply(const RecordedRequest&)> h);
  // Called for every request after it was recorded (from the server's threads).
  void OnRequest(std::function<void(const RecordedRequest&)> f);
  // Whether requests are kept for Requests() (default true; a long-running sink turns it
  // off).
  void KeepRequests(bool keep);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `n` requests were recorded; false after `timeout`.
  bool WaitForRequests(size_t n, absl::Duration timeout) const;

  struct Impl;

 private:
  ApiStandIn() = default;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<TestCa> ca_;
  int port_ = 0;
  std::string scheme_;
};

// A TCP server on 127.0.0.1 (free port) that runs `on_conn(fd, stop)` in its own thread for
// every accepted connection. `stop` fires when the server is destroyed; the server then
// shuts the connections down and joins the threads. The handler must not close `fd`.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const chan::Signal& stop)>;
  static absl::StatusOr<std::unique_ptr<RawServer>> Start(Handler on_conn);
  ~RawServer();

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  RawServer() = default;
  void AcceptLoop();

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  chan::Signal stop_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// Helpers for raw handlers: read until "\r\n\r\n" (the request head), read exactly n
// bytes, write everything. They return false on failure or end of stream.
bool ReadHead(int fd, std::string* head);
bool ReadN(int fd, size_t n, std::string* out);
bool WriteAll(int fd, const std::string& data);

// A helper program (a proxy server) run for a test; killed and reaped on destruction.
class ChildProcess {
 public:
  static absl::StatusOr<std::unique_ptr<ChildProcess>> Start(std::vector<std::string> argv);

  // Starts a program that listens on 127.0.0.1 on the port given to `argv`, and returns
  // once the listener on that port is the program's own (its socket is among the
  // program's descriptors). A port picked as free can be taken by another test before the
  // program binds it; the program then exits, and it is started again on another port.
  struct Listening;
  static absl::StatusOr<Listening> StartListening(
      const std::function<std::vector<std::string>(int port)>& argv,
      absl::Duration timeout = absl::Seconds(10));

  ~ChildProcess();
  int pid() const { return pid_; }
  // True when the process is still running.
  bool Alive();

 private:
  int pid_ = -1;
};

struct ChildProcess::Listening {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
};

// A port on 127.0.0.1 that was free a moment ago (it may be taken by the time it is
// used: start listeners with ChildProcess::StartListening).
int FreePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, absl::Duration timeout);

}  // namespace rz::api::testing

#endif  // RZ_API_TESTING_STAND_IN_H_
