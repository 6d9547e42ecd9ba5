// SPDX-License-Identifier: GPL-2.0-only
// The generated stub files of the full build: what is left trapping is
// what a normal run never reaches (trace-event output, XDP programs),
// nothing else.
#include <gtest/gtest.h>

#include <regex.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> stubs_of(const std::string &driver)
{
	const std::string path = std::string(QOR_VARIANT_DIR) + "/../" + driver + "/lx_stubs_gen.cc";
	std::ifstream in(path);
	EXPECT_TRUE(in) << path;
	std::stringstream ss;
	ss << in.rdbuf();
	const std::string text = ss.str();

	// each stub traps with its own name
	std::vector<std::string> names;
	// a POSIX extended expression (the C library's)
	regex_t stub;
	EXPECT_EQ(0, regcomp(&stub, R"re(void ([A-Za-z0-9_]+)\(void\) \{ lx_unimpl\("([A-Za-z0-9_]+)"\); \})re",
			     REG_EXTENDED));
	regmatch_t m[3];
	for (const char *at = text.c_str(); regexec(&stub, at, 3, m, 0) == 0; at += m[0].rm_eo) {
		std::string fn(at + m[1].rm_so, at + m[1].rm_eo), sym(at + m[2].rm_so, at + m[2].rm_eo);
		EXPECT_EQ(fn, sym);
		names.push_back(fn);
	}
	regfree(&stub);
	size_t traps = 0;
	for (size_t p = text.find("lx_unimpl(\""); p != std::string::npos; p = text.find("lx_unimpl(\"", p + 1))
		traps++;
	EXPECT_EQ(traps, names.size());
	return names;
}

} // namespace

TEST(NetStubs, GeneratedStubListIsTheTraceEventTen)
{
	const std::vector<std::string> want = {
		"perf_trace_buf_alloc",
		"perf_trace_run_bpf_submit",
		"trace_event_buffer_commit",
		"trace_event_buffer_reserve",
		"trace_event_printf",
		"trace_event_raw_init",
		"trace_event_reg",
		"trace_handle_return",
		"trace_raw_output_prep",
		"__trace_trigger_soft_disabled",
	};
	EXPECT_EQ(stubs_of("e1000e"), want);
}

// vmxnet3's: what only an attached XDP program reaches (running it, its
// verdicts, redirects, frames from the page pool, attaching it), and the
// netlink error trace of a failed attach.
TEST(NetStubs, Vmxnet3TrapsOnlyXdpPaths)
{
	const std::vector<std::string> want = {
		"bpf_warn_invalid_xdp_action",
		"do_trace_netlink_extack",
		"page_pool_alloc_pages",
		"page_pool_put_unrefed_netmem",
		"xdp_convert_zc_to_xdp_frame",
		"xdp_do_flush",
		"xdp_do_redirect",
		"xdp_features_clear_redirect_target",
		"xdp_features_set_redirect_target",
		"xdp_master_redirect",
		"xdp_return_frame_bulk",
		"xdp_warn",
	};
	EXPECT_EQ(stubs_of("vmxnet3"), want);
}

// 8139cp's: the register dump of ethtool -d (get_regs), which nothing in
// the container asks for.
TEST(NetStubs, Rtl8139cpTrapsOnlyTheRegisterDump)
{
	const std::vector<std::string> want = {"memcpy_fromio"};
	EXPECT_EQ(stubs_of("8139cp"), want);
}

// igb's: XDP programs and the netlink trace of a failed attach, tc flower
// offloads, bridge FDB entries, the i350's I2C bus and thermal sensors,
// the legacy-rx private flag (eth_get_headlen), waking from suspend, PTP
// pins, events and periodic outputs (not on the 82576).
TEST(NetStubs, IgbTrapsOnlyPathsOutsideNormalUse)
{
	const std::vector<std::string> want = {
		"bpf_warn_invalid_xdp_action",
		"do_trace_netlink_extack",
		"eth_get_headlen",
		"flow_block_cb_setup_simple",
		"flow_rule_match_basic",
		"flow_rule_match_control",
		"flow_rule_match_eth_addrs",
		"flow_rule_match_vlan",
		"i2c_bit_add_bus",
		"i2c_smbus_read_byte_data",
		"i2c_smbus_write_byte_data",
		"memcpy_fromio",
		"ndo_dflt_fdb_add",
		"pci_wake_from_d3",
		"ptp_clock_event",
		"ptp_find_pin",
		"set_normalized_timespec64",
		"xdp_convert_zc_to_xdp_frame",
		"xdp_do_flush",
		"xdp_do_redirect",
		"xdp_features_clear_redirect_target",
		"xdp_features_set_redirect_target",
		"xdp_master_redirect",
		"xdp_return_frame",
		"xdp_warn",
	};
	EXPECT_EQ(stubs_of("igb"), want);
}

// virtio_net's, with virtio's bus and PCI transport: XDP as for vmxnet3;
// the uevents and sysfs attributes of the virtio bus, which nothing here
// sends or reads; ring memory outside the DMA API (only for a device
// without VIRTIO_F_ACCESS_PLATFORM, which the container refuses to drive
// blind) and the DMA size limit only block drivers ask for; socket-owned,
// conntracked and zero-copy buffers, which the ring never makes; ethtool's
// settings and netlink's queue statistics, which nothing calls; the
// failover pair of VIRTIO_NET_F_STANDBY; the flow dissection of a GSO
// frame without a checksum request that arrives with its network header
// set; and the panic of a virtio bus that failed to register.
TEST(NetStubs, VirtioNetTrapsOnlyUnusedPaths)
{
	const std::vector<std::string> want = {
		"add_uevent_var",
		"alloc_pages_exact_noprof",
		"bpf_warn_invalid_xdp_action",
		"dma_max_mapping_size",
		"do_trace_netlink_extack",
		"dst_release",
		"ethtool_virtdev_set_link_ksettings",
		"free_pages_exact",
		"netdev_stat_queue_sum",
		"net_failover_create",
		"nf_conntrack_destroy",
		"panic",
		"skb_copy_ubufs",
		"__skb_flow_dissect",
		"sysfs_emit",
		"sysfs_emit_at",
		"xdp_convert_zc_to_xdp_frame",
		"xdp_do_flush",
		"xdp_do_redirect",
		"xdp_features_clear_redirect_target",
		"xdp_features_set_redirect_target",
		"xdp_master_redirect",
		"xdp_return_frame",
		"xdp_return_frame_rx_napi",
		"xdp_warn",
	};
	EXPECT_EQ(stubs_of("virtio_net"), want);
}
