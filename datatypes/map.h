// map!: the key/value dictionary.
//
// A map cell holds the head index (always 0) in word 1, the node of a block of key/value cell
// pairs in word 2 and the node of a hash table of kind map (core/hashing.h) over the key cells in
// word 3. A removed entry stays in the block as a hole: its value cell's header is 0 and every
// reader skips it; putting the key again revives the pair in place. When a new key needs room
// and at least half of the pairs are holes, the block is compacted and the table rebuilt instead
// of growing.
//
// Keys are normalised when they are stored: the word kinds become set-words (so a, 'a, :a and a:
// address one entry), text and binary keys are copied (the map never shares a caller's buffer),
// the other scalar key types are kept; any other type raises script invalid-path.
#pragma once

#include "core/cell.h"
#include "core/memory.h"

#include <cstdint>

namespace kel {

inline Node map_table(const Cell* m) { return m->data3; }
inline void map_set_table(Cell* m, Node table) { m->data3 = table; }

// True for the types a map accepts as keys.
bool map_key_type(TypeId t);
// Raises script invalid-path (the key's datatype, the value) unless the key's type is a map key
// type.
void map_check_key(const Cell* key, const Cell* value);
// Normalises a key cell in place for storage (its type must be a map key type). May allocate
// (a text key is copied): the cell must not lie in a series buffer unless collection is held.
void map_normalize_key(Cell* key);
// Live entries of the map.
int32_t map_count(const Cell* map);
// The value cell of the key's live entry, looked up case-insensitively as select and a path step
// look it up, or null when it has none. Allocates nothing; the cell is read before the map changes.
const Cell* map_value_of(const Cell* map, const Cell* key);
// Turns result into a map over the block (taken over, not copied): an odd count of cells raises
// invalid-arg with spec (or the block), a key of another type invalid-path; a key met again keeps
// its first position and takes the later value. result must not lie in a series buffer. A
// capacity of at least MAP_PRESIZE_LEAST entries sizes the table for at least that many, so that
// a map made for a known large count never grows it (a table that large keeps no texts in its
// buckets, and growing it moves many keys); a smaller one sizes the block alone, and the table
// grows with the keys.
constexpr uint32_t MAP_PRESIZE_LEAST = 32768;
void map_from_block(Cell* result, Node block, const Cell* spec, uint32_t capacity = 0);
// Sets the value of key (looked up case-sensitively with case_, else case-insensitively), adding
// the key when absent. Raises invalid-path for a key of another type.
void map_put(const Cell* map, const Cell* key, const Cell* value, bool case_);
// select and find of a key in the map (case-sensitively with case_, by sameness with same, else
// case-insensitively): the key's value or, for find, the stored key as a reader sees it (a
// set-word as a word, text as a copy); none when the key has no live entry. The result replaces
// the map cell, which must lie on the data stack.
void map_select_key(Cell* map, const Cell* key, bool case_, bool same);
void map_find_key(Cell* map, const Cell* key, bool case_, bool same);
// put with the map, key and value cells on the data stack (a native's arguments), which it may
// change (the key normalised, the value's line break mark cleared): the value goes in as
// map_put puts it, and the map cell is left holding the value as given.
void map_put_in_place(Cell* map, Cell* key, Cell* value, bool case_);
// The map's extend step: each key/value pair of the block is put; an odd count raises
// invalid-arg with the block.
void map_extend(const Cell* map, const Cell* block, bool case_);

} // namespace kel
