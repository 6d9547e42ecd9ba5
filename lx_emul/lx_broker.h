/* SPDX-License-Identifier: GPL-2.0-only */
/* The kernel broker: the one host system call through which the container
 * reaches its PCI function, DMA memory, interrupt vectors and the host
 * network. Shared by the kernel side (C, after the Linux headers) and by
 * host-side stand-ins (C++), so it includes nothing and uses only the
 * compiler's own fixed-width types. */
#ifndef LX_BROKER_H
#define LX_BROKER_H

/* the system call number: "QORB" */
#define LX_BROKER_SYSCALL 0x514F5242L

/* ops: arguments a0..a3 as listed, 0 where not needed */
#define LX_BROKER_PCI_FIND    1  /* vendor, device, skip -> bdf of the skip-th match;
				    vendor or device LX_PCI_ANY matches any */
#define LX_BROKER_CFG_READ    2  /* bdf, offset, width 1/2/4 -> value */
#define LX_BROKER_CFG_WRITE   3  /* bdf, offset, width, value -> >= 0 */
#define LX_BROKER_BAR_READ    4  /* bdf, index -> BAR register (> 0) */
#define LX_BROKER_ENABLE      5  /* bdf: memory decoding, bus mastering */
#define LX_BROKER_BAR_SIZE    6  /* bdf, index -> bytes (> 0) */
#define LX_BROKER_DISABLE     7  /* bdf */
#define LX_BROKER_QUERY      16  /* 0: serving?; v + 1: interrupts of vector v */
/* What the host serves, so that the container need not find out by
 * refusal: a0 0 gives the host's LX_BROKER_VERSION, a0 1 + w the ops
 * 32w .. 32w + 31 it serves (bit i for op 32w + i). A host without it
 * refuses it; the container then tries optional ops and takes a refusal. */
#define LX_BROKER_OPS        17  /* 0 -> version; 1 + w -> served-op mask word w */
#define LX_BROKER_VERSION    1
#define LX_BROKER_OP_WORDS   4   /* ops 0 .. 127 */
#define LX_BROKER_MAP_BAR    32  /* bdf, index, va, length: BAR byte x at va + x */
#define LX_BROKER_DMA_ALLOC  33  /* va, pages, address bits -> bus address of va */
#define LX_BROKER_DMA_FREE   34  /* va */
#define LX_BROKER_IRQ_PAGE   48  /* va of the 4096-byte doorbell page */
#define LX_BROKER_MSI_ALLOC  49  /* bdf -> vector 0 .. LX_MAX_VECTORS - 1 */
#define LX_BROKER_MSI_FREE   50  /* vector */
#define LX_BROKER_MSIX_ALLOC 51  /* bdf, vectors wanted -> first vector */
#define LX_BROKER_MSIX_FREE  52  /* bdf */
#define LX_BROKER_MSIX_COUNT 53  /* bdf -> vectors granted */
/* A host may let an interrupt thread wait for its vector itself, saving
 * the hand-over through the doorbell's futex. IRQ_WAIT returns once the
 * vector's doorbell word differs from the count given (the host adds the
 * interrupts it takes to the word) or IRQ_WAKE was called for the vector;
 * a host without it refuses, and the thread waits on the word. */
#define LX_BROKER_IRQ_WAIT   54  /* vector, doorbell count seen */
#define LX_BROKER_IRQ_WAKE   55  /* vector */
/* Legacy INTx: the function's one level-triggered line, for a function
 * with an interrupt pin and neither MSI nor MSI-X vectors allocated.
 * INTX_ALLOC wires the line to a vector: each interrupt adds to its
 * doorbell word (and ends an IRQ_WAIT) as with MSI, and the host masks the
 * line until INTX_UNMASK, which the container calls after every handler
 * run (the device has stopped asserting by then, or asserts again).
 * INTX_FREE disconnects the line and frees the vector. */
#define LX_BROKER_INTX_ALLOC 56  /* bdf -> vector 0 .. LX_MAX_VECTORS - 1 */
#define LX_BROKER_INTX_UNMASK 57 /* vector */
#define LX_BROKER_INTX_FREE  58  /* vector */
/* One interrupt thread for several vectors (those of a device queue).
 * IRQ_WAIT_SET is IRQ_WAIT for the vectors of a mask: it returns once the
 * doorbell word of one of them differs from seen[v] (an array of
 * LX_MAX_VECTORS counts in the container's memory, indexed by vector), or
 * IRQ_WAKE was called for one of them, with the mask of the vectors whose
 * words differ (0 after a wake with nothing new; a mask of 0 returns 0 at
 * once). IRQ_GROUP(v, w) makes every interrupt of vector v, once added to
 * its word, also add one to doorbell word w (LX_DOORBELL_GROUP_WORD and
 * up) and futex-wake it, until IRQ_GROUP(v, 0) or the vector is freed: a
 * thread sleeps on w for all of its vectors. A host without them refuses,
 * and each vector has a thread of its own. */
