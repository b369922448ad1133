/* The limit of a two-hop relay on this machine: a fixed-target forwarder that does nothing but
 * move bytes with blocking splice(2) through 1 MiB pipes, two threads per connection (one per
 * direction), no event loop.
 *   splice_forward PORT
 * Connects every accepted client to 127.0.0.1:PORT. Prints "port P" once listening on 127.0.0.1. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

enum { PIPE_BYTES = 1 << 20 };

struct direction {
  int from;
  int to;
  struct connection* connection;
};

struct connection {
  struct direction up;
  struct direction down;
  int remaining; /* directions still running; the last one closes both sockets */
  pthread_mutex_t lock;
};

/* The last direction to end closes both sockets and frees the connection. */
static void finish_direction(struct connection* c) {
  pthread_mutex_lock(&c->lock);
  const int last = --c->remaining == 0;
  pthread_mutex_unlock(&c->lock);
  if (last) {
    close(c->up.from);
    close(c->up.to);
    pthread_mutex_destroy(&c->lock);
    free(c);
  }
}

static void* copy_direction(void* arg) {
  struct direction* d = arg;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    fcntl(fds[1], F_SETPIPE_SZ, PIPE_BYTES); /* the default size stays when refused */
    for (;;) {
      ssize_t n = splice(d->from, NULL, fds[1], NULL, PIPE_BYTES, SPLICE_F_MOVE);
      if (n <= 0) break;
      while (n > 0) {
        ssize_t m = splice(fds[0], NULL, d->to, NULL, (size_t)n, SPLICE_F_MOVE);
        if (m <= 0) goto done;
        n -= m;
      }
    }
  done:
    close(fds[0]);
    close(fds[1]);
  }
  shutdown(d->to, SHUT_WR);
  finish_direction(d->connection);
  return NULL;
}

static int start_thread(struct direction* d) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, copy_direction, d);
  pthread_attr_destroy(&attr);
  return rc;
}

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (argc != 2 || getppid() == 1) return 2;
  signal(SIGPIPE, SIG_IGN);
  struct sockaddr_in target = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1])),
                               .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  struct sockaddr_in bound = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = sizeof bound;
  if (listener < 0 || bind(listener, (struct sockaddr*)&bound, sizeof bound) != 0 || listen(listener, 4096) != 0 ||
      getsockname(listener, (struct sockaddr*)&bound, &length) != 0) {
    perror("splice_forward: listen");
    return 1;
  }
  printf("port %u\n", ntohs(bound.sin_port));
  fflush(stdout);
  const int one = 1;
  for (;;) {
    const int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      perror("splice_forward: accept");
      return 1;
    }
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || connect(server, (struct sockaddr*)&target, sizeof target) != 0) {
      close(client);
      if (server >= 0) close(server);
      continue;
    }
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct connection* c = calloc(1, sizeof *c);
    c->up = (struct direction){client, server, c};
    c->down = (struct direction){server, client, c};
    c->remaining = 2;
    pthread_mutex_init(&c->lock, NULL);
    if (start_thread(&c->up) != 0) {
      close(client);
      close(server);
      free(c);
      continue;
    }
    if (start_thread(&c->down) != 0) {
      shutdown(client, SHUT_RDWR); /* ends the upstream thread */
      finish_direction(c);
    }
  }
}
