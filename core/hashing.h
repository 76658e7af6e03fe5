// Hashing and hash tables.
//
// Hashing is MurmurHash3 (x86, 32-bit) with one process-wide seed. murmur3_bytes hashes raw
// bytes; murmur3_string runs the same algorithm over the characters of a string value, one 32-bit
// block per code point whatever the unit width, so equal texts hash alike in every width; unless
// asked to be case-sensitive it folds each code point to upper case first. hash_value gives the
// hash of any value cell; a text's, unless case-sensitive, is text_hash (below), which packs a
// short text's folded characters into two words instead of hashing them one at a time.
//
// Values that compare equal must hash alike, and a hash must never depend on node numbering or on
// when the collector ran. So series whose equality is by content (blocks, paths, hash!) are hashed
// by their content, never by their node; values whose equality is by content but whose content is
// out of reach here (objects, errors, ports, maps, images) share one hash per type; the few values
// compared by identity (natives, actions, ops, functions, events) hash a payload that holds node
// handles, and tables that hold such keys carry an index stamp and are re-indexed after a
// collection.
//
// One open-addressing table design serves five kinds of tables:
//   0 hash!       keys are cell indexes into the indexed block; equal keys share one bucket
//                 through a chain of indexes; a position array maps each cell to its bucket
//   1 map!        keys are indexes of key cells in a block of key/value pairs
//   2 words       the symbol table and context word tables: keys are 0-based positions in the
//                 value block (symbol! cells, or word! cells of a context's word list)
//   3 records     record tables keyed by a node handle; each record is a header cell (word 0 = 2
//                 live, 0 removed; word 1 the key) followed by the table's value cells
//   4 ownership   as 3, but held weakly: the collector drops records whose key series or owner
//                 object died, and marks nothing through a record itself
//
// A table is a record series of twelve 32-bit fields (HashTable below) whose node is "the table";
// its arrays are series of their own, so the collector marks them and may move them, except in a
// small map! table, which keeps them in its record's series after the record (one buffer and node
// for the table: most maps decoded from data are records of a few fields) until it grows. Buckets are
// a power of two, probing is triangular (offsets 0, 1, 3, 6, 10 ... from hash & (buckets - 1)),
// and each bucket has two flag bits (2 empty, 1 deleted, 0 live), sixteen buckets per 32-bit word.
//
// hash! and map! tables keep a pair of 32-bit words per bucket in their key array (HashEntry): the
// key entry and the hash of the key (of a hash! group's first cell). A probe reads the small flag
// array first, so a search that ends at an empty bucket touches nothing else; a live bucket costs
// one more cache line for its key entry and hash together, and a stored key cell (and the text
// behind it) is read only when the hashes agree. Growing never hashes a key again.
//
// A map! bucket (MapEntry) of a table of MAP_TEXT_BUCKETS_LEAST to MAP_TEXT_BUCKETS buckets also
// holds the characters of a short byte-wide text key: a look-up of a text then decides a bucket
// whose hash agrees without reading the stored text (its node's address and its buffer, two more
// cache misses on a hit), and an integer value once read (one more miss saved). A larger map!
// keeps HashEntry buckets, a quarter of the size, which a
// look-up that misses the caches anyway reads in fewer pages; so does a small one (most maps
// decoded from data: records of a few fields), whose keys stay in the caches. This rests on a rule of the map! datatype: its text
// keys are copies of their own that nothing changes once they are indexed (readers get copies);
// a key cell replaced in place is taken again (hashtable_map_key_changed).
//
// Every operation that allocates holds the collector off for its duration, so table nodes and
// the nodes of their arrays stay valid inside it; buffers still move when they grow, so series
// addresses are fetched again after each allocation.
#pragma once

#include "core/cell.h"
#include "core/gc.h"
#include "core/memory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kel {

// ---- Hash functions -----------------------------------------------------------------------------

// The seed of both MurmurHash3 functions. It has a fixed default; random initialisation may set
// it once at start-up, before any table exists.
constexpr uint32_t HASH_SEED_DEFAULT = 0x4B656C31;
extern uint32_t g_hash_seed;
void hash_seed_set(uint32_t seed);

