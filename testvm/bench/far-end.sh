# SPDX-License-Identifier: GPL-2.0-only
# Host job of bench/vs-native.sh (testvm/run.sh -F -H): the iperf3 server
# of the far end outside the test machine, in its network namespace, for
# as long as the machine runs. The end of the machine stops it (SIGTERM),
# which is no failure; the server's own end is.
ip netns exec "$QOR_FAR_NS" iperf3 -s -B 192.0.2.3 &
trap 'kill $!; wait $!; exit 0' TERM
wait $!
