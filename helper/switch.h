/* The switching core of kiln-net-helper: the port table, the MAC table,
 * the QEMU stream framing and the forwarding rules. It knows nothing of
 * the uplink device or of how ports are accepted, so it can be driven by
 * tests and the fuzzer without sockets. */
#ifndef KILN_HELPER_SWITCH_H
#define KILN_HELPER_SWITCH_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define SWITCH_PORTS 64
#define SWITCH_RX_SIZE (256u * 1024u)  /* per port: at least one whole record */
#define SWITCH_TX_SIZE (1024u * 1024u) /* per port: frames waiting for QEMU */
#define SWITCH_MACS 1024
#define FRAME_MIN 14    /* destination, source, type */
#define FRAME_MAX 16384
#define SWITCH_UPLINK (-1) /* the port of frames from or to the uplink */

#ifdef __cplusplus
extern "C" {
#endif

struct switch_port {
  int fd; /* -1: free slot */
  unsigned char *rx;
  size_t rx_used;
  unsigned char *tx;
  size_t tx_head;    /* where the pending bytes start in tx */
  size_t tx_pending;
  uint64_t received; /* frames received from this port */
  uint64_t dropped;  /* frames dropped towards it (transmit buffer full) */
};

struct switch_mac {
  unsigned char mac[6];
  int port; /* slot index, or SWITCH_UPLINK */
};

struct kswitch {
  struct switch_port ports[SWITCH_PORTS];
  struct switch_mac macs[SWITCH_MACS]; /* in insertion order */
  int mac_count;
  /* Frames for the uplink; NULL when there is none (a pure software
   * switch never queues to an uplink). */
  void (*uplink_queue)(const unsigned char *frame, size_t len);
  FILE *log;  /* the "port ..." lines; flushed after each */
  FILE *errs; /* per-port framing errors */
};

/* Clears all state: every slot free, no MAC learned, no uplink. */
void switch_init(struct kswitch *sw, FILE *log, FILE *errs);

/* Takes the lowest free slot for the connected descriptor `fd` and
 * allocates its buffers. Returns the slot, -1 when every slot is in use,
 * -2 when the buffers cannot be allocated (the slot stays free). Prints
 * nothing: the caller announces the port once it is fully set up. */
int switch_attach(struct kswitch *sw, int fd);

/* Prints the disconnection line, closes the descriptor, frees the
 * buffers, frees the slot and forgets every MAC learned on it. */
void switch_detach(struct kswitch *sw, int slot);

/* Switches what the port's receive buffer holds: every complete record is
 * counted and forwarded, a partial one moves to the front of the buffer.
 * Returns 0, or -1 after a record of invalid length (the message is
 * printed; the caller disconnects the port). */
int switch_port_input(struct kswitch *sw, int slot);

/* Reads what fits into the port's receive buffer and switches it. Returns
 * 0, or -1 when the port must be disconnected (end of file, error, bad
 * framing). */
int switch_port_read(struct kswitch *sw, int slot);

/* Writes as much of the port's pending bytes as the socket takes. Returns
 * 0, or -1 when the port must be disconnected. */
int switch_port_write(struct kswitch *sw, int slot);

/* Learns the source MAC for `src` (a slot or SWITCH_UPLINK) and queues the
 * frame where it must go. `len` is within FRAME_MIN..FRAME_MAX. */
void switch_forward(struct kswitch *sw, int src, const unsigned char *frame, size_t len);

/* Appends one record to the port's transmit buffer, or counts a drop
 * when it does not fit. */
void switch_queue(struct kswitch *sw, int slot, const unsigned char *frame, size_t len);

#ifdef __cplusplus
}
#endif

#endif
