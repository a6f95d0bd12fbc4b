// The time of one malloc_trim(0) with a heap of many small blocks, as the JSON of large
// browser texts leaves it: the blocks of one text allocated, every other one freed (what the
// next text's blocks fill), then one trim. Argument: the number of blocks allocated.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t kBlockBytes = 40; // about one JSON value of an array

void BM_OneTrim(benchmark::State& state)
{
    const auto blocks = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<void*> heap(blocks);
        for (void*& block : heap) {
            block = std::malloc(kBlockBytes);
            benchmark::DoNotOptimize(block);
        }
        for (size_t i = 0; i < blocks; i += 2) {
            std::free(heap[i]);
            heap[i] = nullptr;
        }
        state.ResumeTiming();
        ::malloc_trim(0);
        state.PauseTiming();
        for (void* block : heap) {
            std::free(block);
        }
        ::malloc_trim(0);
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(BM_OneTrim)->Arg(1200 * 1000)->Arg(6000 * 1000)->Iterations(5)->Unit(benchmark::kMillisecond);
