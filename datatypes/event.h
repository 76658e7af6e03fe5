// event!: what the GUI tells language code about one input or window event (type id 54).
//
// The cell:
//   word 0  the header; CELL_EVENT_FACE (bit 12) marks an event made by `make event!`
//   word 1  the event type id, 1-38 (0: a made event without a type)
//   word 2  a live event: the number of the dispatch record it was filled from (the GUI backend
//           keeps that record while its dispatch runs); a made event: the node of a 5-cell block
//           [face window offset picked key-word], or 0 when none of them was given
//   word 3  bits 0-21: a whole code point (key character or key code), or a menu's symbol id
//           (all 22 bits set: no symbol); bits 22-31: the event flag bits below
//
// Fields read from word 1 and word 3 (`type`, `flags`, `away?` ... `shift?`) are computed here for
// both kinds. The others of a live event come from its dispatch record, through the reader the
// backend installs (g_live_event_reader); a live event whose record has gone (a copy read after
// its dispatch) gives none for them.
#pragma once

#include "core/cell.h"

#include <cstdint>

namespace kel {

// Event flag bits of word 3.
enum : uint32_t {
    EVT_AUX_DOWN = 0x00400000,
    EVT_ALT_DOWN = 0x00800000,
    EVT_MID_DOWN = 0x01000000,
    EVT_DOWN = 0x02000000,
    EVT_AWAY = 0x04000000,
    EVT_CONTROL = 0x10000000,
    EVT_SHIFT = 0x20000000,
    EVT_ALT = 0x40000000,
    EVT_COMMAND = 0x80000000,
    EVT_FLAG_MASK = 0xFFC00000,
    EVT_CODE_MASK = 0x003FFFFF,   // a code point or a symbol id
};

// Event type ids (fixed).
enum EventType : uint32_t {
    ET_NONE = 0,
    ET_DOWN = 1, ET_UP, ET_MID_DOWN, ET_MID_UP, ET_ALT_DOWN, ET_ALT_UP, ET_AUX_DOWN, ET_AUX_UP,
    ET_CLICK, ET_DBL_CLICK, ET_WHEEL, ET_OVER, ET_KEY, ET_KEY_DOWN, ET_KEY_UP, ET_IME, ET_FOCUS,
    ET_UNFOCUS, ET_ENTER, ET_ZOOM, ET_PAN, ET_ROTATE, ET_TWO_TAP, ET_PRESS_TAP, ET_SELECT,
    ET_CHANGE, ET_MENU, ET_CLOSE, ET_MOVE, ET_RESIZE, ET_MOVING, ET_RESIZING, ET_TIME, ET_DRAWING,
    ET_SCROLL, ET_MINIMIZE, ET_MAXIMIZE, ET_RESTORE,
    ET_COUNT = ET_RESTORE,
};

// Event fields in their pick order.
enum EventField : uint32_t {
    EF_TYPE = 1, EF_FACE, EF_WINDOW, EF_OFFSET, EF_KEY, EF_PICKED, EF_FLAGS, EF_AWAY_Q, EF_DOWN_Q,
    EF_MID_DOWN_Q, EF_ALT_DOWN_Q, EF_AUX_DOWN_Q, EF_CTRL_Q, EF_SHIFT_Q, EF_ORIENTATION,
    EF_COUNT = EF_ORIENTATION,
};

// Reads a record-backed field (face, window, offset, key, picked, orientation) of a live event
// into *out; leaves none there when the record is gone. Installed by the GUI backend.
using LiveEventReader = void (*)(const Cell* event, EventField field, Cell* out);
extern LiveEventReader g_live_event_reader;

// Registers event! (id 54) with its actions, among the datatypes.
void event_init();
// Makes the names the event's fields, types and flags are read by (start-up, once the
// environment is loaded).
void register_event_type();

inline bool event_is_made(const Cell* e) { return e->header & CELL_EVENT_FACE; }
inline uint32_t event_type_id(const Cell* e) { return e->data1; }
inline void event_set_type_id(Cell* e, uint32_t type) { e->data1 = type; }
// Word 2: a live event's dispatch record number, or a made event's block node (0: none).
inline uint32_t event_record(const Cell* e) { return e->data2; }
// Word 3: the code point or symbol id (EVT_CODE_MASK) and the flag bits.
inline uint32_t event_code_and_flags(const Cell* e) { return e->data3; }

// The symbol of an event type id (1-38), 0 outside.
uint32_t event_type_symbol(uint32_t id);
// The type id named by a symbol, 0 when it names none.
uint32_t event_type_of_symbol(uint32_t symbol);
// The flag bit named by a symbol, 0 when it names none.
uint32_t event_flag_of_symbol(uint32_t symbol);
// Fills *out with field `field` of the event (out may not alias the event's own cell when that
// cell can move: pass a cell on the data stack or a Rooted one).
void event_read_field(const Cell* event, EventField field, Cell* out);
// Fills *out with the word of a symbol, bound to the global context.
void event_word(uint32_t symbol, Cell* out);

} // namespace kel
