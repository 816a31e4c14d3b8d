// The shell end to end: the test program runs under WebKitWebDriver, and its
// page is driven from outside.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "shell/url_handler.hpp"
#include "shell/webdriver_client.hpp"
#include "support/desktop_probe.hpp"
#include "support/eventually.hpp"
#include "support/xdnd_drop.hpp"

using quorvel::testing::WebDriver;
using nlohmann::json;

namespace {

// Path of the test program under the build tree, taken from the QUORVEL_BINARY_DIR macro.
const std::string kApp = QUORVEL_BINARY_DIR "/tests/shell/quorvel_shell_test_app";

// The name carries the process id, so separate test runs never share an exit file.
std::string exit_file() {
  return (std::filesystem::temp_directory_path() /
          ("quorvel-shell-exit-" + std::to_string(getpid())))
      .string();
}

// One WebDriver session and one URL handler are held in statics and shared by every test in the
// suite. Later tests therefore see the state earlier ones leave, such as windows, listeners and
// the main window's visibility.
class ShellPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::remove(exit_file());
    opener_ = new quorvel::testing::UrlHandler();
    driver_ = new WebDriver();
    driver_->new_session(kApp, {"--automation", "--exit-file=" + exit_file()});
    // The page has loaded once its own script has run.
    ASSERT_TRUE(quorvel::testing::eventually(
        [] { return driver_->script("return window.appRan === true") == true; },
        std::chrono::seconds(60), std::chrono::milliseconds(100)));
  }
  static void TearDownTestSuite() {
    // Deleting the driver ends the session and stops WebKitWebDriver, so it must happen before the
    // handler is gone.
    delete driver_;
    driver_ = nullptr;
    delete opener_;
    opener_ = nullptr;
  }
  static WebDriver* driver_;
  static quorvel::testing::UrlHandler* opener_;
  WebDriver& d() { return *driver_; }
};
WebDriver* ShellPage::driver_ = nullptr;
quorvel::testing::UrlHandler* ShellPage::opener_ = nullptr;

// The root URL serves index.html, whose title and app.js flag show which page loaded and that the
// external script ran.
TEST_F(ShellPage, PageComesFromTheSchemeUnderItsPolicy) {
  EXPECT_EQ(d().command("GET", "/url"), "quorvel://localhost/");
  EXPECT_EQ(d().script("return document.title"), "Shell test");
  EXPECT_EQ(d().script("return window.appRan === true"), true);
  // The policy header admits no inline script.
  EXPECT_EQ(d().script("return window.inlineRan === undefined"), true);
  // Each fetch maps to [status, content-type, policy] or, if it rejects, to the error as text.
  // This puts served and unserved paths in one array.
  auto headers = d().async_script(
      "Promise.all(['/', '/app.js', '/missing.css'].map(p => fetch(p).then("
      "r => [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')],"
      "e => String(e)))).then(done);");
  // The missing stylesheet has no response at all, so its fetch rejects instead of returning a
  // status.
  EXPECT_EQ(headers, json::parse(R"([
      [200, "text/html", "default-src 'self'; script-src 'self'"],
      [200, "text/javascript", null],
      "TypeError: Load failed"])"));
}

