// Runs the real GTK/WebKit shell (under Xvfb from ctest): the embedded page loads, calls a
// command and gets its reply, receives an event, sends one, and plays library videos.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/common_args.hpp"
#include "commands/dispatcher.hpp"
#include "runtime/clock.hpp"
#include "runtime/subprocess.hpp"
#include "shell/gtk_gl_device.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/gtk_x11_shape.hpp"
#include "support/log_capture.hpp"
#include "support/time_scale.hpp"
#include "support/page_calls.hpp"

using namespace quorvane;

namespace {

// Steps run one after another on the main loop; each gets the previous script's result.
struct Script {
  std::string what;  // what the step waits for, named when it never answers
  std::string body;
  std::function<void(const Result<std::string>&)> check;
};

constexpr guint kPollMs = 20;

std::string with_calls(const std::string& body) { return quorvane::testing::kPageCallHelper + body; }

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library = std::filesystem::temp_directory_path() / ("quorvane-gtk-" + std::to_string(getpid()));
    std::filesystem::create_directories(library);
    SubprocessOptions make_clip;
    make_clip.program = "ffmpeg";
    make_clip.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
                      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                      (library / "my clip.mp4").string()};
    auto made = run(make_clip);
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  }
  void TearDown() override { std::filesystem::remove_all(library); }

  // A shell whose commands all answer null.
  shell::GtkShellOptions quiet_shell(TaskRuntime& runtime, const std::string& name) {
    shell::GtkShellOptions options;
    options.application_id = "org.quorvane.test." + name + std::to_string(getpid());
    options.library_folder = [this] { return std::optional(library); };
    options.runtime = &runtime;
    options.dispatch = [](ipc::Invoke invoke) { invoke.reply->resolve("null"); };
    return options;
  }

  std::filesystem::path library;
};

// How long a thread waits for the main loop to do one thing it asked for.
std::chrono::milliseconds main_loop_limit() { return quorvane::testing::scaled(std::chrono::seconds(20)); }

// Waits for `answer` up to main_loop_limit(); an answer that never came, or whose work the loop
// dropped (it quits), is an error naming `what`.
template <class T>
Result<T> await_main(std::future<Result<T>>& answer, const std::string& what) {
  if (answer.wait_for(main_loop_limit()) != std::future_status::ready) {
    return fail(fmt::format("no answer to {} within {} ms", what, main_loop_limit().count()));
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail(what + ": the main loop dropped it");
  }
}

// Runs `body` in the window's page from a thread other than the main one, and waits for its answer.
Result<std::string> script_from_driver(shell::GtkShell& app, const std::string& label, const std::string& body) {
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = done->get_future();
  app.post_main([&app, label, body, done] {
    app.run_script(label, body, [done](Result<std::string> r) { done->set_value(std::move(r)); });
  });
  return await_main(answer, "a script in window " + label);
}

// Runs the app's loop, starting with `ready`. An ASSERT in `ready` returns from it only, and the
// loop would run on with nothing left to end it: a fatal failure there ends the loop at once.
// A loop still running after `limit` fails the test, naming `awaited`, and ends.
int run_bounded(shell::GtkShell& app, const std::string& awaited, std::chrono::milliseconds limit,
                const std::function<void()>& ready) {
  auto over = std::make_shared<bool>(false);
  app.post_main_after(limit, [&app, over, awaited, limit] {
    if (*over) return;
    ADD_FAILURE() << "the main loop still ran after " << limit.count() << " ms, waiting for " << awaited;
    app.exit(1);
  });
  const int status = app.run([&] {
    ready();
    if (::testing::Test::HasFatalFailure()) app.exit(1);
  });
  *over = true;
  return status;
}

// Opens the window and runs `checks` off the main thread, which keeps the windows going; the
// app ends after them. Each of the checks' waits has its own bound; `limit` bounds them all.
void run_with_driver(shell::GtkShell& app, const shell::WindowConfig& window, const std::function<void()>& checks,
                     std::chrono::milliseconds limit = quorvane::testing::scaled(std::chrono::minutes(2))) {
  std::thread driver;
  int status = run_bounded(app, "the checks run beside window " + window.label, limit, [&] {
    ASSERT_TRUE(app.create_window(window));
    driver = std::thread([&] {
      checks();
      app.post_main([&] { app.exit(0); });
    });
  });
  if (driver.joinable()) driver.join();
  EXPECT_EQ(status, 0);
}

// Plays the user at the open dialog: waits for it to open, selects `file` and presses Open, and
// does so again while the dialog stays (one still loading its folder keeps the answer back).
// The test's overall time limit ends a dialog that never opens.
void answer_open_dialog(const std::filesystem::path& file, bool answered = false) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data)) dialog = GTK_WIDGET(item->data);
  }
  g_list_free(windows);
  if (dialog == nullptr && answered) return;
  if (dialog != nullptr) {
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), file.c_str());
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  }
  g_timeout_add(kPollMs, +[](gpointer data) -> gboolean {
    auto* retry = static_cast<std::pair<std::filesystem::path, bool>*>(data);
    answer_open_dialog(retry->first, retry->second);
    delete retry;
    return G_SOURCE_REMOVE;
  }, new std::pair<std::filesystem::path, bool>(file, answered || dialog != nullptr));
}