uint32_t murmur3_bytes(const void* data, size_t length);
// Over the characters of a string value from its head to its tail; case-folded to upper case
// unless case_sensitive. A unit width other than 1, 2 or 4 ends the process (runtime error 101).
uint32_t murmur3_string(const Cell* str, bool case_sensitive);
// One 4-byte block mixed into the running hash (also the tail step, without the rotation and
// the addition).
inline uint32_t murmur3_scramble(uint32_t k) {
    k *= 0xCC9E2D51u;
    k = (k << 15) | (k >> 17);
    return k * 0x1B873593u;
}
inline uint32_t murmur3_round(uint32_t h, uint32_t k) {
    h ^= murmur3_scramble(k);
    h = (h << 13) | (h >> 19);
    return h * 5 + 0xE6546B64u;
}
// murmur3_scramble of the upper-case fold of each byte-wide character, for the case-insensitive
// hash of byte-wide text; filled by hash_fold_init, which the case tables' start-up calls.
extern uint32_t g_folded_byte_scramble[256];
void hash_fold_init();
// The finaliser alone.
inline uint32_t murmur3_fmix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}
// murmur3_string of byte-wide text, case-insensitive, inline: the fold and the round of each byte
// in one pass, the fold's scramble from the table.
inline uint32_t murmur3_folded_bytes(const uint8_t* p, uint32_t n) {
    uint32_t h = g_hash_seed;
    for (uint32_t i = 0; i < n; ++i) {
        h ^= g_folded_byte_scramble[p[i]];
        h = (h << 13) | (h >> 19);
        h = h * 5 + 0xE6546B64u;
    }
    return murmur3_fmix(h ^ (n * 4));   // 4 bytes a character
}

// ---- The case-insensitive hash of a text --------------------------------------------------------
//
// text_hash is the hash a text has in every table (hash_value of a text, case-insensitive): a
// function of its characters folded to upper case, so that texts equal but for case, and one
// text in any unit width, hash alike. A text of at most TEXT_HASH_SHORT characters whose folds
// all lie below U+0080 hashes those folds, packed one a byte into two words, with their count by
// one wide multiplication (text_hash_packed); any other text hashes as murmur3_string. Which of
// the two applies depends on the folded characters alone, so equal texts always take the same.
constexpr uint32_t TEXT_HASH_SHORT = 15;
uint32_t text_hash(const Cell* str);
// True once hash_fold_init found that the fold of each character below U+0080 is its ASCII upper
// case and that no other byte-wide character folds below U+0080, which the packed hash of
// byte-wide text relies on; false keeps every text on murmur3_string.
extern bool g_text_hash_packed;
// The hash of n <= TEXT_HASH_SHORT folded characters below U+0080, packed little-endian into lo
// and hi (zero past the last).
inline uint32_t text_hash_packed(uint64_t lo, uint64_t hi, uint32_t n) {
    // the top byte of each factor has its high bit set (the packed bytes lie below 0x80 and n
    // below 16), so neither is ever 0
    uint64_t a = lo ^ 0x9E3779B97F4A7C15ull ^ g_hash_seed;
    uint64_t b = (hi | uint64_t(n) << 56) ^ 0xD6E8FEB86659FD93ull;
    unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
    uint64_t h = uint64_t(m) ^ uint64_t(m >> 64);
    return uint32_t(h ^ (h >> 32));
}
// The bytes of a word, each below 0x80, folded to ASCII upper case (a-z less 0x20).
inline uint64_t ascii_upper_bytes(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    // a byte below 0x80 plus at most 0x1F carries into no other byte
    uint64_t from_a = x + (0x80 - 'a') * ones;
    uint64_t past_z = x + (0x80 - 'z' - 1) * ones;
    uint64_t lower = from_a & ~past_z & 0x80 * ones;
    return x - (lower >> 2);
}
// text_hash of byte-wide text of n <= TEXT_HASH_SHORT bytes packed into lo and hi (zero past the
// last byte): true with *hash set, false when a byte lies at or above 0x80 (murmur3_string
// then hashes it).
inline bool text_hash_bytes(uint64_t lo, uint64_t hi, uint32_t n, uint32_t* hash) {
    if (((lo | hi) & 0x8080808080808080ull) != 0 || !g_text_hash_packed) return false;
    *hash = text_hash_packed(ascii_upper_bytes(lo), ascii_upper_bytes(hi), n);
    return true;
}

