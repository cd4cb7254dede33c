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
// It prints "ref_receiver listening on ADDR rcvbuf GRANTED" once the socket is bound, and on
// SIGINT or SIGTERM "ref_receiver: observations N datagrams D keys K bad_lines B" and ends.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kBatch = 64, kDatagram = 4096, kMaxName = 255 };

static volatile sig_atomic_t stop_flag;
static void OnSignal(int sig) {
  (void)sig;
  stop_flag = 1;
}

// One slot of the table: the name is copied into the arena once, at first sight.
struct Slot {
  uint64_t hash;  // 0 marks an empty slot (a real hash of 0 is stored as 1)
  uint64_t host;
  uint32_t name_off;
  uint32_t name_len;
  double value;
};

static struct Slot* slots;
static size_t cap_mask;  // capacity - 1, capacity a power of two
static size_t used;
static char* arena;
static size_t arena_len, arena_cap;

static uint64_t Hash(uint64_t host, const char* p, size_t n) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ (host * 0xff51afd7ed558ccdull) ^ n;
  while (n >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = (h ^ w) * 0x87c37b91114253d5ull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  memcpy(&w, p, n);
  h = (h ^ w) * 0x4cf5ad432745937full;
  h ^= h >> 32;
  return h == 0 ? 1 : h;
}

static void Grow(void) {
  size_t old_cap = cap_mask + 1;
  struct Slot* old = slots;
  size_t cap = old_cap * 2;
  slots = calloc(cap, sizeof *slots);
  if (slots == NULL) abort();
  cap_mask = cap - 1;
  for (size_t i = 0; i < old_cap; ++i) {
    if (old[i].hash == 0) continue;
    size_t j = old[i].hash & cap_mask;
    while (slots[j].hash != 0) j = (j + 1) & cap_mask;
    slots[j] = old[i];
  }
  free(old);
}

static void Update(uint64_t host, const char* name, size_t len, double v, char type) {
  uint64_t h = Hash(host, name, len);
  size_t i = h & cap_mask;
  for (;;) {
    struct Slot* s = &slots[i];
    if (s->hash == 0) break;
    if (s->hash == h && s->host == host && s->name_len == len &&
        memcmp(arena + s->name_off, name, len) == 0) {
      if (type == 'c' || type == 't') {
        s->value += v;
      } else {
        s->value = v;
      }
      return;
    }
    i = (i + 1) & cap_mask;
  }
  if (arena_len + len > arena_cap) {
    arena_cap = arena_cap * 2 + len;
    arena = realloc(arena, arena_cap);
    if (arena == NULL) abort();
  }
  memcpy(arena + arena_len, name, len);
  slots[i] = (struct Slot){h, host, (uint32_t)arena_len, (uint32_t)len, v};
  arena_len += len;
  if (++used * 2 > cap_mask + 1) Grow();
}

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
  const char* colon = addr != NULL ? strrchr(addr, ':') : NULL;
  if (colon == NULL || rcvbuf <= 0) {
    fprintf(stderr, "e2e_ref_receiver: want --addr=IPv4:PORT and a positive --rcvbuf\n");
    return 2;
  }
  char host[64];
  size_t hl = (size_t)(colon - addr);
  if (hl >= sizeof host) return 2;
  memcpy(host, addr, hl);
  host[hl] = 0;
  struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(colon + 1))};
  if (inet_pton(AF_INET, host, &sin.sin_addr) != 1) {
    fprintf(stderr, "e2e_ref_receiver: bad IPv4 address %s\n", host);
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return perror("socket"), 1;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  if (bind(fd, (struct sockaddr*)&sin, sizeof sin) != 0) return perror("bind"), 1;
  int granted = 0;
  socklen_t gl = sizeof granted;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &gl);

  // No SA_RESTART: the signal ends a blocked recvmmsg with EINTR.
  struct sigaction sa = {0};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  cap_mask = (1u << 14) - 1;
  slots = calloc(cap_mask + 1, sizeof *slots);
  arena_cap = 1 << 20;
  arena = malloc(arena_cap);
  static char bufs[kBatch][kDatagram];
  struct iovec iov[kBatch];
  struct mmsghdr msgs[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = (struct iovec){bufs[i], kDatagram};
    msgs[i] = (struct mmsghdr){.msg_hdr = {.msg_iov = &iov[i], .msg_iovlen = 1}};
  }
  printf("ref_receiver listening on %s rcvbuf %d\n", addr, granted);
  fflush(stdout);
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
