// The audit of a compiled form (for checks from tests).
//
// form_audit (interpreter-internal.h) reads a function's more-block cell 2 and the form it holds
// the way run_body_form and FormRun would, and reports the first thing a run would trip on
// instead of running it. It follows the layout of evaluator/form-layout.h (FormHead, FormSeries, FormNode,
// FormIns, FormExpr, FormWord and the form block's cells): a change of that layout changes it
// with it.


#include "evaluator/form-layout.h"

#include "core/gc.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "datatypes/block.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace kel {

namespace {

// A buffer that a form may lead to: a used node of a live frame whose buffer leads back to it.
bool audit_live(Node n, uint32_t unit) {
    // Each test guards the next: the frame lookup, the containment test and the used-slot test all
    // come before node_series reads the slot, so a stale or foreign node answers false without its
    // slot being read as a series.
    NodeFrame* f = node_frame_of(n);
    if (!f || !f->contains(n) || !node_slot_used(n)) return false;
    // The back-link s->node == n rejects a slot now used by another series; unit is sizeof(Cell)
    // for blocks and 1 for the head binary, as form_audit passes them; head <= tail <= size bounds
    // the used part.
    Series* s = node_series(n);
    return s->node == n && (s->flags & SER_IN_USE) && s->unit() == unit && s->head <= s->tail &&
           s->tail <= s->size;
}

// The nodes of a form from its root: each reached once, each where its parent's kind expects it,
// its positions within the cells copied of the series it belongs to.
struct FormAuditPass {
    // The head inside the head binary; its n_nodes and n_series bound every node and series index
    // the pass takes.
    const FormHead* h;
    // The series table: entry 0 is the body, each later entry names an earlier entry as its parent
    // (form_audit checks this before the pass runs).
    const FormSeries* ss;
    // The node table, laid out right after the series table; its last node is the root sequence.
    const FormNode* nodes;
    const Cell* cells;     // the form block's cells
    // Taken from context_word_count of the function's context, 0 when the function has none, so
    // any frame slot then fails.
    uint32_t locals;       // words of the function's context (frame slots)
    // One bit per node, marked by take; sized from the same cap form_audit puts on n_nodes, with
    // one word to spare. Example: node 70 is word 1, bit 6.
    uint64_t seen[(FORM_MAX_NODES + FORM_MAX_COPIES + 64) / 64 + 1] = {};
    // Only the first failure's reason is kept, so the report names the innermost check that
    // tripped and not the callers that return false after it.
    const char* why = nullptr;
    bool in_arg = false;   // the operand looked at next is a call's argument's first
    bool quoted = false;   // ... of an argument taken as it stands (a word or block literal)

    // Returns false so a check can end with `return fail(...)`; the comma form `fail(...),
    // nullptr` gives callers that want a pointer the same reason.
    bool fail(const char* what) {
        if (!why) why = what;
        return false;
    }
    // Node i, once, of one of the kinds [lo, hi].
    const FormNode* take(int32_t i, FormKind lo, FormKind hi) {
        // Checks in order: index range, reached before, kind. The bit is set before the kind test,
        // so a node of the wrong kind still counts as reached.
        if (i < 0 || uint32_t(i) >= h->n_nodes) return fail("a node index out of range"), nullptr;
        if (seen[i / 64] & (uint64_t(1) << (i % 64))) return fail("a node reached twice"), nullptr;
        seen[i / 64] |= uint64_t(1) << (i % 64);
        const FormNode* n = nodes + i;
        // Kinds are compared as a range of the enumeration, so take(i, K_LIT, K_NCALL) accepts
        // every kind between; the callers' switches sort them and reject the rest.
        if (n->kind < lo || n->kind > hi) return fail("a node of a kind not expected there"), nullptr;
        return n;
    }
    // The first and the end position of series sid's cells.
    int32_t first(int32_t sid) { return int32_t(series_index(cells + ss[sid].ref)); }
    int32_t end(int32_t sid) { return first(sid) + int32_t(ss[sid].count); }
    bool in(int32_t sid, int32_t pos) { return pos >= first(sid) && pos < end(sid); }
    // The copy of the cell at pos of series sid.
    const Cell* at(int32_t sid, int32_t pos) { return cells + ss[sid].copy + pos; }