// Equality of two runs of n bytes, W <= n <= 2 * W, read as two words of type W that overlap.
template <class W>
inline bool overlapping_words_equal(const uint8_t* a, const uint8_t* b, size_t n) {
    W x0, y0, x1, y1;
    std::memcpy(&x0, a, sizeof(W));
    std::memcpy(&y0, b, sizeof(W));
    std::memcpy(&x1, a + n - sizeof(W), sizeof(W));
    std::memcpy(&y1, b + n - sizeof(W), sizeof(W));
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}
// Equality of two runs of n bytes, n at most 16, without a call.
inline bool short_bytes_equal(const uint8_t* a, const uint8_t* b, size_t n) {
    if (n >= 8) return overlapping_words_equal<uint64_t>(a, b, n);
    if (n >= 4) return overlapping_words_equal<uint32_t>(a, b, n);
    // 0 to 3 bytes: the first, middle and last cover them all
    return n == 0 || (a[0] == b[0] && a[n >> 1] == b[n >> 1] && a[n - 1] == b[n - 1]);
}

// Smallest power of two >= v (1 for 0); values above 2^31 give 2^31.
uint32_t round_up_pow2(uint32_t v);

// Hash of a value cell.
//
// The rule the tables rest on: two values that hash_compare calls equal (op 0, 2 or 12) hash
// alike, or, for numbers, meet through hash_key_probes. Numbers (integer!, float!, percent!,
// time!, char!) compare across types by value and equal? compares doubles with a tolerance, so
// they hash by a class of values (1, 1.0 and 100% share one; char! #"A" and 65 too). A comparison
// installed with hash_set_compare that calls more values equal must keep to this rule: values of
// different hash classes are never equal. The class of a 32-bit integer hashes so that runs of 16
// consecutive integers take consecutive buckets (keys met in order stay near one another in the
// table), each run placed by murmur3_fmix of its run number.
uint32_t hash_value(const Cell* value, bool case_sensitive);
// The class hash of a 32-bit integer other than 0 (hash_value of an integer! or char! holding it).
inline uint32_t integer_run_hash(int32_t k) { return murmur3_fmix(uint32_t(k) >> 4) + uint32_t(k); }
// An integer other than -1, 0 and 1 lies in the middle of its class: a look-up of it probes that
// class alone (hash_key_probes answers 1 probe of integer_run_hash).
inline bool integer_single_probe(int32_t k) { return uint32_t(k) + 1u > 2u; }
// The hashes a look-up of `key` probes: hash_value first, then (for a number whose tolerance
// interval reaches into the neighbouring class) that class's hash. Returns 1 or 2.
uint32_t hash_key_probes(const Cell* key, uint32_t out[2]);
// True for the types whose hash reads node handles (tables holding them are re-indexed after a
// collection).
inline bool address_hashed_type(TypeId t) {
    return t == T_NATIVE || t == T_ACTION || t == T_OP || t == T_FUNCTION;
}

// ---- Tables -------------------------------------------------------------------------------------

enum HashKind : uint32_t {
    HASH_KIND_HASH = 0,
    HASH_KIND_MAP = 1,
    HASH_KIND_WORDS = 2,
    HASH_KIND_RECORDS = 3,
    HASH_KIND_OWNERSHIP = 4,
};