// The main window on the library route.
shell::WindowConfig library_window() {
  shell::WindowConfig main;
  main.label = "main";
  main.title = "quorvane";
  main.route = "library";
  main.width = 800;
  main.height = 600;
  return main;
}

// Where the page's players stood, for a test that did not finish: a stalled one shows how far
// it got and what it had; the sound server, whether it still answers and plays; and the media
// server's connections, whether a transfer is held up on either side.
constexpr const char* kPlayersProbe = R"(
    return {media_port: new URL(window.__QO_MEDIA_BASE__).port, players: Array.from(document.querySelectorAll('video, audio')).map(v => ({
      id: v.id, time: v.currentTime, duration: v.duration, paused: v.paused, ended: v.ended,
      ready: v.readyState, network: v.networkState, error: v.error && v.error.message,
      buffered: Array.from({length: v.buffered.length}, (_, i) => [v.buffered.start(i), v.buffered.end(i)])}))};)";

std::string command_output(const std::string& program, const std::vector<std::string>& args) {
  SubprocessOptions command;
  command.program = program;
  command.args = args;
  command.time_limit = std::chrono::seconds(5);
  auto done = run(command);
  return fmt::format("{} {}: ", program, fmt::join(args, " ")) +
         (done ? (done->success() ? done->stdout_text : "failed: " + done->stderr_text) : done.error()) + "\n";
}

std::string players_and_peers(const Result<std::string>& probe) {
  if (!probe) return "unknown (" + probe.error() + ")\n";
  std::string state = *probe + "\n";
  const auto answer = nlohmann::json::parse(*probe, nullptr, false);
  if (const std::string port = answer.is_object() ? answer.value("media_port", "") : ""; !port.empty()) {
    state += command_output("ss", {"-tni", "state", "all", "( sport = :" + port + " or dport = :" + port + " )"});
  }
  return state + command_output("pactl", {"info"}) + command_output("pactl", {"list", "sink-inputs"});
}

// Opens the main window on the library route and runs the steps in it, one after another;
// fails the test if they have not all answered within `limit`, saying where the players stood.
// A step still running then answers into nothing: its answer may come after this has returned.
void run_in_main_window(shell::GtkShell& app, const std::vector<Script>& steps,
                        quorvane::testing::LogCapture& log, std::chrono::milliseconds limit) {
  struct Progress {
    size_t next = 0;
    bool over = false;  // the guard fired or the run ended: later answers are dropped
  };
  auto progress = std::make_shared<Progress>();
  std::function<void()> run_next = [&] {
    if (progress->next == steps.size() || ::testing::Test::HasFatalFailure()) {
      progress->over = true;
      app.exit(0);
      return;
    }
    const Script& step = steps[progress->next++];
    app.run_script("main", step.body, [&, progress](Result<std::string> result) {
      if (progress->over) return;
      // The first script may start in the blank document that the page's load then replaces.
      if (progress->next == 1 && !result && result.error().find("no longer reachable") != std::string::npos) {
        progress->next = 0;
        app.post_main_after(std::chrono::milliseconds(100), run_next);
        return;
      }
      step.check(result);
      run_next();
    });
  };
  // A guard against a step that never answers.
  app.post_main_after(limit, [&, progress] {
    if (progress->over) return;
    progress->over = true;
    auto report = [&, stopped_at = progress->next](const Result<std::string>& probe) {
      std::string lines;
      for (const auto& line : log.lines()) lines += line;
      const std::string awaited = stopped_at == 0 ? "the window's first script" : steps[stopped_at - 1].what;
      ADD_FAILURE() << "display test did not finish within " << limit.count() << " ms; stopped at step " << stopped_at
                    << ", waiting for " << awaited << "; the players: " << players_and_peers(probe) << "the log:\n"
                    << lines;
      app.exit(1);
    };
    auto reported = std::make_shared<bool>(false);
    app.run_script("main", kPlayersProbe, [report, reported](Result<std::string> probe) {
      if (*reported) return;
      *reported = true;
      report(probe);
    });
    app.post_main_after(std::chrono::seconds(5), [report, reported] {
      if (*reported) return;
      *reported = true;
      report(fail("the page did not answer"));
    });
  });
  int status = app.run([&] {
    if (auto made = app.create_window(library_window()); !made) {
      ADD_FAILURE() << "the main window did not open: " << made.error();
      progress->over = true;
      app.exit(1);
      return;
    }
    run_next();
  });
  progress->over = true;
  EXPECT_EQ(progress->next, steps.size());
  EXPECT_EQ(status, 0);
}

}  // namespace

