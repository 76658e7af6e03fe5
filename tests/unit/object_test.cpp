// object!: class ids (new, kept, renewed), copies that own their series and methods, construct,
// reflection, the molded field layout, comparison and path access.
#include "core/context.h"
#include "core/errors.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "datatypes/block.h"
#include "datatypes/datatype.h"
#include "datatypes/function.h"
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "evaluator/actions.h"

#include "tests/unit/runtime_fixture.h"
#include "tests/unit/test_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kel;
using test::keep;

namespace {

using test::raised;

class Object : public test::RuntimeTest {};

Cell w(TypeId t, const char* name) { return Cell{t, 0, symbol_make(name), 0xFFFFFFFF}; }
Cell sw(const char* name) { return w(T_SET_WORD, name); }

std::string text(const Cell& s) {
    std::string out;
    for (uint32_t cp : test::code_points(s)) out += char(cp);
    return out;
}

std::string molded(const Cell& v, bool flat = false, bool only = false) {
    Cell& out = keep(make_unset());
    string_make_at(&out, 16);
    mold_typed(&v, &out, only, false, flat, false, INT32_MAX, 0);
    return text(out);
}

std::string formed(const Cell& v) {
    Cell& out = keep(make_unset());
    string_make_at(&out, 16);
    form_typed(&v, &out, false, INT32_MAX);
    return text(out);
}

// construct from a block of cells (no prototype unless given).
Cell& constructed(std::initializer_list<Cell> spec, const Cell* proto = nullptr, bool only = false) {
    // Fills an unset cell through object_construct. With proto null there is no prototype, so
    // every word is new. With only true, words such as true stay plain words rather than being
    // read as values, as the last check of the construct test shows.
    Cell& s = keep(test::block(spec));
    Cell& result = keep(make_unset());
    object_construct(&result, &s, proto, only);
    return result;
}

// The returned pointer is dereferenced without a check, so callers only ask for fields the object
// actually has.
const Cell& field(const Cell& obj, const char* name) {
    return *object_get_field_sym(&obj, symbol_make(name));
}

TEST_F(Object, ClassIdsAreNewKeptOrRenewed) {
    Cell& a = constructed({sw("x"), make_integer(1)});
    // The first object made in a test gets class id 1000001, and each new layout takes the next
    // number.
    EXPECT_EQ(object_class_id(&a), 1000001);
    Cell& b = constructed({sw("x"), make_integer(2)});
    EXPECT_EQ(object_class_id(&b), 1000002);   // one counter, never reused

    Cell& copy = keep(make_unset());
    // false asks for a shallow copy. The copy gets a fresh context but keeps the class id, because
    // its word list is the same.
    object_copy(&a, &copy, false, nullptr);
    EXPECT_EQ(object_class_id(&copy), 1000001);   // a copy keeps its class
    EXPECT_NE(object_context(&copy), object_context(&a));

    // A prototype whose words cover the whole spec keeps the prototype's class. Adding y makes a
    // new layout, which gets 1000003 because b already took 1000002.
    Cell& same_words = constructed({sw("x"), make_integer(5)}, &a);
    EXPECT_EQ(object_class_id(&same_words), 1000001);
    Cell& more_words = constructed({sw("y"), make_integer(5)}, &a);
    EXPECT_EQ(object_class_id(&more_words), 1000003);   // a word added: a new class
    EXPECT_EQ(cell_integer(&field(more_words, "x")), 1);
    EXPECT_EQ(cell_integer(&field(a, "x")), 1);   // the prototype is untouched
}

TEST_F(Object, MakeWithABlockEvaluatesAndKeepsOrRenewsTheClass) {
    // The target starts as the object! datatype. object_make evaluates the block and replaces this
    // cell in place with the new object.
    Cell& proto = keep(make_datatype(T_OBJECT));
    Cell& spec = keep(test::block({sw("a"), make_integer(1), sw("b"), make_integer(2)}));
    object_make(&proto, &spec);
    ASSERT_TRUE(proto.is(T_OBJECT));
    int32_t first = object_class_id(&proto);
    EXPECT_GT(first, OBJECT_CLASS_COUNTER_START);
    EXPECT_EQ(cell_integer(&field(proto, "b")), 2);
    // The context's owner cell must carry the same data2 as the object cell that holds the
    // context.
    EXPECT_EQ(context_owner(object_context(&proto))->data2, proto.data2);   // owner cell in step

    // derived begins as a copy of proto's cell. Setting only an existing word keeps the class id,
    // yet proto's a stays 1, so make wrote into a new context.
    Cell& derived = keep(proto);
    Cell& set_only = keep(test::block({sw("a"), make_integer(10)}));
    object_make(&derived, &set_only);
    EXPECT_EQ(object_class_id(&derived), first);
    EXPECT_EQ(cell_integer(&field(derived, "a")), 10);
    EXPECT_EQ(cell_integer(&field(proto, "a")), 1);

    Cell& grown = keep(proto);
    Cell& adds = keep(test::block({sw("c"), make_integer(3)}));
    // Adding c grows the word list to a, b and c, so the class id changes.
    object_make(&grown, &adds);
    EXPECT_NE(object_class_id(&grown), first);
    EXPECT_EQ(object_word_count(&grown), 3u);

    Cell& bad = keep(make_datatype(T_OBJECT));
    Cell& number = keep(make_integer(1));
    // Only a block spec is accepted here: an integer raises Malconstruct.
    EXPECT_EQ(raised([&] { object_make(&bad, &number); }), Err::Malconstruct);
}

TEST_F(Object, ConstructReadsValuesWithoutEvaluating) {
    // Nothing is evaluated. a and b share the integer that follows them. on becomes logic true,
    // none becomes none!, an unknown word stays a word, and a trailing set-word with no value gets
    // none.
    Cell& o = constructed({sw("a"), sw("b"), make_integer(1), sw("t"), w(T_WORD, "on"), sw("n"),
                           w(T_WORD, "none"), sw("k"), w(T_WORD, "other"), sw("z")});
    EXPECT_EQ(cell_integer(&field(o, "a")), 1);   // two set-words in a row share the value
    EXPECT_EQ(cell_integer(&field(o, "b")), 1);
    EXPECT_TRUE(field(o, "t").is(T_LOGIC) && field(o, "t").data1 == 1);
    EXPECT_TRUE(field(o, "n").is(T_NONE));
    EXPECT_TRUE(field(o, "k").is(T_WORD));
    EXPECT_TRUE(field(o, "z").is(T_NONE));   // the block ended
    Cell& only = constructed({sw("t"), w(T_WORD, "true")}, nullptr, true);
    EXPECT_TRUE(field(only, "t").is(T_WORD));
}

TEST_F(Object, DeepCopiesOwnTheirSeries) {
    Cell& inner = keep(test::block({make_integer(1)}));
    Cell& o = constructed({sw("b"), inner});
    Cell& shallow = keep(make_unset());
    // A shallow copy shares b's series node with the source. A deep copy gets a new node holding
    // the same single element.
    object_copy(&o, &shallow, false, nullptr);
    EXPECT_EQ(series_node(&field(shallow, "b")), series_node(&inner));
    Cell& deep = keep(make_unset());
    object_copy(&o, &deep, true, nullptr);
    EXPECT_NE(series_node(&field(deep, "b")), series_node(&inner));
    EXPECT_EQ(block_rs_length(&field(deep, "b")), 1);

    Cell& part = keep(make_integer(1));
    Cell& result = keep(make_unset());
    // The copy action for objects refuses a part argument, raising InvalidRefineArg.
    CopyFn copy = action_impl<A_COPY>(T_OBJECT);
    EXPECT_EQ(raised([&] { copy(&o, &result, &part, false, nullptr); }), Err::InvalidRefineArg);
}

TEST_F(Object, CopiedMethodsSeeTheCopy) {
    Cell& spec = keep(test::block({}));
    Cell& body = keep(test::block({w(T_WORD, "v")}));
    // function_make leaves the new function on the stack top, which the next line reads.
    function_make(&spec, &body, 0, 0);
    Cell& fn = keep(*stack_top());
    Cell& o = constructed({sw("v"), make_integer(1), sw("m"), fn});
    // bind the method's body to the object, as make does for a method written in its spec
    Cell method_body = *function_more_cell(&fn, MORE_BODY);
    // Binding the body to o's context makes v in the body resolve to o's field v, as object make
    // would do.
    bind_block(&method_body, object_context(&o), true);

    Cell& copy = keep(make_unset());
    object_copy(&o, &copy, false, nullptr);
    const Cell& m = field(copy, "m");
    ASSERT_TRUE(m.is(T_FUNCTION));
    // Copying the object gives the method its own function context and rebinds its body. The head
    // word then points at the copy's context, while the original body still points at o.
    EXPECT_NE(function_context(&m), function_context(&fn));   // a context of its own
    Cell copied_body = *function_more_cell(&m, MORE_BODY);
    EXPECT_EQ(block_rs_head(&copied_body)->data1, object_context(&copy));
    EXPECT_EQ(block_rs_head(&method_body)->data1, object_context(&o));

    Cell& bodyless_spec = keep(test::block({}));
    // A function made with a null body cannot be rebound, so copying an object that holds it
    // raises BadFuncDef.
    function_make(&bodyless_spec, nullptr, 0, 0);
    Cell& bodyless = keep(*stack_top());
    Cell& holder = constructed({sw("f"), bodyless});
    Cell& result = keep(make_unset());
    EXPECT_EQ(raised([&] { object_copy(&holder, &result, false, nullptr); }), Err::BadFuncDef);
}

TEST_F(Object, ReflectsItsParts) {
    Cell& o = constructed({sw("a"), w(T_WORD, "x"), sw("b"), make_integer(2)});
    struct Case { const char* field; const char* mold; };
    const Case cases[] = {
        {"words", "[a b]"},
        {"values", "[x 2]"},
        {"body", "[\n    a: 'x\n    b: 2\n]"},
        {"events?", "false"},
        {"owner", "false"},
    };
    for (const Case& c : cases) {
        // object_reflect overwrites the cell it is given, so each case reflects on a fresh copy of
        // o. In body, word values are written quoted as 'x so that they read back as words.
        Cell& r = keep(o);
        object_reflect(&r, symbol_make(c.field));
        EXPECT_EQ(molded(r), c.mold) << c.field;
    }
    Cell& cls = keep(o);
    object_reflect(&cls, symbol_make("class"));
    EXPECT_EQ(cell_integer(&cls), object_class_id(&o));
    Cell& other = keep(o);
    // spec is not a supported reflector here, so it raises NotDone.
    EXPECT_EQ(raised([&] { object_reflect(&other, symbol_make("spec")); }), Err::NotDone);
}

TEST_F(Object, MoldsOneFieldPerLine) {
    Cell& x = keep(test::block({w(T_WORD, "x")}));
    Cell& o = constructed({sw("a"), make_integer(1), sw("b"), x});
    // The default mold puts each field on its own line indented four spaces. flat joins the fields
    // with spaces. only drops the "make object! [" wrapper, and form prints the same text as only.
    EXPECT_EQ(molded(o), "make object! [\n    a: 1\n    b: [x]\n]");
    EXPECT_EQ(molded(o, true), "make object! [a: 1 b: [x]]");
    EXPECT_EQ(molded(o, false, true), "a: 1\nb: [x]");
    EXPECT_EQ(formed(o), "a: 1\nb: [x]");
    Cell& word_field = constructed({sw("w"), w(T_WORD, "hello")});
    // A word value is molded quoted, so remaking the object yields the word rather than its value.
    EXPECT_EQ(molded(word_field), "make object! [\n    w: 'hello\n]");
    Cell& empty = constructed({});
    // An object with no fields molds with no newline inside the brackets.
    EXPECT_EQ(molded(empty), "make object! []");
    Cell& outer = constructed({sw("in"), o});
    // A nested object indents its own fields four spaces deeper than the enclosing object.
    EXPECT_EQ(molded(outer),
              "make object! [\n    in: make object! [\n        a: 1\n        b: [x]\n    ]\n]");
}

TEST_F(Object, MoldOfAnObjectHoldingItselfEnds) {
    Cell& o = constructed({sw("me"), make_none()});
    *object_value_at(object_context(&o), 0) = o;
    EXPECT_EQ(molded(o), "make object! [\n    me: make object! [...]\n]");
}

TEST_F(Object, ComparesByFields) {
    Cell& a = constructed({sw("x"), make_integer(1)});
    Cell& b = constructed({sw("x"), make_integer(1)});
    Cell& c = constructed({sw("x"), make_integer(2)});
    Cell& d = constructed({sw("x"), make_integer(1), sw("y"), make_integer(1)});
    // CMP_SAME holds only for the very same object: a and b are distinct objects even though their
    // fields match.
    EXPECT_TRUE(compare_truth(&a, &a, CMP_SAME));
    EXPECT_FALSE(compare_truth(&a, &b, CMP_SAME));
    // CMP_EQUAL compares words and values, so a different value, an extra word or a non-object all
    // make the result false.
    EXPECT_TRUE(compare_truth(&a, &b, CMP_EQUAL));
    EXPECT_FALSE(compare_truth(&a, &c, CMP_EQUAL));
    EXPECT_FALSE(compare_truth(&a, &d, CMP_EQUAL));
    Cell& one = keep(make_integer(1));
    EXPECT_FALSE(compare_truth(&a, &one, CMP_EQUAL));
}

TEST_F(Object, PathAccessGetsSetsAndRefusesAbsentFields) {
    Cell& o = constructed({sw("x"), make_integer(1), sw("u"), make_unset()});
    EvalPathFn path = action_impl<A_EVAL_PATH>(T_OBJECT);
    // X finds field x because lookup ignores case.
    Cell& x = keep(w(T_WORD, "X"));   // caseless
    Cell& got = keep(o);
    // A null second member of PathStep reads the field into got. Passing &two there, as the set
    // below does, writes the field instead.
    path(&got, PathStep{&x, nullptr, nullptr, nullptr, nullptr, 1, true, false, true});
    EXPECT_EQ(cell_integer(&got), 1);

    Cell& two = keep(make_integer(2));
    Cell& set = keep(o);
    path(&set, PathStep{&x, &two, nullptr, nullptr, nullptr, 1, true, false, true});
    EXPECT_EQ(cell_integer(&field(o, "x")), 2);
    // A path set marks the word in the context with CELL_OBJ_CHANGED, which the changed reflector
    // reports.
    EXPECT_TRUE(context_word_at(object_context(&o), 0)->header & CELL_OBJ_CHANGED);

    Cell& absent = keep(w(T_WORD, "nope"));
    Cell& u = keep(w(T_WORD, "u"));
    Cell& one = keep(make_integer(1));
    struct Case { const Cell* element; bool strict; Err err; };
    // The last PathStep flag picks the error. When it is true, an absent word gives InvalidPath;
    // when it is false, the same word gives UnsetPath. An unset field like u counts as absent
    // under true, and a non-word element gives InvalidPath.
    const Case cases[] = {
        {&absent, true, Err::InvalidPath}, {&absent, false, Err::UnsetPath},
        {&u, true, Err::InvalidPath},      {&one, true, Err::InvalidPath},
    };
    for (const Case& c : cases) {
        Cell& p = keep(o);
        EXPECT_EQ(raised([&] { path(&p, PathStep{c.element, nullptr, nullptr, nullptr, nullptr, 1, true, false, c.strict}); }),
                  c.err);
    }
}

TEST_F(Object, SelectPutAndModify) {
    Cell& o = constructed({sw("x"), make_integer(1)});
    Cell& key = keep(w(T_WORD, "x"));
    Cell& sel = keep(o);
    // Select by word gives the field's value, gives none for a missing word, and raises
    // InvalidType for a non-word key.
    action_impl<A_SELECT>(T_OBJECT)(&sel, &key, FindOpts{});
    EXPECT_EQ(cell_integer(&sel), 1);
    Cell& missing = keep(w(T_WORD, "y"));
    Cell& none = keep(o);
    action_impl<A_SELECT>(T_OBJECT)(&none, &missing, FindOpts{});
    EXPECT_TRUE(none.is(T_NONE));
    Cell& number = keep(make_integer(1));
    Cell& s2 = keep(o);
    EXPECT_EQ(raised([&] { action_impl<A_SELECT>(T_OBJECT)(&s2, &number, FindOpts{}); }), Err::InvalidType);

    Cell& five = keep(make_integer(5));
    Cell& put = keep(o);
    // Put accepts a plain word key and writes through to o's context. A set-word key is refused
    // with InvalidKeyType.
    action_impl<A_PUT>(T_OBJECT)(&put, &key, &five, false);
    EXPECT_EQ(cell_integer(&field(o, "x")), 5);
    Cell& sw_key = keep(sw("x"));
    Cell& p2 = keep(o);
    EXPECT_EQ(raised([&] { action_impl<A_PUT>(T_OBJECT)(&p2, &sw_key, &five, false); }), Err::InvalidKeyType);

    Cell& changed = keep(o);
    // changed lists the words flagged by the earlier put. Modify with 'changed and none clears
    // those flags, and any other value for 'changed raises InvalidArg.
    object_reflect(&changed, symbol_make("changed"));
    EXPECT_EQ(molded(changed), "[x]");
    Cell& changed_word = keep(w(T_WORD, "changed"));
    Cell& m = keep(o);
    action_impl<A_MODIFY>(T_OBJECT)(&m, &changed_word, &g_none_cell, false);
    Cell& after = keep(o);
    object_reflect(&after, symbol_make("changed"));
    EXPECT_EQ(molded(after), "[]");
    Cell& m2 = keep(o);
    EXPECT_EQ(raised([&] { action_impl<A_MODIFY>(T_OBJECT)(&m2, &changed_word, &five, false); }), Err::InvalidArg);
}

// ---- Change handlers --------------------------------------------------------------------------

// What the routine handlers below received, one line per call: their arguments molded.
std::vector<std::string> g_calls;

// Molds the first n stack arguments flat and joins them with spaces. n must match the routine's
// spec length: 3 for on-change* and 7 for on-deep-change*.
void record_args(uint32_t n) {
    std::string line;
    for (uint32_t i = 0; i < n; ++i) {
        Cell arg = *stack_arg(i);
        line += (i ? " " : "") + molded(arg, true);
    }
    g_calls.push_back(line);
}

// An object with fields a (1) and b (a block), and on-change* / on-deep-change* routines at the
// end, made in C++ and given its handlers by object_attach_handlers.
Cell& object_with_routines(bool change, bool deep) {
    // The lambdas ignore their parameters and read their arguments from the stack through
    // record_args.
    uint32_t change_entry = routine_register("test-on-change", [](bool, const int32_t*) { record_args(3); });
    uint32_t deep_entry = routine_register("test-on-deep-change", [](bool, const int32_t*) { record_args(7); });
    Cell& change_spec = keep(test::block({w(T_WORD, "word"), w(T_WORD, "old"), w(T_WORD, "new")}));
    Cell& on_change = keep(*routine_make(&change_spec, nullptr, change_entry, -1));
    Cell& deep_spec = keep(test::block({w(T_WORD, "owner"), w(T_WORD, "word"), w(T_WORD, "target"),
                                        w(T_WORD, "action"), w(T_WORD, "new"), w(T_WORD, "index"),
                                        w(T_WORD, "part")}));
    Cell& on_deep = keep(*routine_make(&deep_spec, nullptr, deep_entry, -1));
    Cell& series = keep(test::block({make_integer(7)}));
    Cell& o = constructed({sw("a"), make_integer(1), sw("b"), series, sw("on-change*"), on_change,
                           sw("on-deep-change*"), on_deep});
    // data3 is the object cell's handler record, and a construct without a prototype leaves it 0.
    EXPECT_EQ(o.data3, 0u);   // construct without a prototype gives no record
    // The object is pushed so that object_attach_handlers can update the cell on the stack, then
    // read back from the top. Slots 2 and 3 are the indexes of on-change* and on-deep-change*
    // after a and b, and -1 leaves a handler out.
    stack_push(o);
    Node record = object_attach_handlers(object_context(&o), change ? 2 : -1, 0, deep ? 3 : -1, 0);
    o = *stack_top();
    stack_pop();
    EXPECT_EQ(o.data3, record);
    // Both the object cell and the context's owner cell must carry the new record.
    EXPECT_EQ(context_owner(object_context(&o))->data3, record);   // owner cell in step
    return o;
}

void assign(const Cell& obj, const char* name, const Cell& value) {
    // Unlike w, this word is bound to the object's context at the symbol's index, so word_set goes
    // through the object and reaches on-change*.
    Cell& word = keep(Cell{T_WORD, object_context(&obj), symbol_make(name),
                           uint32_t(object_symbol_index(&obj, symbol_make(name)))});
    Cell& v = keep(value);
    word_set(&word, &v);
}

TEST_F(Object, RoutineHandlersAreCalledLikeFunctions) {
    g_calls.clear();
    Cell& o = object_with_routines(true, true);
    assign(o, "a", make_integer(2));
    ASSERT_EQ(g_calls.size(), 1u);
    // on-change* receives the word, the old value and the new value.
    EXPECT_EQ(g_calls[0], "a 1 2");
    Cell& five = keep(make_integer(5));
    // Setting all values to 5 reports a and b only, because the handler fields are skipped.
    object_set_values(&o, &five, false, false, false);
    ASSERT_EQ(g_calls.size(), 3u);   // a and b; the handler slots are neither set nor reported
    EXPECT_EQ(g_calls[1], "a 2 5");
    EXPECT_EQ(g_calls[2], "b [7] 5");
    EXPECT_TRUE(field(o, "on-change*").is(T_ROUTINE));

    // the series held when the handlers were attached is owned: its edits reach on-deep-change*
    g_calls.clear();
    Cell& o2 = object_with_routines(false, true);
    Cell& blk = keep(field(o2, "b"));
    Cell& eight = keep(make_integer(8));
    // An append to b, which the object owns, calls on-deep-change* twice: once before with append
    // and once after with appended. The owner's mold is long, so the checks start at " b ".
    action_impl<A_APPEND>(T_BLOCK)(&blk, &eight, -1, false, 1, true);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].substr(g_calls[0].find(" b ")), " b [7] append 8 1 1");
    EXPECT_EQ(g_calls[1].substr(g_calls[1].find(" b ")), " b [7 8] appended 8 1 1");
    // With the change slot attached as -1, assignments fire nothing.
    assign(o2, "a", make_integer(3));   // no on-change* slot: nothing reported
    EXPECT_EQ(g_calls.size(), 2u);
}

