/* The uplink: the host interface the switch captures frames from and
 * injects frames into. One implementation per system (uplink_bpf.c on
 * macOS, uplink_linux.c on Linux); every failure here is fatal. */
#ifndef KILN_HELPER_UPLINK_H
#define KILN_HELPER_UPLINK_H

#include <stddef.h>

#include "switch.h"

/* The outgoing batch: queued frames are written at most 64 KiB at a time. */
#define UPLINK_BATCH_SIZE 65536u

/* Opens the uplink on `ifname`, sets it up and prints the "BPF ready"
 * line. Exits the program on failure. */
void uplink_open(const char *ifname);

/* The descriptor to poll for captured frames; -1 before uplink_open. */
int uplink_fd(void);

/* Reads what the device has, switching each frame with the uplink as its
 * source. Called when the descriptor is ready (poll `revents`). */
void uplink_read(struct kswitch *sw, short revents);

/* Queues one frame for the uplink (switch.h's uplink_queue hook). */
void uplink_queue(const unsigned char *frame, size_t len);

/* Writes the queued frames; nothing when there are none. */
void uplink_flush(void);

/* Prints "<name>: <system error text>" and exits with status 1. */
void die(const char *name);

#endif
