/*
 * Builds paths under two directories fixed at compile time, and loads a recording and its speech
 * spans from disk into memory. Both readers return bad input as a failed Result whose message
 * names the path, so a caller checks the Result before using the value. quiet_log stands apart
 * from them, as a callback to install in a library's logger.
 */
#include "fixture_files.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace quorvane::test {

std::string fixture_path(std::string_view name) { return std::string(QUORVANE_FIXTURE_DIR) + "/" + std::string(name); }

std::string native_share_path(std::string_view name) {
  return std::string(QUORVANE_NATIVE_SHARE_DIR) + "/" + std::string(name);
}

namespace {

// Little-endian: the bytes 80 BB 00 00 give 0x0000BB80, which is 48000. The top byte is widened to
// unsigned first, as a value of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

}  // namespace

Result<MonoAudio> read_mono_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Could not open " + path + ".");
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return fail(path + " is not a WAV file.");
  }
  MonoAudio audio;
  bool have_format = false;
  for (size_t pos = 12; pos + 8 <= bytes.size();) {
    const unsigned char* chunk = bytes.data() + pos;
    const size_t size = le32(chunk + 4);
    // The size field leaves out the 8-byte chunk header. Past this check, every read within the
    // chunk stays inside the buffer.
    if (pos + 8 + size > bytes.size()) return fail(path + " is truncated.");
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      const unsigned char* fmt = chunk + 8;
      if (le16(fmt) != 1 || le16(fmt + 2) != 1 || le16(fmt + 14) != 16) {
        return fail(path + " is not 16-bit PCM mono.");
      }
      audio.sample_rate = static_cast<int>(le32(fmt + 4));
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return fail(path + " has its data before its format.");
      audio.samples.resize(size / 2);
      for (size_t i = 0; i < audio.samples.size(); ++i) {
        // The signed cast restores negative samples: 0x8000 becomes -32768 and so -1.0, while
        // 0x7FFF ends just below 1.0.
        audio.samples[i] = static_cast<int16_t>(le16(chunk + 8 + 2 * i)) / 32768.0f;
      }
      return audio;
    }
    // RIFF pads odd chunks to an even length: a size of 5 advances by 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  return fail(path + " has no audio data.");
}

Result<std::vector<std::pair<double, double>>> read_speech_spans(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail("Could not open " + path + ".");
  // With exceptions off, malformed JSON yields a discarded value, which becomes a failed Result
  // below.
  const auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.contains("speech")) return fail(path + " is not a speech span file.");
  std::vector<std::pair<double, double>> spans;
  for (const auto& span : doc["speech"]) {
    if (!span.is_array() || span.size() != 2 || !span[0].is_number() || !span[1].is_number()) {
      return fail(path + " has a speech span that is not a [start, end] pair.");
    }
    spans.emplace_back(span[0].get<double>(), span[1].get<double>());
  }
  return spans;
}

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

}  // namespace quorvane::test