    // A sequence's expressions are its node's children child .. child+count-1; each must start
    // where the previous one ended, the first at first(sid), the last ending exactly at end(sid).
    bool seq(int32_t i, int32_t sid) {
        const FormNode* s = take(i, K_SEQ, K_SEQ);
        if (!s) return false;
        if (s->sid != sid) return fail("a sequence node of another series");
        if (s->count < 0) return fail("a sequence of a negative count");
        int32_t pos = first(sid);
        for (int32_t k = 0; k < s->count; ++k) {
            const FormNode* e = nodes + s->child + k;
            if (s->child + k < 0 || uint32_t(s->child + k) >= h->n_nodes) return fail("a node index out of range");
            if (e->kind != K_EXPR || e->pos != pos) return fail("a sequence's expressions out of order");
            // Top-level expressions of a sequence are not pure, so set-words, parens, calls and
            // conditionals may start them; expr's own take marks the child reached.
            if (!expr(s->child + k, sid, false)) return false;
            // The next expression must begin where this one ended, so a gap or an overlap between
            // expressions fails on the next child's pos test.
            pos = nodes[s->child + k].end;
        }
        // Example: a series of 4 cells whose single expression ends at position 2 fails here; a
        // series of count 0 passes only with a count-0 sequence.
        if (pos != end(sid)) return fail("a sequence's expressions end before its series");
        return true;
    }
    // An operand of series sid at pos: a literal, an argument or local, a word, a paren (not in a
    // pure chain), a call or a conditional (as an expression's first operand, or an operator's
    // right one outside a pure chain).
    bool operand(int32_t i, int32_t sid, int32_t pos, bool pure, bool first_operand) {
        // Any kind from K_LIT to K_NCALL is taken; the switch below then checks each kind against
        // the copied cell at pos, and default rejects kinds in the range that are not operands.
        const FormNode* o = take(i, K_LIT, K_NCALL);
        if (!o) return false;
        if (o->pos != pos || !in(sid, pos)) return fail("an operand out of its place");
        const Cell* c = at(sid, pos);
        switch (o->kind) {
        case K_LIT:
            // An argument taken as it stands may be only a word or a block, whatever else the
            // literal rules allow.
            if (quoted) return c->is(T_WORD) || c->is(T_BLOCK) ? true : fail("an argument taken as it stands of another kind");
            // NOT_LITERAL is read as a bit per type; a set bit for the cell's type rejects it as a
            // literal operand.
            return (NOT_LITERAL >> c->type()) & 1 ? fail("a literal operand that evaluates") : true;
        case K_LOCAL:
            if (!c->is(T_WORD)) return fail("a local operand that is no word");
            // A local's frame slot must be below the word count of the function's context, the
            // frame's size.
            return o->slot < 0 || uint32_t(o->slot) >= locals ? fail("a local's frame slot out of range") : true;
        case K_GET_LOCAL:
            // The get-word must be bound to the same context as the function value at
            // FORM_FN_CELL; only then is its word index a slot of this frame.
            if (!c->is(T_GET_WORD) || word_context(c) != word_context(cells + FORM_FN_CELL))
                return fail("a local get-word operand that is no get-word of the function's context");
            return word_index(c) >= locals ? fail("a local's frame slot out of range") : true;
        case K_WORD: return c->is(T_WORD) ? true : fail("a word operand that is no word");
        case K_GET: return c->is(T_GET_WORD) ? true : fail("a get-word operand that is no get-word");
        case K_PATH: return c->is(T_PATH) || c->is(T_GET_PATH) ? true : fail("a path operand that is no path");
        case K_QUOTED:
            return c->is(T_LIT_WORD) || c->is(T_LIT_PATH) ? true : fail("a quoted operand that is no lit-word or lit-path");
        case K_PATH_LOCAL: {
            // its cells copied as a series of its own: its head a word of the function's context,
            // then an integer or a word
            int32_t k = o->sid;
            // A local path has its own series entry k, a child of sid at pos with exactly two
            // cells, and o->child must point at ref + 1, its first copied cell (the path's head).
            if (k <= 0 || uint32_t(k) >= h->n_series || ss[k].parent != sid || ss[k].pos != pos || ss[k].count != 2 ||
                !c->is(T_PATH) || o->child != int32_t(ss[k].ref + 1))
                return fail("a local path operand not where its series has it");
            const Cell* w = cells + o->child;
            // w[1] is the second copied cell, the step after the head.
            if (!w->is(T_WORD) || word_context(w) != word_context(cells + FORM_FN_CELL) || !(w[1].is(T_INTEGER) || w[1].is(T_WORD)))
                return fail("a local path operand of another head or step");
            return word_index(w) >= locals ? fail("a local's frame slot out of range") : true;
        }
        case K_PAREN:
            // Parens are refused in a pure chain; otherwise the paren's own sequence must be a
            // nested series of sid at this pos.
            if (pure || !c->is(T_PAREN)) return fail("a paren operand where none may be");
            return child(o->child, sid, pos);
        case K_CALL:
        case K_NCALL: {
            // a call in an argument only as an argument's first operand
            if ((first_operand ? pure && !in_arg : pure) || !c->is(T_WORD)) return fail("a call where none may be");
            // For a closed call the flag holds the nested-call mark checked below; CALL_OPEN marks
            // an open call instead.
            bool open = o->flag == CALL_OPEN;
            if (o->count < 0 || uint32_t(o->count) > FORM_MAX_ARGS) return fail("a call of too many arguments");
            // Arguments start on the cell after the call's word, each where the previous one
            // ended.
            int32_t p = pos + 1;
            bool nested = false;
            for (int32_t k = 0; k < o->count; ++k) {
                if (o->child + k < 0 || uint32_t(o->child + k) >= h->n_nodes) return fail("a node index out of range");
                if (nodes[o->child + k].pos != p) return fail("a call's arguments out of order");
                int32_t a = nodes[o->child + k].child;
                // An argument counts as nested when its expression's first operand node is a call;
                // an out-of-range child is skipped here and caught when the argument's expression
                // is checked.
                nested |= a >= 0 && uint32_t(a) < h->n_nodes && (nodes[a].kind == K_CALL || nodes[a].kind == K_NCALL);
                // Both flags are set for this argument only and cleared after it, not restored, so
                // they do not reach the next argument or the operands after the call.
                in_arg = !open;
                // Only the first 32 arguments can carry a quoted bit, one per bit of o->quoted.
                quoted = o->kind == K_NCALL && k < 32 && ((uint32_t(o->quoted) >> k) & 1);
                // A closed call's arguments are pure chains; an open call's are checked as open
                // kind 3, which allows set-words.
                bool ok = expr(o->child + k, sid, !open, open ? 3 : 0);
                in_arg = quoted = false;
                if (!ok) return false;
                p = nodes[o->child + k].end;
            }
            // Example: a closed call with one argument whose first operand is a K_CALL needs a
            // nonzero flag; with no such argument the flag must be 0.
            if (!open && nested != (o->flag != 0)) return fail("a call whose nested-call mark differs from its arguments");
            return p == o->end ? true : fail("a call ends elsewhere than its arguments");
        }
        case K_COND: {
            if (pure || !c->is(T_WORD)) return fail("a conditional where none may be");
            if (!is_conditional(uint32_t(o->native))) return fail("a conditional of another native");
            // either takes two blocks, the other conditionals one; else_seq is -1 exactly for the
            // one-block case.
            int32_t nb = o->native == int32_t(NATIVE_EITHER) ? 2 : 1;
            if ((nb == 1) != (o->else_seq < 0)) return fail("a conditional's blocks do not fit its native");
            if (o->child < 0 || uint32_t(o->child) >= h->n_nodes || nodes[o->child].pos != pos + 1)
                return fail("a conditional's condition out of its place");
            // Only COND_OPEN and COND_FOLLOWS may be set, and COND_FOLLOWS alone is refused: the
            // following-word mark is checked only for open conditionals.
            if (o->flag & ~(COND_OPEN | COND_FOLLOWS) || (o->flag == COND_FOLLOWS))
                return fail("a conditional's marks of no known kind");
            // an open condition runs what an open call's argument runs
            bool open = o->flag & COND_OPEN;
            // An open condition is checked as open kind 2 (set-words allowed, no set-path); a
            // closed one as a pure chain.
            if (!(open ? expr(o->child, sid, false, 2) : expr(o->child, sid, true))) return false;
            int32_t p = nodes[o->child].end;
            // The blocks must follow the condition at once: with a condition ending at 7, an
            // either's blocks sit at 7 and 8 and blocks_end is 9.
            if (p + nb != o->blocks_end || o->blocks_end > end(sid)) return fail("a conditional ends elsewhere than its blocks");
            // For an open conditional the following-word mark must be set exactly when a word cell
            // sits right after the blocks inside the series.
            if (open && bool(o->flag & COND_FOLLOWS) != (in(sid, o->blocks_end) && at(sid, o->blocks_end)->is(T_WORD)))
                return fail("a conditional's following-word mark differs from its code");
            for (int32_t k = 0; k < nb; ++k) {
                if (!at(sid, p + k)->is(T_BLOCK)) return fail("a conditional's block is no block");
                // The first block is checked against then_seq, the second (either only) against
                // else_seq, each as a nested sequence at its own position.
                if (!child(k == 0 ? o->then_seq : o->else_seq, sid, p + k)) return false;
            }
            return true;
        }
        default: return fail("an operand of a kind not expected there");
        }
    }
    // any or all over the literal block after pos, as an expression's first operand.
    bool any_all(int32_t i, int32_t sid, int32_t pos, bool pure) {
        const FormNode* o = take(i, K_ANY, K_ANY);
        if (!o) return false;
        // One K_ANY node kind covers any, all, case and switch; the native field picks which
        // layout is checked.
        if (pure || o->pos != pos || !in(sid, pos) || !at(sid, pos)->is(T_WORD)) return fail("an any/all where none may be");
        if (o->native == int32_t(NATIVE_SWITCH)) return switch_of(o, sid, pos);
        if (o->native != int32_t(NATIVE_ANY) && o->native != int32_t(NATIVE_ALL) && o->native != int32_t(NATIVE_CASE))
            return fail("an any/all of another native");
        // Layout: the native's word at pos, its block at pos + 1, the node ending at pos + 2.
        if (o->end != pos + 2 || o->end > end(sid) || !at(sid, pos + 1)->is(T_BLOCK)) return fail("an any/all's block out of its place");
        // A nonzero flag marks a word following the block, which must sit exactly at the node's
        // end.
        if (o->flag && (o->word_at != o->end || !in(sid, o->word_at) || !at(sid, o->word_at)->is(T_WORD)))
            return fail("an any/all's following word out of place");
        // case needs its condition/branch pairs checked; any and all take the block as a plain
        // sequence.
        return o->native == int32_t(NATIVE_CASE) ? case_block(o->child, sid, pos + 1) : child(o->child, sid, pos + 1);
    }
    // switch at pos of series sid: its value an open call's argument after it, then its literal
    // block of cases, whose blocks are its branches in order (each as case's branch).
    bool switch_of(const FormNode* o, int32_t sid, int32_t pos) {
        // A switch is refused inside a closed call's argument; its value expression starts right
        // after the word and is checked as open kind 3.
        if (in_arg || o->child < 0 || uint32_t(o->child) >= h->n_nodes || nodes[o->child].pos != pos + 1)
            return fail("a switch's value out of its place");
        if (!expr(o->child, sid, false, 3)) return false;
        int32_t p = nodes[o->child].end;
        // The cases block must sit right after the value, and the node ends one cell after it.
        if (o->end != p + 1 || o->end > end(sid) || !at(sid, p)->is(T_BLOCK)) return fail("a switch's cases out of their place");
        if (o->flag && (o->word_at != o->end || !in(sid, o->word_at) || !at(sid, o->word_at)->is(T_WORD)))
            return fail("an any/all's following word out of place");
        int32_t i = o->then_seq;
        // then_seq names the cases block's sequence: nested checks where its series sits, take
        // marks it reached.
        int32_t k = nested(i, sid, p);
        if (k < 0) return false;
        const FormNode* s = take(i, K_SEQ, K_SEQ);
        if (!s) return false;
        int32_t c = 0;
        // Only block cells become branches; the cells between them (the case values) are skipped
        // here. Example: [1 [a] 2 [b]] needs two branch children, the first at [a], the second at
        // [b].
        for (int32_t q = first(k); q < end(k); ++q) {
            if (!at(k, q)->is(T_BLOCK)) continue;
            if (c >= s->count || s->child + c < 0 || uint32_t(s->child + c) >= h->n_nodes)
                return fail("a switch's block without its branch");
            const FormNode* b = take(s->child + c++, K_EXPR, K_EXPR);
            if (!b) return false;
            // A branch expression spans exactly its block, with no operators and no flag; its
            // operand is a K_PAREN node whose sequence is the block's own.
            if (b->pos != q || b->end != q + 1 || b->n_ops != 0 || b->flag) return fail("a switch's branch out of its place");
            const FormNode* paren = take(b->child, K_PAREN, K_PAREN);
            if (!paren) return false;
            if (paren->pos != q) return fail("a switch's branch out of its place");
            if (!child(paren->child, k, q)) return false;
        }
        // Branch children left over after the last block fail here; blocks left without a child
        // failed above.
        return c == s->count ? true : fail("a switch's branches differ from its blocks");
    }
    // The block of case at pos of series sid: its conditions, each an expression followed by its
    // branch, an expression of a K_PAREN node at a literal block (the block's sequence).
    bool case_block(int32_t i, int32_t sid, int32_t pos) {
        int32_t k = nested(i, sid, pos);
        if (k < 0) return false;
        const FormNode* s = take(i, K_SEQ, K_SEQ);
        if (!s) return false;
        // Children alternate condition, branch, so an odd count means a condition without its
        // branch.
        if (s->count < 0 || s->count % 2) return fail("a case block of a condition without its branch");
        int32_t p = first(k);
        for (int32_t c = 0; c < s->count; c += 2) {
            int32_t ci = s->child + c, bi = ci + 1;
            // bi is ci + 1, so the two tests bound both nodes of the pair.
            if (ci < 0 || uint32_t(bi) >= h->n_nodes) return fail("a node index out of range");
            if (nodes[ci].kind != K_EXPR || nodes[ci].pos != p) return fail("a sequence's expressions out of order");
            // Conditions are not pure: they may hold set-words and calls, as top-level expressions
            // do.
            if (!expr(ci, k, false)) return false;
            p = nodes[ci].end;
            const FormNode* b = take(bi, K_EXPR, K_EXPR);
            if (!b) return false;
            // Each branch sits right after its condition, spans exactly one block cell and carries
            // no operators or flag.
            if (b->pos != p || b->end != p + 1 || b->n_ops != 0 || b->flag || !in(k, p) || !at(k, p)->is(T_BLOCK))
                return fail("a case branch out of its place");
            const FormNode* paren = take(b->child, K_PAREN, K_PAREN);
            if (!paren) return false;
            // A misplaced paren node gets this reason; a failure inside the branch's sequence
            // keeps the reason already recorded.
            if (paren->pos != p || !child(paren->child, k, p)) return paren->pos != p ? fail("a case branch out of its place") : false;
            // Steps past the branch block, so the next condition must start right after it.
            ++p;
        }
        // The last branch must end exactly at the end of the case block's series.
        return p == end(k) ? true : fail("a sequence's expressions end before its series");
    }
    // A refinement call through the path at pos, as an expression's first operand: its path's
    // cells copied as a series of their own (or a function's call by the word alone at pos, no
    // path, or an open one of a routine's), its arguments operand chains one after the other (made open: expressions that run
    // what they like but store nothing).
    bool refine_call(int32_t i, int32_t sid, int32_t pos, bool pure) {
        const FormNode* o = take(i, K_RCALL, K_RCALL);
        if (!o) return false;
        // A refinement call by its word alone has sid -1; by a path it has the path's own series
        // entry.
        bool word = o->sid < 0;
        if (pure || o->pos != pos || !in(sid, pos) || !at(sid, pos)->is(word ? T_WORD : T_PATH))
            return fail("a refinement call where none may be");
        int32_t k = o->sid;
        // Word form: kind at least RCALL_FUNCTION and every argument leading. Path form: a series
        // entry of sid at pos with at least two cells, the reference a path and its first copied
        // cell a word.
        if (word ? k != -1 || (o->flag & RCALL_KIND) < RCALL_FUNCTION || o->leading != o->count
                 : k <= 0 || uint32_t(k) >= h->n_series || ss[k].parent != sid || ss[k].pos != pos || ss[k].count < 2 ||
                       !cells[ss[k].ref].is(T_PATH) || !cells[ss[k].ref + 1].is(T_WORD))
            return fail("a refinement call's path not where its series has it");
        // leading may not exceed count, nor count FORM_MAX_ARGS.
        if (o->count < 0 || uint32_t(o->count) > FORM_MAX_ARGS || o->leading > o->count) return fail("a refinement call of too many arguments");
        // Unknown flag bits are refused; a path form's kind may not exceed RCALL_FUNCTION; a
        // routine's call must be open.
        if (o->flag & ~uint8_t(RCALL_KIND | RCALL_OPEN) || (!word && (o->flag & RCALL_KIND) > RCALL_FUNCTION) ||
            ((o->flag & RCALL_KIND) == RCALL_ROUTINE && !(o->flag & RCALL_OPEN)))
            return fail("a refinement call of no known kind");
        bool open = o->flag & RCALL_OPEN;
        int32_t p = pos + 1;
        for (int32_t a = 0; a < o->count; ++a) {
            if (o->child + a < 0 || uint32_t(o->child + a) >= h->n_nodes || nodes[o->child + a].pos != p)
                return fail("a call's arguments out of order");
            // An open call's arguments are checked with open kind 1 (the bool converts to 1), a
            // closed call's as pure chains.
            if (!expr(o->child + a, sid, !open, open)) return false;
            p = nodes[o->child + a].end;
        }
        return p == o->end ? true : fail("a call ends elsewhere than its arguments");
    }
    // The series of node i, a sequence of a block or paren at pos of series sid; -1 (failed)
    // when it is none.
    int32_t nested(int32_t i, int32_t sid, int32_t pos) {
        // Series 0 is the body, so no nested series may be it; a return of -1 has already recorded
        // the reason.
        const char* wrong = nullptr;
        int32_t k = 0;
        if (i < 0 || uint32_t(i) >= h->n_nodes || nodes[i].kind != K_SEQ) wrong = "a nested block without its sequence";
        else if ((k = nodes[i].sid) <= 0 || uint32_t(k) >= h->n_series) wrong = "a series index out of range";
        else if (ss[k].parent != sid || ss[k].pos != pos) wrong = "a nested series not where its parent has it";
        return wrong ? (fail(wrong), -1) : k;
    }
    // The sequence of a block or paren at pos of series sid.
    bool child(int32_t i, int32_t sid, int32_t pos) {
        // nested only reads node i; seq then takes it, so the sequence node is marked reached
        // exactly once.
        int32_t k = nested(i, sid, pos);
        return k >= 0 && seq(i, k);
    }
    // An expression; open: 1 for an open refinement call's argument, 2 for an open conditional's
    // condition, 3 for an open call's argument (each runs what it likes, set-words taken)
    bool expr(int32_t i, int32_t sid, bool pure, int open = 0) {
        // Set-words lead an expression, each a K_SET node on the cell after the previous one,
        // chained through child links to the expression's first operand.
        const FormNode* e = take(i, K_EXPR, K_EXPR);
        if (!e) return false;
        // the set-words it starts with, each a set-word of the series (of the function's context
        // when stored to a frame slot), one after the other; none in a pure chain, no set-path in
        // an open call's argument or condition
        int32_t oi = e->child, p0 = e->pos;
        for (;;) {
            if (oi < 0 || uint32_t(oi) >= h->n_nodes) return fail("a node index out of range");
            if (nodes[oi].kind != K_SET) break;
            const FormNode* w = take(oi, K_SET, K_SET);
            if (!w) return false;
            // A pure chain (a closed call's argument, a closed condition) stores nothing.
            if (pure) return fail("a set-word in an argument or condition");
            // open is nonzero for every open kind, so a set-path is refused in any open argument
            // or condition.
            if (w->flag && open) return fail("a set-path in a condition");
            if (w->pos != p0 || !in(sid, p0) || !at(sid, p0)->is(w->flag ? T_SET_PATH : T_SET_WORD))
                return fail("a set-word out of its place");
            // A set-path must be the expression's only store: first at its position, followed by
            // no set-word, and not stored to a frame slot.
            if (w->flag && (p0 != e->pos || nodes[w->child].kind == K_SET || w->target_slot >= 0))
                return fail("a set-path that is not its expression's only store");
            // A negative target slot stores through the word; a nonnegative one must lie within
            // the frame.
            if (w->target_slot >= 0 && uint32_t(w->target_slot) >= locals) return fail("a set-word's frame slot out of range");
            oi = w->child;
            ++p0;
        }
        // The first operand's kind picks its checker; other kinds go to operand, with
        // first_operand true.
        bool ok = nodes[oi].kind == K_ANY     ? any_all(oi, sid, p0, pure)
                  : nodes[oi].kind == K_RCALL ? refine_call(oi, sid, p0, pure)
                                              : operand(oi, sid, p0, pure, true);
        if (!ok) return false;
        const FormNode* o = nodes + oi;
        // Where the first operator sits: calls and any/all end at their node's end, conditionals
        // after their blocks, any other operand after one cell. Example: `x: a + 1` at 10 puts the
        // set at 10, a at 11, the operator at 12, 1 at 13, the end at 14.
        int32_t p = o->kind == K_CALL || o->kind == K_NCALL || o->kind == K_ANY || o->kind == K_RCALL ? o->end
                    : o->kind == K_COND                                       ? o->blocks_end
                                                                              : p0 + 1;
        // Operator nodes are consecutive, first_op .. first_op + n_ops - 1, each taken once.
        for (int32_t k = 0; k < e->n_ops; ++k) {
            const FormNode* op = take(e->first_op + k, K_OP, K_OP);
            if (!op) return false;
            // The operator's word sits at p, its right operand at p + 1.
            if (op->pos != p || !in(sid, p) || !at(sid, p)->is(T_WORD)) return fail("an operator out of its place");
            if (op->child < 0 || uint32_t(op->child) >= h->n_nodes) return fail("a node index out of range");
            // a right operand that is a call, any/all, a conditional or set-words with what they
            // store ends where its node says
            FormKind rk = FormKind(nodes[op->child].kind);
            // A right operand of kind K_EXPR is allowed only as set-words with what they store,
            // never in a pure chain.
            if (rk == K_EXPR && (pure || nodes[op->child].pos != p + 1 || nodes[op->child].child < 0 ||
                                 uint32_t(nodes[op->child].child) >= h->n_nodes || nodes[nodes[op->child].child].kind != K_SET))
                return fail("an operator's expression operand that is not one of set-words");
            bool right = rk == K_ANY     ? any_all(op->child, sid, p + 1, pure)
                         : rk == K_RCALL ? refine_call(op->child, sid, p + 1, pure)
                         : rk == K_EXPR  ? expr(op->child, sid, false, 3)
                                         : operand(op->child, sid, p + 1, pure, false);
            if (!right) return false;
            // A one-cell right operand moves p by 2, past the operator word and the operand.
            p = rk == K_ANY || rk == K_RCALL || rk == K_CALL || rk == K_NCALL || rk == K_EXPR ? nodes[op->child].end
                : rk == K_COND                                                 ? nodes[op->child].blocks_end
                                                                               : p + 2;
        }
        // A negative n_ops skips the loop and is caught here; the operands must end at the
        // expression's end, inside the series.
        if (e->n_ops < 0 || p != e->end || e->end > end(sid)) return fail("an expression ends elsewhere than its operands");
        // A flagged expression's following word may sit at or after its end, but must be a word
        // cell inside the series.
        if (e->flag && (e->word_at < e->end || !in(sid, e->word_at) || !at(sid, e->word_at)->is(T_WORD)))
            return fail("an expression's following word out of place");
        return true;
    }
};

// The instructions, the expression table and the words of a form whose nodes are sound: every
// index and position in range, every node an instruction names of the kind it expects, the body
// ending with I_RETURN; settled, with the words stamp the present one, each word entry holds what
// the word holds now.
const char* audit_code(FormHead* h, const Cell* cells, uint32_t n_cells, uint32_t locals, bool settled) {
    // Section pointers into the head binary; form_audit has checked that the binary's size and
    // offsets fit the counts before this runs.
    const FormNode* nodes = form_nodes(h);
    const FormIns* ins = form_ins(h);
    const FormExpr* exprs = form_exprs(h);
    const FormStep* steps = form_steps(h);
    const FormWord* words = form_words(h);
    int32_t n_ins = int32_t(h->n_ins);
    auto pc_ok = [&](int32_t pc) { return pc >= 0 && pc < n_ins; };
    // copy + pos must land on a series entry's cell, at or above FORM_FIRST_REF where the first
    // reference sits, and below the block's length.
    auto cell_ok = [&](int32_t copy, int32_t pos) {
        return copy + pos >= int32_t(FORM_FIRST_REF) && copy + pos < int32_t(n_cells);
    };
    // the steps of K_EXPR node ei, at steps + *at, as the emitter lays them out; *at moved past them
    // 1 + the node whose word entry is the word at form-block index cell, else 0 (every node
    // looked at: the list of word nodes is checked below)
    // (a word operand's or set-word's entry, which keeps its value cell only, is none of them)
    auto word_node_of = [&](int32_t cell) {
        // Linear scan over all nodes, answering 1 + the node index so 0 means none. Example: node
        // 4 owning the entry answers 5.
        for (uint32_t k = 0; k < h->n_nodes; ++k)
            if (int32_t(words[k].cell) == cell && !form_value_entry(FormKind(nodes[k].kind))) return int32_t(k) + 1;
        return 0;
    };
    // Every step read by step_ok or by the plain-rounds check counts; the total must equal n_steps
    // at the end, so no step lies outside a checked chain.
    uint32_t steps_seen = 0;
    // the step at steps + *at, a chain's first when head, as want (*at moved past it); ok cleared
    // when it differs
    auto step_ok = [&](const FormStep& want, uint32_t* at, bool head, bool* ok) {
        // After a first mismatch nothing more is read and *at stops moving, so later comparisons
        // of the same chain are skipped.
        if (!*ok || *at >= h->n_steps) {
            *ok = false;
            return;
        }
        const FormStep& got = steps[(*at)++];
        // (a first step with a word after it names the node whose entry that word is, if any)
        bool word_node = head && got.word;
        *ok = got.kind == want.kind && got.ops == want.ops && got.value == want.value && got.word == want.word &&
              (!word_node || got.word_node == word_node_of(got.word)) &&
              (!settled || (uint8_t(got.marks & ~(CHAIN_LIVE | CHAIN_COND)) == want.marks && (word_node || got.literal == want.literal))) &&
              (want.kind == K_LOCAL ? uint32_t(want.value) < locals
               : want.kind == K_WORD
                   ? uint32_t(want.value) < h->n_nodes && words[want.value].cell >= FORM_FIRST_REF &&
                         words[want.value].cell < n_cells && cells[words[want.value].cell].is(T_WORD)
                   : cell_ok(0, want.value)) &&
              (!head || !got.word || cell_ok(0, got.word));
        ++steps_seen;
    };
    // form_chain_steps rebuilds the steps expected for expression node ei; only the first one is
    // passed as a chain's head.
    auto chain_ok = [&](int32_t ei, int32_t copy, uint32_t* at) {
        bool ok = true, head = true;
        form_chain_steps(nodes, ei, copy, cells, n_cells, [&](const FormStep& want) {
            step_ok(want, at, head, &ok);
            head = false;
        });
        return ok;
    };
    // a native's call's current code (near_ref, near_pos, near_body): its expression's
    auto near_ok = [&](const FormIns& in) {
        // form_expr_near picks the expression whose code a native's call reports as current; the
        // instruction must name that expression's series reference and position, and near_body
        // exactly when that series is the body.
        const FormExpr& near = exprs[form_expr_near(exprs, in.expr)];
        return near.sid >= 0 && uint32_t(near.sid) < h->n_series && in.near_ref == int32_t(form_series(h)[near.sid].ref) &&
               in.near_pos == near.pos && in.near_body == (near.sid == 0);
    };
    auto node_is = [&](int32_t i, FormKind k) { return i >= 0 && uint32_t(i) < h->n_nodes && nodes[i].kind == k; };
    // the steps of the first n arguments (-1: all) of the call of instruction in: null when they
    // are as its node gives them
    auto call_steps = [&](const FormIns& in, int32_t n) -> const char* {
        // A negative start has no steps, and is refused before at, its unsigned copy, is used.
        uint32_t at = uint32_t(in.steps);
        if (in.steps < 0) return "a chain's steps differ from its nodes";
        // (a chain's first step is the one after the previous chain's last)
        bool ok = true;
        uint32_t head = at;
        form_call_steps(nodes, in.node, in.copy, cells, n_cells, [&](const FormStep& want) {
            step_ok(want, &at, at == head, &ok);
            // After a chain's first step, the next chain starts past its operator steps. Example:
            // a head at 10 with 2 operators leaves at at 11, so the next head is 13.
            if (at - 1 == head) head = at + want.ops;
        }, n);
        return ok ? nullptr : "a chain's steps differ from its nodes";
    };
    // what follows a call instruction at pc (its I_CALL_END) and its arguments' steps: null when
    // they are as its node gives them
    auto call_rest = [&](const FormIns& in, int32_t pc) -> const char* {
        // Every call instruction is followed by its I_CALL_END; an I_RCALL's arguments are checked
        // chain by chain from in.steps, other calls through call_steps for all arguments.
        if (pc + 1 >= n_ins || ins[pc + 1].op != I_CALL_END) return "a call instruction not followed by its end";
        uint32_t at = uint32_t(in.steps);
        if (in.steps < 0) return "a chain's steps differ from its nodes";
        if (in.op == I_RCALL) {
            for (int32_t k = 0; k < nodes[in.node].count; ++k)
                if (!chain_ok(nodes[in.node].child + k, in.copy, &at)) return "a chain's steps differ from its nodes";
            return nullptr;
        }
        return call_steps(in, -1);
    };
    // Also rejects an empty instruction list, and guarantees that an instruction at pc < n_ins - 1
    // exists after any non-final one.
    if (n_ins == 0 || ins[n_ins - 1].op != I_RETURN) return "the instructions do not end with the body's end";
    for (int32_t pc = 0; pc < n_ins; ++pc) {
        const FormIns& in = ins[pc];
        if (in.op > I_LAST) return "an instruction of no known kind";
        // These instructions carry no expression index; all others must name an expression entry
        // in range.
        bool uses_expr = in.op != I_JUMP && in.op != I_RESET && in.op != I_SEQ1 && in.op != I_SEQ1_END &&
                         in.op != I_SEQ0 && in.op != I_RETURN;
        if (uses_expr && (in.expr < 0 || uint32_t(in.expr) >= h->n_exprs)) return "an instruction of an expression out of range";
        // Operand-carrying instructions must hold an operand kind, and their value must be a frame
        // slot for K_LOCAL or a cell of the form otherwise.
        bool operand = in.op == I_PUSH || in.op == I_PUSH_OP_SET || in.op == I_OP || in.op == I_OP_FN || in.op == I_SEQ1 || in.op == I_SEQ1_END;
        if (operand && !form_operand_kind(in.kind)) return "an operand instruction of another kind";
        if ((in.op == I_SEQ1 || in.op == I_SEQ1_END) && in.kind > K_WORD) return "a one-operand sequence of no plain operand";
        if (operand && (in.kind == K_LOCAL ? in.value < 0 || uint32_t(in.value) >= locals : !cell_ok(in.copy, in.value)))
            return "an operand out of the form's cells or the frame";
        // operand_entry is 1 + a node index, 0 for none; that node must be a value-entry kind
        // whose word cell is the very cell this instruction reads.
        if (in.op == I_PUSH || in.op == I_PUSH_OP_SET || in.op == I_OP || in.op == I_OP_FN || in.op == I_SET) {
            // a word operand's or set-word's value entry: of a node of that word, at the word read
            int32_t e = in.operand_entry - 1;
            if (in.operand_entry &&
                (in.kind != K_WORD || e < 0 || uint32_t(e) >= h->n_nodes || !form_value_entry(FormKind(nodes[e].kind)) ||
                 words[e].cell != uint32_t(in.copy + in.value)))
                return "an instruction's value entry of another word";
        }
        switch (in.op) {
        case I_CALL:
        case I_CALL1:
        case I_NCALL: {
            // I_CALL1 is used exactly for a closed call of one argument. Example: I_CALL with one
            // argument fails, as does I_CALL1 with two.
            if (!node_is(in.node, in.op == I_NCALL ? K_NCALL : K_CALL) || in.args != nodes[in.node].count ||
                (in.op == I_CALL1) != (in.args == 1 && in.op != I_NCALL))
                return "a call instruction without its call node";
            if (const char* why = call_rest(in, pc)) return why;
            // A native's call also reports its current code, which must be its expression's.
            if (in.op == I_NCALL && !near_ok(in)) return "a native's call whose current code is not its expression's";
            break;
        }
        case I_COND: {
            // target must be this conditional's I_COND_END; next is -1 or a valid instruction.
            if (!node_is(in.node, K_COND) || !pc_ok(in.target) || ins[in.target].op != I_COND_END || (in.next != -1 && !pc_ok(in.next)))
                return "a conditional's blocks or end out of place";
            {
                // The stored branches are recomputed by asking conditional_branch what the native
                // does with true and with false, so any disagreement with the native fails here.
                Cell t = make_logic(true), f = make_logic(false);
                uint32_t native = uint32_t(nodes[in.node].native);
                if (int32_t(in.on_true) != conditional_branch(native, &t) || int32_t(in.on_false) != conditional_branch(native, &f) ||
                    in.either != (native == NATIVE_EITHER))
                    return "a conditional's branches are not its native's";
            }
            // A conditional end marked as ending the body must be followed by I_RETURN that writes
            // the result.
            if (ins[in.target].ends_body && (in.target + 1 >= n_ins || ins[in.target + 1].op != I_RETURN || !ins[in.target + 1].to_result))
                return "a conditional's end taken for the body's end is not followed by it";
            uint32_t at = uint32_t(in.steps);
            // The condition's steps must be the chain form_chain_steps builds from the condition
            // node.
            if (in.steps < 0 || !chain_ok(nodes[in.node].child, in.copy, &at)) return "a chain's steps differ from its nodes";
            break;
        }
        case I_COND_OPEN:
            if (!node_is(in.node, K_COND) || !(nodes[in.node].flag & COND_OPEN)) return "an open conditional's start without its node";
            break;
        case I_SWITCH:
            if (!node_is(in.node, K_ANY) || nodes[in.node].native != int32_t(NATIVE_SWITCH)) return "a switch's start without its node";
            break;
        case I_SWITCH_TEST: {
            const FormExpr& e = exprs[in.expr];
            // The test closes the switch's value: argument 0 of a switch node, that expression
            // ending at this instruction, next an I_ANY_DONE.
            if (e.role != EXPR_ARG || e.arg != 0 || !node_is(e.node, K_ANY) || nodes[e.node].native != int32_t(NATIVE_SWITCH) ||
                e.end != pc || !pc_ok(in.next) || ins[in.next].op != I_ANY_DONE)
                return "a switch's test out of place";
            const FormNode& o = nodes[e.node];
            // walk_pos must be the cases block, right after the value; follows and follows_at copy
            // the node's following-word mark.
            if (in.walk_pos != nodes[o.child].end || in.follows != o.flag || in.follows_at != (o.flag ? o.word_at : 0) ||
                !cell_ok(in.copy, in.walk_pos) || !cells[in.copy + in.walk_pos].is(T_BLOCK) ||
                (in.follows_at && !cell_ok(in.copy, in.follows_at)))
                return "a switch's test ends elsewhere than its value";
            // skip counts the branches, and that many I_JUMP instructions follow. Example: skip 2
            // puts jumps at pc + 1 and pc + 2, each to an I_STEP, the k-th naming its branch's
            // block position.
            if (in.skip != nodes[o.then_seq].count || pc + in.skip >= n_ins) return "a switch's table of branches of another size";
            for (int32_t k = 1; k <= in.skip; ++k) {
                const FormIns& j = ins[pc + k];
                if (j.op != I_JUMP || !pc_ok(j.target) || ins[j.target].op != I_STEP ||
                    j.end_pos != nodes[nodes[o.then_seq].child + k - 1].pos)
                    return "a switch's table of branches out of place";
            }
            break;
        }
        case I_COND_TEST: {
            const FormExpr& e = exprs[in.expr];
            // skip is the conditional's I_COND_END; next is -1 exactly for natives other than
            // either.
            if (e.role != EXPR_ARG || e.arg != 0 || !node_is(e.node, K_COND) || e.end != pc || !pc_ok(in.skip) ||
                ins[in.skip].op != I_COND_END || (in.next != -1 && !pc_ok(in.next)))
                return "an open conditional's test out of place";
            const FormNode& o = nodes[e.node];
            Cell t = make_logic(true), f = make_logic(false);
            uint32_t native = uint32_t(o.native);
            if (int32_t(in.on_true) != conditional_branch(native, &t) || int32_t(in.on_false) != conditional_branch(native, &f) ||
                in.either != (native == NATIVE_EITHER) || (in.next == -1) != (native != NATIVE_EITHER))
                return "a conditional's branches are not its native's";
            // The test sits at the condition's end; follows_at is the blocks' end when
            // COND_FOLLOWS is set, otherwise 0.
            if (in.walk_pos != nodes[o.child].end || in.follows_at != ((o.flag & COND_FOLLOWS) ? o.blocks_end : 0) ||
                (in.follows_at && !cell_ok(in.copy, in.follows_at)))
                return "an open conditional's test ends elsewhere than its condition";
            break;
        }
        case I_ANY:
            // all is set exactly for the all native; walk_pos is the node's end with the block
            // cell just before it, and a following word must sit at walk_pos.
            if (!node_is(in.node, K_ANY) || !pc_ok(in.next) || ins[in.next].op != I_ANY_DONE ||
                in.all != (nodes[in.node].native == int32_t(NATIVE_ALL)) || in.follows != nodes[in.node].flag ||
                in.walk_pos != nodes[in.node].end || !cell_ok(in.copy, in.walk_pos - 1) ||
                !cells[in.copy + in.walk_pos - 1].is(T_BLOCK) || (in.follows && !cell_ok(in.copy, in.walk_pos)))
                return "an any/all instruction without its node, block or end";
            // The empty mark must match a block with no expressions.
            if (bool(in.empty) != (nodes[nodes[in.node].child].count == 0)) return "an any/all's empty mark differs from its block";
            // (the instruction opens its first expression's frame too, and goes on after that step)
            if (!in.empty && (pc + 1 >= n_ins || ins[pc + 1].op != I_STEP)) return "an any/all's first expression without its step";
            break;
        case I_STEP:
        case I_ANY_TEST:
            // The expression must belong to an any/all (nonzero in_any, not beyond the table) and
            // be based on the frame.
            if (!exprs[in.expr].in_any || exprs[in.expr].in_any > h->n_exprs || exprs[in.expr].base != BASE_FRAME)
                return "an any/all step of no any/all's expression";
            // A test sits at its expression's end and goes on to an I_ANY_DONE.
            if (in.op == I_ANY_TEST && (exprs[in.expr].end != pc || !pc_ok(in.next) || ins[in.next].op != I_ANY_DONE ||
                                        !cell_ok(in.copy, in.walk_pos - 1)))
                return "an any/all step's test out of place";
            break;
        case I_RCALL: {
            // Only closed refinement calls get I_RCALL; refines must be set exactly for a path
            // form (sid nonnegative).
            if (!node_is(in.node, K_RCALL) || (nodes[in.node].flag & RCALL_OPEN) || in.args != nodes[in.node].count ||
                in.leading != nodes[in.node].leading ||
                !in.refines != (nodes[in.node].sid < 0) || uint32_t(in.args) < in.leading)
                return "a refinement call instruction without its call node";
            if (const char* why = call_rest(in, pc)) return why;
            break;
        }
        case I_ANY_DONE: if (!cell_ok(in.copy, in.walk_pos - 1)) return "an any/all's end out of the form's cells"; break;
        case I_CASE_TEST:
        case I_CASE_END: {
            const FormExpr& e = exprs[in.expr];
            // Tests and branch ends must lie inside an any/all's expression based on the frame,
            // with next an I_ANY_DONE.
            if (!e.in_any || e.in_any > h->n_exprs || e.base != BASE_FRAME || !pc_ok(in.next) || ins[in.next].op != I_ANY_DONE ||
                !cell_ok(in.copy, in.walk_pos - 1))
                return "a case's test or branch end out of place";
            // A case test sits at its condition's end, is followed by the branch's I_STEP, and has
            // walk_pos at the branch block.
            if (in.op == I_CASE_TEST && (e.end != pc || !pc_ok(in.skip) || pc + 1 >= n_ins || ins[pc + 1].op != I_STEP ||
                                         !cell_ok(in.copy, in.walk_pos) || !cells[in.copy + in.walk_pos].is(T_BLOCK)))
                return "a case's test out of place";
            break;
        }
        case I_OPEN:
        case I_INVOKE:
        case I_ARG:
        case I_RARG: {
            bool refine = node_is(in.node, K_RCALL);
            bool call = (node_is(in.node, K_CALL) || node_is(in.node, K_NCALL)) && nodes[in.node].flag == CALL_OPEN;
            // The node must be an open call or an open refinement call; every instruction but
            // I_OPEN says which of the two.
            if (!(call || (refine && (nodes[in.node].flag & RCALL_OPEN))) || !cell_ok(in.copy, in.walk_pos - 1) ||
                (in.op != I_OPEN && in.refine != refine))
                return "an open call's instruction without its call node";
            bool arg = in.op == I_ARG || in.op == I_RARG;
            if (arg && (in.op == I_RARG) != refine) return "an open call's argument check of the other kind";
            if (in.op == I_INVOKE && !near_ok(in)) return "a native's call whose current code is not its expression's";
            // I_OPEN and I_INVOKE carry the argument count and the call's end; argument checks
            // carry an argument index instead.
            if (!arg && (in.args != nodes[in.node].count || in.walk_pos != nodes[in.node].end))
                return "an open call's start or end out of place";
            if (in.op == I_OPEN) {
                // form_open_leading gives how many leading arguments I_OPEN computes itself; their
                // steps must match the node's.
                int32_t leading = form_open_leading(nodes, in.node);
                if (in.leading != leading) return "an open call's leading operands not its node's";
                if (leading) {
                    if (const char* why = call_steps(in, leading)) return why;
                }
            }
            // Arguments computed by I_OPEN get no check of their own.
            if (arg && in.args < form_open_leading(nodes, in.node)) return "an open call's argument checked that its start computes";
            // A check closes argument args: its expression entry is that argument's, ends at this
            // instruction, and walk_pos is the argument's end.
            if (arg && (in.args >= nodes[in.node].count || exprs[in.expr].role != EXPR_ARG ||
                                   exprs[in.expr].node != in.node || exprs[in.expr].arg != in.args ||
                                   exprs[in.expr].end != pc || in.walk_pos != nodes[nodes[in.node].child + in.args].end))
                return "an open call's argument check out of place";
            if (in.op == I_ARG && in.quiet) {
                // nothing run since the native's frame was opened: each argument so far an operand alone
                bool quiet = node_is(in.node, K_NCALL);
                for (uint32_t k = 0; quiet && k <= in.args; ++k) {
                    const FormNode& a = nodes[nodes[in.node].child + int32_t(k)];
                    quiet = a.n_ops == 0 && form_operand_kind(nodes[a.child].kind);
                }
                if (!quiet) return "an open call's argument check taken as quiet after something ran";
            }
            break;
        }
        case I_JUMP: if (!pc_ok(in.target)) return "a jump out of the instructions"; break;
        case I_PLAIN_ROUNDS: {
            // the first instruction, of a loop's form; per expression its first operand, its
            // operators' right operands (each just after its K_OP node's word), its store and
            // where it starts, as the emitter lays them out
            if (pc != 0 || !cells[FORM_FN_CELL].is(T_BLOCK) || in.value < 0 || in.node <= 0 ||
                in.value + in.node > PLAIN_MAX_EXPRS || (in.value && (!pc_ok(in.next) || ins[in.next].op != I_WHILE_TEST)))
                return "plain rounds out of place";
            uint32_t at = uint32_t(in.steps);
            int32_t n_ops = 0;
            // Each expression's steps are a head operand, its operators, then a tail step.
            for (int32_t x = 0; x < in.value + in.node; ++x) {
                if (in.steps < 0 || at >= h->n_steps) return "plain rounds' steps out of the steps";
                const FormStep& head = steps[at++];
                // The head is a literal or a word of the form's cells; at + head.ops must stay
                // below n_steps so the tail read after the operators exists.
                if ((head.kind != K_LIT && head.kind != K_WORD) || !cell_ok(0, head.value) ||
                    (head.kind == K_WORD && !cells[head.value].is(T_WORD)) || at + head.ops >= h->n_steps)
                    return "a plain expression's operand out of place";
                n_ops += head.ops;
                for (uint32_t k = 0; k < head.ops; ++k) {
                    const FormStep& op = steps[at++];
                    // Each operator's step names its K_OP node, whose right operand starts right
                    // after it, and the cell before its value is the operator's word.
                    if ((op.kind != K_LIT && op.kind != K_WORD) || !node_is(op.word, K_OP) || !cell_ok(0, op.value) ||
                        nodes[op.word].pos + 1 != nodes[nodes[op.word].child].pos || !cells[op.value - 1].is(T_WORD))
                        return "a plain expression's operator out of place";
                }
                const FormStep& tail = steps[at++];
                // The tail is a set-word store or an expression step, with no operators or word,
                // and literal a nonzero instruction index.
                if ((tail.kind != K_SET && tail.kind != K_EXPR) || tail.ops || tail.word ||
                    (tail.kind == K_SET && (!cell_ok(0, tail.value) || !cells[tail.value].is(T_SET_WORD))) ||
                    !pc_ok(tail.literal) || tail.literal == 0)
                    return "a plain expression's store or start out of place";
            }
            if (n_ops > PLAIN_MAX_OPS) return "plain rounds of too many operators";
            // These steps were read here, not through step_ok, so they are counted at once.
            steps_seen += at - uint32_t(in.steps);
            break;
        }
        // ins[pc + 1] exists: the last instruction is I_RETURN, so this one is not last.
        case I_PAREN_CALL1: if (ins[pc + 1].op != I_CALL1) return "a paren's call opened without its call"; break;
        case I_PUSH_OP_SET:
            // A fused push must be followed by its I_OP and an I_SET of the same expression, the
            // store neither pushed nor followed by a word.
            if (pc + 2 >= n_ins || ins[pc + 1].op != I_OP || ins[pc + 2].op != I_SET || ins[pc + 2].pushed ||
                ins[pc + 2].follows || ins[pc + 1].expr != in.expr || ins[pc + 2].expr != in.expr)
                return "an operand taken with an operator and a store that do not follow it";
            break;
        case I_OP:
        case I_OP_FN:
        case I_OP_PAREN:
            if (!node_is(in.op_node, K_OP) || !cell_ok(in.copy, in.op_pos)) return "an operator instruction without its operator";
            // I_OP_FN is used exactly for operators whose node is marked OP_FUNCTION.
            if ((in.op == I_OP_FN) != (nodes[in.op_node].flag == OP_FUNCTION))
                return "an operator of a function made by another instruction";
            break;
        case I_OP_PAREN_END:
            if (!cell_ok(in.copy, in.op_pos) || !cell_ok(in.copy, in.walk_pos - 1)) return "an operator's end out of the form's cells";
            // An operator end taken for the body's end must be followed by a conditional end that
            // ends the body too.
            if (in.ends_body && (pc + 1 >= n_ins || ins[pc + 1].op != I_COND_END || !ins[pc + 1].ends_body))
                return "an operator's end taken for the body's end is not followed by it";
            break;
        case I_EXPR_END:
            if (!cell_ok(in.copy, in.walk_pos)) return "an expression's end out of the form's cells";
            // word_node must match the node whose word entry is the word after the expression, 0
            // when none.
            if (in.word_node != word_node_of(in.copy + in.walk_pos))
                return "an expression's following word names another node's entry";
            break;
        case I_SEQ1: if (!pc_ok(in.next) || in.sid < 0 || uint32_t(in.sid) >= h->n_series) return "a one-operand sequence out of place"; break;
        case I_SEQ1_END:
            if (!pc_ok(in.next) || in.sid < 0 || uint32_t(in.sid) >= h->n_series || !in.to_result || ins[in.next].op != I_COND_END ||
                !ins[in.next].ends_body)
                return "a one-operand block ending the body out of place";
            break;
        case I_RESET: if (in.base > BASE_ABOVE) return "a sequence base of no known kind"; break;
        case I_PUT:
            // A put belongs to a body expression ending at the last instruction.
            if (!cell_ok(in.copy, in.walk_pos - 1) || exprs[in.expr].sid != 0 || exprs[in.expr].end != n_ins - 1)
                return "a reduce's put out of place";
            break;
        case I_SET_PUSH:
            // The pushed set-words are exactly the expression's set-words from its position, each
            // cell a set-word.
            if (in.args == 0 || in.args != exprs[in.expr].sets || in.value != exprs[in.expr].pos || !cell_ok(in.copy, in.value + in.args - 1))
                return "set-words pushed that are not their expression's";
            for (uint32_t k = 0; k < in.args; ++k)
                if (!cells[in.copy + in.value + int32_t(k)].is(T_SET_WORD)) return "set-words pushed that are not their expression's";
            break;
        case I_SET:
            // A store targets a frame slot, a set-word, or an unpushed set-path.
            if (in.kind == K_LOCAL ? in.value < 0 || uint32_t(in.value) >= locals
                                   : !cell_ok(in.copy, in.value) ||
                                         !(in.kind == K_WORD ? cells[in.copy + in.value].is(T_SET_WORD)
                                                             : in.kind == K_PATH && !in.pushed &&
                                                                   cells[in.copy + in.value].is(T_SET_PATH)))
                return "a store into no set-word or frame slot";
            // A pushed store names a pending set-word below the expression's count; an unpushed
            // one has pending 0, with sets 0 or, for a set-path, the path mark alone.
            if (!cell_ok(in.copy, in.end_pos - 1) || (in.follows && !cell_ok(in.copy, in.end_pos)) ||
                (in.pushed ? in.pending < 0 || in.pending >= int32_t(exprs[in.expr].sets)
                           : in.pending != 0 || exprs[in.expr].sets != (in.kind == K_PATH ? exprs[in.expr].sets & SETS_PATH : 0)))
                return "a store's end or pending set-words out of place";
            break;
        default: break;
        }
    }
    // Every step must have been read once by a call, conditional or plain-rounds check.
    if (steps_seen != h->n_steps) return "steps no call or conditional has";
    // Word-entry contents are compared only while the words stamp equals the present word-change
    // count and collector cycle.
    bool words_now = h->words_changes == g_word_changes && h->words_cycles == g_collector_cycles;
    // a condition I_COND tests at once (CHAIN_COND): its own, a live comparison, its word's entry
    // keeping a conditional that takes any type
    std::vector<bool> cond_steps(h->n_steps);
    // Marks the first step of each I_COND's chain, the only place CHAIN_COND may appear.
    for (uint32_t i = 0; i < h->n_ins; ++i)
        if (ins[i].op == I_COND && ins[i].steps >= 0 && uint32_t(ins[i].steps) < h->n_steps) {
            cond_steps[ins[i].steps] = true;
            constexpr uint32_t any_cond = SUMMARY_CONDITIONAL | SUMMARY_FIRST_ANY_TYPE;
            // A condition tested at once needs the conditional's word entry to carry both summary
            // bits while the stamp holds.
            if (settled && words_now && (steps[ins[i].steps].marks & CHAIN_COND) &&
                (words[ins[i].node].info & any_cond) != any_cond)
                return "a condition tested at once whose conditional takes no condition of any type, the stamp unmoved";
        }
    // k advances past each chain's operators, landing on every chain's first step. Example: a head
    // at 0 with one operator puts the next head at 2.
    for (uint32_t k = 0; k < h->n_steps; k += 1 + steps[k].ops) {
        // CHAIN_COND requires an I_COND's condition that is also live and a comparison.
        if ((steps[k].marks & CHAIN_COND) && (!cond_steps[k] || !(steps[k].marks & CHAIN_LIVE) || !(steps[k].marks & CHAIN_COMPARE)))
            return "a condition tested at once that is no conditional's live comparison";
        if (!(steps[k].marks & CHAIN_LIVE)) continue;
        // A live chain has exactly one operator, an add or a comparison.
        if (steps[k].ops != 1 || !(steps[k].marks & (CHAIN_ADD | CHAIN_COMPARE)))
            return "a chain taken inline that is no inline case";
        if (!settled || !words_now) continue;
        // The operator's step names its node's word entry; the value pointer is stored as raw
        // bytes and read back with memcpy.
        const FormWord& fw = words[steps[k + 1].word];
        const Cell* v;
        std::memcpy(&v, fw.value, sizeof v);
        if (!v || fw.info != steps[k + 1].ops) return "a chain taken inline whose operator word holds another, the stamp unmoved";
    }
    for (uint32_t k = 0; k < h->n_exprs; ++k) {
        const FormExpr& e = exprs[k];
        // Entries may refer only to earlier ones (in_any and up at most k); role is plain exactly
        // when up is 0; an operand ends at I_OP_PAREN_END and an argument at an argument,
        // condition or switch test.
        if (e.sid < 0 || uint32_t(e.sid) >= h->n_series || !pc_ok(e.end) || e.base > BASE_ABOVE || (e.sets > 255 && e.sets != SETS_PATH) ||
            e.in_any > k || e.up < 0 || uint32_t(e.up) > k || (e.role != EXPR_PLAIN) != (e.up != 0) || e.role > EXPR_ARG ||
            (e.role == EXPR_OPERAND && ins[e.end].op != I_OP_PAREN_END) || (e.role == EXPR_ARG && ins[e.end].op != I_ARG && ins[e.end].op != I_RARG && ins[e.end].op != I_COND_TEST &&
             ins[e.end].op != I_SWITCH_TEST))
            return "an expression entry out of place";
        // Each entry's near must be what form_expr_near computes for it.
        if (e.near != form_expr_near(exprs, int32_t(k))) return "an expression whose current code is another's";
        // A next link belongs only to an entry with no up or any/all, moves forward in the series,
        // and lands on I_RESET or right after an I_PUT.
        if (e.next && (!pc_ok(e.next) || e.up || e.in_any || e.next_pos <= e.pos ||
                       (ins[e.next].op != I_RESET && ins[e.next - 1].op != I_PUT)))
            return "an expression's next one out of place";
    }
    {
        // the list of the nodes with word entries: each of them, in order, and no other
        const uint32_t* word_nodes = form_word_nodes(h);
        // Nodes with a word cell must appear in the list in ascending node order, and the list may
        // hold nothing else.
        uint32_t listed = 0;
        for (uint32_t k = 0; k < h->n_nodes; ++k)
            if (words[k].cell && (listed >= h->n_words || word_nodes[listed++] != k))
                return "a word entry missing from the list of word nodes";
        if (listed != h->n_words) return "the list of word nodes names a node without a word entry";
    }
    // Each entry with a word cell is checked against its node's kind and, when settled with the
    // stamp current, against what its word holds now.
    for (uint32_t k = 0; k < h->n_nodes; ++k) {
        const FormWord& fw = words[k];
        if (!fw.cell) continue;
        FormKind kind = FormKind(nodes[k].kind);
        if (form_value_entry(kind)) {
            // a word operand's or set-word's: its value cell only
            if (fw.cell < FORM_FIRST_REF || fw.cell >= n_cells ||
                !cells[fw.cell].is(kind == K_WORD ? T_WORD : T_SET_WORD))
                return "a value entry out of the form's cells";
            if (!settled || !words_now) continue;
            Cell* kept;
            std::memcpy(&kept, fw.more, sizeof kept);
            // The kept value-cell pointer must be the cell form_value_cell gives for that word
            // now.
            if (kept != form_value_cell(cells + fw.cell)) return "a value entry names another value cell, the stamp unmoved";
            continue;
        }
        if (kind != K_OP && kind != K_CALL && kind != K_NCALL && kind != K_COND && kind != K_ANY && kind != K_RCALL)
            return "a word entry of a node without a word";
        if (fw.cell < FORM_FIRST_REF || fw.cell >= n_cells || !cells[fw.cell].is(T_WORD)) return "a word entry out of the form's cells";
        if (!settled || !words_now) continue;
        // The frame symbol and context recorded must be the word's present ones.
        if (fw.frame != stack_frame_symbol(cells + fw.cell) || fw.ctx != word_context(cells + fw.cell))
            return "a word entry names another frame, the stamp unmoved";
        const Cell* v;
        std::memcpy(&v, fw.value, sizeof v);
        // (kept: a value of a function kind in a context that keeps its values)
        const Cell* now = peek_word_value(cells + fw.cell);
        if (now && (context_on_stack(word_context(cells + fw.cell)) || !((WORD_ENTRY_TYPES >> now->type()) & 1)))
            now = nullptr;
        if (v != now) return "a word entry holds what its word no longer holds, the stamp unmoved";
        if (!v) continue;
        // The summary info and the bytes of the kept copy must equal what the value gives now.
        if (fw.info != form_word_info(nodes[k], v) || std::memcmp(fw.kept, v, sizeof fw.kept) != 0)
            return "a word entry holds what its word no longer holds, the stamp unmoved";
        if (form_entry_frame_word(&fw) != (v->is(T_FUNCTION) ? form_frame_word_of(v) : nullptr))
            return "a word entry names another frame reference than its function's, the stamp unmoved";
        // Native calls skip this; for others the call header is expected only when
        // form_call1_header holds, otherwise 0.
        if (kind != K_NCALL && fw.call_header != (form_call1_header(nodes[k], fw) ? form_call_header(fw.frame, v) : 0))
            return "a word entry's call header is not that of the function its word holds, the stamp unmoved";
        // a call's callee form: the code cell of the function the word holds, and while that cell
        // holds the form kept, the form's head
        Cell* more;
        FormHead* callee;
        std::memcpy(&more, fw.more, sizeof more);
        std::memcpy(&callee, fw.head, sizeof callee);
        if (kind == K_NCALL) {
            // For a native's call the more and head fields hold its argument typesets (none when
            // info is 0 or any value is taken) and its code from the native table.
            const Cell* typesets = fw.info && !(fw.info & SUMMARY_ANY_VALUE) ? cache_entry(v, 0) : nullptr;
            NativeFn code = fw.info ? native_table_code(v, v->type()) : nullptr;
            NativeFn kept;
            std::memcpy(&kept, fw.head, sizeof kept);
            if (more != typesets || kept != code) return "a native's call entry names other typesets or code, the stamp unmoved";
            // The argument checks the entry skips must equal what form_arg_checks proves for this
            // call.
            uint32_t checks = !fw.info ? 0 : form_arg_checks(nodes, int32_t(k), cells, fw.cell, more);
            if (fw.arg_checks != checks) return "a native's call entry skips the check of an argument it does not prove, the stamp unmoved";
            continue;
        }
        if (!more) continue;
        // A callee entry belongs only to a call or refinement call with info and a form, and must
        // name the MORE_CODE cell of the function its word holds.
        if ((kind != K_CALL && kind != K_RCALL) || !fw.info || !fw.form || more != node_series(fn_more(v))->cell_at(MORE_CODE))
            return "a call's callee entry names another code cell, the stamp unmoved";
        // While that cell still holds the kept form, the kept head must be that form's head.
        if (more->is(T_BLOCK) && series_node(more) == fw.form && callee != form_head(fw.form))
            return "a call's callee entry holds another form's head, the stamp unmoved";
    }
    return nullptr;
}

} // namespace