#define LX_BROKER_IRQ_WAIT_SET 59 /* vector mask, va of seen[] -> mask of moved words */
#define LX_BROKER_IRQ_GROUP  60  /* vector, word or 0 */
/* With LX_NET_F_MQ: ring q (1 .. the host's queues - 1) of the attached
 * device, in an area of its own (DMA memory, LX_NET_MQ_BYTES with
 * LX_NET_F_BIG, else LX_NET_RING_BYTES), with a subset of the features
 * ring 0 took but LX_NET_F_TX_POSTED and LX_NET_F_CONF; the host answers
 * in its extension block as for ring 0. NET_RX_KICK, NET_TX_WAIT and NET_TX_WAKE then name the ring
 * they are for (ring 0 without the feature). */
#define LX_BROKER_NET_ATTACH_QUEUE 61  /* ring q, va, features */
#define LX_BROKER_NET_ATTACH 64  /* ring va, MAC bytes 0-3, MAC bytes 4-5 */
#define LX_BROKER_NET_LINK   65  /* 1 carrier up, 0 down */
#define LX_BROKER_NET_RX_KICK 66  /* ring -> with LX_NET_F_KICK_TX: TX frames placed for the caller */
#define LX_BROKER_NET_TICK   67
/* with LX_NET_F_TX_PULL: the transmit side, its TX ring empty, waits in the
 * host, which fills the ring as frames come and returns; or returns once
 * tx_doorbell differs from the value given, or NET_TX_WAKE was called */
#define LX_BROKER_NET_TX_WAIT 68  /* tx_doorbell value seen, ring -> frames placed */
#define LX_BROKER_NET_TX_WAKE 69  /* ring */

/* PCI_FIND's wildcard, Linux's PCI_ANY_ID */
#define LX_PCI_ANY 0xFFFFFFFFu

/* the broker's page: DMA_ALLOC counts in them, and every range it maps
 * (BARs, DMA memory, the doorbell page, the ring) starts on one */
#define LX_BROKER_PAGE 4096u

/* bdf: bus in bits 23-16, device in 15-8, function in 7-0 */
#define LX_BDF_NONE 0xFFFFFFFFu
#define LX_BDF(bus, dev, fn) \
	((((unsigned int)(bus) & 0xFF) << 16) | (((unsigned int)(dev) & 0xFF) << 8) | ((unsigned int)(fn) & 0xFF))

/* interrupt doorbell page: word v counts the interrupts of vector v */
#define LX_DOORBELL_BYTES 4096
/* Vectors of the one function. The drivers take one per queue (pair) and
 * one for the rest, their queues as many as there are CPUs up to their
 * NIC's: e1000e 3; igb up to 9 (8 queue pairs); vmxnet3 up to 17 (8
 * transmit and 8 receive queues and its events). Their words are the
 * first of the doorbell page. */
#define LX_MAX_VECTORS 32
/* the doorbell words of interrupt threads (IRQ_GROUP), one per thread at
 * most LX_MAX_VECTORS, after the vectors' words */
#define LX_DOORBELL_GROUP_WORD 512
#define LX_DOORBELL_WORDS (LX_DOORBELL_BYTES / 4)

#ifdef __cplusplus
extern "C" {
#endif

/* A host stand-in linked into the process (the test broker, the VFIO
 * stand-in) defines this and serves every call; without one the call goes
 * to the host kernel. Chosen at link time. */
long lx_broker_host_call(long op, long a0, long a1, long a2, long a3) __attribute__((weak));

/* the call itself; negative on refusal */
long lx_broker_call(long op, long a0, long a1, long a2, long a3);

/* wrappers with 32-bit arguments */
int lx_broker_available(void);
/* 1 when the host says it serves op, 0 when it says it does not, -1 when
 * it does not say (LX_BROKER_OPS refused) */
int lx_broker_serves(long op);
long lx_broker_pci_find(unsigned int vendor, unsigned int device, unsigned int skip);
long lx_broker_cfg_read(unsigned int bdf, unsigned int offset, unsigned int width);
long lx_broker_cfg_write(unsigned int bdf, unsigned int offset, unsigned int width, unsigned int value);
long lx_broker_bar(unsigned int bdf, unsigned int index);
long lx_broker_bar_size(unsigned int bdf, unsigned int index);
long lx_broker_enable(unsigned int bdf);
long lx_broker_disable(unsigned int bdf);

#ifdef __cplusplus
}
#endif

