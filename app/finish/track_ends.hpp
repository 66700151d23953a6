#pragma once
// Where the picture and the sound of a recorded movie end, and the cut that makes them end
// together. A recorder that died, was killed or lost its last moments leaves one track longer than
// the other: the sound would run on over a still picture, or the picture on in silence. Before a
// recording's segments are joined each is cut where its shorter track ends, so no item holds
// sound past its picture (nor picture past its sound), and segments joined one after another
// stay in step.
#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/result.hpp"

namespace quorvane::finish {

namespace fs = std::filesystem;

struct TrackEnds {
  std::optional<double> video;  // seconds from the file's start: the last frame's end
  std::optional<double> audio;
};

// The ends read off the packets ffprobe lists (the first stream of each kind); none when the
// file cannot be read.
std::optional<TrackEnds> probe_track_ends(const fs::path& movie);
// The same from ffprobe's compact listing of streams and packets (for tests).
TrackEnds parse_track_ends(std::string_view listing);

// Tracks ending this close together are left as they are (a frame of picture, two of sound).
inline constexpr double kTrackEndTolerance = 0.05;

// Cuts the movie in place (stream copy) where its shorter track ends, when the two end further
// apart than the tolerance; a movie with one track, or whose ends cannot be read, is left alone.
// True when it was cut; an error when the cut failed (the movie is then as it was).
Result<bool> even_track_ends(const fs::path& movie);

}  // namespace quorvane::finish
