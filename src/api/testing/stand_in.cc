/*
 * Serves canned or computed HTTP replies on loopback and records what clients sent; it also runs
 * scripted TCP peers and helper processes. The library's threads enter Impl::Handle, which turns a
 * request into a RecordedRequest, picks a Reply under one mutex, then waits and writes outside it;
 * the test's thread reaches the same state through the ApiStandIn methods. The servers'
 * destructors wake blocked threads before joining them, and a child process is killed and reaped.
 * The three macros have to precede httplib.h, which reads them when it is included.
 */
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include "api/testing/stand_in.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/testing/free_port.h"
#include "net/testing/test_pki.h"

namespace rz::api::testing {
namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Closes even after a short write. fclose flushes the buffer, so a write error may show up only
  // in its result.
  return std::fclose(f) == 0 && ok;
}

std::string TempRoot() {
  const char* t = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made at the file system
  // root.
  return t && *t ? t : "/tmp";
}

}  // namespace

absl::StatusOr<std::unique_ptr<TestCa>> TestCa::Create() {
  std::string tmpl = TempRoot() + "/rz-test-ca-XXXXXX";
  // mkdtemp replaces the X characters in place, hence the mutable string, and creates the
  // directory for the owner alone; the server's private key goes into it.
  if (mkdtemp(tmpl.data()) == nullptr) {
    return absl::InternalError(absl::StrCat("mkdtemp: ", strerror(errno)));
  }
  auto ca = std::unique_ptr<TestCa>(new TestCa());
  // Set before the files are written: if a write fails, the return destroys `ca`, and its
  // destructor removes the directory with whatever is already in it.
  ca->dir_ = tmpl;
  const rz::net::testing::TestPki pki = rz::net::testing::MakeTestPki();
  const bool ok = WriteFile(ca->ca_file(), pki.ca_pem) &&
                  WriteFile(ca->cert_file(), pki.server_cert_pem) &&
                  WriteFile(ca->key_file(), pki.server_key_pem);
  if (!ok) return absl::InternalError("cannot write the test certificates");
  return ca;
}

