// The fixture of the tests that watch what an edit tells a reactive owner.
//
// OwnerNoticeTest installs the test's recording hook as the runtime's deep-change handler for each
// test and removes it afterwards; the records are cleared first. reactive_owner() makes an object
// that counts as reactive (its change-handler record is present), kept for the rest of the test.
#pragma once

#include "core/context.h"
#include "core/memory.h"
#include "core/ownership.h"
#include "tests/unit/runtime_fixture.h"
#include "tests/unit/test_values.h"

namespace kel::test {

template <auto Hook, auto& Records>
class OwnerNoticeTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        Records.clear();
        g_owner_on_deep_change = Hook;
    }
    void TearDown() override {
        g_owner_on_deep_change = nullptr;
        RuntimeTest::TearDown();
    }
};

inline Cell& reactive_owner() {
    Node ctx = context_make(1, false, true, 0, CONTEXT_OBJECT);
    Cell& obj = keep(make_cell(T_OBJECT, ctx, 0, 0));
    Node record = alloc_cells(2);
    obj = make_cell(T_OBJECT, ctx, 1000001, record);
    *context_owner(ctx) = obj;
    return obj;
}

} // namespace kel::test
