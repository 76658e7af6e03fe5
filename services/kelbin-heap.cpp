// The ready-made heap: the environment's heap written at build time and installed at start-up.
//
// The build-time generator brings the runtime up, evaluates the environment and writes the live
// buffers as they stand (services/kelbin.h gives the layout). Start-up, having brought the same
// runtime up, checks the whole image first and only then installs it: its buffers become one
// series frame, its nodes lead there, and nothing is decoded value by value. Node handles are
// kept as they are, so every cell, symbol id and context stays valid without a fix-up; what ties
// the image to the runtime is the set of nodes start-up has made before it (the fingerprint):
// the image fits only a runtime that made the very same ones.
//
// Buffers that start-up makes and the environment leaves untouched are not written: the image
// names them as kept, and start-up's own copies stay (they may hold what only the running process
// knows). The fixed buffers stay where they are; the root block's contents are copied into it.
#include "services/kelbin.h"

#include "core/memory.h"

#include <algorithm>
#include <cstring>

namespace kel {

namespace {

constexpr uint8_t HEAP_FLAGS = 8;     // the flags byte of a heap image
constexpr uint8_t HEAP_VERSION = 1;
constexpr size_t FIXED_HEADER = 28;   // up to the carried values
constexpr size_t KEEP_AT = FIXED_HEADER + 4 * KELBIN_HEAP_CARRIED;

uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }

} // namespace

// Two lanes of a 64-bit multiplicative hash, over the even and the odd 8-byte words, folded to
// 32 bits. Each step is a bijection of the lane for a given word, so a change of any one word
// always changes the result before the fold.
uint32_t kelbin_heap_checksum(const uint8_t* p, size_t bytes) {
    constexpr uint64_t PRIME = 0x100000001B3ull;
    uint64_t a = 0xCBF29CE484222325ull, b = 0x84222325CBF29CE4ull;
    size_t words = bytes / 8, i = 0;
    for (; i + 2 <= words; i += 2) {
        uint64_t w[2];
        std::memcpy(w, p + 8 * i, 16);
        a = (a ^ w[0]) * PRIME;
        b = (b ^ w[1]) * PRIME;
    }
    if (i < words) {
        uint64_t w;
        std::memcpy(&w, p + 8 * i, 8);
        a = (a ^ w) * PRIME;
    }
    uint64_t h = (a ^ (b >> 17) ^ (b << 47)) * PRIME;
    return uint32_t(h ^ (h >> 32));
}

namespace {

// The nodes in use, ascending.
std::vector<Node> nodes_in_use() {
    std::vector<Node> nodes;
    for (NodeFrame* f = g_memory.node_first; f; f = f->next)
        for (Node n = f->first; n < f->first + f->count; ++n)
            if (node_slot_used(n)) nodes.push_back(n);
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

size_t run_offset(uint32_t keep_count) { return (KEEP_AT + 4 * size_t(keep_count) + 7) & ~size_t(7); }

} // namespace

uint32_t kelbin_heap_fingerprint() {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (Node n : nodes_in_use()) {
        const Series* s = node_series(n);
        h = (h ^ (uint64_t(n) << 8 | s->unit() | ((s->flags & SER_FIXED) ? 0x80 : 0))) * 0x100000001B3ull;
        h ^= h >> 31;
    }
    return uint32_t(h ^ (h >> 32));
}

std::vector<uint8_t> kelbin_heap_write(uint32_t fingerprint, const std::vector<Node>& keep,
                                       const uint32_t carried[KELBIN_HEAP_CARRIED]) {
    std::vector<Node> nodes = nodes_in_use();
    std::vector<Node> kept = keep;
    std::sort(kept.begin(), kept.end());
    size_t run = run_offset(uint32_t(kept.size()));
    std::vector<uint8_t> out(run, 0);
    std::memcpy(out.data(), "KELBIN", 6);
    out[6] = HEAP_VERSION;
    out[7] = HEAP_FLAGS;
    put32(out, 16, fingerprint);
    put32(out, 20, nodes.empty() ? 1 : nodes.back() + 1);
    put32(out, 24, uint32_t(kept.size()));
    for (size_t i = 0; i < KELBIN_HEAP_CARRIED; ++i) put32(out, FIXED_HEADER + 4 * i, carried[i]);
    for (size_t i = 0; i < kept.size(); ++i) put32(out, KEEP_AT + 4 * i, kept[i]);
    for (Node n : nodes) {
        if (std::binary_search(kept.begin(), kept.end(), n)) continue;
        const Series* s = node_series(n);
        Series h = *s;
        h.flags &= ~(SER_MARK | SER_BASE | SER_IN_USE | SER_BIG);
        // a fixed buffer keeps its own room: only what it holds is copied into it
        if (h.flags & SER_FIXED) h.size = (h.tail + 15) & ~15u;
        size_t at = out.size();
        out.resize(at + sizeof(Series) + h.size);
        std::memcpy(out.data() + at, &h, sizeof h);
        std::memcpy(out.data() + at + sizeof h, reinterpret_cast<const uint8_t*>(s + 1), h.size);
    }
    put32(out, 8, uint32_t(out.size()));
    put32(out, 12, kelbin_heap_checksum(out.data() + 16, out.size() - 16));
    return out;
}

bool kelbin_heap_check(const uint8_t* image, size_t length) {
    if (length < KEEP_AT || length > 0xFFFFFFFFu || length % 8 != 0) return false;
    if (std::memcmp(image, "KELBIN", 6) != 0 || image[7] != HEAP_FLAGS) return false;
    if (get32(image + 8) != length) return false;
    uint32_t keep_count = get32(image + 24);
    if (keep_count > (length - KEEP_AT) / 4) return false;
    size_t run = run_offset(keep_count);
    if (run > length) return false;
    std::vector<Node> keep(keep_count);
    if (keep_count) std::memcpy(keep.data(), image + KEEP_AT, 4 * size_t(keep_count));
    if (!memory_image_check(image + run, length - run, get32(image + 20), keep.data(), keep_count))
        return false;
    return kelbin_heap_checksum(image + 16, length - 16) == get32(image + 12) &&
           get32(image + 16) == kelbin_heap_fingerprint();
}

bool kelbin_heap_install(const uint8_t* image, size_t length, uint32_t carried[KELBIN_HEAP_CARRIED]) {
    if (!kelbin_heap_check(image, length)) return false;
    uint32_t keep_count = get32(image + 24);
    std::vector<Node> keep(keep_count);
    if (keep_count) std::memcpy(keep.data(), image + KEEP_AT, 4 * size_t(keep_count));
    for (size_t i = 0; i < KELBIN_HEAP_CARRIED; ++i) carried[i] = get32(image + FIXED_HEADER + 4 * i);
    size_t run = run_offset(keep_count);
    memory_image_install(image + run, length - run, keep.data(), keep_count);
    return true;
}

} // namespace kel
