// SPDX-License-Identifier: GPL-2.0
/* A stand-in PCI network driver for the container's life cycle, with the
 * broker calls of the real one at the same points: probe enables the
 * function, maps its registers (MAP_BAR) and asks for one MSI-X vector
 * (IRQ_PAGE, MSIX_ALLOC), else an MSI one (MSI_ALLOC), else it is left
 * with the legacy interrupt, which nothing brokers; open maps a receive
 * buffer (a bounce chunk: DMA_ALLOC; a failed map is only logged, as
 * e1000e does), allocates its ring (DMA_ALLOC again) and requests the
 * vector; every frame it is handed goes straight back as a received one;
 * remove undoes it all and disables the function. */
#include <linux/dma-mapping.h>
#include <linux/etherdevice.h>
#include <linux/interrupt.h>
#include <linux/netdevice.h>
#include <linux/pci.h>
#include <linux/slab.h>

#include "ktest.h"

int kt_main_init(void);
void kt_main_exit(void);

/* set by the test before the container runs */
int kt_main_remove_ms;		/* remove() takes this long first; < 0: for ever */
int kt_main_probe_ms;		/* probe() takes this long first; < 0: for ever */

struct kt_main_priv {
	struct pci_dev *pdev;
	void __iomem *regs;
	struct msix_entry msix;
	int irq;
	void *ring;
	dma_addr_t ring_bus;
	void *rx_buf;
	dma_addr_t rx_bus;
};

static irqreturn_t kt_main_isr(int irq, void *data)
{
	return IRQ_HANDLED;
}

static int kt_main_open(struct net_device *dev)
{
	struct kt_main_priv *p = netdev_priv(dev);
	int rc;

	p->rx_buf = kmalloc(2048, GFP_KERNEL);
	p->rx_bus = dma_map_single(&p->pdev->dev, p->rx_buf, 2048, DMA_FROM_DEVICE);
	if (dma_mapping_error(&p->pdev->dev, p->rx_bus)) {
		lx_log("[kt_main] Rx DMA map failed\n");
		p->rx_bus = 0;
	}
	p->ring = dma_alloc_coherent(&p->pdev->dev, 4096, &p->ring_bus, GFP_KERNEL);
	if (!p->ring) {
		rc = -ENOMEM;
		goto unmap;
	}
	rc = request_irq(p->irq, kt_main_isr, 0, "kt_main", dev);
	if (rc)
		goto free;
	netif_carrier_on(dev);
	return 0;
free:
	dma_free_coherent(&p->pdev->dev, 4096, p->ring, p->ring_bus);
unmap:
	if (p->rx_bus)
		dma_unmap_single(&p->pdev->dev, p->rx_bus, 2048, DMA_FROM_DEVICE);
	kfree(p->rx_buf);
	return rc;
}

static int kt_main_stop(struct net_device *dev)
{
	struct kt_main_priv *p = netdev_priv(dev);

	free_irq(p->irq, dev);
	dma_free_coherent(&p->pdev->dev, 4096, p->ring, p->ring_bus);
	if (p->rx_bus)
		dma_unmap_single(&p->pdev->dev, p->rx_bus, 2048, DMA_FROM_DEVICE);
	kfree(p->rx_buf);
	lx_log("[kt_main] stopped\n");
	return 0;
}

static netdev_tx_t kt_main_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct sk_buff *back = netdev_alloc_skb(dev, skb->len);

	if (back) {
		skb_put_data(back, skb->data, skb->len);
		netif_rx(back);
	}
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops kt_main_ops = {
	.ndo_open = kt_main_open,
	.ndo_stop = kt_main_stop,
	.ndo_start_xmit = kt_main_xmit,
};

static int kt_main_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	static const u8 mac[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
	struct net_device *dev;
	struct kt_main_priv *p;
	int rc;

	if (kt_main_probe_ms) {
		static volatile unsigned int never;

		lx_log("[kt_main] probe takes a while\n");
		lx_os_futex_wait(&never, 0, kt_main_probe_ms < 0 ? -1 : kt_main_probe_ms * 1000000LL);
	}
	rc = pci_enable_device_mem(pdev);
	if (rc)
		return rc;
	pci_set_master(pdev);
	dev = alloc_etherdev(sizeof(*p));
	if (!dev) {
		pci_disable_device(pdev);
		return -ENOMEM;
	}
	p = netdev_priv(dev);
	p->pdev = pdev;
	p->irq = pdev->irq;
	p->regs = pci_iomap(pdev, 0, 0);
	if (!p->regs) {
		free_netdev(dev);
		pci_disable_device(pdev);
		return -EIO;
	}
	p->msix.entry = 0;
	if (pci_enable_msix_range(pdev, &p->msix, 1, 1) == 1)
		p->irq = p->msix.vector;
	else if (!pci_enable_msi(pdev))
		p->irq = pdev->irq;
	dev->netdev_ops = &kt_main_ops;
	eth_hw_addr_set(dev, mac);
	rc = register_netdev(dev);
	if (rc) {
		pci_disable_msix(pdev);
		pci_disable_msi(pdev);
		free_netdev(dev);
		pci_disable_device(pdev);
		return rc;
	}
	pci_set_drvdata(pdev, dev);
	return 0;
}

static void kt_main_remove(struct pci_dev *pdev)
{
	struct net_device *dev = pci_get_drvdata(pdev);

	if (kt_main_remove_ms < 0) {
		static volatile unsigned int never;

		lx_log("[kt_main] remove hangs\n");
		for (;;)
			lx_os_futex_wait(&never, 0, -1);
	}
	if (kt_main_remove_ms > 0) {
		static volatile unsigned int never;

		lx_log("[kt_main] remove takes a while\n");
		lx_os_futex_wait(&never, 0, kt_main_remove_ms * 1000000LL);
	}
	unregister_netdev(dev);
	pci_disable_msix(pdev);
	pci_disable_msi(pdev);
	pci_iounmap(pdev, ((struct kt_main_priv *)netdev_priv(dev))->regs);
	free_netdev(dev);
	pci_disable_device(pdev);
	lx_log("[kt_main] removed\n");
}

static const struct pci_device_id kt_main_ids[] = {
	{PCI_DEVICE(0x8086, 0x10d3)},
	{}
};

static struct pci_driver kt_main_driver = {
	.name = "kt_main",
	.id_table = kt_main_ids,
	.probe = kt_main_probe,
	.remove = kt_main_remove,
};

int kt_main_init(void)
{
	return pci_register_driver(&kt_main_driver);
}

void kt_main_exit(void)
{
	pci_unregister_driver(&kt_main_driver);
}