/* ---- shared network ring (lx_net) ---- */

/* The area NET_ATTACH shares with the host: a header page, then 64 TX slots
 * (host -> wire) and 128 RX slots (wire -> host) of 2048 bytes. A slot holds
 * one Ethernet frame from its destination address on.
 *
 * Indices are free-running 32-bit counters: the slot of index i is i mod
 * slots, a ring holds prod - cons frames in modular arithmetic. Each field
 * has one writer (in brackets). A producer writes slot data and length
 * before it moves prod (release); a consumer reads prod before the length
 * and data (acquire). The host, after moving tx_prod, adds to tx_doorbell
 * and futex-wakes it: the container's transmit side sleeps there without a
 * time limit, and is also kicked through it by the container itself. */
#define LX_NET_RING_BYTES   0x61000u   /* 397,312 */
#define LX_NET_RING_MAGIC   0x514F4E31u
#define LX_NET_TX_SLOTS     64u
#define LX_NET_RX_SLOTS     128u
#define LX_NET_SLOT_BYTES   2048u
#define LX_NET_TX_DATA      0x1000u    /* offset of TX slot 0 */
#define LX_NET_RX_DATA      0x21000u   /* offset of RX slot 0 */

struct lx_net_ring {
	unsigned int magic;        /* [host] LX_NET_RING_MAGIC */
	unsigned int tx_slots;     /* [host] 64; the container does not read it */
	unsigned int rx_slots;     /* [host] 128; not read */
	unsigned int slot_bytes;   /* [host] 2048; not read */
	unsigned int tx_prod;      /* [host] TX frames produced */
	unsigned int tx_cons;      /* [container] TX frames consumed */
	unsigned int rx_prod;      /* [container] RX frames produced */
	unsigned int rx_cons;      /* [host] RX frames consumed */
	unsigned int tx_doorbell;  /* [both, atomic add] TX wake-up counter and futex word */
	unsigned int rx_drops;     /* [container] RX frames dropped: ring full or too long */
	unsigned int tx_drops;     /* [host] the host's TX drops; only reported */
	unsigned int pad0;
	unsigned short tx_len[LX_NET_TX_SLOTS];  /* [host] */
	unsigned short rx_len[LX_NET_RX_SLOTS];  /* [container] */
};

/* ---- negotiated ring extensions ----
 *
 * The container advertises the LX_NET_F_* it supports in NET_ATTACH's fourth
 * argument. A host that knows them answers in the extension block of the
 * header page: LX_NET_EXT_MAGIC, then the accepted subset. A host that
 * leaves the block alone (or refuses the call with features, after which the
 * container asks again with 0) gets the plain ring above, byte for byte. */
#define LX_NET_F_WAKE      (1u << 0)  /* wake the other side only when it said it sleeps; no NET_TICK */
#define LX_NET_F_VNET_HDR  (1u << 1)  /* every frame begins with a struct lx_net_vhdr */
#define LX_NET_F_BIG       (1u << 2)  /* larger rings; frames up to 64 KiB in chained slots */
#define LX_NET_F_CSUM      (1u << 3)  /* TX frames may need their checksum (NEEDS_CSUM) */
#define LX_NET_F_TSO4      (1u << 4)  /* TX frames may be TCP/IPv4 super-frames */
#define LX_NET_F_TSO6      (1u << 5)  /* TX frames may be TCP/IPv6 super-frames */
#define LX_NET_F_OFFLOADS  (LX_NET_F_CSUM | LX_NET_F_TSO4 | LX_NET_F_TSO6)
#define LX_NET_F_TX_PULL   (1u << 6)  /* with WAKE: TX frames come through NET_TX_WAIT, no host reader thread */
/* With BIG: the TX slots are the NIC's own buffers. The container backs
 * them with DMA_ALLOC and hands their pages to the driver, so tx_cons
 * passes a frame only once the NIC is done with it, not when the driver
 * took it; for the frames in flight there are LX_NET_POSTED_TX_SLOTS of
 * them, behind the larger ring (below). */
