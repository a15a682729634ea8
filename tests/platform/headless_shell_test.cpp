// The headless shell: its JSON-lines bridge, windows with focus and close behaviour, monitors, tray,
// set-up and the quit at the end of input.
#include "platform/headless/headless_shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "platform/page_bridge.h"

#include "tests/support/headless_harness.h"

namespace velmora::platform {
namespace {

using testing::HeadlessHarness;

// A handler that answers "echo" with its arguments, "fail" with a rejection and knows nothing else.
bool echo_handler(Shell&, CommandCall call) {
  // The comma runs the reply first and then returns true, which tells the shell that the call was
  // taken.
  if (call.name == "echo") return call.reply->resolve(call.args), true;
  if (call.name == "fail") return call.reply->reject(nlohmann::json("it broke")), true;
  // Answers the same call twice on purpose. Only the first answer, 1, may reach the output, as the
  // case with id 6 checks.
  if (call.name == "twice") {
    call.reply->resolve_text("1");
    call.reply->resolve_text("2");
    return true;
  }
  // False leaves the answer to the shell, which rejects the call as a command not found. Names
  // match exactly, so "Echo" ends up here.
  return false;
}

void with_echo(HeadlessShell& shell) { shell.set_command_handler(echo_handler); }

TEST(HeadlessBridgeTest, AnswersEachLineWithItsIdAndNothingElse) {
  HeadlessHarness h(with_echo);
  struct Case {
    std::string line;
    std::string answer;  // empty: the line gets no answer at all
  };
  // Answers are compared as exact text. Object keys come out sorted, so b and a return as a and b,
  // and missing or null arguments reach the handler as an empty object. Only text and whole
  // numbers count as ids: 7.5, true, null, lists and objects get no answer. The 600 nested
  // brackets pass the limit of 512, yet the id before them is still read and answered.
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"echo","args":{"b":2,"a":[true,null]}})", R"({"id":1,"ok":{"a":[true,null],"b":2}})"},
      {R"({"id":2,"cmd":"echo"})", R"({"id":2,"ok":{}})"},
      {R"({"id":3,"cmd":"echo","args":null})", R"({"id":3,"ok":{}})"},
      {R"({"id":4,"cmd":"fail","args":{}})", R"({"id":4,"error":"it broke"})"},
      {R"({"id":5,"cmd":"Echo","args":{}})", R"({"id":5,"error":"Command Echo not found"})"},
      {R"({"id":6,"cmd":"twice"})", R"({"id":6,"ok":1})"},
      {R"({"id":7.5,"cmd":"echo"})", ""},
      {R"({"id":8})", R"({"id":8,"error":"the call has no command name"})"},
      {R"({"id":9,"cmd":"echo","args":[1]})", R"({"id":9,"error":"the arguments of a call must be a JSON object"})"},
      {R"({"cmd":"echo"})", ""},
      // Text ids are answered as text, whole numbers as numbers, even the largest.
      {R"({"id":"10","cmd":"echo"})", R"({"id":"10","ok":{}})"},
      {R"({"id":"a\"b","cmd":"echo"})", R"({"id":"a\"b","ok":{}})"},
      {R"({"id":18446744073709551615,"cmd":"echo"})", R"({"id":18446744073709551615,"ok":{}})"},
      {R"({"id":-3,"cmd":"echo"})", R"({"id":-3,"ok":{}})"},
      // Broken after a readable id: the caller hears of it instead of waiting for ever.
      {R"({"id":11,"cmd":"echo","args":{"a":)", R"({"id":11,"error":"the call is not valid JSON"})"},
      {R"({"id":"12","cmd":"echo"} trailing)", R"({"id":"12","error":"the call is not valid JSON"})"},
      {R"({"id":13,"cmd":"echo","args":)" + std::string(600, '[') + std::string(600, ']') + "}",
       R"({"id":13,"error":"the call is nested deeper than 512 levels"})"},
      // No id to answer to.
      {R"({"cmd":"echo","id":)", ""},
      {R"({"id":true,"cmd":"echo"})", ""},
      {R"({"id":{"n":1},"cmd":"echo"})", ""},
      {R"({"id":null,"cmd":"echo"})", ""},
      {R"({"id":[1],"cmd":"echo"})", ""},
      {R"(not json)", ""},
      {R"([1,2])", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) h.send_line(c.line);
  h.send_line(R"({"id":99,"cmd":"echo"})");
  h.answer(99);  // lines are handled in order, so every earlier one is done

  std::vector<std::string> expected;
  // Lines without an answer add nothing here, so an unexpected reply to one of them breaks the
  // comparison of the whole output.
  for (const auto& c : cases)
    if (!c.answer.empty()) expected.push_back(c.answer);
  expected.push_back(R"({"id":99,"ok":{}})");
  EXPECT_EQ(h.lines(), expected);
}