TEST_F(GtkShellTest, PageInvokesListensEmitsAndPlaysMedia) {
  RealClock clock;
  TaskRuntime runtime(clock, 2);
  std::unique_ptr<shell::GtkShell> app;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  shell::GtkShellOptions options;
  options.application_id = "org.quorvane.test" + std::to_string(getpid());
  options.dispatch = [&](ipc::Invoke invoke) { dispatcher->dispatch(std::move(invoke)); };
  options.library_folder = [&] { return std::optional(library); };
  options.runtime = &runtime;
  options.command_names = [&] {
    auto names = dispatcher->registered();
    return std::vector<std::string>(names.begin(), names.end());
  };
  app = std::make_unique<shell::GtkShell>(options);
  dispatcher = std::make_unique<commands::Dispatcher>(*app, runtime);
  // The bodies are stand-ins that echo what reached them, not the commands' own replies.
  dispatcher->check_replies(false);
  dispatcher->add("get_media", [](commands::CommandContext& ctx, const commands::IdArgs& args) -> Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json{{"id", args.id}, {"window", ctx.window_label()}};
  });
  quorvane::testing::LogCapture log;
  nlohmann::json heard;
  app->listen("test:from-page", [&](const nlohmann::json& payload) { heard = payload; });

  // How long the page waits for the clip to play, stretched on a busy machine.
  const std::string play_limit_ms = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(quorvane::testing::scaled(std::chrono::seconds(20))).count());
  std::vector<Script> steps = {
      // Wait until the embedded page has loaded in the main window.
      {"the page loaded", R"(for (let i = 0; i < 200; i++) {
            if (location.protocol === 'quorvane:' && document.readyState === 'complete' && document.getElementById('root')) return location.href;
            await new Promise(r => setTimeout(r, 50));
          }
          return 'not loaded: ' + location.href;)",
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(*r, "\"quorvane://localhost/index.html#library\"");
       }},
      {"a command's reply", with_calls(R"(return await window.__qoCall('get_media', {id: 'abc'}, window.__QO_INVOKE_KEY__);)"),
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(nlohmann::json::parse(*r), nlohmann::json::parse(R"({"ok":true,"value":{"id":"abc","window":"main"}})"));
       }},
      {"the refusal of a wrong key", with_calls(R"(return await window.__qoCall('get_media', {id: 'abc'}, 'not-the-key');)"),
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(nlohmann::json::parse(*r), nlohmann::json::parse(R"({"ok":false,"error":"invalid invoke key"})"));
       }},
      // The page is told which commands it may call: the dispatcher's and the shell's own.
      {"the page's command list", R"(return window.__QO_COMMANDS__;)",
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(nlohmann::json::parse(*r), nlohmann::json::parse(R"(["get_media","plugin:dialog|open","plugin:window|set_size","plugin:window|follow_pointer","plugin:window|painted"])"));
       }},
      {"the reply to an unknown command", with_calls(R"(return await window.__qoCall('capture_start', {}, window.__QO_INVOKE_KEY__);)"),
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(nlohmann::json::parse(*r)["error"], "Command capture_start not found");
       }},
      // The library window renders in the web view (its commands are not registered here, so
      // it shows their errors and keeps working).
      {"the library header drawn", R"(for (let i = 0; i < 200; i++) {
            const title = document.querySelector('.qo-header-title');
            if (title) return title.textContent;
            await new Promise(r => setTimeout(r, 50));
          }
          return 'no library header';)",
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(*r, "\"Library\"");
       }},
      // Arm a listener, then have the back end broadcast; the next step awaits it.
      {"the event listener armed", R"(const previous = window.__qoDispatchEvent;
          window.__qoHeard = new Promise(resolve => {
            window.__qoDispatchEvent = (name, payload) => { if (name === 'test:hello') resolve(payload); if (previous) previous(name, payload); };
          });
          return true;)",
       [&](const Result<std::string>&) { (void)app->emit_all("test:hello", {{"n", 42}}); }},
      {"the event from the back end", R"(return await window.__qoHeard;)",
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(*r, R"({"n":42})");
       }},
      {"the page's event sent", R"(return await window.webkit.messageHandlers.qoEmit.postMessage({event: 'test:from-page', payload: {x: 1}, key: window.__QO_INVOKE_KEY__});)",
       [&](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(heard, nlohmann::json::parse(R"({"x":1})"));
       }},
      // The shell's native open dialog: the page asks, the user picks a file, the page gets its path.
      {"the open dialog asked for", with_calls(R"(window.__qoPicked = window.__qoCall('plugin:dialog|open', {multiple: true, title: 'Import media'}, window.__QO_INVOKE_KEY__);
          return true;)"),
       [&](const Result<std::string>&) { answer_open_dialog(library / "my clip.mp4"); }},
      {"the file picked in the open dialog", R"(return await window.__qoPicked;)",
       [&](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         auto picked = nlohmann::json::parse(*r);
         EXPECT_EQ(picked["ok"], true) << *r;
         EXPECT_EQ(picked["value"], nlohmann::json::array({(library / "my clip.mp4").string()})) << *r;
       }},
      // Navigation to another origin is refused: the page stays where it is. A refusal is an
      // event that does not happen, so this one step waits a set time for it.
      {"a navigation elsewhere refused", R"(location.href = 'http://127.0.0.1:9/elsewhere'; await new Promise(r => setTimeout(r, 500)); return location.protocol;)",
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(*r, "\"quorvane:\"");
       }},
      // The media scheme answers with its headers and a byte range.
      {"a byte range of the media scheme", R"(const answer = await new Promise(resolve => {
            const request = new XMLHttpRequest();
            request.open('GET', 'media://localhost/my%20clip.mp4');
            request.setRequestHeader('Range', 'bytes=0-9');
            request.responseType = 'arraybuffer';
            request.onload = () => resolve({status: request.status, type: request.getResponseHeader('Content-Type'), bytes: request.response.byteLength});
            request.onerror = () => resolve('failed');
            request.send();
          });
          return answer;)",
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(nlohmann::json::parse(*r), nlohmann::json::parse(R"({"status":206,"type":"video/mp4","bytes":10})"));
       }},
      // A library video plays its first second through the loopback media route.
      {"the short clip playing its first second", R"(const video = document.createElement('video');
          video.muted = true;
          video.src = window.__QO_MEDIA_BASE__ + 'my%20clip.mp4?key=' + encodeURIComponent(window.__QO_MEDIA_KEY__);
          document.body.appendChild(video);
          const outcome = await new Promise(resolve => {
            const timer = setTimeout(() => resolve('timed out at ' + video.currentTime + ' error ' + (video.error && video.error.code)), )" +
           play_limit_ms + R"();
            video.addEventListener('timeupdate', () => { if (video.currentTime >= 1) { clearTimeout(timer); resolve('played'); } });
            video.addEventListener('error', () => { clearTimeout(timer); resolve('error ' + (video.error && video.error.code)); });
            video.play().catch(e => resolve('play failed: ' + e));
          });
          return {outcome, duration: Math.round(video.duration)};)",
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(nlohmann::json::parse(*r), nlohmann::json::parse(R"({"outcome":"played","duration":3})"));
       }},
  };

  run_in_main_window(*app, steps, log, quorvane::testing::scaled(std::chrono::minutes(2)));
  runtime.shutdown();
}

