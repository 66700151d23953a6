#pragma once
// Percent-encodes every byte but letters and digits, for keys put into a URL query.
#include <cctype>
#include <cstdio>
#include <string>

namespace quorvane::testing {

inline std::string query_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

}  // namespace quorvane::testing