// The table record: twelve 32-bit fields in a byte series of its own.
struct HashTable {
    uint32_t size;       // live buckets (distinct keys)
    uint32_t positions;  // hash!: node of the position array; record kinds: bytes per record
    Node chains;         // hash!: node of the chain list (an array of chain arrays)
    Node flags;          // node of the flag array
    Node keys;           // node of the key array (HashEntry or MapEntry buckets for hash! and map!)
    Node values;         // node of the indexed block, the word/symbol block, or the record buffer
    uint32_t occupied;   // live or deleted buckets
    uint32_t buckets;    // a power of two, at least 4
    uint32_t bound;      // occupied count at which the table grows or is cleaned
    uint32_t kind;       // HashKind
    uint32_t stamp;      // 0, or collector cycle count + 1 when last indexed
    uint32_t variants;   // 1 once the table indexed two keys that equal? calls equal in two
                         // buckets: a map! two that a strict comparison tells apart ("abc" and
                         // "ABC"), a hash! two of different types (a word and a lit-word); until
                         // then a look-up of a text or word key stops at its first match (group)
};
static_assert(sizeof(HashTable) == 48);

// A bucket of a hash! or map! table: the key entry (cell index, or minus a hash! chain number) and
// the hash of the key; meaningful in live buckets only.
struct HashEntry {
    uint32_t key;
    uint32_t hash;
};
static_assert(sizeof(HashEntry) == 8);
inline HashEntry* hash_entries(Node keys) {
    return reinterpret_cast<HashEntry*>(node_series(keys)->data());
}

// A map! bucket of a table that keeps texts: its HashEntry, then the text of a text key of at
// most MAP_INLINE_BYTES bytes in one-byte units (from the key's index to its tail), zero-padded,
// and the bucket's state: empty (as its flags say; the zeroed entry of a bucket never taken),
// map_text_state of the bytes kept and the key's type, or MAP_NO_TEXT for every other key. A
// look-up of a text reads the entry alone, not the flags, nor the stored key cell for its type.
constexpr uint32_t MAP_INLINE_BYTES = 15;
constexpr uint8_t MAP_BUCKET_EMPTY = 0;
constexpr uint8_t MAP_NO_TEXT = 0xFF;
// The six text types told apart by their id's three low bits.
constexpr bool text_codes_distinct() {
    const TypeId texts[] = {T_STRING, T_FILE, T_URL, T_TAG, T_EMAIL, T_REF};
    uint32_t seen = 0;
    for (TypeId t : texts) seen |= 1u << (t & 7);
    return __builtin_popcount(seen) == 6;
}
static_assert(text_codes_distinct(), "the text types must differ in their three low bits");
inline uint32_t map_text_code(TypeId t) { return t & 7u; }
// The state of a bucket keeping n <= MAP_INLINE_BYTES bytes of a text of type t: 1 + n in its
// low five bits, the type's map_text_code above them (at most 7 * 32 + 16, never empty or
// MAP_NO_TEXT); map_text_bytes gives n back.
inline uint8_t map_text_state(uint32_t n, TypeId t) { return uint8_t(1 + n + 32 * map_text_code(t)); }
inline uint32_t map_text_bytes(uint8_t state) { return (state & 31u) - 1u; }
// A bucket keeping a text also keeps, once a look-up has read it, its entry's value when that is
// an integer! of a plain cell (value_header its header, else 0: not kept), so that the next
// look-up of the key answers from the bucket without reading the pairs. Every store into the
// entry's value cell keeps the bucket's copy right or clears it (hashtable_map_value_stored).
struct MapEntry {
    HashEntry entry;
    uint8_t text[MAP_INLINE_BYTES];
    uint8_t state;
    uint32_t value_header;
    uint32_t value;
};
static_assert(sizeof(MapEntry) == 32);
// Whether a value cell can be kept in a bucket: an integer! whose other words are 0, which the
// header and one word give back whole and which holds no node.
inline bool map_value_keepable(const Cell* v) { return v->type() == T_INTEGER && v->data1 == 0 && v->data3 == 0; }
inline void map_keep_value(MapEntry& m, const Cell* v) {
    bool keep = map_value_keepable(v);
    m.value_header = keep ? v->header : 0;
    m.value = keep ? v->data2 : 0;
}
// The 16 bytes of a MapEntry after its HashEntry (its text and state) as a bucket keeping a byte-wide text of
// n <= MAP_INLINE_BYTES bytes of type t holds them: a look-up compares two words with a
// bucket's, which decides type, length and characters at once. Reads only the n bytes from p.
struct MapTextImage {
    uint64_t lo, hi;
    bool operator==(const MapTextImage& o) const { return ((lo ^ o.lo) | (hi ^ o.hi)) == 0; }
};
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "MapTextImage packs bytes little-endian");
[[gnu::always_inline]] inline MapTextImage map_text_image(const uint8_t* p, uint32_t n, TypeId t) {
    uint64_t lo = 0, hi = 0;
    if (n >= 8) {
        uint64_t tail;
        std::memcpy(&lo, p, 8);
        std::memcpy(&tail, p + n - 8, 8);   // bytes n - 8 .. n - 1, of which 8 .. n - 1 go high
        hi = n > 8 ? tail >> (8 * (16 - n)) : 0;
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        lo = uint64_t(a) | uint64_t(b) << (8 * (n - 4));   // the overlap holds the same bytes
    } else if (n > 0) {
        lo = uint64_t(p[0]) | uint64_t(p[n >> 1]) << (8 * (n >> 1)) | uint64_t(p[n - 1]) << (8 * (n - 1));
    }
    return MapTextImage{lo, hi | uint64_t(map_text_state(n, t)) << 56};
}
inline MapTextImage map_entry_image(const MapEntry& m) {
    MapTextImage i;
    std::memcpy(&i, m.text, sizeof i);
    return i;
}
static_assert(offsetof(MapEntry, state) == offsetof(MapEntry, text) + 15);
static_assert(offsetof(MapEntry, text) == 8);
constexpr uint32_t MAP_TEXT_BUCKETS_LEAST = 32;
constexpr uint32_t MAP_TEXT_BUCKETS = 1u << 16;
// True when the buckets of a table of this kind and size are MapEntry.
inline bool table_keeps_text(uint32_t kind, uint32_t buckets) {
    return kind == HASH_KIND_MAP && buckets >= MAP_TEXT_BUCKETS_LEAST && buckets <= MAP_TEXT_BUCKETS;
}
inline uint32_t table_entry_bytes(uint32_t kind, uint32_t buckets) {
    return table_keeps_text(kind, buckets) ? uint32_t(sizeof(MapEntry)) : uint32_t(sizeof(HashEntry));
}

