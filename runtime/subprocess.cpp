#include "runtime/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "runtime/exit_kills.hpp"
#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"

extern char** environ;

namespace quorvane {
namespace {

using SteadyClock = std::chrono::steady_clock;


// Both ends close on exec, so a child started by another thread at the same moment does not
// inherit them; posix_spawn's dup2 clears the flag on the copy the child keeps.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The most a pipe is asked to hold: a privileged process is not held to the system's limit.
constexpr std::size_t kMostPipeBytes = std::size_t{16} << 20;

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes without letting a reader that went away raise SIGPIPE in this process.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  const ssize_t written = ::write(fd, data, size);
  const int error = errno;
  if (written < 0 && error == EPIPE && !was_pending) {
    const timespec no_wait{};
    sigtimedwait(&pipe_set, nullptr, &no_wait);  // swallow the one this write raised
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = error;
  return written;
}

// Cuts a byte stream into lines for OutputOptions::on_line.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>& sink) : sink_(sink) {}

  void feed(std::string_view data) {
    for (char c : data) {
      if (c == '\n' && after_cr_) {
        after_cr_ = false;  // "\r\n" ends one line, not two
      } else if (c == '\n' || c == '\r') {
        sink_(partial_);
        partial_.clear();
        after_cr_ = c == '\r';
      } else {
        after_cr_ = false;
        partial_.push_back(c);
      }
    }
  }

  void finish() {
    if (!partial_.empty()) sink_(partial_);
    partial_.clear();
  }

 private:
  const std::function<void(std::string_view)>& sink_;
  std::string partial_;
  bool after_cr_ = false;
};

// One output pipe being read in wait().
struct Reader {
  UniqueFd fd;
  const OutputOptions* opts;
  std::string* text;
  bool* truncated;
  std::optional<LineSplitter> lines;

  void take(std::string_view data) {
    if (opts->capture) {
      const std::size_t room = opts->cap - std::min(opts->cap, text->size());
      text->append(data.substr(0, room));
      if (data.size() > room) *truncated = true;
    }
    if (lines) lines->feed(data);
    if (opts->on_data) opts->on_data(data);
  }

  // Reads what is there now; closes the pipe at its end.
  void drain() {
    char buffer[65536];
    while (fd.open()) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        take(std::string_view(buffer, static_cast<std::size_t>(n)));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        fd.reset();  // end of stream, or an error that ends it all the same
        if (lines) lines->finish();
      }
    }
  }
};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// What the child of launch_dying_with_parent() does between vfork() and exec. It shares this
// process's memory until exec, so it makes system calls only: no allocation, no locks.
struct ForkedLaunch {
  const char* path = nullptr;  // already searched for on PATH
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int fds[3] = {-1, -1, -1};  // become 0, 1 and 2; all above 2
  const char* cwd = nullptr;
  int death_signal = 0;
  bool new_session = false;
  pid_t parent = 0;
  volatile int error = 0;  // the child's errno when it fails before exec
};

[[noreturn]] void fail_in_child(ForkedLaunch& launch, int error) {
  launch.error = error;
  ::_exit(127);
}

[[noreturn]] void run_forked_child(ForkedLaunch& launch) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  if ((launch.new_session ? ::setsid() : ::setpgid(0, 0)) < 0) fail_in_child(launch, errno);
  if (::prctl(PR_SET_PDEATHSIG, launch.death_signal) != 0) fail_in_child(launch, errno);
  // The parent may have died before the signal was armed.
  if (::getppid() != launch.parent) ::_exit(127);
  for (int target = 0; target < 3; ++target) {
    if (::dup2(launch.fds[target], target) < 0) fail_in_child(launch, errno);
  }
  ::close_range(3, ~0U, 0);
  if (launch.cwd && ::chdir(launch.cwd) != 0) fail_in_child(launch, errno);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(launch.path, launch.argv, launch.envp);
  fail_in_child(launch, errno);
}

// posix_spawn cannot arm a parent-death signal, so these children start through vfork().
Result<pid_t> launch_dying_with_parent(ForkedLaunch& launch) {
  sigset_t all_signals, old_mask;
  sigfillset(&all_signals);
  // No handler of this process may run in the child while it shares the memory.
  pthread_sigmask(SIG_SETMASK, &all_signals, &old_mask);
  const pid_t pid = ::vfork();
  if (pid == 0) run_forked_child(launch);
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return fail(os_error_text(error));
  if (launch.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(launch.error));
  }
  return pid;
}

// The program as execvp would find it on this process's PATH.
Result<std::string> search_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(os_error_text(ENOENT));
}

