/* kiln-net-helper: a learning Ethernet switch between QEMU processes
 * connected to a Unix socket and, optionally, one host interface.
 *
 *   kiln-net-helper interface|- socket uid gid ready
 *
 * Single-threaded around one poll loop. It binds and listens on `socket`
 * (owned by uid:gid), drops root privileges to uid:gid, creates `ready`
 * to say so, and runs until killed or until a fatal error (status 1;
 * status 2 for usage errors). */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "switch.h"
#include "uplink.h"

#define SOCKET_BUFFER (1 << 20) /* both directions on each QEMU connection */
#define SOCKET_PATH_MAX 104     /* the smallest sun_path among our systems */

static struct kswitch sw;

/* Prints the text for errno, so call it before anything else can change errno. */
void die(const char *name) {
  perror(name);
  exit(1);
}

static int parse_id(const char *s, unsigned *out) {
  /* strtoul would accept leading spaces and a sign, wrapping "-1" to a huge value; requiring a
     digit first refuses those and the empty string. */
  if (*s < '0' || *s > '9') return -1;
  char *end = NULL;
  errno = 0;
  unsigned long v = strtoul(s, &end, 10);
  /* Where long has 64 bits, 4294967296 fits in v but would be cut to 0, root's id. */
  if (errno != 0 || *end != '\0' || v > UINT_MAX) return -1;
  *out = (unsigned)v;
  return 0;
}

static int set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

static void accept_port(int listener) {
  int fd = accept(listener, NULL, NULL);
  if (fd < 0) return;
  int size = SOCKET_BUFFER;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    close(fd);
    return;
  }
  /* switch_port_write loops until its queue is empty or the socket would block; on a blocking
     socket one slow reader would stall every port. */
  if (set_nonblocking(fd) != 0) {
    close(fd);
    return;
  }
  /* From here a taken slot owns fd and switch_detach closes it; on -1 it is still ours to close. */
  int slot = switch_attach(&sw, fd);
  if (slot == -2) die("malloc");
  if (slot < 0) { /* every slot in use */
    close(fd);
    return;
  }
  printf("port %d connected\n", slot);
  fflush(stdout);
}

int main(int argc, char **argv) {
  /* A write to a closed peer then fails with EPIPE and costs one port, not the whole process. */
  signal(SIGPIPE, SIG_IGN);

  if (argc != 6) {
    fprintf(stderr, "usage: %s interface|- socket uid gid ready\n", argv[0]);
    return 2;
  }
  const char *ifname = argv[1], *sock_path = argv[2], *ready_path = argv[5];
  unsigned uid, gid;
  if (parse_id(argv[3], &uid) != 0 || parse_id(argv[4], &gid) != 0) {
    fprintf(stderr, "usage: %s interface|- socket uid gid ready\n", argv[0]);
    return 2;
  }

  switch_init(&sw, stdout, stderr);
  if (strcmp(ifname, "-") != 0) {
    uplink_open(ifname);
    sw.uplink_queue = uplink_queue;
  }

  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0) die("socket");
  struct sockaddr_un addr;
  /* The longest accepted path is 103 bytes, and the memset below supplies its terminating NUL. */
  if (strlen(sock_path) >= SOCKET_PATH_MAX) {
    fprintf(stderr, "socket path too long: %s\n", sock_path);
    return 2;
  }
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, sock_path, strlen(sock_path));

  /* Must precede bind, which creates the socket file: group and others get no access to it. */
  umask(077);
  if (bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0) die("bind");
  if (chown(sock_path, (uid_t)uid, (gid_t)gid) != 0) die("chown socket");
  if (listen(listener, 16) != 0) die("listen");
  if (set_nonblocking(listener) != 0) die("listener");
  printf("READY %s\n", sock_path);
  fflush(stdout);

  /* Groups and gid go before uid, since after setuid the process may no longer change them. The
     chown above also needed root. */
  if (geteuid() == 0) {
    if (setgroups(0, NULL) != 0 || setgid((gid_t)gid) != 0 || setuid((uid_t)uid) != 0) die("drop privileges");
  }

  /* O_EXCL makes a marker left by an earlier run fatal. By now the socket is listening, so whoever
     sees the marker can connect. */
  int marker = open(ready_path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (marker < 0) die("create readiness marker");
  close(marker);

  struct pollfd fds[2 + SWITCH_PORTS];
  int slot_of[2 + SWITCH_PORTS];
  for (;;) {
    nfds_t n = 0;
    fds[n] = (struct pollfd){.fd = listener, .events = POLLIN};
    slot_of[n++] = -1;
    int up = uplink_fd();
    if (up >= 0) {
      fds[n] = (struct pollfd){.fd = up, .events = POLLIN};
      slot_of[n++] = -1;
    }
    for (int i = 0; i < SWITCH_PORTS; i++) {
      if (sw.ports[i].fd < 0) continue;
      fds[n] = (struct pollfd){.fd = sw.ports[i].fd, .events = POLLIN};
      /* Ask for POLLOUT only with bytes waiting: an idle socket is usually writable, and poll
         would return at once, spinning the loop. */
      if (sw.ports[i].tx_pending > 0) fds[n].events |= POLLOUT;
      slot_of[n++] = i;
    }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll switch");
    }

    for (nfds_t i = 0; i < n; i++) {
      short ev = fds[i].revents;
      if (ev == 0) continue;
      if (fds[i].fd == listener) {
        accept_port(listener);
      } else if (slot_of[i] < 0) {
        uplink_read(&sw, ev);
      } else if (ev & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
        int slot = slot_of[i];
        /* Skips a slot that no longer holds the polled descriptor. End of stream, a read error or
           a bad frame length ends the port. */
        if (sw.ports[slot].fd == fds[i].fd && switch_port_read(&sw, slot) != 0) switch_detach(&sw, slot);
      }
    }

    uplink_flush();

    /* Runs after all input, so frames queued in this pass leave without another poll; what a
       socket won't take yet waits for POLLOUT. */
    for (int i = 0; i < SWITCH_PORTS; i++) {
      if (sw.ports[i].fd >= 0 && sw.ports[i].tx_pending > 0 && switch_port_write(&sw, i) != 0) {
        switch_detach(&sw, i);
      }
    }
  }
}