// Replies that come long after their calls (an import, a transcription) while other calls come
// and go, as in a batch import: WebKit keeps the script context of a message only briefly, so a
// late reply must not lean on it. Every reply reaches its caller and both processes live on.
TEST_F(GtkShellTest, LateRepliesReachThePageWhileOtherCallsComeAndGo) {
  RealClock clock;
  TaskRuntime runtime(clock, 2);
  std::mutex held_mutex;
  std::vector<std::shared_ptr<ipc::ReplyChannel>> held;
  shell::GtkShellOptions options;
  options.application_id = "org.quorvane.test.late" + std::to_string(getpid());
  options.library_folder = [&] { return std::optional(library); };
  options.runtime = &runtime;
  options.dispatch = [&](ipc::Invoke invoke) {
    if (invoke.command == "hold") {
      std::lock_guard lock(held_mutex);
      held.push_back(invoke.reply);
      return;
    }
    if (invoke.command == "release") {
      std::vector<std::shared_ptr<ipc::ReplyChannel>> due;
      {
        std::lock_guard lock(held_mutex);
        due.swap(held);
      }
      // Answered from the pool's threads, as command handlers answer.
      for (std::size_t i = 0; i < due.size(); ++i) {
        runtime.spawn_blocking([reply = due[i], i] {
          // Many names and texts of their own, as a list of library items has.
          nlohmann::json items = nlohmann::json::array();
          for (std::size_t k = 0; k < 200; ++k) {
            items.push_back({{"id", fmt::format("item-{}-{}", i, k)},
                             {fmt::format("field{}x{}", i, k), fmt::format("value {} of {}", k, i)},
                             {"title", std::string(20 + k, 'x')}});
          }
          reply->resolve(nlohmann::json{{"n", i}, {"items", items}}.dump());
        });
      }
      invoke.reply->resolve(std::to_string(due.size()));
      return;
    }
    invoke.reply->resolve(R"({"quick":true})");
  };
  shell::GtkShell app(options);
  quorvane::testing::LogCapture log;
  const std::vector<Script> steps = {
      {"the page loaded", R"(for (let i = 0; i < 400; i++) {
            if (location.protocol === 'quorvane:' && document.readyState === 'complete') return 'loaded';
            await new Promise(r => setTimeout(r, 50));
          }
          return 'not loaded';)",
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(*r, "\"loaded\"");
       }},
      // Each round leaves calls unanswered over several seconds, so that they came in several
      // of WebKit's script contexts (set pauses: the hazard is the time itself), then answers
      // them all at once while quick calls arrive. A message without an id is refused at once.
      {"the late replies and the quick ones", with_calls(R"(const call = (cmd) => window.__qoCall(cmd, {}, window.__QO_INVOKE_KEY__);
          let answered = 0, quick = 0;
          for (let round = 0; round < 2; round++) {
            const waiting = [];
            for (let spell = 0; spell < 6; spell++) {
              for (let i = 0; i < 4; i++) waiting.push(call('hold'));
              await new Promise(r => setTimeout(r, 1200));
            }
            const quickOnes = [];
            for (let i = 0; i < 24; i++) quickOnes.push(call('ping'));
            await call('release');
            for (const reply of await Promise.all(waiting)) if (reply.ok && Array.isArray(reply.value.items)) answered++;
            for (const reply of await Promise.all(quickOnes)) if (reply.ok && reply.value.quick) quick++;
          }
          const unnamed = await window.webkit.messageHandlers.qoInvoke.postMessage({cmd: 'ping', args: {}, key: window.__QO_INVOKE_KEY__});
          return {answered, quick, unnamed};)"),
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(nlohmann::json::parse(*r), nlohmann::json::parse(R"({"answered":48,"quick":48,"unnamed":{"ok":false,
                   "error":"the message must be {\"cmd\": text, \"args\": object, \"key\": text, \"id\": text}"}})"));
       }},
      // The web process still runs the page.
      {"the page still running", R"(return document.readyState;)",
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(*r, "\"complete\"");
       }},
  };
  run_in_main_window(app, steps, log, quorvane::testing::scaled(std::chrono::minutes(3)));
  runtime.shutdown();
}

