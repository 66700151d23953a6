#include "runtime/fifo_permit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

void wait_for_waiters(FifoPermit& permit, std::size_t count) {
  while (permit.waiting() != count) std::this_thread::yield();
}

// Waiters are served in the order they asked; one that gives up leaves the line without holding
// up those behind it, and never gets the permit.
TEST(FifoPermitTest, ServesInOrderAndSkipsAWaiterThatGaveUp) {
  FifoPermit permit;
  auto held = permit.acquire();
  std::mutex order_mutex;
  std::vector<int> order;
  std::stop_source second_stop;
  std::optional<bool> second_got;

  std::jthread first([&] {
    auto mine = permit.acquire(std::stop_token{});
    std::lock_guard lock(order_mutex);
    order.push_back(1);
  });
  wait_for_waiters(permit, 1);
  std::jthread second([&] { second_got = permit.acquire(second_stop.get_token()).has_value(); });
  wait_for_waiters(permit, 2);
  std::jthread third([&] {
    auto mine = permit.acquire();
    std::lock_guard lock(order_mutex);
    order.push_back(3);
  });
  wait_for_waiters(permit, 3);

  second_stop.request_stop();
  second.join();
  EXPECT_EQ(second_got, false) << "a stop request wakes the waiter at once, before the holder lets go";
  EXPECT_EQ(permit.waiting(), 2u);

  held.release();
  first.join();
  third.join();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(permit.waiting(), 0u);
  auto again = permit.acquire(std::stop_token{});
  EXPECT_TRUE(again.has_value()) << "the skipped ticket does not block the next caller";
}

TEST(FifoPermitTest, AStopAlreadyRequestedGetsAFreePermit) {
  FifoPermit permit;
  std::stop_source stop;
  stop.request_stop();
  auto held = permit.acquire(stop.get_token());
  EXPECT_TRUE(held.has_value()) << "the caller sees the stop itself and releases the permit";
}

}  // namespace
}  // namespace quorvane