TEST_F(ShellPage, InvokeAnswersWithResultsAndErrors) {
  // Key order does not matter here, because nlohmann::json compares objects by content.
  EXPECT_EQ(d().invoke("echo", {{"b", 2}, {"a", {1, "x"}}}),
            json::parse(R"({"ok": {"args": {"a": [1, "x"], "b": 2}, "window": "main"}})"));
  // Answers past ASCII, escaped on the way, arrive as they were sent.
  const std::string wide =
      "09:00\xE2\x80\x93"
      "10:00 \xC2\xB7 caf\xC3\xA9 \xF0\x9F\x98\x80 \\u00e9";
  // The text must come back unchanged, including the literal backslash-u sequence, which has to
  // stay text and not be turned into a character.
  EXPECT_EQ(d().invoke("echo", {{"t", wide}}),
            json({{"ok", {{"args", {{"t", wide}}}, {"window", "main"}}}}));
  EXPECT_EQ(d().invoke("fail", {{"why", "disk full"}}), json({{"err", "it failed: disk full"}}));
  EXPECT_EQ(d().invoke("fail", {{"why", wide}}), json({{"err", "it failed: " + wide}}));
  // The handler returns false for x, and the shell's own reply is what arrives.
  EXPECT_EQ(d().invoke("x"), json({{"err", "Command x not found"}}));
  // The answer resolved 50 ms later from another thread still reaches the page.
  EXPECT_EQ(d().invoke("later"), json({{"ok", "late"}}));
  // A raw byte body reaches the handler without a JSON payload.
  EXPECT_EQ(
      d().async_script(
          "window.__QUORVEL__.invoke('echo', new Uint8Array([1, 2])).then(done, e => done({err: e}));"),
      "bytes");
  // Arguments that JSON cannot hold fail in the page, without reaching the handler.
  auto circular = d().async_script(
      "const a = {}; a.self = a; window.__QUORVEL__.invoke('echo', a).then(r => done({ok: r}), e => done({err: typeof e}));");
  // The rejection is a string, so the bridge failed the call in the page and never sent it.
  EXPECT_EQ(circular, json({{"err", "string"}}));
}

// Any text a page posts to the message handler, the bridge bypassed, is
// answered once, and the program goes on answering.
TEST_F(ShellPage, EveryMessageShapeIsAnsweredAndTheNextCallToo) {
  // One raw message case: a label for the trace, the script expression that builds the message,
  // and the expected start of the reply text.
  struct Case {
    const char* what;
    std::string message;  // script expression giving what is posted
    std::string reply;    // the start of the raw reply
  };
  const std::string invalid = "-invalid message from the page";
  // Built in the page with repeat, so a million nesting levels are never written out here. The
  // expected replies show 128 levels accepted and a million rejected for recursion.
  const std::string deep =
      "'{\"name\":\"echo\",\"payload\":' + '['.repeat(1000000) + ']'.repeat(1000000) + '}'";
  const std::string deepest_allowed =
      "'{\"name\":\"echo\",\"payload\":' + '['.repeat(128) + ']'.repeat(128) + '}'";
  // From the expected replies, success text starts with '+' and rejection text with '-'. The size
  // limit lies between 3<<20 (3,145,728) and 5<<20 (5,242,880) payload characters.
  const std::vector<Case> cases = {
      {"bytes a string", R"('{"name":"echo","bytes":"yes"}')", invalid},
      {"bytes a number", R"('{"name":"echo","bytes":1}')", invalid},
      {"bytes null", R"('{"name":"echo","bytes":null}')", invalid},
      {"bytes an object", R"('{"name":"echo","bytes":{"a":[1]}}')", invalid},
      {"name a number", R"('{"name":5,"payload":{}}')", invalid},
      {"name null", R"('{"name":null}')", invalid},
      {"no name", R"('{"payload":{}}')", invalid},
      {"not an object", R"('["echo"]')", invalid},
      {"not JSON", R"('{"name":"echo",')", invalid},
      {"trailing text", R"('{"name":"echo"} {}')", invalid},
      // The conversion of a JavaScript string stops at a lone surrogate.
      {"trailing text behind a lone surrogate", R"('{"name":"echo"}\ud800 junk')", invalid},
      {"a lone low surrogate at the end", R"('{"name":"echo"}\udc00')", invalid},
      {"a text beyond the limit behind a lone surrogate",
       "'{\"name\":\"echo\"}\\ud800' + 'x'.repeat(5 << 20)", invalid},
      {"a surrogate pair", R"('{"name":"echo","payload":"\ud83d\ude00"}')",
       R"(+{"args":"\ud83d\ude00")"},
      {"empty text", "''", invalid},
      {"not a string", "5", invalid},
      {"an object, not text", "({name: 'echo'})", invalid},
      {"payload nested a million levels", deep, invalid + ": recursion limit exceeded"},
      {"payload nested as deep as allowed", deepest_allowed, "+{\"args\":[[["},
      {"a text beyond the limit",
       "'{\"name\":\"echo\",\"payload\":\"' + 'x'.repeat(5 << 20) + '\"}'",
       "-message from the page is too long"},
      {"a long text within the limit",
       "'{\"name\":\"echo\",\"payload\":\"' + 'x'.repeat(3 << 20) + '\"}'", "+{\"args\":\"xxx"},
      {"bytes false with a payload", R"('{"bytes":false,"payload":[1],"name":"echo"}')",
       "+{\"args\":[1]"},
      {"repeated name, the last counts", R"('{"name":"nope","name":"echo"}')", "+{\"args\":{}"},
      {"unknown command", R"('{"name":"nope","payload":{"a":1}}')", "-Command nope not found"},
  };
  // Each message is posted straight to the handler, and only the first 80 characters of the reply
  // are kept. An ordinary echo afterwards shows the program still answers after that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply =
        d().async_script("window.webkit.messageHandlers.quorvel.postMessage(" + c.message +
                         ").then(r => done(typeof r === 'string' ? r.slice(0, 80) : {notText: r}),"
                         " e => done({thrown: String(e)}));");
    // A non-text answer or a thrown error comes back as an object, fails here and is printed.
    ASSERT_TRUE(reply.is_string()) << reply.dump();
    EXPECT_EQ(reply.get<std::string>().substr(0, c.reply.size()), c.reply);
    EXPECT_EQ(d().invoke("echo", {{"n", 1}}),
              json::parse(R"({"ok": {"args": {"n": 1}, "window": "main"}})"));
  }
}

