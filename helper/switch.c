/* The switching core: see switch.h. */
#define _POSIX_C_SOURCE 200809L
#include "switch.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Each write hands the kernel at most this much: a socket copies a write
 * into freshly allocated buffers, and a few small ones that the reader
 * frees and the next write reuses stay in the cache, where one huge
 * write's do not (measured with switch_bench: several times faster). */
#define SWITCH_WRITE_CHUNK (64u * 1024u)

void switch_init(struct kswitch *sw, FILE *log, FILE *errs) {
  memset(sw, 0, sizeof *sw);
  for (int i = 0; i < SWITCH_PORTS; i++) sw->ports[i].fd = -1;
  sw->log = log;
  sw->errs = errs;
}

int switch_attach(struct kswitch *sw, int fd) {
  for (int i = 0; i < SWITCH_PORTS; i++) {
    struct switch_port *p = &sw->ports[i];
    if (p->fd >= 0) continue;
    unsigned char *rx = malloc(SWITCH_RX_SIZE);
    unsigned char *tx = malloc(SWITCH_TX_SIZE);
    if (rx == NULL || tx == NULL) {
      free(rx);
      free(tx);
      return -2;
    }
    memset(p, 0, sizeof *p);
    p->fd = fd;
    p->rx = rx;
    p->tx = tx;
    return i;
  }
  return -1;
}

void switch_detach(struct kswitch *sw, int slot) {
  struct switch_port *p = &sw->ports[slot];
  fprintf(sw->log, "port %d disconnected: received=%lu dropped=%lu\n", slot, (unsigned long)p->received,
          (unsigned long)p->dropped);
  fflush(sw->log);
  if (p->fd >= 0) close(p->fd);
  free(p->rx);
  free(p->tx);
  memset(p, 0, sizeof *p);
  p->fd = -1;
  /* Forget what was learned there; the other entries keep their order. */
  int kept = 0;
  for (int i = 0; i < sw->mac_count; i++) {
    if (sw->macs[i].port == slot) continue;
    if (kept != i) sw->macs[kept] = sw->macs[i];
    kept++;
  }
  sw->mac_count = kept;
}

static int is_unicast(const unsigned char *mac) { return (mac[0] & 1) == 0; }

static struct switch_mac *lookup(struct kswitch *sw, const unsigned char *mac) {
  for (int i = 0; i < sw->mac_count; i++) {
    if (memcmp(sw->macs[i].mac, mac, 6) == 0) return &sw->macs[i];
  }
  return NULL;
}

void switch_queue(struct kswitch *sw, int slot, const unsigned char *frame, size_t len) {
  struct switch_port *p = &sw->ports[slot];
  if (p->tx_pending + 4 + len > SWITCH_TX_SIZE) {
    p->dropped++;
    return;
  }
  /* The written part is reclaimed only when the end is reached: moving
   * the rest after every partial write would copy up to 1 MiB each time. */
  if (p->tx_head + p->tx_pending + 4 + len > SWITCH_TX_SIZE) {
    memmove(p->tx, p->tx + p->tx_head, p->tx_pending);
    p->tx_head = 0;
  }
  unsigned char *out = p->tx + p->tx_head + p->tx_pending;
  out[0] = (unsigned char)(len >> 24);
  out[1] = (unsigned char)(len >> 16);
  out[2] = (unsigned char)(len >> 8);
  out[3] = (unsigned char)len;
  memcpy(out + 4, frame, len);
  p->tx_pending += 4 + len;
}

static void to_uplink(struct kswitch *sw, const unsigned char *frame, size_t len) {
  if (sw->uplink_queue != NULL) sw->uplink_queue(frame, len);
}

void switch_forward(struct kswitch *sw, int src, const unsigned char *frame, size_t len) {
  const unsigned char *dst = frame;
  const unsigned char *from = frame + 6;

  if (is_unicast(from)) {
    struct switch_mac *e = lookup(sw, from);
    if (e != NULL) {
      e->port = src;
    } else if (sw->mac_count < SWITCH_MACS) {
      memcpy(sw->macs[sw->mac_count].mac, from, 6);
      sw->macs[sw->mac_count].port = src;
      sw->mac_count++;
    }
  }

  if (is_unicast(dst)) {
    struct switch_mac *e = lookup(sw, dst);
    if (e != NULL) {
      if (e->port == src) return; /* already on the segment it came from */
      if (e->port == SWITCH_UPLINK) {
        to_uplink(sw, frame, len);
      } else {
        switch_queue(sw, e->port, frame, len);
      }
      return;
    }
  }

  /* Broadcast, multicast or unknown: every other port, and the uplink
   * unless it came from there. */
  for (int i = 0; i < SWITCH_PORTS; i++) {
    if (i != src && sw->ports[i].fd >= 0) switch_queue(sw, i, frame, len);
  }
  if (src != SWITCH_UPLINK) to_uplink(sw, frame, len);
}

int switch_port_input(struct kswitch *sw, int slot) {
  struct switch_port *p = &sw->ports[slot];
  size_t off = 0;
  int status = 0;
  while (p->rx_used - off >= 4) {
    const unsigned char *r = p->rx + off;
    size_t len = ((size_t)r[0] << 24) | ((size_t)r[1] << 16) | ((size_t)r[2] << 8) | (size_t)r[3];
    if (len < FRAME_MIN || len > FRAME_MAX) {
      fprintf(sw->errs, "port %d: invalid QEMU frame length %zu\n", slot, len);
      fflush(sw->errs);
      status = -1;
      break;
    }
    if (p->rx_used - off - 4 < len) break; /* the rest is still on its way */
    p->received++;
    switch_forward(sw, slot, r + 4, len);
    off += 4 + len;
  }
  if (off > 0) {
    memmove(p->rx, p->rx + off, p->rx_used - off);
    p->rx_used -= off;
  }
  return status;
}

int switch_port_read(struct kswitch *sw, int slot) {
  struct switch_port *p = &sw->ports[slot];
  ssize_t n = read(p->fd, p->rx + p->rx_used, SWITCH_RX_SIZE - p->rx_used);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
  if (n == 0) return -1;
  p->rx_used += (size_t)n;
  return switch_port_input(sw, slot);
}

int switch_port_write(struct kswitch *sw, int slot) {
  struct switch_port *p = &sw->ports[slot];
  while (p->tx_pending > 0) {
    size_t chunk = p->tx_pending;
    if (chunk > SWITCH_WRITE_CHUNK) chunk = SWITCH_WRITE_CHUNK;
    ssize_t n = write(p->fd, p->tx + p->tx_head, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0; /* the rest waits */
      return -1;
    }
    if (n == 0) return -1;
    p->tx_head += (size_t)n;
    p->tx_pending -= (size_t)n;
  }
  p->tx_head = 0;
  return 0;
}
