/*
 * Computes voiceprints from a speaker's audio and uses them to decide which raw diarization
 * clusters are the same person. Turns are grouped by cluster id, each cluster's longest turns are
 * gathered and embedded, and similar clusters are merged step by step. The turns are then
 * relabeled through a map from raw id to surviving id, and finally numbered by speaking time. The
 * extractor's state carries over between calls, so one object serves a whole consolidation.
 */
#include "speakers/voiceprints.hpp"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/processors.hpp"

namespace quorvane::speakers {

namespace {

// The text goes in as an argument, not as the format string, so braces in an error message are
// printed as they are.
void log_diarize(std::string_view text) { logging::log(logging::Area::Diarize, "{}", text); }

// Seconds to a sample index: negative times count as 0, huge or NaN values are clamped.
std::size_t sample_index(float seconds, std::size_t limit) {
  // The product is cut down to a whole index: 1.5 s gives sample 24,000.
  const double at = std::max(0.0, static_cast<double>(seconds)) * kSampleRate;
  if (!(at < static_cast<double>(limit))) return limit;  // also NaN
  return static_cast<std::size_t>(at);
}

// The map is ordered by cluster id, which fixes the order of embedding and merging whatever order
// the speakers first appear in; within an id the ranges keep the order of the turns.
std::map<std::int32_t, std::vector<TimeRange>> ranges_by_speaker(const std::vector<RawTurn>& turns) {
  std::map<std::int32_t, std::vector<TimeRange>> ranges;
  for (const auto& turn : turns) ranges[turn.speaker].emplace_back(turn.start, turn.end);
  return ranges;
}

// Clusters judged to be one speaker. There is at least one member, and the duration is the
// members' total labeled time, not just the capped audio that was embedded.
struct Group {
  std::vector<std::int32_t> members;
  std::vector<float> centroid;
  float duration = 0;
};

}  // namespace

unsigned inference_threads_for(int processors, unsigned fallback) {
  // 8 processors give 6 threads; 3, 2 or 1 give 2. The fallback is returned as it is, without the
  // lower bound of 2.
  if (processors <= 0) return fallback;
  return static_cast<unsigned>(std::max(processors - 2, 2));
}

unsigned inference_thread_count(unsigned fallback) {
  return inference_threads_for(usable_processors(), fallback);
}

Result<std::vector<float>> LazyEmbeddingExtractor::compute_voiceprint(std::vector<float> samples) {
  // An empty state means not tried yet. After this block it holds either the extractor or the
  // error text, so the block runs once per object.
  if (std::holds_alternative<std::monostate>(state_)) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(model_, error)) {
      state_ = fmt::format("embedding model missing: {}", model_.string());
    } else {
      std::optional<Result<std::unique_ptr<EmbeddingExtractor>>> made;
      // The priority is lowered on this thread so that the caller keeps its own. The join makes
      // the call wait, which also keeps the captured references valid.
      std::thread([&] {
        try {
          lower_thread_priority();
          made = engine_->create_extractor(model_, static_cast<int>(inference_thread_count(2)));
        } catch (...) {
          made.reset();
        }
      }).join();
      if (!made) {
        state_ = std::string("embedding extractor thread panicked");
      } else if (!*made) {
        state_ = made->error();
      } else {
        state_ = std::move(**made);
      }
    }
  }
  if (const auto* failed = std::get_if<std::string>(&state_)) return fail(*failed);
  auto& extractor = *std::get<std::unique_ptr<EmbeddingExtractor>>(state_);
  auto voiceprint = extractor.compute(samples);
  samples = {};
  return voiceprint;
}