// The frame of `file` at `seconds`, scaled to 32x18, as RGBA bytes.
std::vector<int> frame_at(const std::filesystem::path& file, double seconds) {
  SubprocessOptions grab;
  grab.program = "ffmpeg";
  grab.args = {"-v", "error", "-ss", std::to_string(seconds), "-i", file.string(), "-frames:v", "1",
               "-vf", "scale=32:18", "-pix_fmt", "rgba", "-f", "rawvideo", "-"};
  auto grabbed = run(grab);
  if (!grabbed || !grabbed->success()) return {};
  return std::vector<int>(grabbed->stdout_text.begin(), grabbed->stdout_text.end());
}

double picture_distance(const std::vector<int>& a, const std::vector<int>& b) {
  if (a.size() != b.size() || a.empty()) return 1e18;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;  // alpha
    const double d = (a[i] & 0xff) - (b[i] & 0xff);
    sum += d * d;
  }
  return sum;
}

// A 20 s 720p clip of more than 10 MB whose index follows its media data (the player must read
// the file's end first) plays to its end, with its sound, in the real web view, and a seek to
// 17 s after the end shows the frame at 17 s.
TEST_F(GtkShellTest, ALongClipWithItsIndexAtTheEndPlaysToItsEndAndSeeks) {
  const auto clip = library / "long take.mp4";
  SubprocessOptions make_clip;
  make_clip.program = "ffmpeg";
  make_clip.args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1280x720:rate=30:duration=20,hue=H=2*PI*t/20", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    "-b:v", "5M", "-minrate", "5M", "-maxrate", "5M", "-bufsize", "5M", "-x264-params", "nal-hrd=cbr",
                    "-c:a", "aac", "-shortest", clip.string()};
  auto made = run(make_clip);
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  ASSERT_GT(std::filesystem::file_size(clip), 10u << 20);

  RealClock clock;
  TaskRuntime runtime(clock, 2);
  shell::GtkShellOptions options;
  options.application_id = "org.quorvane.test.long" + std::to_string(getpid());
  options.dispatch = [](ipc::Invoke) {};
  options.library_folder = [&] { return std::optional(library); };
  options.runtime = &runtime;
  shell::GtkShell app(options);
  quorvane::testing::LogCapture log;
  const std::vector<Script> steps = {
      {"the page loaded", R"(for (let i = 0; i < 400; i++) {
            if (location.protocol === 'quorvane:' && document.readyState === 'complete') return 'loaded';
            await new Promise(r => setTimeout(r, 50));
          }
          return 'not loaded';)",
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(*r, "\"loaded\"");
       }},
      // With its sound, at its own speed, as the clip page plays it: the sound server's clock
      // drives playback (ctest runs this suite beside a private one).
      {"the long clip playing to its end", R"(const video = document.createElement('video');
          video.id = 'long';
          video.controls = true;
          video.crossOrigin = 'anonymous';
          video.src = window.__QO_MEDIA_BASE__ + 'long%20take.mp4?key=' + encodeURIComponent(window.__QO_MEDIA_KEY__);
          document.body.appendChild(video);
          const outcome = await new Promise(resolve => {
            video.addEventListener('ended', () => resolve('ended'));
            video.addEventListener('error', () => resolve('error ' + (video.error && video.error.message)));
            video.play().catch(e => resolve('play failed: ' + e));
          });
          return {outcome, time: Math.round(video.currentTime), duration: Math.round(video.duration)};)",
       [](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(nlohmann::json::parse(*r), nlohmann::json::parse(R"({"outcome":"ended","time":20,"duration":20})"));
       }},
      {"the seek to 17 s shown", R"(const video = document.getElementById('long');
          video.currentTime = 17;
          await new Promise(resolve => {
            const settled = () => { if (!video.seeking && Math.abs(video.currentTime - 17) < 0.05) resolve(); };
            video.addEventListener('seeked', settled);
          });
          const canvas = document.createElement('canvas');
          canvas.width = 32;
          canvas.height = 18;
          const g = canvas.getContext('2d');
          g.drawImage(video, 0, 0, 32, 18);
          return Array.from(g.getImageData(0, 0, 32, 18).data);)",
       [&](const Result<std::string>& r) {
         ASSERT_TRUE(r) << r.error();
         const auto shown = nlohmann::json::parse(*r).get<std::vector<int>>();
         const double at17 = picture_distance(shown, frame_at(clip, 17));
         const double at12 = picture_distance(shown, frame_at(clip, 12));
         EXPECT_LT(at17, at12 / 2) << "the frame shown is not the one at 17 s";
       }},
  };
  run_in_main_window(app, steps, log, quorvane::testing::scaled(std::chrono::minutes(2)));
  runtime.shutdown();
}

