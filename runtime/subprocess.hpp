#pragma once
// Child processes (ffmpeg, ffprobe, yt-dlp, node, AI command-line tools), started from an
// argument vector. There is never a shell in between.
//
// Every child leads its own process group, so a time limit, a cancel or kill_group() reaches
// its grandchildren too. Every child dies with this process: its parent-death signal is armed
// before it runs the program, and a hard exit (kill_listed_children()) ends its whole group. A
// descendant that left the group and still holds an output pipe does not hold wait() past the
// kill: the pipes are closed a grace after the SIGKILL. Children inherit no descriptors but 0, 1
// and 2, and every child is reaped (no zombies), also when a Child is dropped without wait().
//
// A program that cannot be started is an error value with the system's words, e.g.
// "No such file or directory (os error 2)"; callers put their own words in front.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace quorvane {

struct OutputOptions {
  // Keep the text (up to `cap` bytes; the rest is read and dropped), or throw it away.
  bool capture = true;
  std::size_t cap = std::numeric_limits<std::size_t>::max();
  // Called on the waiting thread for each line as it arrives, without its terminator. "\n",
  // "\r" and "\r\n" all end a line (progress meters redraw with "\r"); a last unterminated
  // piece is delivered at the end. Works with or without capture.
  std::function<void(std::string_view line)> on_line;
  // Called on the waiting thread with the raw bytes of each read, as they arrive (decoders that
  // stream binary output use it with capture off).
  std::function<void(std::string_view data)> on_data;
  // The pipe's capacity in bytes (at most 16 MiB, and the system's limit for a process without
  // privileges); 0 keeps the default (64 KiB). A child that streams much output waits for this
  // process far less often with a larger one. A size that cannot be had leaves the default.
  std::size_t pipe_bytes = 0;
};

struct SubprocessOptions {
  // Started through PATH when it contains no '/' (PATH of this process, not of `env`).
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::optional<std::string> cwd;
  // Environment: this process's, minus env_remove, plus env (which wins over both). With
  // clear_env the child gets `env` alone.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;
  bool clear_env = false;
  // Bytes written to the child's standard input, then closed; nullopt means /dev/null.
  std::optional<std::string> stdin_data;
  OutputOptions stdout_opts;
  OutputOptions stderr_opts;
  // Measured on the steady clock from the start. When it passes, or `stop` is requested, the
  // whole group gets SIGTERM, then SIGKILL after kill_grace (zero: SIGKILL at once); output
  // pipes still open a grace (at least 100 ms) after the SIGKILL are closed.
  std::optional<std::chrono::milliseconds> time_limit;
  std::stop_token stop;
  std::chrono::milliseconds kill_grace{1000};
  // Set in the child before it runs the program: the kernel sends this signal when the thread
  // that called spawn() ends, so neither a crash nor the end of this process leaves the child
  // running. Every child has one (SIGKILL unless the caller picks another, e.g. SIGINT for a
  // recorder that should finish its file); nullopt only for a child meant to outlive its
  // starter. Call spawn() from a thread that outlives the child (the one that waits for it).
  std::optional<int> parent_death_signal = SIGKILL;
  // The child starts a session of its own (and still leads its own process group). Where the
  // kernel shares the processors out by session (autogroup), a long encode the user waits for
  // then gets a share of its own instead of splitting this process's with its busy threads.
  bool new_session = false;
  // Output pipes still open this long after the child itself exited are closed: a descendant
  // that outlives it (a server it started on purpose) holds them. nullopt: read to their end.
  std::optional<std::chrono::milliseconds> output_grace_after_exit;
};

struct Completed {
  std::optional<int> exit_code;    // set when the child exited
  std::optional<int> term_signal;  // set when a signal ended it
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;   // more than the cap arrived
  bool stderr_truncated = false;
  bool timed_out = false;
  bool cancelled = false;

  // Exited with status 0 and was not cut short.
  bool success() const { return exit_code == 0 && !timed_out && !cancelled; }
};

// A running child. Movable, not copyable. wait() runs on one thread; kill_group() may be called
// from any other. Dropping an unwaited Child kills its group and reaps it.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const;
  pid_t pgid() const;  // equal to pid(): the child leads its group

  // Feeds stdin, reads both pipes (no deadlock however much either side writes), delivers
  // lines, enforces the time limit and stop token, and reaps the child. Output pipes are read to
  // their end, so a grandchild that keeps one open holds wait() until it exits or is killed
  // (or until output_grace_after_exit has passed).
  // Call once; a second call is an error.
  Result<Completed> wait();

  // SIGKILL to the whole group right now; does nothing once the child has been reaped. A wait()
  // in progress then stops reading the output pipes a grace later (kill_grace, at least 100 ms),
  // as after a kill of its own, so a descendant that left the group cannot hold it.
  void kill_group();
  // Any signal to the whole group (SIGINT asks ffmpeg to finish its file and exit); does nothing
  // once the child has been reaped.
  void signal_group(int sig);
  // The child has exited (it is reaped by wait() or when dropped).
  bool exited() const;
  // Before wait() only, for a child started ahead of its work: the bytes its standard input
  // then gets and the stop token wait() obeys, in place of those given to spawn(). spawn() must
  // have been given stdin_data (empty will do), so that its standard input is a pipe.
  Status hand_over(std::string stdin_data, std::stop_token stop);

  struct State;

 private:
  friend Result<Child> spawn(SubprocessOptions options);
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the child; the error is the system's reason it could not start.
Result<Child> spawn(SubprocessOptions options);

// spawn() and wait(): the common case.
Result<Completed> run(SubprocessOptions options);

// A long-lived child its owner watches and reaps itself (a server started beside this process).
// Like every child it leads its own process group and dies with this process (its parent-death
// signal is armed before it runs the program); it inherits this process's standard output and
// error, and no other descriptor.
struct WatchedLaunch {
  std::string program;  // through PATH when it contains no '/'
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> envp;  // "NAME=value" entries, the whole environment
  std::optional<std::string> cwd;
  int stdin_fd = -1;  // becomes its standard input; -1: /dev/null
  int death_signal = SIGKILL;
};
// The child's pid, or the system's reason it could not start. The caller reaps it.
Result<pid_t> launch_watched(const WatchedLaunch& launch);

}  // namespace quorvane
