#pragma once
// One audio decode started ahead of the next transcription, waiting for the name of its file.
// Most of ffmpeg's time before its first samples is its start (its dynamic loader binding some
// 200 shared libraries, ~0.1 s, more on a busy machine): started after a run, it is off the
// next run's path. It waits reading a list of one file from its standard input (ffmpeg's concat
// format), so it goes on with the same demuxer, decoder and filter as a decode of the file
// itself, and gives the same samples. While it waits it uses no processor, only its memory
// (mostly the pages of its shared libraries).
//
// A thread of its own starts each one: a child dies with the thread that started it (its
// parent-death signal), so that thread lives as long as this object, and this object must
// outlive every decode that took one. close() (and the destructor) ends the waiting one; none
// is started after it.
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/subprocess.hpp"

namespace quorvane::transcribe {

class StandbyDecoder {
 public:
  StandbyDecoder();
  ~StandbyDecoder();
  StandbyDecoder(const StandbyDecoder&) = delete;
  StandbyDecoder& operator=(const StandbyDecoder&) = delete;

  // Starts one for this ffmpeg and filter in the background, unless one for them waits.
  void prepare(std::string program, std::optional<std::string> filter);

  struct Taken {
    Child child;
    // Where its standard output goes; set it before waiting on the child.
    std::shared_ptr<std::function<void(std::string_view data)>> on_data;
  };
  // The waiting one for this ffmpeg and filter; none when none waits (or it has ended).
  std::optional<Taken> take(const std::string& program, const std::optional<std::string>& filter);

  // Returns once no start asked for is still to be done.
  void settle();
  void close();
  std::size_t handed_over() const;

 private:
  struct Key {
    std::string program;
    std::optional<std::string> filter;
    bool operator==(const Key&) const = default;
  };
  struct Waiting {
    Key key;
    Taken taken;
  };
  void run(std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<Key> wanted_;
  bool starting_ = false;
  bool closed_ = false;
  std::optional<Waiting> waiting_;
  std::size_t handed_over_ = 0;
  std::jthread thread_;  // last: it starts once the rest is made
};

// The line of ffmpeg's concat format naming this file; none for a name a line cannot hold.
std::optional<std::string> concat_list_line(const std::filesystem::path& media);

}  // namespace quorvane::transcribe