// The buckets of a hash! or map! key array, whatever the size of one bucket.
struct TableEntries {
    uint8_t* base;
    uint32_t stride;
    HashEntry& operator[](uint32_t bucket) const {
        return *reinterpret_cast<HashEntry*>(base + uint64_t(bucket) * stride);
    }
    MapEntry& map(uint32_t bucket) const { return *reinterpret_cast<MapEntry*>(base + uint64_t(bucket) * stride); }
};

inline HashTable* hashtable_record(Node table) {
    return reinterpret_cast<HashTable*>(node_series(table)->data());
}

// Bucket flags: two bits per bucket, sixteen buckets per 32-bit word.
constexpr uint32_t HASH_FLAG_LIVE = 0;
constexpr uint32_t HASH_FLAG_DELETED = 1;
constexpr uint32_t HASH_FLAG_EMPTY = 2;
inline uint32_t* hash_words(Node array) { return reinterpret_cast<uint32_t*>(node_series(array)->data()); }
// The flag words of a table. A hash! or map! table keeps them in its key array, after the
// entries (one series for both, which `flags` and `keys` then both name); the other kinds keep a
// flag array of their own.
// The key array's words: of a table whose arrays lie in its own series after the record (keys and
// flags 0: a small map!, see hashtable_make), those after the record.
inline uint32_t* table_key_words(const HashTable* t) {
    return t->keys ? hash_words(t->keys) : reinterpret_cast<uint32_t*>(const_cast<HashTable*>(t) + 1);
}
inline uint32_t* hash_table_flags(const HashTable* t) {
    return t->flags == t->keys ? table_key_words(t) + uint64_t(t->buckets) * (table_entry_bytes(t->kind, t->buckets) / 4)
                               : hash_words(t->flags);
}
inline TableEntries table_entries(const HashTable* t) {
    return TableEntries{reinterpret_cast<uint8_t*>(table_key_words(t)), table_entry_bytes(t->kind, t->buckets)};
}
inline uint32_t hash_flag(const uint32_t* flags, uint32_t bucket) {
    return (flags[bucket >> 4] >> ((bucket & 15) * 2)) & 3;
}
inline void hash_flag_set(uint32_t* flags, uint32_t bucket, uint32_t flag) {
    uint32_t shift = (bucket & 15) * 2;
    flags[bucket >> 4] = (flags[bucket >> 4] & ~(3u << shift)) | (flag << shift);
}