#define LX_NET_F_TX_POSTED (1u << 7)
/* With BIG: an RX slot may stand for bytes elsewhere in the container's
 * DMA memory: its length word carries LX_NET_LEN_REF and the slot begins
 * with their 64-bit address. The container keeps them until rx_cons
 * passes the slot; a frame of such slots spans LX_NET_REF_CHAIN_MAX at most. */
#define LX_NET_F_RX_POSTED (1u << 8)

/* The host's interface is the NIC's: the host states its MTU, flags, MAC
 * and multicast list in the configuration block (struct lx_net_conf), and
 * the container applies them to the driver and answers there. */
#define LX_NET_F_CONF      (1u << 9)

/* With TX_PULL: NET_RX_KICK, once the RX frames are out, also reads what
 * the host's interface holds then into TX slots, wakes nobody for them,
 * and answers their count: the caller sends them. The replies the host's
 * stack queued while it took the frames (TCP's ACKs) so leave on the
 * receiving thread, with no hand-over to the transmit side. */
#define LX_NET_F_KICK_TX   (1u << 10)

/* One ring and one host queue per queue pair of the device: the host
 * states in the extension block's queues how many it gives, and the
 * container attaches ring 1 and up with NET_ATTACH_QUEUE. Ring q carries
 * the frames of the device's RX queue q and sends on its TX queue q; the
 * link, the configuration block and NET_TICK stay with ring 0. */
#define LX_NET_F_MQ        (1u << 11)

/* The features that stand together, as both sides apply them to what was
 * offered and accepted: offloads and large frames are described by the
 * per-frame metadata, segmentation and posted slots need large frames
 * (chained slots), TX pull needs the wake flags, and the kick's TX
 * frames need TX pull (the host has no reader thread of its own). */
static inline unsigned int lx_net_features_coherent(unsigned int f)
{
	if (!(f & LX_NET_F_VNET_HDR))
		f &= ~(LX_NET_F_OFFLOADS | LX_NET_F_BIG);
	if (!(f & LX_NET_F_BIG))
		f &= ~(LX_NET_F_TSO4 | LX_NET_F_TSO6 | LX_NET_F_TX_POSTED | LX_NET_F_RX_POSTED);
	if (!(f & LX_NET_F_WAKE))
		f &= ~LX_NET_F_TX_PULL;
	if (!(f & LX_NET_F_TX_PULL))
		f &= ~LX_NET_F_KICK_TX;
	return f;
}

#define LX_NET_EXT_OFFSET  512u
#define LX_NET_EXT_MAGIC   0x514F4E58u   /* "QONX" */

/* With LX_NET_F_BIG: 512 TX and 1024 RX slots of 2048 bytes, RX data right
 * after TX data. A slot's length word carries LX_NET_LEN_MORE when the frame
 * goes on in the next slot; the last slot of a frame has it clear. Every
 * slot of a chain but the last is full (LX_NET_SLOT_BYTES): the container
 * skips a TX chain with a shorter one as malformed, and writes its RX
 * chains so, but for those that carry references (LX_NET_LEN_REF), whose
 * every slot says its own length. */
#define LX_NET_BIG_TX_SLOTS 512u
#define LX_NET_BIG_RX_SLOTS 1024u
#define LX_NET_BIG_RX_DATA  (LX_NET_TX_DATA + LX_NET_BIG_TX_SLOTS * LX_NET_SLOT_BYTES)
#define LX_NET_BIG_BYTES    (LX_NET_BIG_RX_DATA + LX_NET_BIG_RX_SLOTS * LX_NET_SLOT_BYTES)
/* With LX_NET_F_TX_POSTED on top: 2048 TX slots in their own region past
 * the RX data, their lengths in the page before them (the 512 TX slots of
 * the larger ring go unused). */
#define LX_NET_POSTED_TX_SLOTS 2048u
#define LX_NET_POSTED_TX_LEN   LX_NET_BIG_BYTES
#define LX_NET_POSTED_TX_DATA  (LX_NET_POSTED_TX_LEN + 0x1000u)
#define LX_NET_POSTED_BYTES    (LX_NET_POSTED_TX_DATA + LX_NET_POSTED_TX_SLOTS * LX_NET_SLOT_BYTES)
/* With LX_NET_F_MQ: ring 1 and up are smaller (each pins its memory for
 * DMA): with LX_NET_F_BIG 256 TX and 512 RX slots, RX data right after
 * TX data, their lengths the first of the extension block's arrays. */