// A descriptor the child keeps, moved above 2 so that placing 0, 1 and 2 cannot clobber it.
Result<UniqueFd> above_standard(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(os_error_text(errno));
  return UniqueFd(moved);
}


// The usual start: posix_spawn with the child's descriptors, its own process group, default
// signal dispositions and an empty mask, whatever this process ignores or blocks.
Result<pid_t> start_spawned(const SubprocessOptions& options, UniqueFd (&child_ends)[3], std::vector<char*>& argv,
                            std::vector<char*>& envp) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(actions);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&actions, &attr};

  for (int target = 0; target < 3; ++target) {
    if (child_ends[target].open()) {
      posix_spawn_file_actions_adddup2(&actions, child_ends[target].get(), target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Descriptors other libraries opened without O_CLOEXEC must not leak into children either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  const short group = options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, static_cast<short>(group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &all_signals);

  // glibc reports a failed exec (and a failed chdir) as the return value, not as status 127.
  pid_t pid = -1;
  const bool has_slash = options.program.find('/') != std::string::npos;
  const int error = has_slash
      ? ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data())
      : ::posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (error != 0) return fail(os_error_text(error));
  return pid;
}

// The same child, with the parent-death signal armed before exec.
Result<pid_t> start_forked(const SubprocessOptions& options, UniqueFd (&child_ends)[3], std::vector<char*>& argv,
                           std::vector<char*>& envp) {
  auto path = search_path(options.program);
  if (!path) return fail(path.error());
  ForkedLaunch launch;
  UniqueFd kept[3];
  for (int target = 0; target < 3; ++target) {
    UniqueFd fd = child_ends[target].open()
                      ? std::move(child_ends[target])
                      : UniqueFd(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (!fd.open()) return fail(os_error_text(errno));
    auto placed = above_standard(std::move(fd));
    if (!placed) return fail(placed.error());
    kept[target] = std::move(*placed);
    launch.fds[target] = kept[target].get();
  }
  launch.path = path->c_str();
  launch.argv = argv.data();
  launch.envp = envp.data();
  launch.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  launch.death_signal = *options.parent_death_signal;
  launch.new_session = options.new_session;
  launch.parent = ::getpid();
  return launch_dying_with_parent(launch);
}

}  // namespace

Result<pid_t> launch_watched(const WatchedLaunch& request) {
  auto path = search_path(request.program);
  if (!path) return fail(path.error());
  UniqueFd kept[3];
  for (int target = 0; target < 3; ++target) {
    // Copies above the standard three, so placing one cannot overwrite another before it is read.
    const int source = target == 0 ? request.stdin_fd : target;
    const int fd = source >= 0 ? ::fcntl(source, F_DUPFD_CLOEXEC, 3)
                               : ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    auto placed = above_standard(UniqueFd(fd));
    if (!placed) return fail(placed.error());
    kept[target] = std::move(*placed);
  }
  std::vector<std::string> args = request.argv, env = request.envp;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ForkedLaunch launch;
  for (int target = 0; target < 3; ++target) launch.fds[target] = kept[target].get();
  launch.path = path->c_str();
  launch.argv = argv.data();
  launch.envp = envp.data();
  launch.cwd = request.cwd ? request.cwd->c_str() : nullptr;
  launch.death_signal = request.death_signal;
  launch.parent = ::getpid();
  return launch_dying_with_parent(launch);
}

struct Child::State {
  pid_t pid = -1;
  SubprocessOptions opts;
  SteadyClock::time_point started;
  UniqueFd stdin_fd, stdout_fd, stderr_fd;
  UniqueFd pid_fd;  // readable once the child has exited; absent on kernels without pidfd
  bool waited = false;

  std::mutex mutex;  // guards `reaped` against kill_group() from another thread
  bool reaped = false;
  // kill_group() from another thread: wait() stops reading the pipes a grace later, as after a
  // kill of its own. The pipe wakes a wait() that sleeps in poll().
  std::atomic<bool> killed_by_caller{false};
  UniqueFd wake_read, wake_write;

  // True once the child has exited (still unreaped, so its pid cannot be reused).
  bool has_exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  }

  void signal_group(int sig) {
    std::lock_guard lock(mutex);
    if (!reaped) ::kill(-pid, sig);
  }

  int reap() {
    int status = 0;
    std::lock_guard lock(mutex);
    forget_at_hard_exit(-pid);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    return status;
  }

  ~State() {
    if (pid > 0 && !reaped) {
      signal_group(SIGKILL);
      reap();
    }
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return state_->pid; }
pid_t Child::pgid() const { return state_->pid; }

void Child::kill_group() {
  state_->signal_group(SIGKILL);
  state_->killed_by_caller.store(true);
  if (state_->wake_write.open()) [[maybe_unused]] auto woken = ::write(state_->wake_write.get(), "k", 1);
}
void Child::signal_group(int sig) { state_->signal_group(sig); }
bool Child::exited() const { return state_->has_exited(); }

Status Child::hand_over(std::string stdin_data, std::stop_token stop) {
  State& s = *state_;
  if (s.waited) return fail("the process was already waited for");
  if (!s.opts.stdin_data || !s.stdin_fd.open()) return fail("the process has no input pipe");
  s.opts.stdin_data = std::move(stdin_data);
  s.opts.stop = std::move(stop);
  return {};
}

Result<Child> spawn(SubprocessOptions options) {
  auto state = std::make_unique<Child::State>();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_error_text(errno));
  state->wake_read = UniqueFd(wake[0]);
  state->wake_write = UniqueFd(wake[1]);

  // What the child gets as 0, 1, 2: a pipe end, or /dev/null. Closed here after the start.
  UniqueFd child_ends[3];
  if (options.stdin_data) {
    auto pipe = make_pipe();
    if (!pipe) return fail(pipe.error());
    child_ends[0] = std::move(pipe->first);
    state->stdin_fd = std::move(pipe->second);
  }
  const OutputOptions* outputs[2] = {&options.stdout_opts, &options.stderr_opts};
  UniqueFd* parent_ends[2] = {&state->stdout_fd, &state->stderr_fd};
  for (int i = 0; i < 2; ++i) {
    if (outputs[i]->capture || outputs[i]->on_line || outputs[i]->on_data) {
      auto pipe = make_pipe();
      if (!pipe) return fail(pipe.error());
      // Best effort: a smaller pipe only costs more waits.
      if (outputs[i]->pipe_bytes > 0) {
        const auto wanted = std::min<std::size_t>(outputs[i]->pipe_bytes, kMostPipeBytes);
        (void)::fcntl(pipe->first.get(), F_SETPIPE_SZ, static_cast<int>(wanted));
      }
      *parent_ends[i] = std::move(pipe->first);
      child_ends[i + 1] = std::move(pipe->second);
    }
  }

  std::vector<char*> argv;
  argv.push_back(options.program.data());
  for (auto& arg : options.args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_entries;
  for (char** entry = options.clear_env ? nullptr : environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view key = text.substr(0, text.find('='));
    const bool removed = std::ranges::find(options.env_remove, key) != options.env_remove.end();
    const bool replaced = std::ranges::any_of(options.env, [&](auto& kv) { return kv.first == key; });
    if (!removed && !replaced) env_entries.emplace_back(text);
  }
  for (const auto& [key, value] : options.env) env_entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  auto started = options.parent_death_signal ? start_forked(options, child_ends, argv, envp)
                                             : start_spawned(options, child_ends, argv, envp);
  if (!started) return fail(started.error());
  const pid_t pid = *started;

  state->pid = pid;
  // The whole group, should this process end without reaping it.
  if (options.parent_death_signal) kill_at_hard_exit(-pid, *options.parent_death_signal);
  state->started = SteadyClock::now();
  state->pid_fd = UniqueFd(pidfd_open(pid));
  for (UniqueFd* fd : {&state->stdin_fd, &state->stdout_fd, &state->stderr_fd}) {
    if (fd->open()) set_nonblocking(fd->get());
  }
  state->opts = std::move(options);
  return Child(std::move(state));
}

Result<Completed> Child::wait() {
  State& s = *state_;
  if (s.waited) return fail("the process was already waited for");
  s.waited = true;
  const SubprocessOptions& opts = s.opts;

  Completed done;
  Reader out{std::move(s.stdout_fd), &opts.stdout_opts, &done.stdout_text, &done.stdout_truncated, {}};
  Reader err{std::move(s.stderr_fd), &opts.stderr_opts, &done.stderr_text, &done.stderr_truncated, {}};
  if (opts.stdout_opts.on_line) out.lines.emplace(opts.stdout_opts.on_line);
  if (opts.stderr_opts.on_line) err.lines.emplace(opts.stderr_opts.on_line);
  std::string_view input = opts.stdin_data ? std::string_view(*opts.stdin_data) : "";
  if (s.stdin_fd.open() && input.empty()) s.stdin_fd.reset();

  // A stop request and a kill_group() wake poll() through this pipe.
  const int wake_read = s.wake_read.get();
  std::stop_callback on_stop(opts.stop, [fd = s.wake_write.get()] {
    [[maybe_unused]] auto ignored = ::write(fd, "x", 1);
  });

  std::optional<SteadyClock::time_point> limit;
  if (opts.time_limit) limit = s.started + *opts.time_limit;
  std::optional<SteadyClock::time_point> grace_end;  // set once SIGTERM went out
  bool killed = false;                                // SIGKILL went out
  std::optional<SteadyClock::time_point> abandon_at;  // output pipes closed from then on
  bool exited = false;

  while (true) {
    // Emptied before the flags are looked at: a wake-up that comes later stays in the pipe for
    // poll(), and one that came earlier is seen below.
    for (char drained[16]; ::read(wake_read, drained, sizeof drained) > 0;) {
    }
    const auto now = SteadyClock::now();
    if (!exited && (exited = s.has_exited()) && opts.output_grace_after_exit) {
      const auto after_exit = now + *opts.output_grace_after_exit;
      abandon_at = abandon_at ? std::min(*abandon_at, after_exit) : after_exit;
    }
    if (!grace_end && !killed) {
      const bool stop = opts.stop.stop_requested();
      const bool late = limit && now >= *limit;
      if (stop || late) {
        done.cancelled = stop;
        done.timed_out = !stop;
        if (opts.kill_grace.count() > 0) s.signal_group(SIGTERM);
        grace_end = now + opts.kill_grace;
      }
    }
    // Killed from another thread: the group already got its SIGKILL.
    if (!killed && s.killed_by_caller.load()) {
      killed = true;
      const auto after_kill = now + std::max<std::chrono::milliseconds>(opts.kill_grace, std::chrono::milliseconds(100));
      abandon_at = abandon_at ? std::min(*abandon_at, after_kill) : after_kill;
    }
    // Past the grace, or the leader is gone while others in its group may linger.
    if (grace_end && !killed && (now >= *grace_end || exited)) {
      s.signal_group(SIGKILL);
      killed = true;
      const auto after_kill = now + std::max<std::chrono::milliseconds>(opts.kill_grace, std::chrono::milliseconds(100));
      abandon_at = abandon_at ? std::min(*abandon_at, after_kill) : after_kill;
    }
    // A descendant that left the group keeps the pipes open past the SIGKILL: stop reading.
    if (abandon_at && now >= *abandon_at) {
      for (Reader* reader : {&out, &err}) {
        if (!reader->fd.open()) continue;
        reader->fd.reset();
        if (reader->lines) reader->lines->finish();
      }
    }
    if (exited) s.stdin_fd.reset();  // nobody left to read it
    if (exited && !out.fd.open() && !err.fd.open()) break;

    std::vector<pollfd> fds;
    const auto watch = [&](const UniqueFd& fd, short events) {
      if (fd.open()) fds.push_back({fd.get(), events, 0});
    };
    watch(s.stdin_fd, POLLOUT);
    watch(out.fd, POLLIN);
    watch(err.fd, POLLIN);
    if (!exited) watch(s.pid_fd, POLLIN);
    if (!killed) fds.push_back({wake_read, POLLIN, 0});

    std::optional<SteadyClock::time_point> next;
    const auto sooner = [&](std::optional<SteadyClock::time_point> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    if (!grace_end && !killed) sooner(limit);
    if (!killed) sooner(grace_end);
    if (out.fd.open() || err.fd.open()) sooner(abandon_at);
    // Without a pidfd, exit is noticed by looking every few milliseconds.
    if (!exited && !s.pid_fd.open()) sooner(now + std::chrono::milliseconds(20));
    int timeout_ms = -1;
    if (next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }

    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));  // the State destructor kills and reaps
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == out.fd.get()) {
        out.drain();
      } else if (p.fd == err.fd.get()) {
        err.drain();
      } else if (p.fd == s.stdin_fd.get()) {
        const ssize_t n = write_without_sigpipe(p.fd, input.data(), input.size());
        if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) s.stdin_fd.reset();
      }
      // The pidfd and wake_read need no action: the loop head looks at exit and stop.
    }
  }

  const int status = s.reap();
  if (WIFEXITED(status)) done.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) done.term_signal = WTERMSIG(status);
  return done;
}

Result<Completed> run(SubprocessOptions options) {
  auto child = spawn(std::move(options));
  if (!child) return fail(child.error());
  return child->wait();
}

}  // namespace quorvane