// The probe sequence of a hash over a power-of-two bucket count: hash & (buckets - 1), then steps
// of 1, 2, 3 ... (offsets 0, 1, 3, 6, 10 ... from the start), masked. The first `buckets` probes
// visit every bucket once; more() turns false after them.
struct ProbeSequence {
    uint32_t mask;
    uint32_t bucket;
    uint32_t step = 0;
    ProbeSequence(uint32_t hash, uint32_t buckets) : mask(buckets - 1), bucket(hash & mask) {}
    bool more() const { return step <= mask; }
    void next() { bucket = (bucket + ++step) & mask; }
};

// Holds collection off for a scope (tables keep node handles in locals while they allocate).
class CollectorHold {
public:
    CollectorHold() : saved_(g_collector_enabled) { g_collector_enabled = false; }
    ~CollectorHold() {
        g_collector_enabled = saved_;
        if (saved_ && g_collection_put_off) [[unlikely]] memory_collect_soon();
    }
    CollectorHold(const CollectorHold&) = delete;
    CollectorHold& operator=(const CollectorHold&) = delete;

private:
    bool saved_;
};

// Cell comparison the tables use to decide equality of keys: answers true when a and b match
// under the comparison op (0 equal?, 2 strict-equal?, 9 same?, 12 search equality). Until the
// datatypes install the language's compare (hash_set_compare), a built-in comparison of the core
// types is used. The comparison must not allocate: the tables hold buffer addresses across it.
using HashCompareFn = bool (*)(const Cell* a, const Cell* b, int op);
void hash_set_compare(HashCompareFn fn);
extern HashCompareFn g_hash_compare;   // the installed comparison, or null
// True while no comparison is installed: the built-in one decides.
inline bool hash_compare_builtin() { return !g_hash_compare; }
bool hash_compare(const Cell* a, const Cell* b, int op);
// hash_compare of two texts of one type under op 0 (strict false) or 2 (strict true) while the
// built-in comparison decides: their characters from each one's index, folded unless strict.
bool hash_text_equal(const Cell* a, const Cell* b, bool strict);
// Normalisation of a new map! key made from a block (words become set-words, texts are copied);
// none until the map! datatype installs it.
// The instant a date! names, as its universal day and the time within it: dates that name one
// instant hash and compare alike. Set by the date! datatype at its start-up.
using DateInstantFn = int64_t (*)(const Cell* date, double* time);
void hash_set_date_instant(DateInstantFn fn);
using MapNormalizeFn = void (*)(Cell* key);
void hash_set_map_normalize(MapNormalizeFn fn);

// Keys whose equality is an equivalence (words by canonical symbol, texts by folded content): a
// key equal to one of them under equal? or strict-equal? is equal to exactly the keys it is, and
// hashes alike. A hash! group whose first cell equals such a key holds only equal cells, and no
// other group does. Other keys (numbers with their tolerance, blocks holding numbers, values the
// installed comparison compares field by field) are compared cell by cell.
inline bool hash_equivalence_key(TypeId t) {
    return (t >= T_WORD && t <= T_ISSUE) || t == T_STRING || t == T_FILE || t == T_URL ||
           t == T_TAG || t == T_EMAIL || t == T_REF;
}

