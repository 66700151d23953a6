/*
 * Keeps one decode process started ahead and hands it to a caller that asks for the same program
 * and filter. prepare() leaves a request in wanted_, the object's thread turns it into a child in
 * waiting_, and take() moves that child out. mutex_ guards this state, and changed_ wakes both the
 * thread and settle(). Children are started and dropped with the mutex released, so callers do not
 * wait for that work.
 */
#include "transcribe/standby_decoder.hpp"

#include <utility>

#include "runtime/log.hpp"
#include "transcribe/audio_decode.hpp"

namespace quorvane::transcribe {

StandbyDecoder::StandbyDecoder() : thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

StandbyDecoder::~StandbyDecoder() {
  // Has to come first: it clears wanted_. With a request still pending, the thread's wait returns
  // true even after a stop request, and one more child would be started.
  close();
  thread_.request_stop();
  thread_.join();
}

void StandbyDecoder::prepare(std::string program, std::optional<std::string> filter) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // Replaces a request that has not been picked up yet, so the latest one wins.
  wanted_ = Key{std::move(program), std::move(filter)};
  changed_.notify_all();
}

std::optional<StandbyDecoder::Taken> StandbyDecoder::take(const std::string& program,
                                                          const std::optional<std::string>& filter) {
  std::optional<Waiting> waiting;
  {
    std::lock_guard lock(mutex_);
    // A start still under way is not waited for: waiting_ is empty then, and the caller gets none.
    if (!waiting_ || waiting_->key != Key{program, filter}) return std::nullopt;
    waiting = std::exchange(waiting_, std::nullopt);
    if (!waiting->taken.child.exited()) {
      ++handed_over_;
      return std::move(waiting->taken);
    }
  }
  return std::nullopt;  // ended while it waited (killed from outside): dropped here, unlocked
}

void StandbyDecoder::settle() {
  std::unique_lock lock(mutex_);
  // run() clears wanted_ and sets starting_ under one hold of the lock, so this cannot slip
  // through between the two. A failed start counts as settled too.
  changed_.wait(lock, [&] { return !wanted_ && !starting_; });
}

void StandbyDecoder::close() {
  std::optional<Waiting> ended;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wanted_.reset();
    ended = std::exchange(waiting_, std::nullopt);
    changed_.notify_all();
  }
  // Dropping the child kills and reaps it.
}

std::size_t StandbyDecoder::handed_over() const {
  std::lock_guard lock(mutex_);
  return handed_over_;
}

void StandbyDecoder::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (changed_.wait(lock, stop, [&] { return wanted_.has_value(); })) {
    Key key = std::move(*wanted_);
    wanted_.reset();
    if (waiting_ && waiting_->key == key && !waiting_->taken.child.exited()) {
      changed_.notify_all();
      continue;
    }
    starting_ = true;
    std::optional<Waiting> replaced = std::exchange(waiting_, std::nullopt);
    lock.unlock();
    replaced.reset();

    // The callback is fixed at spawn, but its target is known only after take(). Sharing the
    // function lets the taker fill it in later; output before that is ignored.
    auto on_data = std::make_shared<std::function<void(std::string_view)>>();
    SubprocessOptions process = audio_decode_process(key.program, standby_decode_args(key.filter));
    process.stdin_data = std::string();  // a pipe, given the list when it is taken
    process.stdout_opts.pipe_bytes = kWatchedPipeBytes;
    process.stdout_opts.on_data = [on_data](std::string_view data) {
      if (*on_data) (*on_data)(data);
    };
    auto child = spawn(std::move(process));
    if (!child) logging::log(logging::Area::Whisper, "standby audio decoder not started: {}", child.error());

    std::optional<Child> unwanted;  // closed meanwhile: killed and reaped outside the lock
    lock.lock();
    starting_ = false;
    if (child && closed_) unwanted = std::move(*child);
    if (child && !closed_) waiting_ = Waiting{std::move(key), Taken{std::move(*child), std::move(on_data)}};
    // A request made during the start is not lost, as the next wait tests wanted_ before it
    // sleeps.
    changed_.notify_all();
    if (unwanted) {
      lock.unlock();
      unwanted.reset();
      lock.lock();
    }
  }
  std::optional<Waiting> ended = std::exchange(waiting_, std::nullopt);
  lock.unlock();
}

std::optional<std::string> concat_list_line(const std::filesystem::path& media) {
  // A relative name would be taken as relative to the list's own place.
  std::error_code error;
  const std::filesystem::path whole = std::filesystem::absolute(media, error);
  if (error) return std::nullopt;
  const std::string& name = whole.native();
  // The list is read a line at a time; inside single quotes everything else is itself.
  if (name.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  std::string line = "file 'file:";
  for (const char c : name) {
    if (c == '\'') {
      // A quote cannot stand inside single quotes, so they are closed, an escaped quote is added
      // and they are opened again: it's becomes it'\''s.
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += "'\n";
  return line;
}

}  // namespace quorvane::transcribe