std::vector<float> gather_turn_audio(std::span<const float> samples, const std::vector<TimeRange>& ranges) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& [start, end] : ranges) {
    const std::size_t first = sample_index(start, std::numeric_limits<std::size_t>::max());
    // Only the end is cut to the recording's length. A turn that starts past the last sample then
    // has its start at or after its end and is dropped, as is an empty or reversed one.
    const std::size_t last = std::min(sample_index(end, std::numeric_limits<std::size_t>::max()), samples.size());
    if (first < last) spans.emplace_back(first, last);
  }
  // Longest first, so the cap cuts the short turns. Turns of 5, 12 and 6 s are taken as 12, 6 and
  // the first 2 s of the 5. The result is therefore not in time order.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const auto& a, const auto& b) { return a.second - a.first > b.second - b.first; });
  std::vector<float> audio;
  for (const auto& [first, last] : spans) {
    // Cannot wrap below zero, because the loop ends as soon as the cap is reached.
    const std::size_t room = kMaxVoiceprintSamples - audio.size();
    const std::size_t take = std::min(last - first, room);
    audio.insert(audio.end(), samples.begin() + static_cast<std::ptrdiff_t>(first),
                 samples.begin() + static_cast<std::ptrdiff_t>(first + take));
    if (audio.size() >= kMaxVoiceprintSamples) break;
  }
  return audio;
}

