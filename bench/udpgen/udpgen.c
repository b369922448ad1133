// UDP load through SOCKS5 UDP associations, and the loopback echo it runs against.
//
//   udpgen echo                 binds 127.0.0.1:0, prints "port N", echoes until killed
//   udpgen run SOCKS_PORT ECHO_PORT ASSOCIATIONS SIZE SECONDS WINDOW
//       opens ASSOCIATIONS associations on the SOCKS5 server at 127.0.0.1:SOCKS_PORT, keeps
//       WINDOW datagrams of SIZE payload bytes in flight on each, and after SECONDS (plus a
//       short drain) prints {"sent": S, "received": R, "seconds": T}. A slot that sees no answer
//       for 200 ms counts its datagrams as lost and sends afresh, so loss never stalls the run.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// How many datagrams the echo takes and returns per system call.
#define BATCH 64
#define MAX_DATAGRAM 2048

// The monotonic clock does not jump when the wall clock is set, so differences between two
// readings stay valid as durations.
static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void die(const char* what) {
  perror(what);
  exit(1);
}

static _Noreturn void echo_main(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  // 8 << 20 asks for 8388608 bytes each way. The results go unchecked because the echo also works
  // with whatever smaller size the kernel grants.
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0) die("bind");
  socklen_t len = sizeof addr;
  // The bind asked for port 0, so the port the kernel chose has to be read back before it can be
  // printed.
  getsockname(fd, (struct sockaddr*)&addr, &len);
  printf("port %d\n", ntohs(addr.sin_port));
  // Stdout is fully buffered when it is a pipe, and the loop below never ends, so without the
  // flush a waiting parent would not see the port.
  fflush(stdout);
  // Static storage keeps these 64 * 2048 = 131072 bytes off the stack.
  static char bufs[BATCH][MAX_DATAGRAM];
  struct mmsghdr msgs[BATCH];
  struct iovec iovs[BATCH];
  struct sockaddr_in peers[BATCH];
  for (;;) {
    // The headers are rebuilt for every round, because recvmmsg overwrites msg_namelen and the
    // reply step shrinks iov_len.
    for (int i = 0; i < BATCH; ++i) {
      iovs[i] = (struct iovec){bufs[i], MAX_DATAGRAM};
      msgs[i].msg_hdr = (struct msghdr){.msg_name = &peers[i], .msg_namelen = sizeof peers[i], .msg_iov = &iovs[i],
                                        .msg_iovlen = 1};
    }
    // MSG_WAITFORONE blocks for the first datagram only and then takes what is already queued, so
    // a lone datagram is not held back until the batch fills.
    int n = recvmmsg(fd, msgs, BATCH, MSG_WAITFORONE, NULL);
    if (n <= 0) continue;
    // With the length cut to what arrived and msg_name still holding the sender, the same headers
    // serve as the replies.
    for (int i = 0; i < n; ++i) iovs[i].iov_len = msgs[i].msg_len;
    sendmmsg(fd, msgs, n, 0);
  }
}

// A stream read may return fewer bytes than asked for, hence the loop. End of stream and an error
// both end the process.
static void read_exact(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) die("socks5 reply");
    p += got;
    n -= (size_t)got;
  }
}

// One association: its control connection and its UDP socket, connected to the relay.
struct association {
  // Stays open for the whole run, since a SOCKS5 server ends the UDP association when this
  // connection closes.
  int control;
  int udp;
  // Datagrams sent and neither answered nor written off yet.
  int outstanding;
  double last_answer;
};

