// The generated stub file of the full build: what is left trapping is the
// driver's trace-event output, nothing else (the byte-queue-limit
// tracepoint is data, defined by the kernel side).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

TEST(NetStubs, GeneratedStubListIsTheTraceEventTen)
{
	const std::string path = std::string(QOR_VARIANT_DIR) + "/../e1000e/lx_stubs_gen.cc";
	std::ifstream in(path);
	ASSERT_TRUE(in) << path;
	std::stringstream ss;
	ss << in.rdbuf();
	const std::string text = ss.str();

	// each stub traps with its own name
	std::vector<std::string> names;
	const std::regex stub(R"re(void (\w+)\(void\) \{ lx_unimpl\("(\w+)"\); \})re");
	for (std::sregex_iterator it(text.begin(), text.end(), stub), end; it != end; ++it) {
		EXPECT_EQ((*it)[1], (*it)[2]);
		names.push_back((*it)[1]);
	}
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
	EXPECT_EQ(names, want);
	size_t traps = 0;
	for (size_t p = text.find("lx_unimpl(\""); p != std::string::npos; p = text.find("lx_unimpl(\"", p + 1))
		traps++;
	EXPECT_EQ(traps, want.size());
}