TestCa::~TestCa() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // The first match wins; further values of a repeated header are found only in `headers`.
    if (absl::EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

namespace {

// The server library decompresses a request body by its Content-Encoding as it reads it.
// To keep the bytes as they came, a pre-routing handler (which runs before the body is read)
// moves that header under this name, and the stand-in decompresses the body itself.
constexpr char kHiddenEncoding[] = "X-Stand-In-Content-Encoding";

// Inflates a gzip or zlib stream, or several gzip members in a row (as a server's gzip
// reader does); nullopt when it is not one.
std::optional<std::string> Inflate(const std::string& in) {
  z_stream z{};
  // Adding 32 to the window bits lets zlib detect a gzip or a zlib header by itself. Raw deflate
  // data has neither, so it normally ends in nullopt.
  if (inflateInit2(&z, 32 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Each pass moves up to 64 KiB of output into `out`. Input that ends early brings Z_BUF_ERROR
  // once no progress is possible, so a truncated body gives nullopt, not a partial text.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    // Bytes left after a stream's end are read as the next member: the reset keeps next_in and
    // avail_in, so the loop goes on from there. Trailing bytes that form no stream make the whole
    // result nullopt.
    if (rc == Z_STREAM_END && z.avail_in > 0 && inflateReset(&z) == Z_OK) rc = Z_OK;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

// State shared by the server's threads and the test. `mu` guards requests, queue, def, handler,
// observer and keep; `cv` is signalled after Handle has left its locked section.
struct ApiStandIn::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Fired by ~ApiStandIn to end the reply delays that Handle is waiting in.
  chan::Signal stop;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  std::deque<Reply> queue;
  Reply def;
  std::function<Reply(const RecordedRequest&)> handler;
  std::function<void(const RecordedRequest&)> observer;
  // While false, requests are still answered and shown to the observer, but RequestCount and
  // WaitForRequests see no new ones.
  bool keep = true;

  // Runs on the server library's threads, possibly several at once. A body that cannot be inflated
  // is answered with 400 before the lock is taken: it is not recorded, uses up no queued reply and
  // does not reach the observer.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    size_t q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    // A repeated name keeps its last value, as each assignment overwrites the one before: a=1&a=2
    // leaves a as 2, while `query` still holds both.
    for (const auto& [k, v] : req.params) r.params[k] = v;
    for (const auto& [k, v] : req.headers) {
      // The library puts these names into the header table itself to describe the connection, so
      // they are not part of what the client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      r.headers.emplace_back(k == kHiddenEncoding ? "Content-Encoding" : k, v);
    }
    // In the order of the server's own header table: by name, without regard to case.
    std::stable_sort(r.headers.begin(), r.headers.end(), [](const auto& a, const auto& b) {
      return absl::AsciiStrToLower(a.first) < absl::AsciiStrToLower(b.first);
    });
    r.raw_body = req.body;
    r.body = req.body;
    // Any encoding other than the two below, br included, leaves body equal to raw_body.
    const std::string encoding = absl::AsciiStrToLower(req.get_header_value(kHiddenEncoding));
    // (The body of a GET is never read: nothing to inflate then.)
    if ((encoding == "gzip" || encoding == "deflate") && !req.body.empty()) {
      std::optional<std::string> plain = Inflate(req.body);
      if (!plain) {
        res.status = 400;
        return;
      }
      r.body = *std::move(plain);
    }
    Reply reply;
    std::function<void(const RecordedRequest&)> watch;
    {
      std::lock_guard<std::mutex> l(mu);
      // Copied so that it can be called after the lock is released; an observer may therefore use
      // Requests or Enqueue, which lock `mu` themselves.
      watch = observer;
      if (handler) {
        reply = handler(r);
      } else if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      } else {
        reply = def;
      }
      // Recorded in the same locked section that picked the reply, so the list has the order in
      // which queued replies were handed out.
      if (keep) requests.push_back(r);
    }
    // Comes before the delay and the answer: a test can see the request through WaitForRequests
    // while the client is still waiting.
    cv.notify_all();
    if (watch) watch(r);
    if (reply.delay > absl::ZeroDuration()) stop.WaitFor(absl::ToChronoNanoseconds(reply.delay));
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // The server library leaves the body of a GET unread; make the client drop the
    // connection, so that those bytes are never taken for the next request.
    if (req.method == "GET" && req.get_header_value("Content-Length") != "" &&
        req.get_header_value("Content-Length") != "0") {
      res.set_header("Connection", "close");
    }
    if (reply.repeat > 1 && !reply.body.empty()) {
      const size_t piece = reply.body.size();
      // The provider runs after Handle has returned and `reply` is gone, so it owns a copy of the
      // body.
      res.set_content_provider(
          piece * reply.repeat, reply.content_type,
          [body = reply.body, piece](size_t offset, size_t length, httplib::DataSink& sink) {
            // Each call writes at most up to the end of the current copy. With a 3-byte body sent
            // twice, offset 4 with 2 bytes left gives at = 1 and min(2, 2) = 2 bytes, which
            // completes the 6.
            size_t at = offset % piece;
            return sink.write(body.data() + at, std::min(length, piece - at));
          });
    } else if (!reply.body.empty()) {
      res.set_content(reply.body, reply.content_type.c_str());
    }
  }
};

absl::StatusOr<std::unique_ptr<ApiStandIn>> ApiStandIn::Start(Scheme scheme, int port) {
  auto s = std::unique_ptr<ApiStandIn>(new ApiStandIn());
  s->impl_ = std::make_unique<Impl>();
  if (scheme == Scheme::kHttps) {
    auto ca = TestCa::Create();
    if (!ca.ok()) return ca.status();
    s->ca_ = std::move(*ca);
    s->impl_->server = std::make_unique<httplib::SSLServer>(s->ca_->cert_file().c_str(),
                                                            s->ca_->key_file().c_str());
    s->scheme_ = "https";
  } else {
    s->impl_->server = std::make_unique<httplib::Server>();
    s->scheme_ = "http";
  }
  Impl* impl = s->impl_.get();
  auto h = [impl](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res); };
  // A method without a route here, such as OPTIONS, does not reach Handle and is not recorded.
  impl->server->Get(".*", h).Post(".*", h).Put(".*", h).Delete(".*", h).Patch(".*", h);
  impl->server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request is the server's own, not a constant: only the reading of its body is to
    // be kept from decompressing.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    auto it = headers.find("Content-Encoding");
    if (it != headers.end()) {
      std::string value = it->second;
      headers.erase(it);
      headers.emplace(kHiddenEncoding, std::move(value));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  impl->server->set_keep_alive_max_count(1000);
  impl->server->set_keep_alive_timeout(2);
  if (port == 0) {
    s->port_ = impl->server->bind_to_any_port("127.0.0.1");
  } else {
    // bind_to_port reports just success or failure; -1 brings a failure to the same check as the
    // other branch.
    s->port_ = impl->server->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (s->port_ <= 0) return absl::InternalError("stand-in: cannot bind");
  // Shared with the thread because it may outlive this call: after the time limit below, the
  // function returns while the thread can still store into the flag.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  impl->thread = std::thread([impl, ended] {
    impl->server->listen_after_bind();
    ended->store(true);
  });
  // stop() is ignored until the server runs: wait for that, so that teardown cannot hang.
  // A loaded machine may be slow to start the thread, but not for ever; and the thread may
  // end at once (listening failed).
  const absl::Time limit = absl::Now() + absl::Seconds(30);
  while (!impl->server->is_running()) {
    if (ended->load()) {
      // Joined here, so that the destructor run by the return finds no thread to join.
      impl->thread.join();
      impl->thread = std::thread();
      return absl::InternalError(
          absl::StrCat("stand-in: the server on port ", s->port_, " stopped before it was ready"));
    }
    if (absl::Now() > limit) {
      // Its thread may still start listening: the stand-in is left to it, never stopped.
      (void)s.release();
      return absl::DeadlineExceededError(
          absl::StrCat("stand-in: the server on port ", s->port_, " is not ready after 30 s"));
    }
    absl::SleepFor(absl::Milliseconds(2));
  }
  return s;
}

ApiStandIn::~ApiStandIn() {
  // The order matters: the signal releases handlers waiting out a delay, stop() makes
  // listen_after_bind return, and the join ensures that the thread is done with impl_ before it is
  // freed.
  impl_->stop.Fire();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ApiStandIn::BaseUri() const {
  return absl::StrCat(scheme_, "://127.0.0.1:", port_, "/api");
}

void ApiStandIn::Enqueue(Reply r) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->queue.push_back(std::move(r));
}

void ApiStandIn::SetDefault(Reply r) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->def = std::move(r);
}