// A file manager's drop on the window: the shell takes file drops itself,
// so the web view never loads the dropped file in the page's place.
TEST_F(ShellPage, AFileDroppedOnTheWindowLeavesThePageWhereItWas) {
  // The file name carries the process id and .html, so a web view that took the drop would load it
  // as a page.
  auto dropped = std::filesystem::temp_directory_path() /
                 ("quorvel-dropped-" + std::to_string(getpid()) + ".html");
  std::ofstream(dropped) << "<!doctype html><title>Dropped</title>";
  quorvel::testing::XdndSource source;
  ASSERT_TRUE(source.ok());
  auto target = source.find_target("Shell test");
  ASSERT_TRUE(target.has_value());
  d().script("window.beforeDrop = true; return null;");
  // The drop carries one file URI line ending in CRLF.
  auto outcome = source.drop(*target, "file://" + dropped.string() + "\r\n");
  std::filesystem::remove(dropped);
  // A drop the web view took is followed by its load of the file.
  if (outcome.accepted) {
    for (int i = 0; i < 50 && d().command("GET", "/url") == "quorvel://localhost/"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(outcome.accepted);
  EXPECT_EQ(d().command("GET", "/url"), "quorvel://localhost/");
  // The flag set before the drop survives only if the page was never replaced.
  EXPECT_EQ(d().script("return window.beforeDrop === true"), true);
}

// The version matches the package fields, and notifications are on from the builder. open_url is
// refused by check_open_url, and bundle_type is not offered.
TEST_F(ShellPage, BuiltInOperations) {
  EXPECT_EQ(d().invoke("shell:app|version"), json({{"ok", "9.8.7"}}));
  EXPECT_EQ(d().invoke("shell:notification|is_permission_granted"), json({{"ok", true}}));
  EXPECT_EQ(d().invoke("shell:opener|open_url", {{"url", "ftp://example.invalid/"}}),
            json({{"err", "Not allowed to open url ftp://example.invalid/"}}));
  EXPECT_EQ(d().invoke("shell:app|bundle_type"), json({{"err", "Command bundle_type not found"}}));
}

// listen answers with a numeric id, and the handler pushes each delivered event into window.got.
TEST_F(ShellPage, EventsReachListenersUntilTheyUnlisten) {
  auto id = d().async_script(
      "window.got = [];"
      "const h = window.__QUORVEL__.callback(e => window.got.push(e));"
      "window.__QUORVEL__.invoke('shell:event|listen', {event: 'test://ping', target: {kind: 'Any'}, handler: h})"
      ".then(done, e => done({err: e}));");
  ASSERT_TRUE(id.is_number_unsigned()) << id.dump();
  EXPECT_EQ(d().invoke("emit", {{"event", "test://ping"}, {"payload", {{"n", 1}}}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(d().invoke("emit", {{"event", "test://other"}, {"payload", 5}}),
            json({{"ok", nullptr}}));
  json got;
  // Polls until the first event arrives, because emit delivers from a detached thread.
  quorvel::testing::eventually(
      [&] {
        got = d().script("return window.got");
        return !got.empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  // A delivered event carries its name, the listener id and the payload.
  EXPECT_EQ(got, json::array({{{"event", "test://ping"}, {"id", id}, {"payload", {{"n", 1}}}}}));

  EXPECT_EQ(d().invoke("shell:event|unlisten", {{"event", "test://ping"}, {"eventId", id}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(d().invoke("emit", {{"event", "test://ping"}, {"payload", 2}}),
            json({{"ok", nullptr}}));
  // An event emitted after the one above is seen only if delivery still ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // After the 300 ms wait, a delivered second ping would have made the count 2.
  EXPECT_EQ(d().script("return window.got.length"), 1);
}

// The listener records each obscured flag it hears, so the array shows the order of changes.
TEST_F(ShellPage, APageHearsWhenItsWindowIsFullyCoveredAndSeenAgain) {
  auto id = d().async_script(
      "window.obscured = [];"
      "const h = window.__QUORVEL__.callback(e => window.obscured.push(e.payload.obscured));"
      "window.__QUORVEL__.invoke('shell:event|listen', {event: 'window://obscured', target: {kind: 'Any'}, handler: h})"
      ".then(done, e => done({err: e}));");
  ASSERT_TRUE(id.is_number_unsigned()) << id.dump();
  // Polls for up to 30 s, every 50 ms, until the recorded flags equal want exactly.
  auto heard = [&](const json& want) {
    return quorvel::testing::eventually(
        [&] { return d().script("return window.obscured") == want; }, std::chrono::seconds(30),
        std::chrono::milliseconds(50));
  };
  {
    // A window over a corner leaves the page seen: the full cover after it is
    // the first thing heard.
    quorvel::testing::CoverWindow corner(0, 0, 40, 40);
    // The corner window alone must not be heard, so the first change is the full cover.
    ASSERT_TRUE(corner.ok());
    quorvel::testing::CoverWindow all;
    EXPECT_TRUE(heard(json::array({true}))) << d().script("return window.obscured").dump();
  }
  // Leaving the scope removes both cover windows, and the page then hears false.
  EXPECT_TRUE(heard(json::array({true, false}))) << d().script("return window.obscured").dump();
  // Removes the listener so later tests run without it.
  d().invoke("shell:event|unlisten", {{"event", "window://obscured"}, {"eventId", id}});
}

TEST_F(ShellPage, LinkToANewWindowOpensInTheDefaultHandler) {
  auto link = d().command("POST", "/element", {{"using", "css selector"}, {"value", "#ext"}});
  // The element reference is an object with one key, and its value is the element id used in the
  // click path.
  std::string element = link.begin().value();
  d().command("POST", "/element/" + element + "/click");
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{"https://example.invalid/x"});
  EXPECT_EQ(d().command("GET", "/url"), "quorvel://localhost/");
  EXPECT_EQ(d().command("GET", "/window/handles").size(), 1u);

  // Any link clicked with Ctrl held goes the same way instead of navigating.
  auto plain = d().command("POST", "/element", {{"using", "css selector"}, {"value", "#plain"}});
  // The pointer origin is the element reference object itself, as the actions command takes it.
  json origin = {{plain.begin().key(), plain.begin().value()}};
  // The WebDriver key value for Control.
  json ctrl = "\uE009";
  // The two sources advance tick by tick. Ctrl goes down on tick 1, its three pauses keep it held
  // while the pointer moves, presses and releases on ticks 2 to 4, and it is released on tick 5.
  d().command("POST", "/actions",
              {{"actions",
                {{{"type", "key"},
                  {"id", "keys"},
                  {"actions",
                   {{{"type", "keyDown"}, {"value", ctrl}},
                    {{"type", "pause"}},
                    {{"type", "pause"}},
                    {{"type", "pause"}},
                    {{"type", "keyUp"}, {"value", ctrl}}}}},
                 {{"type", "pointer"},
                  {"id", "mouse"},
                  {"parameters", {{"pointerType", "mouse"}}},
                  {"actions",
                   {{{"type", "pause"}},
                    {{"type", "pointerMove"}, {"origin", origin}, {"x", 0}, {"y", 0}},
                    {{"type", "pointerDown"}, {"button", 0}},
                    {{"type", "pointerUp"}, {"button", 0}},
                    {{"type", "pause"}}}}}}}});
  // Releases any input state left by the actions.
  d().command("DELETE", "/actions");
  // opened(2) waits until the log holds two addresses, so the second click's handler run is not
  // raced.
  EXPECT_EQ(opener_->opened(2), (std::vector<std::string>{"https://example.invalid/x",
                                                          "https://example.invalid/plain"}));
  EXPECT_EQ(d().command("GET", "/url"), "quorvel://localhost/");
}

TEST_F(ShellPage, PostedTasksRunInOrderAndAtOnceOnTheMainThread) {
  EXPECT_EQ(d().invoke("post_order"), json({{"ok", {{"atOnce", true}, {"inOrder", true}}}}));
}

// Opening adds the label, and opening it again is refused. Closing another window goes through the
// hook to removal, and an unknown label is an error.
TEST_F(ShellPage, WindowsByLabel) {
  auto opened = d().invoke("window_op", {{"op", "open"}, {"label", "recording-frame-0"}});
  EXPECT_EQ(opened, json({{"ok", {"main", "recording-frame-0"}}}));
  EXPECT_EQ(d().invoke("window_op", {{"op", "open"}, {"label", "recording-frame-0"}}),
            json({{"err", "a window with the label `recording-frame-0` already exists"}}));
  EXPECT_EQ(d().invoke("window_op", {{"op", "click_through"}, {"label", "recording-frame-0"}}),
            json({{"ok", {"main", "recording-frame-0"}}}));
  // A close request reaches the hook; for another window it goes through.
  EXPECT_EQ(d().invoke("window_op", {{"op", "close"}, {"label", "recording-frame-0"}}),
            json({{"ok", {"main"}}}));
  EXPECT_EQ(d().invoke("window_op", {{"op", "show"}, {"label", "nope"}}),
            json({{"err", "window not found: nope"}}));
}

TEST_F(ShellPage, WindowCallsFromAnotherThreadAreRefused) {
  // Both calls from the worker thread are refused: show gives the message and the label list comes
  // back empty.
  EXPECT_EQ(d().invoke("off_main"),
            json({{"ok",
                   {{"show", "show_window refused: called off the main thread"},
                    {"labels", json::array()}}}}));
}

// Where the window system has put the window titled `title`: "x,y wxh".
std::string window_geometry(const std::string& title) {
  // xdotool matches the exact title through the anchored pattern and prints KEY=value lines; its
  // stderr is discarded.
  std::string cmd = "xdotool search --name '^" + title + "$' getwindowgeometry --shell 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  // Returns the text after "KEY=" up to the end of that line, or "?" if the key is missing.
  // Example: X=50, Y=60, WIDTH=300 and HEIGHT=150 give "50,60 300x150".
  auto get = [&](const std::string& key) {
    auto at = out.find(key + "=");
    return at == std::string::npos
               ? std::string("?")
               : out.substr(at + key.size() + 1, out.find('\n', at) - at - key.size() - 1);
  };
  return get("X") + "," + get("Y") + " " + get("WIDTH") + "x" + get("HEIGHT");
}

// Both a resizable and a fixed window must land where asked. Each is destroyed afterwards so the
// next one starts clean.
TEST_F(ShellPage, ExtraWindowsTakeTheirPlaceAndSize) {
  for (bool resizable : {true, false}) {
    SCOPED_TRACE(resizable);
    std::string title = resizable ? "probe-resizable" : "probe-fixed";
    ASSERT_EQ(d().invoke("window_op", {{"op", "open"},
                                       {"label", title},
                                       {"title", title},
                                       {"resizable", resizable},
                                       {"x", 50},
                                       {"y", 60},
                                       {"width", 300},
                                       {"height", 150}})
                  .count("ok"),
              1u);
    std::string geometry;
    // The window system places the window asynchronously, so this polls for up to 60 s.
    quorvel::testing::eventually(
        [&] {
          geometry = window_geometry(title);
          return geometry == "50,60 300x150";
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    EXPECT_EQ(geometry, "50,60 300x150");
    d().invoke("window_op", {{"op", "destroy"}, {"label", title}});
  }
}

TEST_F(ShellPage, MonitorsInPhysicalPixels) {
  // Expects exactly one 1280x720 monitor at scale 1.0.
  EXPECT_EQ(d().invoke("monitors"), json::parse(R"({"ok": [[0, 0, 1280, 720, 1.0]]})"));
}

// The two exit requests are vetoed and the close of main becomes a hide, which the counts confirm.
// No Exit event has happened, so the exit file must not exist.
TEST_F(ShellPage, ExitRequestsAreVetoedWhileTheRunHookPreventsThem) {
  EXPECT_EQ(d().invoke("request_exit", {{"code", 3}}), json({{"ok", nullptr}}));
  EXPECT_EQ(d().invoke("request_exit", {{"code", 3}}), json({{"ok", nullptr}}));
  // The hook hides the main window instead of closing it.
  EXPECT_EQ(d().invoke("window_op", {{"op", "close"}, {"label", "main"}}),
            json({{"ok", {"main"}}}));
  EXPECT_EQ(d().invoke("counts"), json({{"ok", {{"closes", 1}, {"vetoes", 2}}}}));
  EXPECT_FALSE(std::filesystem::exists(exit_file()));
  // Shows main again for any test that runs after this one.
  EXPECT_EQ(d().invoke("window_op", {{"op", "show"}, {"label", "main"}}), json({{"ok", {"main"}}}));
}

// Once the hook lets it through, the request ends the program with its code:
// a program of its own, so no other test depends on running before it.
TEST(ShellExit, ExitGoesThroughOnceAllowed) {
  // A separate file name, so it cannot be confused with the suite's exit file.
  const std::string file = exit_file() + "-allowed";
  std::filesystem::remove(file);
  WebDriver d;
  d.new_session(kApp, {"--automation", "--exit-file=" + file});
  ASSERT_TRUE(quorvel::testing::eventually(
      [&] { return d.script("return window.appRan === true") == true; }, std::chrono::seconds(60),
      std::chrono::milliseconds(100)));
  EXPECT_EQ(d.invoke("allow_exit"), json({{"ok", nullptr}}));
  // The program can end before the driver answers, so an exception here is expected.
  try {
    d.async_script(
        "window.__QUORVEL__.invoke('request_exit', {code: 3}); setTimeout(() => done(null), 10);");
  } catch (const std::exception&) {
    // The program may be gone before the script's answer.
  }
  std::string code;
  // Polls until the run hook has written the exit code.
  quorvel::testing::eventually(
      [&] {
        std::ifstream(file) >> code;
        return !code.empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  EXPECT_EQ(code, "3");
  std::filesystem::remove(file);
}

TEST(ShellStart, FailedSetupEndsWith101AndTheMessage) {
  std::string out;
  // Runs the program directly without a driver, with stderr merged into the captured output.
  FILE* p = popen((kApp + " --fail-setup 2>&1").c_str(), "r");
  ASSERT_TRUE(p);
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // pclose returns the wait status, which the W macros decode.
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_NE(out.find("Failed to setup app: error encountered during setup hook: unknown path\n"),
            std::string::npos)
      << out;
}

}  // namespace
