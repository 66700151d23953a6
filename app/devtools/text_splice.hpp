#pragma once
// One pass of the redaction rules over a text: ranges replaced by the marker, in order, never
// overlapping; the text is copied only when something was replaced.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::devtools {

inline constexpr std::string_view kRedacted = "[redacted]";

class Splice {
 public:
  explicit Splice(std::string_view text) : text_(text) {}
  // A range that starts before the end of the last one, or is the marker already, is left.
  void replace(std::size_t begin, std::size_t end) {
    if (end <= begin || begin < copied_ || text_.substr(begin, end - begin) == kRedacted) return;
    out_.append(text_.substr(copied_, begin - copied_));
    out_.append(kRedacted);
    copied_ = end;
    changed_ = true;
  }
  std::string finish() && {
    if (!changed_) return std::string(text_);
    out_.append(text_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view text_;
  std::string out_;
  std::size_t copied_ = 0;
  bool changed_ = false;
};

}  // namespace quorvane::devtools
