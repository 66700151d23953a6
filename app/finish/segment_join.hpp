#pragma once
// The join of a movie recording's segments (one per pause) into one movie whose sound keeps in
// step with its picture at every seam.
//
// A plain join starts each segment where the one before ended, and one track of a segment may
// end a little before the other (the sound's last packet is cut to its encoder's frame). The
// player then plays the next segment's sound that much early, and over several pauses the
// differences add up. Here each segment's picture is copied as it is, the segment lasting exactly
// as long as its picture, and its sound is fitted to that length (silence for what is missing,
// the excess cut) before the sounds are joined and encoded once: every seam lands at the same
// instant in both tracks.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace quorvane::finish {

namespace fs = std::filesystem;

// Joins into working/merged/{stem}.mp4. Segments without a picture, or where none has sound, are
// not this join's: an error, and the caller joins them plainly. On an error no output remains.
Result<fs::path> join_movie_segments(const fs::path& working, std::string_view stem, const std::vector<fs::path>& segments);

}  // namespace quorvane::finish