// A window the user cannot resize still follows the sizes it is given, smaller ones included (a
// bar that widened under the pointer narrows again); a page drags its own window, the point it
// holds put under the pointer, with its arguments checked; and a window moved while hidden shows
// where it was moved.
TEST_F(GtkShellTest, AFixedSizeWindowNarrowsAgainAndMovesWhereItIsAsked) {
  RealClock clock;
  TaskRuntime runtime(clock, 2);
  shell::GtkShell app(quiet_shell(runtime, "fixed"));

  // Polls the shell from the driver's thread until `ready` holds.
  auto until = [](const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(10));
    while (!ready()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  auto size_is = [&](int width, int height) {
    return until([&] {
      auto size = app.outer_size("bar");
      return size && size->width == width && size->height == height;
    });
  };
  auto place_is = [&](int x, int y) {
    return until([&] {
      auto at = app.outer_position("bar");
      return at && at->x == x && at->y == y;
    });
  };
  auto script = [&](const std::string& body, bool calls = true) {
    return script_from_driver(app, "bar", calls ? with_calls(body) : body);
  };
  auto checks = [&] {
    EXPECT_TRUE(size_is(190, 54)) << "as built";
    ASSERT_TRUE(app.set_inner_size("bar", {420, 54}));
    EXPECT_TRUE(size_is(420, 54)) << "widened";
    ASSERT_TRUE(app.set_inner_size("bar", {190, 54}));
    EXPECT_TRUE(size_is(190, 54)) << "narrowed again";

    // The page's own script is running once its view is drawn (it takes over the reply hook).
    ASSERT_TRUE(until([&] {
      auto loaded = script("return document.querySelector('.qo-controls') !== null;", false);
      return loaded && *loaded == "true";
    }));
    // The pointer at (330, 214), the page held 30 x 14 into its window.
    auto warped = std::make_shared<std::promise<Result<bool>>>();
    auto warp_done = warped->get_future();
    app.post_main([warped] {
      GdkDisplay* display = gdk_display_get_default();
      gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), gdk_display_get_default_screen(display),
                      330, 214);
      gdk_display_sync(display);
      warped->set_value(true);
    });
    auto warp = await_main(warp_done, "the pointer's move");
    ASSERT_TRUE(warp) << warp.error();
    auto moved = script(
        "return JSON.stringify(await window.__qoCall('plugin:window|follow_pointer', {grabX: 30, grabY: 14}, "
        "window.__QO_INVOKE_KEY__));");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_NE(moved->find("true"), std::string::npos) << *moved;
    EXPECT_TRUE(place_is(300, 200)) << "moved by its page";
    for (const char* wrong : {"{grabX: 'left', grabY: 0}", "{grabX: 1e9, grabY: 0}", "{grabX: 0, grabY: -1e6}", "{x: 0, y: 0}"}) {
      auto refused = script(std::string("return JSON.stringify(await window.__qoCall('plugin:window|follow_pointer', ") +
                            wrong + ", window.__QO_INVOKE_KEY__));");
      ASSERT_TRUE(refused) << refused.error();
      EXPECT_NE(refused->find("the arguments must be"), std::string::npos) << wrong << ": " << *refused;
    }
    EXPECT_TRUE(place_is(300, 200)) << "a refused move leaves it";

    ASSERT_TRUE(app.hide("bar"));
    ASSERT_TRUE(app.set_position("bar", {500, 400}));
    ASSERT_TRUE(app.show("bar"));
    EXPECT_TRUE(place_is(500, 400)) << "moved while hidden";
  };
  shell::WindowConfig bar;
  bar.label = "bar";
  bar.title = "bar";
  bar.route = "record-controls";
  bar.width = 190;
  bar.height = 54;
  bar.resizable = false;
  bar.decorated = false;
  bar.visible = true;
  bar.position = shell::LogicalPoint{100, 100};
  run_with_driver(app, bar, checks);
}