// Runs the SOCKS5 handshake with blocking calls, one association at a time, and exits the process
// on any failure, so a run starts only with its full set of associations.
static void associate(int socks_port, struct association* a) {
  a->control = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in server = {.sin_family = AF_INET, .sin_port = htons(socks_port),
                               .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (connect(a->control, (struct sockaddr*)&server, sizeof server) != 0) die("connect");
  int one = 1;
  setsockopt(a->control, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Version 5 and one offered method, 0, which is no authentication. The length is given as a
  // number because the zero bytes rule out strlen.
  if (write(a->control, "\x05\x01\x00", 3) != 3) die("greeting");
  unsigned char reply[22];
  read_exact(a->control, reply, 2);
  if (reply[0] != 5 || reply[1] != 0) die("method");
  if (write(a->control, "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10) != 10) die("request");
  read_exact(a->control, reply, 4);
  // Only address type 1, IPv4, is accepted, which fixes the rest of the reply at 4 address bytes
  // plus 2 port bytes.
  if (reply[1] != 0 || reply[3] != 1) die("udp associate refused");
  read_exact(a->control, reply + 4, 6);
  struct sockaddr_in relay = {.sin_family = AF_INET};
  memcpy(&relay.sin_addr, reply + 4, 4);
  memcpy(&relay.sin_port, reply + 8, 2);
  // An all-zero address names no particular host, so the relay is reached on loopback like the
  // server itself.
  if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking, so that the send and receive loops in run_main stop at a full or empty socket
  // instead of hanging there.
  a->udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  struct sockaddr_in local = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(a->udp, (struct sockaddr*)&local, sizeof local) != 0) die("bind");
  // Connecting fixes the peer for plain send and recv, and the kernel then drops datagrams from
  // other sources.
  if (connect(a->udp, (struct sockaddr*)&relay, sizeof relay) != 0) die("connect relay");
  a->outstanding = 0;
}

static int run_main(int socks_port, int echo_port, int count, int size, double seconds, int window) {
  struct association* as = calloc((size_t)count, sizeof *as);
  for (int i = 0; i < count; ++i) associate(socks_port, &as[i]);
  unsigned char datagram[MAX_DATAGRAM + 10];
  // The SOCKS5 UDP header takes 10 bytes: two reserved, fragment 0, address type 1, then the
  // echo's IPv4 address and port. It never changes, so one buffer serves every send.
  datagram[0] = datagram[1] = datagram[2] = 0;
  datagram[3] = 1;
  uint32_t ip = htonl(INADDR_LOOPBACK);
  uint16_t port = htons(echo_port);
  memcpy(datagram + 4, &ip, 4);
  memcpy(datagram + 8, &port, 2);
  memset(datagram + 10, 'x', (size_t)size);
  const size_t length = 10 + (size_t)size;
  int ep = epoll_create1(0);
  for (int i = 0; i < count; ++i) {
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    epoll_ctl(ep, EPOLL_CTL_ADD, as[i].udp, &ev);
  }
  uint64_t sent = 0, received = 0;
  const double start = now_s();
  double end = start + seconds;
  int sending = 1;
  // With the zero left by calloc, the first datagrams would look overdue on the next pass and be
  // written off at once.
  for (int i = 0; i < count; ++i) as[i].last_answer = start;
  char buffer[MAX_DATAGRAM + 64];
  for (;;) {
    const double now = now_s();
    // The variable end serves two phases. With 5 seconds asked for, sending stops at about 5.0,
    // end moves to about 5.5, and the loop only collects late answers until then.
    if (sending && now >= end) {
      sending = 0;
      end = now + 0.5;
    } else if (!sending && now >= end) {
      break;
    }
    for (int i = 0; sending && i < count; ++i) {
      if (as[i].outstanding > 0 && now - as[i].last_answer > 0.2) {
        as[i].outstanding = 0;
        as[i].last_answer = now;
      }
      while (as[i].outstanding < window) {
        // A failed send, such as on a full socket buffer, leaves the rest of the window for the
        // next pass.
        if (send(as[i].udp, datagram, length, 0) < 0) break;
        ++sent;
        ++as[i].outstanding;
      }
    }
    struct epoll_event events[256];
    // The 10 ms timeout brings the loop back to its deadline and loss checks even when no answer
    // arrives.
    int n = epoll_wait(ep, events, 256, 10);
    for (int e = 0; e < n; ++e) {
      struct association* a = &as[events[e].data.u32];
      while (recv(a->udp, buffer, sizeof buffer, 0) > 0) {
        ++received;
        // An answer may arrive after its datagram was written off. It still counts as received,
        // but must not push the number in flight below zero.
        if (a->outstanding > 0) --a->outstanding;
        a->last_answer = now_s();
      }
    }
  }
  // The seconds printed are the requested sending time, without the drain.
  printf("{\"sent\": %llu, \"received\": %llu, \"seconds\": %.3f}\n", (unsigned long long)sent,
         (unsigned long long)received, seconds);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "echo") == 0) echo_main();
  if (argc == 8 && strcmp(argv[1], "run") == 0) {
    return run_main(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atof(argv[6]), atoi(argv[7]));
  }
  fprintf(stderr, "usage: udpgen echo | udpgen run SOCKS_PORT ECHO_PORT ASSOCIATIONS SIZE SECONDS WINDOW\n");
  return 2;
}