#define LX_NET_MQ_TX_SLOTS  256u
#define LX_NET_MQ_RX_SLOTS  512u
#define LX_NET_MQ_RX_DATA   (LX_NET_TX_DATA + LX_NET_MQ_TX_SLOTS * LX_NET_SLOT_BYTES)
#define LX_NET_MQ_BYTES     (LX_NET_MQ_RX_DATA + LX_NET_MQ_RX_SLOTS * LX_NET_SLOT_BYTES)
#define LX_NET_LEN_MORE     0x8000u
#define LX_NET_LEN_REF      0x4000u   /* with LX_NET_F_RX_POSTED, RX slots only */
#define LX_NET_REF_CHAIN_MAX 64u
#define LX_NET_LEN_MASK     0x0FFFu
#define LX_NET_FRAME_MAX    (65535u + 14u + 10u)  /* IP datagram, link header, lx_net_vhdr */

struct lx_net_ring_ext {
	unsigned int magic;          /* [host] LX_NET_EXT_MAGIC once it has answered */
	unsigned int features;       /* [host] the accepted LX_NET_F_* */
	unsigned int xmit_sleeping;  /* [container] LX_NET_XMIT_*: where its transmit side waits */
	unsigned int host_waiting;   /* [host] 1 while it waits for TX room: NET_RX_KICK wakes it */
	/* [host] the name of the host's interface the ring is bridged to,
	 * NUL-ended; all zero when the host does not say */
	char host_ifname[16];
	unsigned short tx_len[LX_NET_BIG_TX_SLOTS];  /* [host] with LX_NET_F_BIG */
	unsigned short rx_len[LX_NET_BIG_RX_SLOTS];  /* [container] with LX_NET_F_BIG */
	unsigned int queues;         /* [host] with LX_NET_F_MQ, ring 0: the rings it gives, 1 or more */
};

/* ---- the configuration block (LX_NET_F_CONF) ----
 *
 * In the header page behind the extension block. Once NET_ATTACH took the
 * feature, the container fills in what the host needs to make its
 * interface like the NIC: min_mtu and max_mtu, then mtu_now (release),
 * which is 0 until then, and futex-wakes mtu_now; speed and duplex are
 * written before every NET_LINK(1).
 *
 * A change: the host writes the fields of a new state, then gen + 1
 * (release), then adds 1 to tx_doorbell and wakes the transmit side as it
 * would for a frame (a futex wake, or with LX_NET_F_WAKE only when
 * xmit_sleeping says where it waits). The transmit side, which reads gen
 * after every tx_doorbell it sees, has the state applied under the RTNL
 * lock, writes each field's result, then applied = gen (release) and
 * futex-wakes applied. The host writes the fields again only once applied
 * equals gen, so the container never reads a state being written.
 *
 * A multicast list longer than LX_NET_CONF_MC_MAX is stated as mc_count
 * LX_NET_CONF_MC_OVERFLOW and is all-multicast on the NIC, as is a list
 * the host cannot follow exactly (it says so with LX_NET_CONF_ALLMULTI). */
#define LX_NET_CONF_OFFSET      0xE40u
#define LX_NET_CONF_MC_MAX      64u
#define LX_NET_CONF_MC_OVERFLOW 0xFFFFu
#define LX_NET_CONF_PROMISC     (1u << 0)
#define LX_NET_CONF_ALLMULTI    (1u << 1)
/* the host's interface is down: the device is closed until a state
 * without it (an open the driver refuses is in flags_err) */
#define LX_NET_CONF_DOWN        (1u << 2)
#define LX_NET_DUPLEX_HALF      0u
#define LX_NET_DUPLEX_FULL      1u
#define LX_NET_DUPLEX_UNKNOWN   0xFFu
#define LX_NET_SPEED_UNKNOWN    0xFFFFFFFFu

struct lx_net_conf {
	unsigned int gen;            /* [host] the state's generation; moves last */
	unsigned int flags;          /* [host] LX_NET_CONF_PROMISC, LX_NET_CONF_ALLMULTI, LX_NET_CONF_DOWN */
	unsigned int mtu;            /* [host] 0: leave it */
	unsigned short mc_count;     /* [host] entries of mc[], or LX_NET_CONF_MC_OVERFLOW */
	unsigned char mac[6];        /* [host] all zero: leave it */
	unsigned int applied;        /* [container] the gen applied; futex word */
	int mtu_err;                 /* [container] results for applied: 0 or -errno */
	int mac_err;
	int flags_err;
	int mc_err;
	unsigned int mtu_now;        /* [container] the MTU in force; 0 until filled in; futex word */
	unsigned int min_mtu;        /* [container] what the driver takes, and what the ring carries */
	unsigned int max_mtu;
	unsigned int speed;          /* [container] Mb/s, or LX_NET_SPEED_UNKNOWN */
	unsigned char duplex;        /* [container] LX_NET_DUPLEX_* */
	unsigned char pad[3];
	unsigned char mc[LX_NET_CONF_MC_MAX][6];  /* [host] link-layer multicast addresses */
};

