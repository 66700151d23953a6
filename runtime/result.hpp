#pragma once
// Errors cross module boundaries as values carrying a plain-English sentence.
#include <expected>
#include <string>
#include <utility>

namespace quorvane {

template <class T>
using Result = std::expected<T, std::string>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace quorvane