// Vectors of unequal length compare as if the shorter were padded with zeros: the product covers
// the common part, the norms cover everything. An empty or all-zero vector gives 0 instead of a
// division by zero. For (1, 0) and (1, 1) the result is about 0.71, enough to merge.
float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  float dot = 0, na = 0, nb = 0;
  const std::size_t shorter = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < shorter; ++i) dot += a[i] * b[i];
  for (float x : a) na += x * x;
  for (float x : b) nb += x * x;
  if (b.empty() || na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Scales to length 1, so (3, 4) becomes (0.6, 0.8). An all-zero vector is returned unchanged,
// since it has no direction to keep.
std::vector<float> normalized_copy(std::span<const float> v) {
  float s = 0;
  for (float x : v) s += x * x;
  std::vector<float> out(v.begin(), v.end());
  if (s == 0) return out;
  const float norm = std::sqrt(s);
  for (float& x : out) x /= norm;
  return out;
}

Consolidated consolidate_clusters(LazyEmbeddingExtractor& extractor, std::span<const float> samples,
                                  const std::vector<RawTurn>& turns) {
  const auto started = std::chrono::steady_clock::now();
  const auto clusters = ranges_by_speaker(turns);

  struct Cluster {
    std::int32_t id;
    float duration = 0;
    // The outcome decides the cluster's fate below: a voiceprint lets it merge, too little audio
    // drops its turns, and a failed embedding keeps them under their own id.
    enum class Outcome { Voiceprint, TooLittle, Failed } outcome = Outcome::Failed;
    std::vector<float> voiceprint;
  };
  std::vector<Cluster> records;
  for (const auto& [id, ranges] : clusters) {
    Cluster cluster{id};
    for (const auto& [start, end] : ranges) cluster.duration += end - start;
    auto audio = gather_turn_audio(samples, ranges);
    if (audio.size() < kMinVoiceprintSamples) {
      cluster.outcome = Cluster::Outcome::TooLittle;
    } else if (auto voiceprint = extractor.compute_voiceprint(std::move(audio)); voiceprint) {
      cluster.outcome = Cluster::Outcome::Voiceprint;
      cluster.voiceprint = std::move(*voiceprint);
    } else {
      log_diarize(fmt::format("cluster {} merge-embed failed: {}", id, voiceprint.error()));
    }
    records.push_back(std::move(cluster));
  }
  // Includes gathering the audio and, on first use, making the extractor.
  const float embed_seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();

  const bool any = std::any_of(records.begin(), records.end(),
                               [](const Cluster& c) { return c.outcome == Cluster::Outcome::Voiceprint; });
  if (!any) {
    log_diarize("consolidate: no cluster had enough audio to embed — skipping merge");
    return {turns, embed_seconds};
  }
  // For the log only: these scores show how close each pair was before merging and do not affect
  // the result.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].outcome != Cluster::Outcome::Voiceprint) continue;
    for (std::size_t j = i + 1; j < records.size(); ++j) {
      if (records[j].outcome != Cluster::Outcome::Voiceprint) continue;
      log_diarize(fmt::format("consolidate: cluster {} vs {} cosine={:.4f}", records[i].id, records[j].id,
                              cosine_similarity(normalized_copy(records[i].voiceprint),
                                                normalized_copy(records[j].voiceprint))));
    }
  }

  std::map<std::int32_t, std::int32_t> relabel;
  std::vector<Group> groups;
  std::map<std::int32_t, float> durations;
  for (const auto& cluster : records) {
    durations[cluster.id] = cluster.duration;
    // Leaving the id out of the map is what drops its turns later.
    if (cluster.outcome == Cluster::Outcome::TooLittle) continue;
    relabel[cluster.id] = cluster.id;
    if (cluster.outcome == Cluster::Outcome::Voiceprint) {
      groups.push_back(Group{{cluster.id}, normalized_copy(cluster.voiceprint), cluster.duration});
    }
  }

  // Each pass merges the single best pair and scores everything again, because the merged centroid
  // has moved. A pass either removes one group or ends the loop. On equal scores the earlier pair
  // wins.
  for (;;) {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    float best_score = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      for (std::size_t j = i + 1; j < groups.size(); ++j) {
        const float score = cosine_similarity(groups[i].centroid, groups[j].centroid);
        if (!(score >= kMergeThreshold)) continue;  // NaN never qualifies
        if (!best || score > best_score) {
          best = {i, j};
          best_score = score;
        }
      }
    }
    if (!best) break;
    // Moved out before the erase destroys it. The second index is the larger one, so the erase
    // does not shift the keeper.
    Group absorbed = std::move(groups[best->second]);
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(best->second));
    Group& keeper = groups[best->first];
    for (std::size_t d = 0; d < keeper.centroid.size(); ++d) {
      const float other = d < absorbed.centroid.size() ? absorbed.centroid[d] : 0.0f;
      // With (1, 0) over 30 s and (0.8, 0.6) over 10 s the new centroid is (0.95, 0.15). It need
      // not have length 1, as the cosine divides by the norms. The keeper's duration may grow only
      // after this loop, or the weights would be wrong.
      keeper.centroid[d] = (keeper.duration * keeper.centroid[d] + other * absorbed.duration) /
                           (keeper.duration + absorbed.duration);
    }
    keeper.duration += absorbed.duration;
    keeper.members.insert(keeper.members.end(), absorbed.members.begin(), absorbed.members.end());
  }
  for (const auto& group : groups) {
    // The member with the most speaking time lends its id to the group; on a tie the lower id
    // wins.
    std::int32_t representative = group.members.front();
    for (std::int32_t member : group.members) {
      const float d = durations[member], best_d = durations[representative];
      if (d > best_d || (d == best_d && member < representative)) representative = member;
    }
    for (std::int32_t member : group.members) relabel[member] = representative;
  }

  std::set<std::int32_t> raw_ids, final_ids;
  for (const auto& turn : turns) raw_ids.insert(turn.speaker);
  for (const auto& [from, to] : relabel) final_ids.insert(to);
  log_diarize(fmt::format("consolidate: {} raw cluster(s) -> {} after merge (threshold 0.6)", raw_ids.size(),
                          final_ids.size()));

  std::vector<RawTurn> kept;
  for (const auto& turn : turns) {
    auto mapped = relabel.find(turn.speaker);
    if (mapped == relabel.end()) continue;  // too little audio to judge
    kept.push_back({turn.start, turn.end, mapped->second});
  }
  // Summed after merging and dropping, so the numbers have no gaps. If id 2 spoke 40 s and id 5
  // spoke 90 s, 5 becomes 0 and 2 becomes 1. Equal totals keep ascending id order through the
  // stable sort.
  std::map<std::int32_t, float> totals;
  for (const auto& turn : kept) totals[turn.speaker] += turn.end - turn.start;
  std::vector<std::pair<std::int32_t, float>> order(totals.begin(), totals.end());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::map<std::int32_t, std::int32_t> renumber;
  for (std::size_t i = 0; i < order.size(); ++i) renumber[order[i].first] = static_cast<std::int32_t>(i);
  for (auto& turn : kept) turn.speaker = renumber[turn.speaker];
  return {std::move(kept), embed_seconds};
}

}  // namespace quorvane::speakers
