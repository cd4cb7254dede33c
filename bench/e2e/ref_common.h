// What the end-to-end benchmark's reference receivers share (ref_receiver.c for text lines,
// ref_bin_receiver.c for binary samples): the key table, one open-addressing hash table keyed
// by (host, name) holding a sum for c and t and the last value otherwise; the UDP socket with
// its 32 MiB buffer; the stop signals. Both receivers update the table the same way, so that
// their figures differ only by what receiving and decoding cost.
#ifndef RZ_BENCH_E2E_REF_COMMON_H_
#define RZ_BENCH_E2E_REF_COMMON_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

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

static void InitTable(void) {
  cap_mask = (1u << 14) - 1;
  slots = calloc(cap_mask + 1, sizeof *slots);
  arena_cap = 1 << 20;
  arena = malloc(arena_cap);
  if (slots == NULL || arena == NULL) abort();
}

static volatile sig_atomic_t stop_flag;
static void OnSignal(int sig) {
  (void)sig;
  stop_flag = 1;
}

// SIGINT and SIGTERM set stop_flag. No SA_RESTART: the signal ends a blocked receive with
// EINTR.
static void CatchStopSignals(void) {
  struct sigaction sa = {0};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
}

// A UDP socket bound to "IPv4:PORT" with a receive buffer of `rcvbuf` bytes (forced past
// rmem_max when the process may); *granted is what the kernel gave. -1 after a message on
// stderr.
static int OpenUdp(const char* prog, const char* addr, int rcvbuf, int* granted) {
  const char* colon = addr != NULL ? strrchr(addr, ':') : NULL;
  char host[64];
  size_t hl = colon != NULL ? (size_t)(colon - addr) : 0;
  if (colon == NULL || hl >= sizeof host || rcvbuf <= 0) {
    fprintf(stderr, "%s: want --addr=IPv4:PORT and a positive --rcvbuf\n", prog);
    return -1;
  }
  memcpy(host, addr, hl);
  host[hl] = 0;
  struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(colon + 1))};
  if (inet_pton(AF_INET, host, &sin.sin_addr) != 1) {
    fprintf(stderr, "%s: bad IPv4 address %s\n", prog, host);
    return -1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return perror("socket"), -1;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  if (bind(fd, (struct sockaddr*)&sin, sizeof sin) != 0) return perror("bind"), -1;
  socklen_t gl = sizeof *granted;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, granted, &gl);
  return fd;
}

// Prints "NAME listening on IPv4:PORT rcvbuf GRANTED" with the port the socket is bound to
// (the one the kernel chose for port 0).
static void PrintListening(const char* name, int fd, int granted) {
  struct sockaddr_in sin;
  socklen_t sl = sizeof sin;
  char ip[INET_ADDRSTRLEN] = "?";
  if (getsockname(fd, (struct sockaddr*)&sin, &sl) == 0) {
    inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
  }
  printf("%s listening on %s:%d rcvbuf %d\n", name, ip, ntohs(sin.sin_port), granted);
  fflush(stdout);
}

#endif  // RZ_BENCH_E2E_REF_COMMON_H_