// The processes WebKit runs the pages in: this process's children of that name.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

TEST_F(GtkShellTest, APageWhoseProcessDiesIsLoadedAgain) {
  quorvane::testing::LogCapture log;
  RealClock clock;
  TaskRuntime runtime(clock, 2);
  shell::GtkShell app(quiet_shell(runtime, "crash"));

  auto until = [&](const std::string& body) {
    const auto end = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(30));
    for (;;) {
      auto answer = script_from_driver(app, "main", body);
      if (answer && *answer == "true") return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  auto checks = [&] {
    ASSERT_TRUE(until("return document.querySelector('#root > *') !== null;")) << "the page drew";
    ASSERT_TRUE(until("window.__qoBefore = true; return true;"));
    const auto pids = web_processes();
    ASSERT_FALSE(pids.empty()) << "no web process among the children";
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    EXPECT_TRUE(until("return window.__qoBefore === undefined && document.querySelector('#root > *') !== null;"))
        << "a new page drew";
    const auto lines = log.texts();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
      return line.find("the page of window main crashed: loading it again") != std::string::npos;
    }));
  };
  run_with_driver(app, library_window(), checks);
}

// Whether a window's page runs, so that the back end knows whether to wait for what it reports:
// it does while the page loads and once it is drawn, and no longer once its load failed, even
// after WebKit shows its error page in its place; a window that is not there has none.
TEST_F(GtkShellTest, AWindowKnowsWhetherItsPageRuns) {
  RealClock clock;
  TaskRuntime runtime(clock, 2);
  shell::GtkShell app(quiet_shell(runtime, "pageruns"));

  auto until = [&](const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(30));
    while (!ready()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  auto drawn = [&] {
    auto answer = script_from_driver(app, "main", "return document.querySelector('#root > *') !== null;");
    return answer && *answer == "true";
  };
  auto checks = [&] {
    EXPECT_TRUE(app.page_runs("main")) << "while it loads";
    ASSERT_TRUE(until(drawn)) << "the page drew";
    EXPECT_TRUE(app.page_runs("main")) << "drawn";
    EXPECT_FALSE(app.page_runs("no-such-window"));
    (void)script_from_driver(app, "main", "location.href = 'quorvane://localhost/no-such-page.html'; return true;");
    EXPECT_TRUE(until([&] { return !app.page_runs("main"); })) << "its load failed";
    // WebKit's error page loads after the failure: it is not the page.
    std::this_thread::sleep_for(quorvane::testing::scaled(std::chrono::seconds(1)));
    EXPECT_FALSE(app.page_runs("main")) << "the error page shown";
  };
  run_with_driver(app, library_window(), checks);
}

// An X server without a GPU (Xvfb) offers only Mesa's software GL. The shell knows it, and its
// pages are painted directly instead of composited through that GL, whose every frame would be
// rasterised on the processors a playing video shares with the rest of the machine. A window the
// screen shows through is still composited: painted directly, what turns see-through in its page
// kept its old paint.
TEST_F(GtkShellTest, PagesOfADisplayWithSoftwareGlAreNotCompositedThroughIt) {
  RealClock clock;
  TaskRuntime runtime(clock, 2);
  shell::GtkShell app(quiet_shell(runtime, "softwaregl"));
  bool software = false;
  std::vector<std::pair<bool, WebKitHardwareAccelerationPolicy>> policies;  // see-through, policy
  EXPECT_EQ(run_bounded(app, "the windows made", main_loop_limit(), [&] {
    software = shell::gtk_ops::gl_device_is_software(gdk_display_get_default());
    ASSERT_TRUE(app.create_window(library_window()));
    shell::WindowConfig overlay = library_window();
    overlay.label = "overlay";
    overlay.route = "popover";
    overlay.transparent = true;
    overlay.decorated = false;
    ASSERT_TRUE(app.create_window(overlay));
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) {
      GtkWidget* child = GTK_IS_BIN(at->data) ? gtk_bin_get_child(GTK_BIN(at->data)) : nullptr;
      if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
        policies.emplace_back(gtk_widget_get_app_paintable(GTK_WIDGET(at->data)) != FALSE,
                              webkit_settings_get_hardware_acceleration_policy(
                                  webkit_web_view_get_settings(WEBKIT_WEB_VIEW(child))));
      }
    }
    g_list_free(windows);
    app.post_main([&app] { app.exit(0); });
  }), 0);
  EXPECT_TRUE(software) << "Xvfb's GL is the software device";
  ASSERT_EQ(policies.size(), 2u);
  for (const auto& [see_through, policy] : policies) {
    EXPECT_EQ(policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, !see_through) << "see-through: " << see_through;
  }
}

