// The look-up of a text key in a map! table, its common case inline for the map! datatype's
// select and put (the tables themselves: core/hashing.h).
#pragma once

#include "core/hashing.h"
#include "core/series-memory.h"
#include "core/symbol.h"

#include <algorithm>

namespace kel {

// hashtable_map_text_index past its checks, for every key and table: the key's hash given.
int64_t hashtable_map_text_search(Node table, const Cell* key, bool strict, uint32_t hash);

// hashtable_map_text_index (core/hashing.h). A byte-wide key of at most MAP_INLINE_BYTES bytes
// is packed into its image, which its hash reads too, and compared with a bucket's text and state in two
// words, which decide a bucket keeping the same bytes of the same type under either comparison
// (in a table whose buckets keep no text, the stored key's type and bytes decide); every other
// case, and a key of the key's hash with other bytes or of another type, goes to the search.
[[gnu::always_inline]] inline int64_t map_text_index(Node table, const Cell* key, bool strict,
                                                     const uint32_t* key_hash, MapTextProbe* probe) {
    HashTable* t = hashtable_record(table);
    if (t->stamp != 0) {
        hashtable_check_stale(table);
        t = hashtable_record(table);
    }
    if ((!strict && t->variants) || !hash_compare_builtin()) return -2;
    Series* s = value_series(key);
    uint32_t at = std::min(series_index(key), s->used());   // byte-wide: index and byte agree
    const uint8_t* p = s->head_ptr() + at;
    uint32_t n = s->used() - at;
    if (s->unit() != 1 || n > MAP_INLINE_BYTES) {
        uint32_t hash = key_hash ? *key_hash : text_hash(key);
        if (probe) *probe = MapTextProbe{hash, MapTextImage{0, 0}, nullptr};
        return hashtable_map_text_search(table, key, strict, hash);
    }
    // the image holds the bytes packed as the text's hash takes them, below its state byte
    TypeId type = key->type();
    const MapTextImage image = map_text_image(p, n, type);
    static_assert(MAP_INLINE_BYTES <= TEXT_HASH_SHORT);
    uint32_t hash;
    if (key_hash) hash = *key_hash;
    else if (!text_hash_bytes(image.lo, image.hi & ~(uint64_t(0xFF) << 56), n, &hash)) hash = murmur3_folded_bytes(p, n);
    const bool texts = table_keeps_text(t->kind, t->buckets);
    const TableEntries entries{reinterpret_cast<uint8_t*>(table_key_words(t)),
                               texts ? uint32_t(sizeof(MapEntry)) : uint32_t(sizeof(HashEntry))};
    // the first bucket, most often the only one, is on its way while its flags are read
    __builtin_prefetch(&entries[hash & (t->buckets - 1)]);
    if (probe) *probe = MapTextProbe{hash, image, nullptr};
    if (!texts) {
        // the stored key read instead, whose bytes decide as a bucket's would
        const uint32_t* flags = hash_table_flags(t);
        for (ProbeSequence b(hash, t->buckets); b.more(); b.next()) {
            uint32_t f = hash_flag(flags, b.bucket);
            if (f == HASH_FLAG_EMPTY) return -1;
            HashEntry e = entries[b.bucket];
            if (f == HASH_FLAG_DELETED || e.hash != hash) continue;
            const Cell* stored = node_series(t->values)->cell_at(e.key);
            if (stored->type() != type) continue;
            Series* ss = value_series(stored);
            uint32_t sat = std::min(series_index(stored), ss->used());
            if (ss->unit() != 1 || ss->used() - sat != n || !short_bytes_equal(ss->head_ptr() + sat, p, n))
                return hashtable_map_text_search(table, key, strict, hash);
            return e.key;
        }
        return -1;
    }
    for (ProbeSequence b(hash, t->buckets); b.more(); b.next()) {
        const MapEntry& m = entries.map(b.bucket);
        if (m.state == MAP_BUCKET_EMPTY) return -1;
        if (m.entry.hash != hash) continue;
        if (map_entry_image(m) == image) {
            if (probe) probe->entry = &entries.map(b.bucket);
            return m.entry.key;
        }
        // other bytes of this hash or another type: a key equal but for case, a wider stored
        // key, another text, or the same text as another type
        return hashtable_map_text_search(table, key, strict, hash);
    }
    return -1;
}

// The look-up of a word key (any word kind: the map stores each as a set-word) in a map! table
// under equal? or, with strict, strict-equal?: the index of the key cell found, or -1; -2 when
// the general search must decide (an installed comparison, or keys equal but for case indexed,
// of which a look-up under equal? answers the first in the block). A key's symbol decides: the
// same symbol, or under equal? the same canonical symbol. *hash gets the key's hash_value.
[[gnu::always_inline]] inline int64_t map_word_index(Node table, const Cell* key, bool strict, uint32_t* hash) {
    HashTable* t = hashtable_record(table);
    if (t->stamp != 0) {
        hashtable_check_stale(table);
        t = hashtable_record(table);
    }
    if ((!strict && t->variants) || !hash_compare_builtin()) return -2;
    const uint32_t symbol = word_symbol(key);
    const uint32_t canon = symbol_resolve(symbol);
    const uint32_t h = murmur3_fmix(canon);   // hash_value of a word
    *hash = h;
    const uint32_t* flags = hash_table_flags(t);
    const TableEntries entries = table_entries(t);
    Series* block = node_series(t->values);
    for (ProbeSequence b(h, t->buckets); b.more(); b.next()) {
        uint32_t f = hash_flag(flags, b.bucket);
        if (f == HASH_FLAG_EMPTY) return -1;
        HashEntry e = entries[b.bucket];
        if (f == HASH_FLAG_DELETED || e.hash != h) continue;
        const Cell* stored = block->cell_at(e.key);
        if (stored->type() < T_WORD || stored->type() > T_GET_WORD) continue;
        uint32_t s = word_symbol(stored);
        if (s == symbol || (!strict && symbol_resolve(s) == canon)) return e.key;
    }
    return -1;
}

} // namespace kel
