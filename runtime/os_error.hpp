#pragma once
// The system's own words for an errno value, as every error text that quotes one shows it.
#include <string>

namespace quorvane {

// "No such file or directory (os error 2)" for errno 2.
std::string os_error_text(int error);

}  // namespace quorvane