void ApiStandIn::SetHandler(std::function<Reply(const RecordedRequest&)> h) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->handler = std::move(h);
}

void ApiStandIn::OnRequest(std::function<void(const RecordedRequest&)> f) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->observer = std::move(f);
}

void ApiStandIn::KeepRequests(bool keep) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->keep = keep;
}

std::vector<RecordedRequest> ApiStandIn::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requests;
}

size_t ApiStandIn::RequestCount() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requests.size();
}

bool ApiStandIn::WaitForRequests(size_t n, absl::Duration timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  // The condition is tested before any waiting, so earlier requests count. After
  // KeepRequests(false) the list no longer grows, and the wait can run to its timeout.
  return impl_->cv.wait_for(l, absl::ToChronoNanoseconds(timeout),
                            [&] { return impl_->requests.size() >= n; });
}

// ---------------------------------------------------------------------------------------

absl::StatusOr<std::unique_ptr<RawServer>> RawServer::Start(Handler on_conn) {
  auto s = std::unique_ptr<RawServer>(new RawServer());
  s->handler_ = std::move(on_conn);
  s->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(s->listen_fd_, 16) != 0) {
    return absl::InternalError(absl::StrCat("raw server: ", strerror(errno)));
  }
  // The address was bound with port 0, which lets the kernel choose; getsockname reads the chosen
  // port back.
  socklen_t len = sizeof a;
  getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  s->port_ = ntohs(a.sin_port);
  // Started last, as AcceptLoop reads listen_fd_ and handler_ without a lock.
  s->acceptor_ = std::thread([raw = s.get()] { raw->AcceptLoop(); });
  return s;
}

void RawServer::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal, or a client that gave up before it was accepted, does not end the loop. Other
      // errors do, including the one that follows the destructor's shutdown of the listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    // Checked under mu_, which the destructor holds while it fires stop_ and shuts the connections
    // down: a connection is either in conns_ by then, or is closed here without a worker.
    if (stop_.Fired()) {
      close(fd);
      return;
    }
    ++accepted_;
    conns_.push_back(fd);
    workers_.emplace_back([this, fd] { handler_(fd, stop_); });
  }
}

