// The channel from the child's reader to its message loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor_host_child/host.hpp"

namespace host_test {
namespace {

namespace hc = qor_host_child::host;

hc::OpLoad load_of(std::uint64_t key) {
  hc::OpLoad op;
  op.meta.chainKey = key;
  return op;
}

hc::OpStateSet state_of(std::uint64_t key) {
  hc::OpStateSet op;
  op.meta.chainKey = key;
  return op;
}

/// What the message loop takes, as "kind key" words, until the channel is empty.
std::vector<std::string> taken(hc::Channel& ch) {
  std::vector<std::string> out;
  bool closed = false;
  ch.close();
  while (auto p = ch.wait(0, closed)) {
    std::visit(
        [&](const auto& op) {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, hc::OpLoad>) out.push_back("load " + std::to_string(op.meta.chainKey));
          if constexpr (std::is_same_v<T, hc::OpPrepare>) out.push_back("prepare " + std::to_string(op.key));
          if constexpr (std::is_same_v<T, hc::OpPrepareFresh>) out.push_back("fresh " + std::to_string(op.key));
          if constexpr (std::is_same_v<T, hc::OpUnload>) out.push_back("unload " + std::to_string(op.key));
          if constexpr (std::is_same_v<T, hc::OpStateSet>) out.push_back("state " + std::to_string(op.meta.chainKey));
          if constexpr (std::is_same_v<T, hc::OpParamList>) out.push_back("list " + std::to_string(op.meta.chainKey));
        },
        p->op);
  }
  return out;
}

// An unload drops what its chain's load still had queued (the load and its
// prepares), so a closed song's chains are never built; the other chains'
// work, the chain's state sets and reads (answered as of a chain not hosted)
// and a load of the same key queued after the unload all stay, in order.
TEST(ChildChannel, AnUnloadDropsItsChainsQueuedLoadAndPrepares) {
  hc::Channel ch;
  const auto post = [&](hc::Op op) { ch.post(hc::Posted{{}, std::move(op)}); };
  post(load_of(1));
  post(state_of(1));
  post(hc::OpPrepare{1});
  post(load_of(2));
  post(hc::OpPrepare{2});
  post(hc::OpParamList{7, {1, 0}});
  post(hc::OpPrepareFresh{1});
  post(hc::OpUnload{1});
  post(load_of(1));
  post(hc::OpPrepare{1});
  EXPECT_EQ(taken(ch),
            (std::vector<std::string>{"state 1", "load 2", "prepare 2", "list 1", "unload 1", "load 1", "prepare 1"}));
}

// An unload of a chain whose load the loop already took drops nothing
// else: the unload releases what the load made.
TEST(ChildChannel, AnUnloadAfterItsLoadWasTakenDropsNothing) {
  hc::Channel ch;
  ch.post(hc::Posted{{}, load_of(3)});
  bool closed = false;
  ASSERT_TRUE(ch.wait(0, closed));
  ch.post(hc::Posted{{}, hc::OpPrepare{4}});
  ch.post(hc::Posted{{}, hc::OpUnload{3}});
  EXPECT_EQ(taken(ch), (std::vector<std::string>{"prepare 4", "unload 3"}));
}

}  // namespace
}  // namespace host_test
