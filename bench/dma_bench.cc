// SPDX-License-Identifier: GPL-2.0-only
// Cost of taking a page from the arena and giving it back, with a part of
// the arena already held (as the pages of received and sent super-frames
// hold it while the driver has them).
#include <benchmark/benchmark.h>

#include <vector>

#include <lx_broker.h>

extern "C" {
struct page;
struct page *alloc_pages_noprof(unsigned int gfp, unsigned int order);
void __free_pages(struct page *page, unsigned int order);

// A broker that backs every range (at its own address): the arena's
// chunks need one; nothing else is asked for here.
long lx_broker_host_call(long op, long a0, long, long, long)
{
	return op == LX_BROKER_DMA_ALLOC ? a0 : -38;
}
}

namespace {

constexpr unsigned kGfpKernel = 0xcc0;

void BM_ArenaPageTakeAndGiveBack(benchmark::State &state)
{
	std::vector<struct page *> held;
	for (long i = 0; i < state.range(0); i++)
		held.push_back(alloc_pages_noprof(kGfpKernel, 0));
	for (auto _ : state) {
		struct page *p = alloc_pages_noprof(kGfpKernel, 0);
		benchmark::DoNotOptimize(p);
		__free_pages(p, 0);
	}
	for (struct page *p : held)
		__free_pages(p, 0);
}
BENCHMARK(BM_ArenaPageTakeAndGiveBack)->Arg(0)->Arg(1024)->Arg(8192)->Arg(14000);

}  // namespace