RawServer::~RawServer() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_.Fire();
    for (int fd : conns_) shutdown(fd, SHUT_RDWR);
  }
  // On Linux this makes a blocked accept4 fail, so the acceptor ends. It is joined before workers_
  // is walked, because it is the thread that adds to that list.
  shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : workers_) t.join();
  // Closed after the joins: a descriptor number freed earlier could be reused while a handler
  // still worked with it.
  for (int fd : conns_) close(fd);
  close(listen_fd_);
}

// Takes one byte per recv so that nothing past the blank line is consumed; a body stays in the
// socket for ReadN. On false, `head` holds what had arrived.
bool ReadHead(int fd, std::string* head) {
  head->clear();
  char c;
  while (!absl::EndsWith(*head, "\r\n\r\n")) {
    ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) return false;
    head->push_back(c);
  }
  return true;
}

bool ReadN(int fd, size_t n, std::string* out) {
  // On false the size is still n, not the number of bytes received.
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, out->data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE, which by default ends the process.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

absl::StatusOr<std::unique_ptr<ChildProcess>> ChildProcess::Start(std::vector<std::string> argv) {
  std::vector<char*> args;
  // Built before fork: the child has only the forking thread, so an allocator lock held by another
  // thread at that moment would stay held there.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return absl::InternalError(absl::StrCat("fork: ", strerror(errno)));
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvp(args[0], args.data());
    // Reached only when execvp failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent. Start still succeeds in the parent, where the failure shows as Alive() turning
    // false.
    _exit(127);
  }
  auto c = std::unique_ptr<ChildProcess>(new ChildProcess());
  c->pid_ = pid;
  return c;
}

bool ChildProcess::Alive() {
  if (pid_ <= 0) return false;
  int st;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    // The child is reaped now and its number may go to another process; -1 keeps the destructor
    // from killing that one.
    pid_ = -1;
    return false;
  }
  return true;
}

namespace {

// The inode of the socket listening on 127.0.0.1:port (0.0.0.0 too), 0 when none.
uint64_t ListenerInode(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // heading
  // The table writes ports in upper-case hex: 8080 is looked for as ":1F90".
  const std::string want_port = absl::StrFormat(":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
    uint64_t inode = 0;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state == "0A" && absl::EndsWith(local, want_port) &&
        (absl::StartsWith(local, "0100007F") || absl::StartsWith(local, "00000000"))) {
      return inode;
    }
  }
  return 0;
}

// True when process `pid` holds the socket with `inode`.
bool HoldsSocket(int pid, uint64_t inode) {
  // A socket descriptor's link reads like "socket:[12345]". When the directory cannot be opened,
  // say because the process is gone, the loop has no entries and the answer is false.
  const std::string want = absl::StrCat("socket:[", inode, "]");
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(absl::StrCat("/proc/", pid, "/fd"), ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string() == want) return true;
  }
  return false;
}

}  // namespace

absl::StatusOr<ChildProcess::Listening> ChildProcess::StartListening(
    const std::function<std::vector<std::string>(int port)>& argv, absl::Duration timeout) {
  const absl::Time end = absl::Now() + timeout;
  while (absl::Now() < end) {
    Listening l;
    l.port = FreePort();
    auto child = Start(argv(l.port));
    if (!child.ok()) return child.status();
    l.process = std::move(*child);
    // Alive also reaps a child that exited, which ends this loop and leads to a new port. Both
    // loops share one deadline, and a child still held by `l` is killed when `l` goes out of
    // scope.
    while (absl::Now() < end && l.process->Alive()) {
      uint64_t inode = ListenerInode(l.port);
      if (inode != 0 && HoldsSocket(l.process->pid(), inode)) return l;
      absl::SleepFor(absl::Milliseconds(10));
    }
    // The program exited (most likely it found its port taken): another port.
  }
  return absl::DeadlineExceededError("the helper program never listened on its port");
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    // SIGKILL cannot be caught, so the wait does not depend on the program's cooperation; without
    // the wait a zombie would remain.
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

int FreePort() { return rz::testing::FreePort(); }

bool WaitForPort(int port, absl::Duration timeout) {
  absl::Time end = absl::Now() + timeout;
  while (absl::Now() < end) {
    // A fresh socket for each try, since one whose connect failed should not be reused. The
    // successful try is a real connection, closed at once: the server sees it, and a RawServer
    // counts it in accepted().
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    absl::SleepFor(absl::Milliseconds(20));
  }
  return false;
}

}  // namespace rz::api::testing
