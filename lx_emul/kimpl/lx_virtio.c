// SPDX-License-Identifier: GPL-2.0
/* The platform's terms for virtio devices. A device reaches only what the
 * broker made DMA-able, at the bus addresses DMA_ALLOC returned (behind an
 * IOMMU on a VFIO host): a virtio device that does not offer
 * VIRTIO_F_ACCESS_PLATFORM would instead use the driver's physical
 * addresses, which nothing maps, and its rings would come from memory no
 * DMA call ever saw. Linux's own answer for a platform like that, which its
 * confidential guests use, is virtio's memory-access callback: with it set,
 * virtio's probe refuses such a device before the driver touches it. Set
 * here before any driver loads, with the line that says what to do. */
#include <linux/virtio.h>
#include <linux/virtio_anchor.h>
#include <linux/virtio_config.h>

#include <lx_kshim.h>

/* only the builds that host a virtio driver have virtio's anchor */
extern bool (*virtio_check_mem_acc_cb)(struct virtio_device *dev) __attribute__((weak));

static bool lx_virtio_mem_acc(struct virtio_device *vdev)
{
	struct device *parent = vdev->dev.parent;

	if (!virtio_has_feature(vdev, VIRTIO_F_ACCESS_PLATFORM)) {
		lx_log("[lx_dma] ");
		lx_log(dev_name(&vdev->dev));
		if (parent && dev_name(parent)) {
			lx_log(" (");
			lx_log(dev_name(parent));
			lx_log(")");
		}
		lx_log(": the device lacks VIRTIO_F_ACCESS_PLATFORM, so it would DMA to addresses "
		       "nothing maps; not driving it. Give it iommu_platform=on (QEMU: -device "
		       "virtio-net-pci,...,disable-legacy=on,iommu_platform=on)\n");
	}
	/* virtio then refuses the probe of a device without the feature */
	return true;
}

/**
 * lx_virtio_init() - virtio devices must reach memory through the platform
 *
 * Main thread, before init_module. A build without virtio has nothing to
 * set.
 */
void lx_virtio_init(void)
{
	if (&virtio_check_mem_acc_cb)
		virtio_check_mem_acc_cb = lx_virtio_mem_acc;
}
