#pragma once
// Puts pictures of any size into the frames of one recording, whose size is fixed at its start:
// each picture scaled to fit with its shape kept, centred, the rest black, and converted into a
// YUV4MPEG frame record (the mark, then I420 planes without padding) in place. A window that
// grows, shrinks or changes shape is so shown whole in every frame.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/x11_picture.hpp"
#include "runtime/result.hpp"

namespace quorvane::capture {

// "FRAME\n", which opens every frame record of a YUV4MPEG stream.
inline constexpr std::string_view kYuvFrameMark = "FRAME\n";

// Where a picture of w x h goes in a frame of fw x fh: scaled to fit, centred, even places and
// sizes (I420 halves them), at least 2 x 2.
struct FitBox {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const FitBox&) const = default;
};
FitBox fit_box(std::uint32_t w, std::uint32_t h, std::uint32_t fw, std::uint32_t fh);

// The stream header of frames of that size at `fps`.
std::string yuv_stream_header(std::uint32_t width, std::uint32_t height, int fps);

class PictureFit {
 public:
  // Fails only when the converter library cannot start.
  static Result<std::unique_ptr<PictureFit>> make(std::uint32_t width, std::uint32_t height);
  ~PictureFit();
  PictureFit(const PictureFit&) = delete;
  PictureFit& operator=(const PictureFit&) = delete;

  // A frame record's bytes, the mark included.
  std::size_t record_bytes() const { return record_bytes_; }
  // Writes the frame record of `picture` into `record` (record_bytes() long); false when the
  // picture cannot be converted (the record is then as it was).
  bool fit(const Picture& picture, char* record);
  // A black frame record.
  void black(char* record) const;

  struct Converter;

 private:
  PictureFit() = default;
  std::uint32_t width_ = 0, height_ = 0;
  std::size_t record_bytes_ = 0;
  std::unique_ptr<Converter> converter_;
};

}  // namespace quorvane::capture
