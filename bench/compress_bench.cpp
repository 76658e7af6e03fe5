// Throughput of the compression codecs on one corpus (the project's own C++ and Kel sources,
// about 2 MiB of text): our deflate encoder against zlib at level 6 (with the compressed size
// as the counter "ratio", compressed / original), our inflate against zlib's on the same zlib
// level-6 stream, and the LZ77 encoder and decoder. zlib is linked into the benchmarks only,
// as the reference.
#include "services/checksum.h"
#include "services/compress.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes& corpus() {
    static const Bytes data = [] {
        namespace fs = std::filesystem;
        Bytes out;
        // __FILE__ names this source, so two parent_path steps climb from the bench directory to
        // the tree that holds the source directories read below.
        const fs::path root = fs::path(__FILE__).parent_path().parent_path();
        std::vector<fs::path> files;
        for (const char* dir : {"core", "datatypes", "evaluator", "environment"}) {
            // The error_code overload keeps a missing directory from throwing; such a directory
            // just contributes no files.
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(root / dir, ec))
                if (e.is_regular_file()) files.push_back(e.path());
        }
        // Sorting fixes the concatenation order, so the corpus and its ratios repeat from run to
        // run, where directory order is unspecified.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            out.insert(out.end(), std::istreambuf_iterator<char>(in), {});
            // Whole files are appended until the total reaches 2 MiB, so the corpus can end
            // somewhat above that size.
            if (out.size() >= (2u << 20)) break;
        }
        // without the sources, generated text
        for (uint32_t i = 0; out.size() < (1u << 20); i++) {
            const char* w[] = {"value ", "series ", "block ", "word ", "context ", "bind\n"};
            for (const char* c = w[(i * 2654435761u) >> 29 % 6]; *c; c++) out.push_back(uint8_t(*c));
        }
        return out;
    }();
    return data;
}

// compressBound gives the worst-case size, compress2 shrinks n to the bytes actually written, and
// the vector is cut to that length.
Bytes zlib_level6(const Bytes& in) {
    uLongf n = compressBound(uLong(in.size()));
    Bytes out(n);
    compress2(out.data(), &n, in.data(), uLong(in.size()), 6);
    out.resize(n);
    return out;
}

void BM_DeflateOurs(benchmark::State& state) {
    const Bytes& in = corpus();
    // Room for the worst-case deflate output plus the zlib header and trailer, allocated once
    // outside the timed loop.
    Bytes out(kel::deflate_bound(in.size()) + kel::ZLIB_OVERHEAD);
    size_t n = 0;
    for (auto _ : state) {
        // n goes in as the buffer's capacity and comes back as the compressed length the ratio
        // reads; resetting it gives each call the full buffer.
        n = out.size();
        kel::zlib_compress(out.data(), &n, in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    // Ratio of the last pass, compressed over original: 600 KiB out of 2 MiB reads about 0.29.
    state.counters["ratio"] = double(n) / double(in.size());
}
BENCHMARK(BM_DeflateOurs)->Unit(benchmark::kMillisecond);

void BM_DeflateZlibLevel6(benchmark::State& state) {
    const Bytes& in = corpus();
    size_t n = 0;
    for (auto _ : state) {
        // Unlike BM_DeflateOurs, each pass also allocates its output vector inside zlib_level6, so
        // that allocation is part of the timed cost.
        Bytes out = zlib_level6(in);
        n = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["ratio"] = double(n) / double(in.size());
}
BENCHMARK(BM_DeflateZlibLevel6)->Unit(benchmark::kMillisecond);

// Bytes processed count the uncompressed output.
void BM_InflateOurs(benchmark::State& state) {
    const Bytes& in = corpus();
    // Both inflate benchmarks decode this same zlib-made level-6 stream into a buffer sized
    // exactly to the original, so only the decoders differ.
    const Bytes packed = zlib_level6(in);
    Bytes out(in.size());
    for (auto _ : state) {
        size_t n = out.size();
        if (kel::zlib_decompress(out.data(), &n, packed.data(), packed.size()) != kel::CODEC_OK)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_InflateOurs)->Unit(benchmark::kMillisecond);

void BM_InflateZlib(benchmark::State& state) {
    const Bytes& in = corpus();
    const Bytes packed = zlib_level6(in);
    Bytes out(in.size());
    for (auto _ : state) {
        uLongf n = uLongf(out.size());
        if (uncompress(out.data(), &n, packed.data(), uLong(packed.size())) != Z_OK)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond);

void BM_Lz77Compress(benchmark::State& state) {
    const Bytes& in = corpus();
    Bytes out(in.size());
    int64_t n = 0;
    for (auto _ : state) {
        n = kel::lz_compress(in.data(), in.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["ratio"] = double(n) / double(in.size());
}
BENCHMARK(BM_Lz77Compress)->Unit(benchmark::kMillisecond);

void BM_Lz77Decompress(benchmark::State& state) {
    const Bytes& in = corpus();
    Bytes packed(in.size());
    // The packed input is made once, untimed, and trimmed to the length the encoder returns.
    packed.resize(size_t(kel::lz_compress(in.data(), in.size(), packed.data())));
    for (auto _ : state) {
        size_t n = 0;
        // lz_decompress hands back its own output and its length through n; freeing it each pass
        // puts one allocation and release into every timed iteration.
        uint8_t* out = kel::lz_decompress(packed.data(), packed.size(), &n);
        // A null result or a length other than the corpus size marks the run failed rather than
        // timing a broken decode.
        if (!out || n != in.size()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_Lz77Decompress)->Unit(benchmark::kMillisecond);

void BM_Crc32(benchmark::State& state) {
    const Bytes& in = corpus();
    // DoNotOptimize on the checksum keeps the otherwise unused call from being removed.
    for (auto _ : state) benchmark::DoNotOptimize(kel::crc32(in.data(), in.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_Crc32);

void BM_Adler32(benchmark::State& state) {
    const Bytes& in = corpus();
    for (auto _ : state) benchmark::DoNotOptimize(kel::adler32(in.data(), in.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_Adler32);

} // namespace
