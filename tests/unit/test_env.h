// Settings that seeded tests read from the environment: a seed to replay, a longer run.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace kel::test {

// The environment variable as a decimal number, or fallback when it is unset or empty.
inline uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

} // namespace kel::test
