#include "image/heximage.h"

#include <benchmark/benchmark.h>

#include <sstream>

namespace {

// An image of count blocks of 16 bytes from start on, written as one 16-byte record each.
std::string hexText(std::uint32_t start, std::uint32_t count)
{
    HexImage image;
    for (std::uint32_t i = 0; i < count; ++i) {
        HexImage::Block &block = image.blocks[start + 16 * i];
        for (std::uint32_t j = 0; j < 16; ++j)
            block.push_back(std::uint8_t((i * 16 + j) * 13 + i / 16));
    }
    std::ostringstream out;
    image.write(out);
    return out.str();
}

void readText(benchmark::State &state, const std::string &text)
{
    for (auto _ : state) {
        HexImage image;
        std::istringstream in(text);
        image.read(in);
        benchmark::DoNotOptimize(image.blocks.size());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

// 512 KiB, the simulator's memory: every record lands in the pre-filled block.
void BM_readFlat512KiB(benchmark::State &state)
{
    static const std::string text = hexText(0, 0x80000 / 16);
    readText(state, text);
}
BENCHMARK(BM_readFlat512KiB)->Unit(benchmark::kMillisecond);

// 16 MiB above the pre-filled block: every record becomes a block of its own.
void BM_readScattered16MiB(benchmark::State &state)
{
    static const std::string text = hexText(0x80000, 0x1000000 / 16);
    readText(state, text);
}
BENCHMARK(BM_readScattered16MiB)->Unit(benchmark::kMillisecond);

void BM_writeScattered16MiB(benchmark::State &state)
{
    static const std::string text = hexText(0x80000, 0x1000000 / 16);
    HexImage image;
    std::istringstream in(text);
    image.read(in);
    for (auto _ : state) {
        std::ostringstream out;
        image.write(out);
        benchmark::DoNotOptimize(out.tellp());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_writeScattered16MiB)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
