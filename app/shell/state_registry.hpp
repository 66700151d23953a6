#pragma once
// Managed state keyed by type: commands look their state up by type; registering a type a
// second time keeps the first value.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace quorvane::shell {

class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    entries_.try_emplace(std::type_index(typeid(T)), std::move(value));
  }

  // Null when the type was never registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace quorvane::shell
