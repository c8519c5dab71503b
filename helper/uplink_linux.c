/* The Linux uplink: a raw packet socket (AF_PACKET, SOCK_RAW) bound to
 * the interface, in place of the BPF device of macOS.
 *
 * The set-up steps keep the names and messages of their BPF counterparts,
 * so the log reads the same on both systems:
 *   "open BPF"       creating the packet socket
 *   "BIOCSBLEN"      setting its receive buffer (SO_RCVBUF)
 *   "BIOCSETIF"      finding the interface's index and binding to it
 *   "BIOCGDLT"       reading the interface's hardware type (SIOCGIFHWADDR);
 *                    ARPHRD_ETHER is 1, the value of BPF's Ethernet DLT
 *   "BIOCSSEESENT"   not capturing our own frames (PACKET_IGNORE_OUTGOING)
 *   "BIOCPROMISC"    promiscuous membership (PACKET_MR_PROMISC)
 *   "malloc"         the receive buffers
 * Immediate and header-complete modes have no counterpart: a packet socket
 * delivers each frame as it arrives and sends the frame as written.
 * Writes are always batched (sendmmsg), reads too (recvmmsg); "buffer" in
 * the "BPF ready" line is the size of the receive batch. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "uplink.h"

#define RX_BATCH 64 /* frames per recvmmsg */
#define TX_MAX 1024 /* frames per sendmmsg (the kernel's UIO_MAXIOV) */

static int up_fd = -1;

/* Receiving: RX_BATCH buffers of one largest frame each. */
static unsigned char *rx_buf;
static struct mmsghdr rx_msgs[RX_BATCH];
static struct iovec rx_iov[RX_BATCH];
static struct sockaddr_ll rx_addr[RX_BATCH];

/* Sending: the frames lie back to back in the batch buffer, one message
 * each. */
static unsigned char tx_buf[UPLINK_BATCH_SIZE];
static size_t tx_used;
static unsigned tx_count;
static struct mmsghdr tx_msgs[TX_MAX];
static struct iovec tx_iov[TX_MAX];

void uplink_open(const char *ifname) {
  up_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (up_fd < 0) die("open BPF");

  int rcvbuf = 1 << 20;
  if (setsockopt(up_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) die("BIOCSBLEN");

  if (strlen(ifname) > 15) {
    fprintf(stderr, "interface name too long: %s\n", ifname);
    exit(1);
  }
  unsigned index = if_nametoindex(ifname);
  if (index == 0) die("BIOCSETIF");
  struct sockaddr_ll addr;
  memset(&addr, 0, sizeof addr);
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = (int)index;
  if (bind(up_fd, (struct sockaddr *)&addr, sizeof addr) != 0) die("BIOCSETIF");

  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  memcpy(ifr.ifr_name, ifname, strlen(ifname));
  if (ioctl(up_fd, SIOCGIFHWADDR, &ifr) != 0) die("BIOCGDLT");
  if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
    fprintf(stderr, "%s: expected Ethernet DLT=%u, got %u\n", ifname, 1u, (unsigned)ifr.ifr_hwaddr.sa_family);
    exit(1);
  }

  /* Kernels before 4.20 lack the option; uplink_read also skips frames
   * marked outgoing, which covers them. */
  int one = 1;
  if (setsockopt(up_fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 && errno != ENOPROTOOPT) {
    die("BIOCSSEESENT");
  }

  struct packet_mreq mr;
  memset(&mr, 0, sizeof mr);
  mr.mr_ifindex = (int)index;
  mr.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(up_fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) die("BIOCPROMISC");

  rx_buf = malloc((size_t)RX_BATCH * FRAME_MAX);
  if (rx_buf == NULL) die("malloc");
  for (int i = 0; i < RX_BATCH; i++) {
    rx_iov[i].iov_base = rx_buf + (size_t)i * FRAME_MAX;
    rx_iov[i].iov_len = FRAME_MAX;
  }

  printf("BPF ready: interface=%s buffer=%u batch=%s\n", ifname, (unsigned)(RX_BATCH * FRAME_MAX), "enabled");
  fflush(stdout);
}

int uplink_fd(void) { return up_fd; }

void uplink_read(struct kswitch *sw, short revents) {
  if (revents & (POLLERR | POLLNVAL)) die("capture Ethernet");
  for (int i = 0; i < RX_BATCH; i++) {
    memset(&rx_msgs[i].msg_hdr, 0, sizeof rx_msgs[i].msg_hdr);
    rx_msgs[i].msg_hdr.msg_iov = &rx_iov[i];
    rx_msgs[i].msg_hdr.msg_iovlen = 1;
    rx_msgs[i].msg_hdr.msg_name = &rx_addr[i];
    rx_msgs[i].msg_hdr.msg_namelen = sizeof rx_addr[i];
    rx_msgs[i].msg_len = 0;
  }
  int n = recvmmsg(up_fd, rx_msgs, RX_BATCH, MSG_DONTWAIT, NULL);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
    die("capture Ethernet");
  }
  if (n == 0) die("capture Ethernet");
  for (int i = 0; i < n; i++) {
    size_t len = rx_msgs[i].msg_len;
    /* A frame cut to the buffer (longer than the largest frame), a frame
     * too short to be Ethernet, and what we sent ourselves are skipped. */
    if (rx_msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    if (rx_addr[i].sll_pkttype == PACKET_OUTGOING) continue;
    if (len < FRAME_MIN || len > FRAME_MAX) continue;
    switch_forward(sw, SWITCH_UPLINK, rx_iov[i].iov_base, len);
  }
}

void uplink_queue(const unsigned char *frame, size_t len) {
  if (up_fd < 0) return;
  if (len > UPLINK_BATCH_SIZE) return;
  if (tx_used + len > UPLINK_BATCH_SIZE || tx_count == TX_MAX) uplink_flush();
  memcpy(tx_buf + tx_used, frame, len);
  tx_iov[tx_count].iov_base = tx_buf + tx_used;
  tx_iov[tx_count].iov_len = len;
  tx_used += len;
  tx_count++;
}

void uplink_flush(void) {
  if (tx_count == 0) return;
  for (unsigned i = 0; i < tx_count; i++) {
    memset(&tx_msgs[i].msg_hdr, 0, sizeof tx_msgs[i].msg_hdr);
    tx_msgs[i].msg_hdr.msg_iov = &tx_iov[i];
    tx_msgs[i].msg_hdr.msg_iovlen = 1;
  }
  unsigned sent = 0;
  while (sent < tx_count) {
    int n = sendmmsg(up_fd, tx_msgs + sent, tx_count - sent, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      /* A frame longer than the interface's MTU is refused by itself; a
       * guest with a larger MTU must not take the whole switch down. */
      if (errno == EMSGSIZE) {
        sent++;
        continue;
      }
      die("batch inject Ethernet");
    }
    sent += (unsigned)n;
  }
  tx_used = 0;
  tx_count = 0;
}
