// Shared fixture: a g_rt freshly reset to its defaults before every test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "core/runtime.h"

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        stop_runtime_internal();
        g_rt.initialized = 0;
        ensure_runtime_init();
    }
    void TearDown() override { stop_runtime_internal(); }
};

// Holds g_rt.lock for one scope.
struct LockedScope {
    LockedScope() { runtime_lock(); }
    ~LockedScope() { runtime_unlock(); }
};
