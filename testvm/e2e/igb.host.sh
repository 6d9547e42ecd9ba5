#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Host side of the igb test (testvm/run.sh -H): the link flips of
# flap.host.sh, on the igb's netdev n4, as often as igb.sh waits for.
#   igb.host.sh RESULTS_DIR
QOR_FLAPS=4 QOR_FLAP_NETDEV=n4 exec bash "$(dirname "$0")/flap.host.sh" "$@"
