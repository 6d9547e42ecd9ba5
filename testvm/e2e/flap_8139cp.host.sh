# SPDX-License-Identifier: GPL-2.0-only
# The host side of flap_8139cp.sh: the RTL8139C+'s netdev, and the lines of
# drivers/net/mii.c.
QOR_FLAPS=20 QOR_FLAP_NETDEV=n3 QOR_FLAP_DOWN="eth0: link down" QOR_FLAP_UP="eth0: link up"
. "$(dirname "${BASH_SOURCE[0]}")/flap.host.sh"