// On success *reason is null; on failure it names the first fault found, and the answer is false.
bool form_audit(const Cell* fn, bool settled, const char** reason) {
    auto bad = [&](const char* what) {
        *reason = what;
        return false;
    };
    *reason = nullptr;
    // A value that is no function has no form to audit.
    if (!fn->is(T_FUNCTION)) return true;
    Node more = fn_more(fn);
    // The more block must be a live cell series of at least FUNCTION_MORE_CELLS cells before
    // MORE_CODE is read.
    if (!audit_live(more, sizeof(Cell)) || cell_count(node_series(more)) < FUNCTION_MORE_CELLS)
        return bad("the more block is gone or short");
    const Cell* st = node_series(more)->cell_at(MORE_CODE);
    // Cell 2 holds either no form (unset, none, false), a call count of 0 or 1, or a form block.
    if (st->is(T_UNSET) || st->is(T_NONE)) return true;
    if (st->is(T_LOGIC)) return !logic_get(st) ? true : bad("true in cell 2");
    if (st->is(T_INTEGER)) return cell_integer(st) == 0 || cell_integer(st) == 1 ? true : bad("a call count other than 0 or 1");
    if (!st->is(T_BLOCK)) return bad("cell 2 holds neither a form nor a call count");
    Node form = series_node(st);
    // The form block must be live and referenced from its head, since positions below assume index
    // 0.
    if (!audit_live(form, sizeof(Cell)) || series_index(st) != 0) return bad("the form block is gone or not at its head");
    Series* fs = node_series(form);
    uint32_t n_cells = cell_count(fs);
    const Cell* cells = fs->cells();
    // Cell 0 must be a live byte series at its head, the binary holding FormHead and the tables.
    if (n_cells < FORM_FIRST_REF || !cells[0].is(T_BINARY) || series_index(cells) != 0 || !audit_live(series_node(cells), 1))
        return bad("the form block has no head binary");
    if (!cells[FORM_FN_CELL].is(T_FUNCTION)) return bad("the form block has no function value");
    Series* bs = node_series(series_node(cells));
    if (bs->used() < sizeof(FormHead)) return bad("the head binary is short");
    const FormHead* h = reinterpret_cast<const FormHead*>(bs->head_ptr());
    // These caps keep n_nodes within the pass's seen bitset and n_series within FORM_MAX_COPIES.
    if (h->n_series == 0 || h->n_nodes == 0 || h->n_nodes > FORM_MAX_NODES + FORM_MAX_COPIES + 64 ||
        h->n_series > FORM_MAX_COPIES)
        return bad("the head counts no series or no node, or more than a form holds");
    // The binary's length must equal the exact sum of its sections; the uint64_t casts keep the
    // step and word products from wrapping in 32 bits.
    if (bs->used() != sizeof(FormHead) + h->n_series * sizeof(FormSeries) + h->n_nodes * sizeof(FormNode) +
                          h->n_ins * sizeof(FormIns) + h->n_exprs * sizeof(FormExpr) +
                          uint64_t(h->n_steps) * sizeof(FormStep) + h->n_nodes * sizeof(FormWord) +
                          uint64_t(h->n_words) * sizeof(uint32_t))
        return bad("the head binary's size does not fit its counts");
    auto offset = [&](const void* p) { return uint32_t(static_cast<const char*>(p) - reinterpret_cast<const char*>(h)); };
    {
        // The section accessors take a non-const head; each stored offset must equal where its
        // section falls from the counts.
        FormHead* m = const_cast<FormHead*>(h);
        if (h->at_nodes != offset(form_nodes(m)) || h->at_ins != offset(form_ins(m)) ||
            h->at_steps != offset(form_steps(m)) || h->at_words != offset(form_words(m)))
            return bad("the head's offsets do not fit its counts");
    }
    const FormSeries* ss = reinterpret_cast<const FormSeries*>(h + 1);
    // Series entries are laid out back to back from FORM_FIRST_REF, each a reference cell then its
    // count copied cells. Example: counts 3 and 2 put the references at FORM_FIRST_REF and
    // FORM_FIRST_REF + 4, the block ending at FORM_FIRST_REF + 7.
    uint32_t ref = FORM_FIRST_REF;
    for (uint32_t k = 0; k < h->n_series; ++k) {
        if (ss[k].ref != ref || ref + 1 + uint64_t(ss[k].count) > n_cells) return bad("a series entry's cells out of place");
        const Cell* r = cells + ref;
        // The body must be a block; nested series may also be parens or paths; each compiled
        // series must be live and carry SER_CODE.
        if (!(r->is(T_BLOCK) || (k > 0 && (r->is(T_PAREN) || r->is(T_PATH)))) || !audit_live(series_node(r), sizeof(Cell)))
            return bad("a compiled series is gone or of another kind");
        if (!(node_series(series_node(r))->flags & SER_CODE)) return bad("a compiled series without the code mark");
        // copy is ref + 1 minus the series index, so at(sid, pos) reaches the copied cell for
        // position pos.
        if (ss[k].copy != int32_t(ref + 1) - int32_t(series_index(r))) return bad("a series entry's copies out of place");
        // A nested entry's parent comes earlier, its pos lies in the parent's range, and the
        // parent's copied cell there is byte-for-byte its reference cell.
        if (k == 0 ? ss[k].parent != -1
                   : ss[k].parent < 0 || uint32_t(ss[k].parent) >= k || ss[k].pos < int32_t(series_index(cells + ss[ss[k].parent].ref)) ||
                         ss[k].pos >= int32_t(series_index(cells + ss[ss[k].parent].ref) + ss[ss[k].parent].count) ||
                         std::memcmp(cells + ss[ss[k].parent].copy + ss[k].pos, r, sizeof(Cell)))
            return bad("a nested series is not the cell its parent holds");
        ref += 1 + ss[k].count;
    }
    // The entries must cover the form block exactly, leaving no cell past the last series.
    if (ref != n_cells) return bad("the form block's length does not fit its series");
    Node ctx = function_context(cells + FORM_FN_CELL);
    if (ctx && !audit_live(ctx, sizeof(Cell))) return bad("the function's context is gone");
    // The node table starts right after the series table; locals is the context's word count, 0
    // without a context.
    FormAuditPass pass{h, ss, reinterpret_cast<const FormNode*>(ss + h->n_series), cells,
                       ctx ? context_word_count(ctx) : 0};
    // The root must be the last node and the body's sequence; the pass's first recorded reason is
    // reported when it fails.
    if (h->root != h->n_nodes - 1 || !pass.seq(int32_t(h->root), 0)) return bad(pass.why ? pass.why : "the root is no sequence");
    // A node the pass never took is reported even when every reached node is sound.
    for (uint32_t i = 0; i < h->n_nodes; ++i)
        if (!(pass.seen[i / 64] & (uint64_t(1) << (i % 64)))) return bad("a node not reached from the root");
    if (const char* why = audit_code(const_cast<FormHead*>(h), cells, n_cells, pass.locals, settled)) return bad(why);
    // When the stored change count is still current, the copies must still match the compiled
    // series; when the stored epoch is current, the form must still match the function.
    if (settled && h->changes == g_code_changes && !form_copies_match(form))
        return bad("the code changed, the code-change count did not move");
    if (settled && h->epoch == g_code_epoch && !form_matches(form, fn))
        return bad("the code changed, the code epoch did not move");
    return true;
}

} // namespace kel