// Making and sizing. block is the node of the block to index (0: none; the table then gets a new
// value series of `size` cells). For kind 2 with cells_per_record 2, block is a prototype table
// whose shape is copied. Returns the node of the table record.
Node hashtable_make(uint32_t size, Node block, uint32_t kind, uint32_t cells_per_record);
Node hashtable_copy_shape(Node prototype);
void hashtable_rebuild(Node table, uint32_t size);
void hashtable_refresh(Node table, uint32_t size);
void hashtable_resize(Node table, uint32_t wanted_buckets);

// Block-backed tables (kinds 0 and 1). Cell indexes count from the block's head. The key cell
// given to insert, put and delete must lie in the indexed block.
//
// Every entry that reads or writes a table first re-indexes it when it is stale (a collection
// ran since it was indexed and it holds identity-hashed keys). A stale hash! is rebuilt from its
// whole block, which indexes cells the caller added too: hashtable_insert then answers status 2,
// and hashtable_index_block, hashtable_shift_indexes and hashtable_move_indexes have nothing left
// to do. hashtable_index_block skips hash! cells that are indexed already, so indexing new cells
// after a hashtable_rebuild adds nothing twice.
//
// map! removals: hashtable_delete clears the entry's value header and keeps its key indexed;
// `size` counts live entries only, while resizing, rebuilding and the load bound account for every
// indexed key. A caller that stores a value into a removed entry found by hashtable_insert brings
// it back itself (hashtable_index_block does this for the pairs it indexes).
//
// hashtable_shift_indexes: after cells were inserted into or removed from the block at `first`,
// adds `offset` to EVERY stored index at or after `first`. `count` (the cells that moved) only
// decides whether the shift is done: above 30000 it declines with 1 and the caller rebuilds.
//
// hashtable_find answers the match a scan of the block by steps of `skip` would meet first:
// forward, the first at or after `start` on a step from it; with `last`, the last at or after
// `start` on a step back from the block's last cell; with `reverse`, the last before `start` on a
// step back from the cell before it.
//
// key_hash: the key's hash_value (case-insensitive) when the caller has it at hand, so that a
// look-up followed by an insertion of the same text hashes it once; ignored for keys hashed as
// numbers or by identity.
Cell* hashtable_insert(Node table, const Cell* key, int* status, const uint32_t* key_hash = nullptr);
void hashtable_put(Node table, const Cell* key);
void hashtable_index_block(Node table, uint32_t first, uint32_t step);
Cell* hashtable_find(Node table, const Cell* key, int32_t start, int32_t skip, int op, bool last,
                     bool reverse, const uint32_t* key_hash = nullptr);
// hashtable_find of a map! table's key from its first cell by steps of 1.
Cell* hashtable_find_map(Node table, const Cell* key, int op, const uint32_t* key_hash = nullptr);
// The same look-up for a text key (string!, file!, url!, tag!, email!, ref!) under equal? or,
// with strict, strict-equal?: the index of the key cell found in the block, or -1; -2 when the
// look-up needs hashtable_find_map (an installed comparison, or keys equal but for case indexed).
// key_hash as for hashtable_find. Unless -2 is answered, *probe (when given) receives the key's
// hash and, for a byte-wide key of at most MAP_INLINE_BYTES bytes, its map_text_image (else
// zeros).
struct MapTextProbe {
    uint32_t hash;
    MapTextImage image;
    MapEntry* entry = nullptr;   // the bucket of the key found, when a bucket's text decided it
};
int64_t hashtable_map_text_index(Node table, const Cell* key, bool strict, const uint32_t* key_hash = nullptr,
                                 MapTextProbe* probe = nullptr);
// A map!'s key cell at `index` was replaced by a key equal? to it (same hash, same type): its
// bucket takes the new key's text.
void hashtable_map_key_changed(Node table, uint32_t index);
// The value cell of the map! entry whose key cell is at `index` was stored into: its bucket keeps
// the new value or none. bucket: the entry's bucket when the caller knows it, else -1.
void hashtable_map_value_stored(Node table, uint32_t index, int64_t bucket);
// Walks the live keys of the key's type that are equal? to it, each once; start with *position
// -1 and pass the three values back unchanged (*position is an opaque place, not a bucket).
Cell* hashtable_find_next(Node table, const Cell* key, int32_t* position, uint32_t* start_bucket,
                          uint32_t* step);
