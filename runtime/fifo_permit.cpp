#include "runtime/fifo_permit.hpp"

namespace quorvane {

FifoPermit::Held FifoPermit::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
  return Held(this);
}

std::optional<FifoPermit::Held> FifoPermit::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  if (turn_.wait(lock, stop, [&] { return serving_ == ticket; })) return Held(this);
  abandoned_.insert(ticket);
  return std::nullopt;
}

std::size_t FifoPermit::waiting() const {
  std::lock_guard lock(mutex_);
  // The holder took the ticket being served; abandoned tickets wait for nothing.
  const std::uint64_t asked = next_ticket_ - serving_ - abandoned_.size();
  return asked > 0 ? asked - 1 : 0;
}

void FifoPermit::advance() {
  ++serving_;
  while (abandoned_.erase(serving_) > 0) ++serving_;
}

void FifoPermit::Held::release() {
  if (!permit_) return;
  {
    std::lock_guard lock(permit_->mutex_);
    permit_->advance();
  }
  permit_->turn_.notify_all();
  permit_ = nullptr;
}

}  // namespace quorvane
