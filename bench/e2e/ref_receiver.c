// The bare reference receiver of the end-to-end ingest benchmark (bench/e2e/run): what the
// least a receiver of the text line protocol must do, so that the agent's figures can be
// given as a ratio to it on any machine. It receives datagrams with recvmmsg into a 32 MiB
// socket buffer (as the agent's listeners ask for), splits lines, reads
// "[host] name value[unit] [type] [rate]" with the least possible checking, and updates one
// open-addressing hash table keyed by (host, name): a sum for c and t, the last value
// otherwise. Nothing else: no queue, no second thread, no per-second points.
//
//   e2e_ref_receiver --addr=127.0.0.1:PORT [--rcvbuf=BYTES]
//
// It prints "ref_receiver listening on IP:PORT rcvbuf GRANTED" once the socket is bound (the
// port the kernel chose, for port 0), and on SIGINT or SIGTERM
// "ref_receiver: observations N datagrams D keys K bad_lines B", and ends.
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ref_common.h"

enum { kBatch = 64, kDatagram = 4096, kMaxName = 255 };

// A decimal number with an optional sign and fraction; stops at the first other byte.
static double ParseNumber(const char* p, const char* end, const char** stop) {
  int neg = 0;
  if (p < end && (*p == '-' || *p == '+')) neg = *p++ == '-';
  double v = 0;
  while (p < end && (unsigned)(*p - '0') < 10) v = v * 10 + (*p++ - '0');
  if (p < end && *p == '.') {
    double scale = 1;
    for (++p; p < end && (unsigned)(*p - '0') < 10; ++p) {
      v = v * 10 + (*p - '0');
      scale *= 10;
    }
    v /= scale;
  }
  *stop = p;
  return neg ? -v : v;
}

static uint64_t observations, datagrams, bad_lines;

// One line: up to five fields separated by spaces.
static void Line(const char* p, const char* end) {
  const char* f[5];
  size_t n[5];
  int k = 0;
  while (p < end && k < 5) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
    if (p == end) break;
    const char* q = memchr(p, ' ', (size_t)(end - p));
    if (q == NULL) q = end;
    f[k] = p;
    n[k] = (size_t)(q - p);
    ++k;
    p = q;
  }
  if (k < 2) {
    ++bad_lines;
    return;
  }
  int i = 0;
  uint64_t host = 0;
  // A host id is all digits and is followed by a name that starts with a letter.
  if ((unsigned)(f[0][0] - '0') < 10 && k >= 3) {
    for (size_t j = 0; j < n[0]; ++j) host = host * 10 + (uint64_t)(f[0][j] - '0');
    i = 1;
  }
  if (n[i] == 0 || n[i] > kMaxName) {
    ++bad_lines;
    return;
  }
  const char* stop;
  double v = ParseNumber(f[i + 1], f[i + 1] + n[i + 1], &stop);
  char type = i + 2 < k ? f[i + 2][0] : 'd';
  Update(host, f[i], n[i], v, type);
  ++observations;
}

static void Datagram(const char* p, size_t len) {
  const char* end = p + len;
  while (p < end) {
    const char* nl = memchr(p, '\n', (size_t)(end - p));
    if (nl == NULL) nl = end;
    if (nl > p) Line(p, nl);
    p = nl + 1;
  }
}

int main(int argc, char** argv) {
  const char* addr = NULL;
  int rcvbuf = 32 << 20;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--addr=", 7) == 0) {
      addr = argv[i] + 7;
    } else if (strncmp(argv[i], "--rcvbuf=", 9) == 0) {
      rcvbuf = atoi(argv[i] + 9);
    } else {
      fprintf(stderr, "usage: e2e_ref_receiver --addr=IPv4:PORT [--rcvbuf=BYTES]\n");
      return 2;
    }
  }
  int granted = 0;
  int fd = OpenUdp("e2e_ref_receiver", addr, rcvbuf, &granted);
  if (fd < 0) return 2;
  CatchStopSignals();
  InitTable();
  static char bufs[kBatch][kDatagram];
  struct iovec iov[kBatch];
  struct mmsghdr msgs[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = (struct iovec){bufs[i], kDatagram};
    msgs[i] = (struct mmsghdr){.msg_hdr = {.msg_iov = &iov[i], .msg_iovlen = 1}};
  }
  PrintListening("ref_receiver", fd, granted);
  while (!stop_flag) {
    int got = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, NULL);
    if (got < 0) {
      if (errno == EINTR) continue;
      perror("recvmmsg");
      return 1;
    }
    for (int i = 0; i < got; ++i) Datagram(bufs[i], msgs[i].msg_len);
    datagrams += (uint64_t)got;
  }
  printf("ref_receiver: observations %llu datagrams %llu keys %zu bad_lines %llu\n",
         (unsigned long long)observations, (unsigned long long)datagrams, used,
         (unsigned long long)bad_lines);
  return 0;
}