void hashtable_delete(Node table, const Cell* key);
void hashtable_remove_range(Node table, uint32_t first, uint32_t count);
int hashtable_shift_indexes(Node table, int32_t offset, uint32_t first, uint32_t count);
void hashtable_move_indexes(Node table, uint32_t from, uint32_t to, uint32_t count);
// After an edit of a hash!'s block: takes out the entries of the `old_count` cells that were at
// `first` (by the positions the table recorded; old_count < 0: every recorded cell from first on)
// and indexes the `new_count` cells now there (new_count < 0: up to the tail). The cells before
// `first` must be unchanged.
void hashtable_reindex_from(Node table, uint32_t first, int64_t old_count, int64_t new_count);
// map!: drops the pairs of removed entries from the block (the live pairs keep their order) and
// indexes the block again; the table is sized for the live keys.
void hashtable_compact_map(Node table);
// Empties the table; a record table also drops its records.
void hashtable_clear(Node table);
Node hashtable_copy(Node table, Node new_block);
void hashtable_destroy(Node table);

// Record tables (kinds 3 and 4), keyed by 32-bit node handles. The pointers returned lead to the
// record's first value cell and are valid until the next allocation.
Cell* hashtable_put_int(Node table, uint32_t key);
Cell* hashtable_get_int(Node table, uint32_t key);
Cell* hashtable_delete_int(Node table, uint32_t key);
void hashtable_check_stale(Node table);
void hashtable_rebuild_records(Node table, uint32_t size);
void hashtable_reindex_records(Node table);

// Word tables (kind 2): the position of the symbol's word in the table's word list, or -1. The
// case-insensitive look-up answers the index the word found holds (word 3), which is its position
// except for a case variant of the global context: that one holds the index of the first variant
// added, so every variant answers the same slot. With a context node (non-zero) an absent symbol
// is added as a word! cell (context, symbol, position) at the end of the word list; -1 is
// returned and the new position written to *out_index.
int32_t hashtable_word_index(Node table, uint32_t symbol, bool case_insensitive, Node context,
                             int32_t* out_index);

// Collector support. hashtable_mark marks the record and everything the table holds strongly (a
// record table of kind 3 also the series of its keys; the ownership table neither its keys nor
// its record cells); hashtable_mark_ref does the same through a reference, which the collector
// rewrites when it moved the record's node. hashtable_sweep_int runs during the sweep: it removes
// the records of dead keys (and, in the ownership table, of dead owners) and keeps the survivors'
// references up to date.
void hashtable_mark(Node table);
void hashtable_mark_ref(Node* table);
void hashtable_sweep_int(Node table);

// ---- Intmap: the collector's own map of 32-bit keys to 32-bit values, on the process heap ------

struct IntMap {
    uint32_t size;       // keys held
    uint32_t* flags;     // 2 bits per bucket, as in the tables
    uint32_t* pairs;     // (key, value) per bucket
    uint32_t occupied;
    uint32_t buckets;
    uint32_t bound;
};

// Null when the heap refuses.
IntMap* intmap_make(uint32_t expected);
// Sets the value of key (replacing an existing one); false when the map is full and cannot grow.
bool intmap_put(IntMap* map, uint32_t key, uint32_t value);
// Address of the key's value, or null.
uint32_t* intmap_get(IntMap* map, uint32_t key);
// Bucket of the key, or -1.
int32_t intmap_find(const IntMap* map, uint32_t key);
// Rehashes into max(round_up_pow2(buckets), 4) buckets; -1 (map unchanged) when the heap refuses
// or the keys would not fit, else 0.
int intmap_resize(IntMap* map, uint32_t buckets);
void intmap_free(IntMap* map);

} // namespace kel