// Whether a view has drawn anything yet is read from GTK's buffer after its draw: nothing, or
// only see-through paint, is not drawn; one opaque corner is; a draw of part of the view is not
// the whole view.
TEST_F(GtkShellTest, AViewThatDrewNothingIsToldFromOneThatDrew) {
  enum class Paint { Nothing, SeeThrough, OneCorner };
  struct Case {
    const char* name;
    Paint paint;
    bool part_only;
    bool expected;
  };
  const Case cases[] = {
      {"nothing", Paint::Nothing, false, false},
      {"see-through paint", Paint::SeeThrough, false, false},
      {"an opaque corner", Paint::OneCorner, false, true},
      {"a part of the view", Paint::OneCorner, true, false},
  };
  RealClock clock;
  TaskRuntime runtime(clock, 2);
  shell::GtkShell app(quiet_shell(runtime, "drewview"));
  struct Probe {
    Paint paint;
    bool part_only;
    std::vector<bool> answers;
  };
  std::vector<std::unique_ptr<Probe>> probes;
  EXPECT_EQ(run_bounded(app, "the views drawn", main_loop_limit(), [&] {
    for (const auto& c : cases) {
      auto* probe = probes.emplace_back(std::make_unique<Probe>(Probe{c.paint, c.part_only, {}})).get();
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_widget_set_visual(window, gdk_screen_get_rgba_visual(gdk_screen_get_default()));
      gtk_widget_set_app_paintable(window, TRUE);
      gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
      GtkWidget* area = gtk_drawing_area_new();
      gtk_container_add(GTK_CONTAINER(window), area);
      g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                         const auto* p = static_cast<Probe*>(data);
                         if (p->paint == Paint::SeeThrough) cairo_set_source_rgba(cr, 1, 1, 1, 0);
                         if (p->paint == Paint::OneCorner) cairo_set_source_rgba(cr, 0.2, 0.4, 0.6, 1);
                         if (p->paint != Paint::Nothing) {
                           cairo_rectangle(cr, 118, 78, 2, 2);
                           cairo_fill(cr);
                         }
                         return FALSE;
                       }),
                       probe);
      g_signal_connect_after(area, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer data) -> gboolean {
                               static_cast<Probe*>(data)->answers.push_back(shell::gtk_ops::drew_whole_view(widget, cr));
                               return FALSE;
                             }),
                             probe);
      gtk_widget_show_all(window);
      if (c.part_only) {
        g_timeout_add(300, +[](gpointer data) -> gboolean {
          auto* w = static_cast<GtkWidget*>(data);
          static_cast<Probe*>(g_object_get_data(G_OBJECT(w), "probe"))->answers.clear();
          gtk_widget_queue_draw_area(w, 100, 60, 20, 20);
          return G_SOURCE_REMOVE;
        }, area);
        g_object_set_data(G_OBJECT(area), "probe", probe);
      }
    }
    app.post_main_after(std::chrono::milliseconds(1500), [&app] { app.exit(0); });
  }), 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(probes[i]->answers.empty()) << "the view drew";
    EXPECT_EQ(probes[i]->answers.back(), cases[i].expected);
  }
}

// The main context outlives a shell: a timer the shell left pending must not run in a later
// shell's loop, where what it refers to is gone.
TEST_F(GtkShellTest, ATimerOfAShellThatIsGoneNeverRuns) {
  RealClock clock;
  TaskRuntime runtime(clock, 2);
  bool ran = false;
  {
    shell::GtkShell first(quiet_shell(runtime, "timerfirst"));
    EXPECT_EQ(run_bounded(first, "the first shell's end", main_loop_limit(), [&] {
      first.post_main_after(std::chrono::milliseconds(100), [&ran] { ran = true; });
      first.post_main([&first] { first.exit(0); });
    }), 0);
  }
  shell::GtkShell second(quiet_shell(runtime, "timersecond"));
  EXPECT_EQ(run_bounded(second, "the second shell's end", main_loop_limit(), [&] {
    second.post_main_after(std::chrono::milliseconds(500), [&second] { second.exit(0); });
  }), 0);
  EXPECT_FALSE(ran);
}

// Ends the process, failing the test with `what`, when the scope is still running after `limit`:
// for a wait the test cannot bound itself, such as a destructor joining a thread.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::milliseconds limit)
      : thread_([this, what = std::move(what), limit] {
          std::unique_lock lock(mutex_);
          if (!ended_.wait_for(lock, limit, [this] { return done_; })) {
            ADD_FAILURE() << "still waiting after " << limit.count() << " ms for " << what;
            std::fflush(stdout);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

// A shell ended just after it was made ends, its loop never run: its media server's thread may
// not serve yet then, and a server stopped before it serves would serve on unseen.
TEST_F(GtkShellTest, AShellEndedAsSoonAsItIsMadeEnds) {
  RealClock clock;
  TaskRuntime runtime(clock, 2);
  Watchdog watchdog("shells ended as soon as they were made", main_loop_limit());
  for (int i = 0; i < 20; ++i) shell::GtkShell brief(quiet_shell(runtime, "brief" + std::to_string(i)));
}