TEST(HeadlessBridgeTest, WithoutAHandlerEveryCommandIsUnknown) {
  HeadlessHarness h;
  // The harness was given no handler, and the call is still answered, so a page does not wait for
  // a reply that will not come.
  EXPECT_EQ(h.call("anything")["error"], "Command anything not found");
}

TEST(HeadlessBridgeTest, EventsAreLinesOfTheirOwn) {
  HeadlessHarness h(with_echo);
  ASSERT_TRUE(h.shell().emit("widget-shown", nlohmann::json::object()).ok());
  ASSERT_TRUE(h.shell().emit("provider-start-failed", "no \"root\"").ok());
  // Waiting for the second event is enough, as lines are written in the order they were emitted.
  h.events("provider-start-failed", 1);
  EXPECT_EQ(h.lines(), (std::vector<std::string>{R"({"event":"widget-shown","payload":{}})",
                                                 R"({"event":"provider-start-failed","payload":"no \"root\""})"}));
}

TEST(HeadlessBridgeTest, EndOfInputQuitsOnceEveryCallIsAnswered) {
  // Carries the reply out of the handler to the test's thread. It can be set only once, so the
  // test must send a single call.
  std::promise<std::shared_ptr<CommandReply>> held;
  HeadlessHarness h([&](HeadlessShell& shell) {
    shell.set_command_handler([&](Shell&, CommandCall call) {
      held.set_value(call.reply);  // answered later, as a pool task would
      return true;
    });
  });
  h.send_line(R"({"id":1,"cmd":"slow"})");
  h.shell().close_input();
  // Blocks until the handler has the call, so the input is already closed while an answer is still
  // owed.
  auto reply = held.get_future().get();
  h.shell().sync();
  EXPECT_TRUE(h.shell().window("none") == nullptr);  // still running: the call is open
  // This answers the last open call, and only then may the loop end. Its line must still be
  // written before the program stops.
  reply->resolve_text("null");
  EXPECT_EQ(h.exit_code(), 0);
  EXPECT_EQ(h.lines(), std::vector<std::string>{R"({"id":1,"ok":null})"});
}

TEST(HeadlessBridgeTest, EndOfInputRunsTheQuitHandler) {
  HeadlessHarness h([](HeadlessShell& shell) {
    // With a quit handler set, the end of the input no longer ends the program by itself: the
    // handler decides, here with code 7 in place of 0. What it emits before exit is still written.
    shell.set_quit_request_handler([](Shell& app) {
      (void)app.emit("quitting", nullptr);
      app.exit(7);
    });
  });
  h.shell().close_input();
  EXPECT_EQ(h.exit_code(), 7);
  EXPECT_EQ(h.lines(), std::vector<std::string>{R"({"event":"quitting","payload":null})"});
}

// Runs an echoing shell that reads `input` from a pipe, written by a thread of its own, to its end;
// gives the output lines.
std::vector<std::string> run_on_piped_input(const std::string& input) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  std::vector<std::string> out;
  HeadlessOptions options;
  options.input_fd = fds[0];
  options.output = [&](const std::string& line) { out.push_back(line); };
  HeadlessShell shell(options);
  shell.set_command_handler(echo_handler);
  // The writer needs its own thread: a pipe holds far less than the 16 MiB some inputs have, so
  // writing it all before run() starts to read would block for ever.
  std::thread writer([&] {
    for (size_t at = 0; at < input.size();) {
      // A write may take only part of the data, so the next one goes on from where it stopped.
      ssize_t n = ::write(fds[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  // Returns once the writer has closed its end and the calls are answered, so the join that
  // follows does not wait long.
  const int code = shell.run({});
  writer.join();
  ::close(fds[0]);
  // A bad exit code becomes one more line, so the callers' single comparison of the output catches
  // it too.
  if (code != 0) out.push_back("exit code " + std::to_string(code));
  return out;
}

TEST(HeadlessBridgeTest, ReadsLinesFromADescriptorUntilItEnds) {
  // Three forms of line in one input: one ended by a carriage return and newline, an empty one
  // that gets no answer, and a last one with no newline, which must be handled when the input
  // ends.
  EXPECT_EQ(run_on_piped_input("{\"id\":1,\"cmd\":\"echo\",\"args\":{\"x\":1}}\r\n\n{\"id\":2,\"cmd\":\"echo\"}"),
            (std::vector<std::string>{R"({"id":1,"ok":{"x":1}})", R"({"id":2,"ok":{}})"}));
}

TEST(HeadlessBridgeTest, ALineOverTheLimitIsRefusedWithItsIdAndTheNextOneAnswered) {
  std::string input = R"({"id":"big","cmd":"echo","args":{"blob":")";
  // The filler alone is as long as the limit, so the text around it takes the line over. The id
  // stands at the front, where it can be read without keeping the whole line.
  input.append(kMaxBridgeCall, 'x');
  input += "\"}}\n{\"id\":2,\"cmd\":\"echo\"}\n";
  // One byte over the limit and blank. A short blank line is passed over in silence, but an
  // overlong one is reported, with a null id.
  input += std::string(kMaxBridgeCall + 1, ' ') + "\n";  // no id at all: refused without one
  EXPECT_EQ(run_on_piped_input(input), (std::vector<std::string>{R"({"id":"big","error":"the call is longer than 16 MiB"})",
                                                                  R"({"id":2,"ok":{}})",
                                                                  R"({"id":null,"error":"the call is longer than 16 MiB"})"}));
}

// Work held for the bridge runs once the calls waiting in the input when it opened are answered, and
// does not wait for input that has not come: nothing more is written until it has run.
TEST(HeadlessBridgeTest, HeldWorkRunsAfterTheCallsWaitingAtTheStartAndWithoutFurtherInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string waiting = "{\"id\":1,\"cmd\":\"echo\"}\n{\"id\":2,\"cmd\":\"echo\"}\n";
  // Written before run(), so both calls are already waiting when the bridge opens. They are short
  // enough for the pipe to take them without a reader.
  ASSERT_EQ(::write(fds[1], waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
  std::mutex mutex;
  std::vector<std::string> out;
  HeadlessOptions options;
  options.input_fd = fds[0];
  options.output = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    out.push_back(line);
  };
  HeadlessShell shell(options);
  shell.set_command_handler(echo_handler);
  std::promise<std::vector<std::string>> seen_by_held;
  std::promise<int> code;
  // The loop gets its own thread, so the test can watch the output and write more input while
  // run() is still going.
  std::thread loop([&] {
    code.set_value(shell.run([&](Shell& app) -> Status {
      app.run_after_waiting_calls([&] {
        std::lock_guard lock(mutex);
        // Copies the output as it stands when the held work runs; reading it later could not show
        // what came first.
        seen_by_held.set_value(out);
      });
      return {};
    }));
  });
  auto held = seen_by_held.get_future();
  // The write end is still open here, so a shell that waited for more input or for its end would
  // hang. The time limit turns that into a failure.
  ASSERT_EQ(held.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "held work never ran";
  EXPECT_EQ(held.get(), (std::vector<std::string>{R"({"id":1,"ok":{}})", R"({"id":2,"ok":{}})"}));
  // Asked once the bridge is open, it runs in turn.
  std::promise<void> later;
  // Called from the test's thread and not from the loop. The third call is written only after this
  // has run, so it cannot depend on new input.
  shell.run_after_waiting_calls([&] { later.set_value(); });
  later.get_future().wait();
  const std::string next = "{\"id\":3,\"cmd\":\"echo\"}\n";
  ASSERT_EQ(::write(fds[1], next.data(), next.size()), static_cast<ssize_t>(next.size()));
  ::close(fds[1]);
  // Closing the write end is what lets run() return. Once the loop is joined, the output is read
  // without the lock.
  EXPECT_EQ(code.get_future().get(), 0);
  loop.join();
  ::close(fds[0]);
  EXPECT_EQ(out.back(), R"({"id":3,"ok":{}})");
}

// Without an input descriptor the calls submitted before run() are the waiting ones; a set-up that fails
// ends the program before any held work runs.
TEST(HeadlessBridgeTest, HeldWorkFollowsSubmittedCallsAndNeverRunsAfterAFailedSetUp) {
  // Answers and held work go into one list, so their order can be compared directly.
  std::vector<std::string> order;
  HeadlessOptions no_input;
  no_input.input_fd = -1;
  no_input.output = [&](const std::string& line) { order.push_back(line); };
  HeadlessShell shell(no_input);
  shell.set_command_handler(echo_handler);
  // Submitted before the loop exists; the line is kept and answered once run() starts.
  shell.submit_line(R"({"id":1,"cmd":"echo"})");
  EXPECT_EQ(shell.run([&](Shell& app) -> Status {
    app.run_after_waiting_calls([&] {
      order.push_back("held");
      // With no input there is no end of input to quit on, so the held work has to end the loop
      // itself. Code 3 also shows that it ran.
      app.exit(3);
    });
    return {};
  }),
            3);
  EXPECT_EQ(order, (std::vector<std::string>{R"({"id":1,"ok":{}})", "held"}));

  HeadlessShell failing(no_input);
  bool ran = false;
  EXPECT_EQ(failing.run([&](Shell& app) -> Status {
    // The work is registered before the set-up fails, so it is really pending when run() gives up
    // with 101.
    app.run_after_waiting_calls([&] { ran = true; });
    return Error("tray icon");
  }),
            101);
  EXPECT_FALSE(ran);
}

// The environment's quit requests run the same handler as the end of the input.
TEST(HeadlessShellTest, TermAndIntSignalsAreQuitRequests) {
  for (int signal : {SIGTERM, SIGINT}) {
    HeadlessOptions options;
    options.input_fd = -1;
    // Signals are taken only when asked for. No input is read here, so a signal is the only thing
    // that can bring about the quit.
    options.quit_on_signals = true;
    options.output = [](const std::string&) {};
    HeadlessShell shell(options);
    // Atomic, as the handler runs on the loop's thread and the test reads the count from its own.
    std::atomic<int> asked{0};
    shell.set_quit_request_handler([&](Shell& app) {
      ++asked;
      app.exit(9);
    });
    std::promise<int> code;
    std::thread loop([&] { code.set_value(shell.run({})); });
    shell.sync();  // the loop runs, so the signals are taken
    // Sent to the whole test program. If the shell had not taken the signal, its default action
    // would end the test run.
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    EXPECT_EQ(code.get_future().get(), 9) << signal;
    loop.join();
    EXPECT_EQ(asked, 1);
  }
}

TEST(HeadlessShellTest, SetUpRunsFirstAndItsFailureStopsTheProgram) {
  HeadlessOptions no_input;
  no_input.input_fd = -1;
  HeadlessShell failing(no_input);
  EXPECT_EQ(failing.run([](Shell&) -> Status { return Error("tray icon"); }), 101);

  // The harness runs this set-up before it answers calls, so one answered call is proof that the
  // window has been made.
  HeadlessHarness h(with_echo, [](Shell& app) -> Status {
    WindowConfig main;
    main.label = "main";
    return app.create_window(main).ok() ? Status{} : Error("window");
  });
  h.call("echo");
  EXPECT_TRUE(h.shell().window("main") != nullptr);
}

// Collects window events as short texts such as "a:blur". Callbacks add to it on the shell's
// thread while the test reads from another, hence the lock. Tests call sync() before take(), so
// that events still on their way are included.
struct EventLog {
  std::mutex mutex;
  std::vector<std::string> entries;
  // Makes a callback that tags its entries with the label. With keep_open it also refuses close
  // requests, and still records them.
  WindowEventCallback recorder(const std::string& label, bool keep_open = false) {
    return [this, label, keep_open](WindowEvent& e) {
      // Indexed by the number of the event kind, so the names must stay in the order of the enum,
      // without gaps.
      static const char* names[] = {"close", "focus", "blur", "move", "resize", "scale", "destroyed"};
      if (e.kind == WindowEventKind::CloseRequested && keep_open) e.prevent_close = true;
      std::lock_guard lock(mutex);
      entries.push_back(label + ":" + names[static_cast<int>(e.kind)]);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Hands over the entries and leaves the log empty, so the next check sees only what happened
    // since.
    return std::exchange(entries, {});
  }
};

// Sizes are in logical units, which the shell multiplies by the monitor's scale. Windows are
// visible unless told otherwise, and a new visible one takes the focus.
WindowConfig window_config(std::string label, double width, double height, bool visible = true) {
  WindowConfig c;
  c.label = std::move(label);
  c.inner_size = {width, height};
  c.visible = visible;
  return c;
}

TEST(HeadlessShellTest, WindowsAreSizedByTheMonitorScaleAndCentred) {
  HeadlessOptions options;
  // The work area is 60 pixels shorter than the monitor, which makes it visible which of the two
  // is used for centring.
  options.monitors = {Monitor{"big", {{0, 0}, {3840, 2160}}, {{0, 0}, {3840, 2100}}, 1.5}};
  HeadlessHarness h({}, {}, options);
  auto w = h.shell().create_window(window_config("dashboard", 1280, 860));
  ASSERT_TRUE(w.ok());
  auto s = h.shell().snapshot("dashboard");
  ASSERT_TRUE(s);
  // 1280 by 860 at a scale of 1.5 gives 1920 by 1290 physical pixels.
  EXPECT_EQ(s->size, (PhysicalSize{1920, 1290}));
  // Centred on the whole monitor: (3840 - 1920) / 2 is 960 and (2160 - 1290) / 2 is 435. The work
  // area would have given 405 for the height.
  EXPECT_EQ(s->position, (PhysicalPosition{960, 435}));
  EXPECT_TRUE(s->visible);
  EXPECT_TRUE(s->focused);

  // Labels are unique. The second request fails and neither replaces nor resizes the window that
  // has the label.
  auto again = h.shell().create_window(window_config("dashboard", 10, 10));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "a window labelled `dashboard` exists already");
  EXPECT_EQ(h.shell().windows().size(), 1u);
}

TEST(HeadlessShellTest, FocusMovesBetweenWindowsWithEvents) {
  HeadlessHarness h;
  EventLog log;
  auto a = h.shell().create_window(window_config("a", 100, 100)).value();
  a->on_window_event(log.recorder("a"));
  // Drops what the creation of the window itself reported, so that the later checks start from an
  // empty log.
  h.shell().sync();
  log.take();

  auto b = h.shell().create_window(window_config("b", 100, 100, false)).value();
  b->on_window_event(log.recorder("b"));
  ASSERT_TRUE(b->set_focus().ok());  // hidden: focus stays where it is
  ASSERT_TRUE(b->show().ok());
  ASSERT_TRUE(b->set_focus().ok());
  h.shell().sync();
  // One pair for showing and focusing together. The window that loses the focus hears of it before
  // the one that gains it.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"a:blur", "b:focus"}));

  ASSERT_TRUE(b->hide().ok());
  h.shell().user_focus("a");
  h.shell().sync();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"b:blur", "a:focus"}));
  EXPECT_FALSE(b->is_visible().value());
  EXPECT_TRUE(h.shell().snapshot("a")->focused);
}

TEST(HeadlessShellTest, ACloseRequestClosesUnlessACallbackKeepsTheWindow) {
  HeadlessHarness h;
  EventLog log;
  // Refuses to close through its callback. It is made first, so the focus has passed to the other
  // window by the time both are closed.
  h.shell().create_window(window_config("kept", 100, 100)).value()->on_window_event(log.recorder("kept", true));
  auto gone = h.shell().create_window(window_config("gone", 100, 100)).value();
  gone->on_window_event(log.recorder("gone"));
  h.shell().sync();
  log.take();

  h.shell().user_close("kept");
  h.shell().user_close("gone");
  h.shell().sync();
  // The closing window had the focus, so its blur comes between the request and the destruction.
  // The kept one sees the request and nothing more.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"kept:close", "gone:close", "gone:blur", "gone:destroyed"}));
  EXPECT_TRUE(h.shell().window("kept") != nullptr);
  EXPECT_TRUE(h.shell().window("gone") == nullptr);
  // The handle outlives its window: using it afterwards is an error to be checked for, not a
  // crash.
  EXPECT_FALSE(gone->show().ok());
}

TEST(HeadlessShellTest, WindowOperationsAreRecorded) {
  HeadlessHarness h;
  EventLog log;
  auto w = h.shell().create_window(window_config("w", 100, 100)).value();
  w->on_window_event(log.recorder("w"));
  h.shell().sync();
  log.take();  // the creation's focus, which may come before or after the callback
  ASSERT_TRUE(w->set_size({420, 700}).ok());
  ASSERT_TRUE(w->set_position({1496, 316}).ok());
  ASSERT_TRUE(w->set_position({1496, 316}).ok());  // no move, no event
  ASSERT_TRUE(w->eval("window.x = 1;").ok());
  ASSERT_TRUE(w->start_dragging().ok());
  // A move by the user reports the same kind of event as one made by the program, so the log shows
  // two moves.
  h.shell().user_move("w", {10, 20});
  h.shell().user_minimize("w");
  h.shell().sync();
  auto s = h.shell().snapshot("w").value();
  EXPECT_EQ(s.size, (PhysicalSize{420, 700}));
  EXPECT_EQ(s.position, (PhysicalPosition{10, 20}));
  // Scripts and drag requests raise no window event; only the snapshot shows that they arrived.
  EXPECT_EQ(s.evaluated_scripts, std::vector<std::string>{"window.x = 1;"});
  EXPECT_EQ(s.drag_requests, 1);
  EXPECT_TRUE(s.minimized);
  // A minimized window counts as not visible, though it was never hidden; unminimize alone brings
  // it back.
  EXPECT_FALSE(w->is_visible().value());
  ASSERT_TRUE(w->unminimize().ok());
  EXPECT_TRUE(w->is_visible().value());
  EXPECT_EQ(log.take(), (std::vector<std::string>{"w:resize", "w:move", "w:move", "w:blur"}));
}

TEST(HeadlessShellTest, TheCurrentMonitorIsTheOneTheWindowIsOn) {
  HeadlessOptions options;
  // The second monitor lies to the left of the first, covering x from -1920 up to 0, so its
  // positions are negative.
  options.monitors = {Monitor{"primary", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0},
                      Monitor{"left", {{-1920, 0}, {1920, 1080}}, {{-1920, 0}, {1920, 1080}}, 2.0}};
  HeadlessHarness h({}, {}, options);
  auto w = h.shell().create_window(window_config("w", 100, 100)).value();
  EXPECT_EQ(w->current_monitor().value()->name, "primary");
  // -500 lies within the left monitor's span, so the answer follows the window's position and is
  // not fixed when it is made.
  ASSERT_TRUE(w->set_position({-500, 100}).ok());
  EXPECT_EQ(w->current_monitor().value()->name, "left");
  // From -4000 the left monitor begins 2080 pixels away and the primary 4000.
  ASSERT_TRUE(w->set_position({-4000, 100}).ok());  // off every monitor: the nearest
  EXPECT_EQ(w->current_monitor().value()->name, "left");

  HeadlessOptions none;
  none.monitors = {};
  HeadlessHarness bare({}, {}, none);
  // With no monitors the window is still made, and the question succeeds with an empty answer,
  // which callers must tell apart from an error.
  EXPECT_FALSE(bare.shell().create_window(window_config("w", 1, 1)).value()->current_monitor().value().has_value());
}

TEST(HeadlessShellTest, TrayCallbacksRunOnTheMainThread) {
  HeadlessHarness h;
  std::vector<std::string> seen;
  TrayConfig tray;
  tray.tooltip = "tip";
  tray.menu = {{"open", "Open"}, {"quit", "Quit"}};
  // The callbacks fill the list without a lock; the sync() before it is read makes sure that they
  // have finished.
  tray.on_menu_event = [&](Shell&, const std::string& id) { seen.push_back("menu " + id); };
  tray.on_icon_event = [&](Shell&, const TrayIconEvent& e) {
    seen.push_back(e.button == MouseButton::Left && e.button_state == MouseButtonState::Released ? "left up" : "other");
  };
  ASSERT_TRUE(h.shell().create_tray(tray).ok());
  // There is one tray for a shell; a second request fails and the first stays.
  EXPECT_FALSE(h.shell().create_tray(tray).ok());
  // The trailing space is deliberate: the id reaches the callback as given, not trimmed or matched
  // against the menu.
  h.shell().tray_menu_select("quit ");
  // An event left at its defaults is the release of the left button, hence "left up" below.
  h.shell().tray_icon_event({});
  h.shell().tray_icon_event({TrayIconEventKind::Click, MouseButton::Right, MouseButtonState::Pressed, {}});
  h.shell().sync();
  EXPECT_EQ(seen, (std::vector<std::string>{"menu quit ", "left up", "other"}));
  EXPECT_EQ(h.shell().tray()->menu.size(), 2u);
}

TEST(HeadlessShellTest, ManagedStatesAreFoundByType) {
  HeadlessOptions no_input;
  no_input.input_fd = -1;
  // The shell is never run here: states can be registered and found before the loop starts.
  HeadlessShell shell(no_input);
  struct Counter {
    int n = 0;
  };
  EXPECT_EQ(shell.state<Counter>(), nullptr);
  EXPECT_TRUE(shell.manage(std::make_shared<Counter>(Counter{3})));
  // A second state of the same type is refused and the first is kept, which is why the count below
  // is 3 and not 4.
  EXPECT_FALSE(shell.manage(std::make_shared<Counter>(Counter{4})));
  EXPECT_EQ(shell.state<Counter>()->n, 3);
}

}  // namespace
}  // namespace velmora::platform
