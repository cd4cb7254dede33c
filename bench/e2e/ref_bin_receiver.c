// The bare reference receiver of the end-to-end ingest benchmark (bench/e2e/run) for binary
// samples: what the least a receiver of the binary protocol must do, over UDP or over the
// local stream socket, so that the agent's figures for those paths can be given as a ratio
// to it. Over UDP it receives datagrams with recvmmsg into a 32 MiB socket buffer (as the
// agent's binary listener asks for), one message each; over the stream socket it accepts
// one connection at a time and reads as much as the socket holds, cutting the bytes into
// messages by their length prefix. Of each message it reads the header's host and walks the
// records (value, type, name), with the least possible checking, and updates the same table
// as the text reference (ref_common.h). Nothing else: no queue, no second thread, no
// per-second points.
//
//   e2e_ref_bin_receiver --addr=127.0.0.1:PORT [--rcvbuf=BYTES]     binary samples over UDP
//   e2e_ref_bin_receiver --unix=PATH [--read-bytes=N]                over a stream socket
//
// --read-bytes caps what one read takes (default and most 256 KiB), so that a test can make
// reads end inside messages.
//
// It prints "ref_bin_receiver listening on ADDR ..." once the socket is bound (the port the
// kernel chose, for port 0) and, for a stream socket, listening; after each connection's end
// "ref_bin_receiver: connection ended; observations N"; and on SIGINT or SIGTERM
// "ref_bin_receiver: observations N messages M keys K bad_messages B", and ends.
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ref_common.h"

enum { kBatch = 64, kMessage = 8192, kHeader = 16, kRecordOverhead = 10 };
enum { kStreamBuffer = 256 << 10 };

static uint64_t observations, messages, bad_messages;

static uint64_t Be64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// One whole message: header (length u16, count u16, host u64, timestamp u32), then records
// (value f64, type u8, name length u8, name), all big-endian.
static void Message(const unsigned char* p, size_t len) {
  if (len <= kHeader || (size_t)(p[0] << 8 | p[1]) != len) {
    ++bad_messages;
    return;
  }
  const uint64_t host = Be64(p + 4);
  size_t off = kHeader;
  while (len - off >= kRecordOverhead) {
    const size_t name_len = p[off + 9];
    if (len - off < kRecordOverhead + name_len) break;
    const uint64_t bits = Be64(p + off);
    double v;
    memcpy(&v, &bits, sizeof v);
    Update(host, (const char*)p + off + kRecordOverhead, name_len, v, (char)p[off + 8]);
    ++observations;
    off += kRecordOverhead + name_len;
  }
  ++messages;
}

static int ReceiveUdp(const char* addr, int rcvbuf) {
  int granted = 0;
  int fd = OpenUdp("e2e_ref_bin_receiver", addr, rcvbuf, &granted);
  if (fd < 0) return 2;
  CatchStopSignals();
  static unsigned char bufs[kBatch][kMessage];
  struct iovec iov[kBatch];
  struct mmsghdr msgs[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = (struct iovec){bufs[i], kMessage};
    msgs[i] = (struct mmsghdr){.msg_hdr = {.msg_iov = &iov[i], .msg_iovlen = 1}};
  }
  PrintListening("ref_bin_receiver", fd, granted);
  while (!stop_flag) {
    int got = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, NULL);
    if (got < 0) {
      if (errno == EINTR) continue;
      perror("recvmmsg");
      return 1;
    }
    for (int i = 0; i < got; ++i) Message(bufs[i], msgs[i].msg_len);
  }
  return 0;
}

// The most one read takes (--read-bytes; at most kStreamBuffer).
static size_t read_bytes = kStreamBuffer;

// Reads one connection until its end (or a stop signal), message by message.
static void ReadConnection(int conn) {
  static unsigned char buf[kStreamBuffer];
  size_t have = 0;
  while (!stop_flag) {
    const size_t room = sizeof buf - have;
    ssize_t n = read(conn, buf + have, room < read_bytes ? room : read_bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += (size_t)n;
    size_t off = 0;
    while (have - off >= 2) {
      const size_t want = (size_t)(buf[off] << 8 | buf[off + 1]);
      if (want < 3) {  // the stream cannot be resynchronised
        ++bad_messages;
        return;
      }
      if (have - off < want) break;
      Message(buf + off, want);
      off += want;
    }
    memmove(buf, buf + off, have - off);
    have -= off;
  }
}

static int ReceiveStream(const char* path) {
  struct sockaddr_un sun = {.sun_family = AF_UNIX};
  if (strlen(path) >= sizeof sun.sun_path) {
    fprintf(stderr, "e2e_ref_bin_receiver: socket path too long: %s\n", path);
    return 2;
  }
  strcpy(sun.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return perror("socket"), 1;
  unlink(path);
  if (bind(fd, (struct sockaddr*)&sun, sizeof sun) != 0 || listen(fd, 16) != 0) {
    perror(path);
    return 1;
  }
  CatchStopSignals();
  printf("ref_bin_receiver listening on %s\n", path);
  fflush(stdout);
  while (!stop_flag) {
    int conn = accept4(fd, NULL, NULL, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR) continue;
      perror("accept");
      return 1;
    }
    ReadConnection(conn);
    close(conn);
    printf("ref_bin_receiver: connection ended; observations %llu\n",
           (unsigned long long)observations);
    fflush(stdout);
  }
  unlink(path);
  return 0;
}

int main(int argc, char** argv) {
  const char* addr = NULL;
  const char* path = NULL;
  int rcvbuf = 32 << 20;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--addr=", 7) == 0) {
      addr = argv[i] + 7;
    } else if (strncmp(argv[i], "--unix=", 7) == 0) {
      path = argv[i] + 7;
    } else if (strncmp(argv[i], "--rcvbuf=", 9) == 0) {
      rcvbuf = atoi(argv[i] + 9);
    } else if (strncmp(argv[i], "--read-bytes=", 13) == 0) {
      const long n = atol(argv[i] + 13);
      read_bytes = n < 1 ? 0 : n > kStreamBuffer ? kStreamBuffer : (size_t)n;
    } else {
      addr = path = NULL;
      break;
    }
  }
  if ((addr == NULL) == (path == NULL) || read_bytes == 0) {
    fprintf(stderr,
            "usage: e2e_ref_bin_receiver --addr=IPv4:PORT [--rcvbuf=BYTES] | --unix=PATH "
            "[--read-bytes=N]\n");
    return 2;
  }
  InitTable();
  int rc = path != NULL ? ReceiveStream(path) : ReceiveUdp(addr, rcvbuf);
  if (rc != 0) return rc;
  printf("ref_bin_receiver: observations %llu messages %llu keys %zu bad_messages %llu\n",
         (unsigned long long)observations, (unsigned long long)messages, used,
         (unsigned long long)bad_messages);
  return 0;
}