/* xmit_sleeping: the transmit side runs, waits on tx_doorbell (a futex
 * wake reaches it), or waits in NET_TX_WAIT (NET_TX_WAKE reaches it) */
#define LX_NET_XMIT_RUNNING 0
#define LX_NET_XMIT_ON_BELL 1
#define LX_NET_XMIT_IN_HOST 2

/* The per-frame metadata, laid out as the virtio-net header (10 bytes,
 * little-endian), so a TAP opened with IFF_VNET_HDR reads and writes it
 * as is. */
struct lx_net_vhdr {
	unsigned char flags;         /* LX_NET_VHDR_F_* */
	unsigned char gso_type;      /* LX_NET_VHDR_GSO_* */
	unsigned short hdr_len;      /* bytes of link, network and transport headers */
	unsigned short gso_size;     /* payload bytes per segment */
	unsigned short csum_start;   /* where the checksum starts, from the link header */
	unsigned short csum_offset;  /* where it is stored, from csum_start */
};
#define LX_NET_VHDR_F_NEEDS_CSUM 1
#define LX_NET_VHDR_F_DATA_VALID 2
#define LX_NET_VHDR_GSO_NONE     0
#define LX_NET_VHDR_GSO_TCPV4    1
#define LX_NET_VHDR_GSO_TCPV6    4
#define LX_NET_VHDR_GSO_ECN      0x80

#ifdef __cplusplus
#define LX_NET_RING_ASSERT(c, m) static_assert(c, m)
#else
#define LX_NET_RING_ASSERT(c, m) _Static_assert(c, m)
#endif
LX_NET_RING_ASSERT(sizeof(struct lx_net_ring) == 432, "ring header size");
LX_NET_RING_ASSERT(__builtin_offsetof(struct lx_net_ring, tx_doorbell) == 32, "tx_doorbell offset");
LX_NET_RING_ASSERT(__builtin_offsetof(struct lx_net_ring, tx_len) == 48, "tx_len offset");
LX_NET_RING_ASSERT(__builtin_offsetof(struct lx_net_ring, rx_len) == 176, "rx_len offset");
LX_NET_RING_ASSERT(LX_NET_TX_DATA + LX_NET_TX_SLOTS * LX_NET_SLOT_BYTES == LX_NET_RX_DATA, "TX data size");
LX_NET_RING_ASSERT(LX_NET_RX_DATA + LX_NET_RX_SLOTS * LX_NET_SLOT_BYTES == LX_NET_RING_BYTES, "RX data size");
LX_NET_RING_ASSERT(sizeof(struct lx_net_vhdr) == 10, "virtio-net header size");
LX_NET_RING_ASSERT(LX_NET_EXT_OFFSET >= sizeof(struct lx_net_ring) &&
		   LX_NET_EXT_OFFSET + sizeof(struct lx_net_ring_ext) <= LX_NET_TX_DATA, "extension block");
LX_NET_RING_ASSERT(LX_NET_SLOT_BYTES <= LX_NET_LEN_MASK + 1, "slot length field");
LX_NET_RING_ASSERT(LX_NET_EXT_OFFSET + sizeof(struct lx_net_ring_ext) <= LX_NET_CONF_OFFSET &&
		   LX_NET_CONF_OFFSET + sizeof(struct lx_net_conf) <= LX_NET_TX_DATA, "configuration block");
LX_NET_RING_ASSERT(sizeof(struct lx_net_conf) == 444, "configuration block size");

LX_NET_RING_ASSERT(LX_NET_POSTED_TX_SLOTS * 2 <= 0x1000u, "posted TX lengths fill one page");
LX_NET_RING_ASSERT(LX_MAX_VECTORS <= 8 * sizeof(long) && LX_MAX_VECTORS <= LX_DOORBELL_GROUP_WORD &&
		   LX_DOORBELL_GROUP_WORD + LX_MAX_VECTORS <= LX_DOORBELL_WORDS,
		   "a mask of vectors in a long; vectors' and threads' words on the doorbell page");
#undef LX_NET_RING_ASSERT

#endif
