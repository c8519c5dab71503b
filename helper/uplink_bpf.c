/* The macOS uplink: a BPF device attached to the interface. Captured
 * frames arrive as BPF records; written frames go out one per write, or
 * many per write as BPF records when the kernel takes batched writes. */
#include <errno.h>
#include <fcntl.h>
#include <net/bpf.h>
#include <net/if.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "uplink.h"

#define WRITE_HDR 20 /* time stamp (8), captured and original length, header length, padding */
/* Rounds up to a multiple of 4, so a 61-byte frame with its header takes 84 bytes, not 81. */
#define ALIGN4(n) (((n) + 3u) & ~(size_t)3u)

static int bpf_fd = -1;
static uint32_t bpf_len;
static unsigned char *bpf_buf;
static int batch_write;
/* Holds queued records back to back: header, frame, zero padding. uplink_flush finds each next
   record from the length stored in the one before. */
static unsigned char batch[UPLINK_BATCH_SIZE];
static size_t batch_used;
static unsigned batch_frames;

void uplink_open(const char *ifname) {
  char dev[32];
  /* A device that is already in use fails to open, so the loop tries the next number. */
  for (int i = 0; i < 256 && bpf_fd < 0; i++) {
    snprintf(dev, sizeof dev, "/dev/bpf%d", i);
    bpf_fd = open(dev, O_RDWR | O_NONBLOCK);
  }
  if (bpf_fd < 0) die("open BPF");

  /* The buffer length has to be requested before BIOCSETIF: BPF refuses to change it once an
     interface is attached. */
  u_int len = 1u << 20;
  if (ioctl(bpf_fd, BIOCSBLEN, &len) != 0) die("BIOCSBLEN");

  if (strlen(ifname) > 15) {
    fprintf(stderr, "interface name too long: %s\n", ifname);
    exit(1);
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  memcpy(ifr.ifr_name, ifname, strlen(ifname));
  if (ioctl(bpf_fd, BIOCSETIF, &ifr) != 0) die("BIOCSETIF");

  u_int dlt = 0;
  if (ioctl(bpf_fd, BIOCGDLT, &dlt) != 0) die("BIOCGDLT");
  if (dlt != DLT_EN10MB) {
    fprintf(stderr, "%s: expected Ethernet DLT=%u, got %u\n", ifname, 1u, dlt);
    exit(1);
  }

  /* Without immediate mode, reads would wait for a full buffer or a timeout. Header-complete mode
     keeps the guest's source MAC in written frames, and turning off "see sent" stops our own
     frames from coming back and being learned as uplink addresses. */
  u_int on = 1, off = 0;
  if (ioctl(bpf_fd, BIOCIMMEDIATE, &on) != 0) die("BIOCIMMEDIATE");
  if (ioctl(bpf_fd, BIOCSHDRCMPLT, &on) != 0) die("BIOCSHDRCMPLT");
  if (ioctl(bpf_fd, BIOCSSEESENT, &off) != 0) die("BIOCSSEESENT");
  if (ioctl(bpf_fd, BIOCPROMISC, NULL) != 0) die("BIOCPROMISC");

  /* The kernel may grant less than was asked, and a BPF read must use exactly the granted length. */
  u_int granted = 0;
  if (ioctl(bpf_fd, BIOCGBLEN, &granted) != 0) die("BIOCGBLEN");
  bpf_len = granted;
  bpf_buf = malloc(bpf_len > 0 ? bpf_len : 1);
  if (bpf_buf == NULL) die("malloc");

#ifdef BIOCSBATCHWRITE
  /* A kernel that doesn't know this request leaves batch_write at 0, and uplink_flush then writes
     frame by frame. */
  if (ioctl(bpf_fd, BIOCSBATCHWRITE, &on) == 0) {
    batch_write = 1;
  } else if (errno != ENOTTY && errno != EINVAL && errno != EOPNOTSUPP) {
    die("BIOCSBATCHWRITE");
  }
#endif

  printf("BPF ready: interface=%s buffer=%u batch=%s\n", ifname, bpf_len, batch_write ? "enabled" : "per-frame");
  fflush(stdout);
}

int uplink_fd(void) { return bpf_fd; }

void uplink_read(struct kswitch *sw, short revents) {
  if (revents & (POLLERR | POLLNVAL)) die("capture Ethernet");
  ssize_t n = read(bpf_fd, bpf_buf, bpf_len);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    die("capture Ethernet");
  }
  if (n == 0) die("capture Ethernet");
  size_t off = 0, end = (size_t)n;
  while (off < end) {
    /* The header fields used below end at byte 18, though the struct is larger. */
    if (end - off < 18) die("capture Ethernet");
    struct bpf_hdr h;
    memcpy(&h, bpf_buf + off, sizeof h < end - off ? sizeof h : end - off);
    if (h.bh_hdrlen < 18 || h.bh_hdrlen + (size_t)h.bh_caplen > end - off) {
      fprintf(stderr, "truncated Ethernet BPF record\n");
      die("capture Ethernet");
    }
    /* A frame captured only in part, or of a size the switch doesn't take, is skipped without
       ending the loop. */
    if (h.bh_caplen == h.bh_datalen && h.bh_caplen >= FRAME_MIN && h.bh_caplen <= FRAME_MAX) {
      switch_forward(sw, SWITCH_UPLINK, bpf_buf + off + h.bh_hdrlen, h.bh_caplen);
    }
    /* Records start on word boundaries: 18 + 60 = 78 bytes advance by 80. The last may lack its
       padding, so `off` can pass `end`. */
    off += BPF_WORDALIGN(h.bh_hdrlen + (size_t)h.bh_caplen);
  }
}

void uplink_queue(const unsigned char *frame, size_t len) {
  if (bpf_fd < 0) return;
  size_t rec = ALIGN4(len + WRITE_HDR);
  if (rec > UPLINK_BATCH_SIZE) return;
  /* Three of the largest frames (16404 bytes each) fit; a fourth would need 65616, so the batch is
     written out first. */
  if (batch_used + rec > UPLINK_BATCH_SIZE) uplink_flush();
  unsigned char *p = batch + batch_used;
  uint32_t l32 = (uint32_t)len;
  uint16_t hdr = WRITE_HDR;
  memset(p, 0, rec);
  memcpy(p + 8, &l32, 4);
  memcpy(p + 12, &l32, 4);
  memcpy(p + 16, &hdr, 2);
  memcpy(p + WRITE_HDR, frame, len);
  batch_used += rec;
  batch_frames++;
}

void uplink_flush(void) {
  if (batch_frames == 0) return;
  if (batch_write) {
    ssize_t n;
    do n = write(bpf_fd, batch, batch_used);
    while (n < 0 && errno == EINTR);
    if (n < 0 || (size_t)n < batch_used) die("batch inject Ethernet");
  } else {
    /* Without batched writes the header only carries the length: it is skipped, and the step
       repeats uplink_queue's rounding. */
    for (size_t off = 0; off < batch_used;) {
      uint32_t len;
      memcpy(&len, batch + off + 8, 4);
      ssize_t n;
      do n = write(bpf_fd, batch + off + WRITE_HDR, len);
      while (n < 0 && errno == EINTR);
      if (n < 0 || (size_t)n < len) die("inject Ethernet");
      off += ALIGN4(len + WRITE_HDR);
    }
  }
  batch_used = 0;
  batch_frames = 0;
}