TEST_F(Object, OwnerNotificationAndStackFormsCallOnChange) {
    g_calls.clear();
    Cell& o = object_with_routines(true, false);
    Cell& b = keep(w(T_WORD, "b"));
    // Notifying the owner passes the field's current value as both the old and the new value. An
    // unknown word fires nothing.
    object_notify_owner(&o, &b);   // the field's value is both old and new
    Cell& missing = keep(w(T_WORD, "zz"));
    object_notify_owner(&o, &missing);   // no such field: nothing
    // the stack forms: the last pushed value is the old one, the one below it the new one
    stack_push(make_integer(20));
    stack_push(make_integer(10));
    // The stack form takes the top value, 10, as old and the value below it, 20, as new, giving "b
    // 10 20". The two values are popped afterwards.
    object_fire_on_change_stack(&o, &b);
    stack_pop(2);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0], "b [7] [7]");
    EXPECT_EQ(g_calls[1], "b 10 20");
}

TEST_F(Object, HandlerRecordsFollowTheHandlerWords) {
    Cell& o = object_with_routines(false, true);
    Node record = o.data3;
    // The record holds one entry per handler kind. The high 16 bits of each entry's data2 give the
    // handler's word index, or 0xFFFF when that handler was attached as -1.
    EXPECT_EQ(node_series(record)->length(), 2u);
    EXPECT_EQ(node_series(record)->cell_at(0)->data2 >> 16, 0xFFFFu);   // no on-change* slot
    EXPECT_EQ(node_series(record)->cell_at(1)->data2 >> 16, 3u);
    EXPECT_TRUE(object_has_deep_handler(&o));
    Cell& events = keep(o);
    object_reflect(&events, symbol_make("events?"));
    // events? and owner both report true once a record exists.
    EXPECT_TRUE(events.data1);
    Cell& owner = keep(o);
    object_reflect(&owner, symbol_make("owner"));
    EXPECT_TRUE(owner.data1);   // it owns its values

    // a copy builds its own record from its words
    Cell& copy = keep(make_unset());
    // A copy looks up both handler words itself, so it finds on-change* at index 2 even though the
    // source was attached without it.
    object_copy(&o, &copy, false, nullptr);
    ASSERT_NE(copy.data3, 0u);
    EXPECT_NE(copy.data3, record);
    EXPECT_EQ(node_series(copy.data3)->cell_at(0)->data2 >> 16, 2u);   // both words are there

    // a deep notification for an object without a record is refused
    Cell& plain = constructed({sw("a"), make_integer(1)});
    Cell& word = keep(w(T_WORD, "a"));
    Cell& action = keep(w(T_WORD, "append"));
    // Firing a deep change on an object whose data3 is 0 raises InvalidObjEvt.
    EXPECT_EQ(raised([&] {
                  object_fire_on_deep_change(&plain, &word, &plain, &action, nullptr, 0, 0);
              }),
              Err::InvalidObjEvt);
}

} // namespace
