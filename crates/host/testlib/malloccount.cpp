// An allocation counter as a test injects one: the two names the chain
// threads look up, counting how often each was called.
#include <atomic>
#include <cstdint>

#define COUNTER extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<std::uint64_t> g_arms{0}, g_disarms{0};
}  // namespace

COUNTER void qor_malloccount_arm() { g_arms.fetch_add(1); }
COUNTER void qor_malloccount_disarm() { g_disarms.fetch_add(1); }
COUNTER std::uint64_t qor_malloccount_test_arms() { return g_arms.load(); }
COUNTER std::uint64_t qor_malloccount_test_disarms() { return g_disarms.load(); }
