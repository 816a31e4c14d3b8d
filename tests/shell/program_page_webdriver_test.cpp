// The shell with the program's own configuration: its embedded page, policy
// and permissions, driven through WebKitWebDriver.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "config/asset_table.hpp"
#include "config/csp.hpp"
#include "shell/url_handler.hpp"
#include "shell/webdriver_client.hpp"
#include "support/eventually.hpp"
#include "support/xdnd_drop.hpp"

using quorvel::testing::WebDriver;
using nlohmann::json;

namespace {

// The shell test app, built with the tests. Each WebDriver session launches it with --real-config
// so that it runs with the program's own configuration.
const std::string kApp = QUORVEL_BINARY_DIR "/tests/shell/quorvel_shell_test_app";

void wait_for_page(WebDriver& d) {
  EXPECT_TRUE(quorvel::testing::eventually(
      [&] {
        return d.script("return document.readyState === 'complete' && !!window.__QUORVEL__") ==
               true;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100)))
      << "the page did not load";
}

void end_program(WebDriver& d) {
  // allow_exit is invoked before the page asks for request_exit.
  d.invoke("allow_exit");
  try {
    // The program may end before done is called, so a failing script call is expected here and
    // swallowed.
    d.async_script(
        "window.__QUORVEL__.invoke('request_exit', {code: 0}); setTimeout(() => done(null), 10);");
  } catch (const std::exception&) {
  }
  // Gone, with its storage written, before the next launch.
  EXPECT_TRUE(quorvel::testing::eventually([&] { return !d.program_running(); }))
      << "the program did not end";
}

TEST(ProgramPage, ServedFromTheTableUnderThePolicy) {
  quorvel::testing::UrlHandler opener;
  WebDriver d;
  d.new_session(kApp, {"--automation", "--real-config"});
  wait_for_page(d);
  // The main page loads at the root of the quorvel scheme.
  EXPECT_EQ(d.command("GET", "/url"), "quorvel://localhost/");
  EXPECT_EQ(d.script("return document.title"), "Quorvel");
  // The module script and the style sheet came through: the page rendered and is styled.
  EXPECT_TRUE(quorvel::testing::eventually(
      [&] {
        return d.script(
                   "return document.getElementById('root').childElementCount > 0 && document.styleSheets.length > 0") ==
               true;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100)));
  // Every control draws in the page's face, not the web view's own control font.
  EXPECT_EQ(
      d.script(
          "const face = getComputedStyle(document.body).fontFamily;"
          "const controls = Array.from(document.querySelectorAll('button, input, select, textarea'));"
          "if (controls.length < 4) return 'only ' + controls.length + ' controls';"
          "return controls.filter(el => getComputedStyle(el).fontFamily !== face)"
          "  .map(el => (el.className || el.tagName) + ': ' + getComputedStyle(el).fontFamily);"),
      json::array());

  // The main page's policy is the configured policy plus one space and the first global hash
  // source from the embedded asset table.
  std::string hash(quorvel::config::embedded_assets().global_hashes[0].source);
  auto main = d.async_script(
      "fetch('/').then(r => done([r.headers.get('content-type'), r.headers.get('content-security-policy')]));");
  EXPECT_EQ(main, json({"text/html", quorvel::config::content_security_policy() + " " + hash}));

  // The indicator page's policy nonce must equal the nonce on its style element, or its inline
  // style would not apply.
  auto indicator = d.async_script(
      "fetch('/recording-indicator.html').then(r => r.text().then(t => done([r.headers.get('content-security-policy'), t])));");
  std::smatch in_policy, in_page;
  std::string policy = indicator[0], page = indicator[1];
  ASSERT_TRUE(std::regex_search(policy, in_policy, std::regex("'nonce-(\\d+)'")));
  ASSERT_TRUE(std::regex_search(page, in_page, std::regex("<style nonce=\"(\\d+)\">")));
  EXPECT_EQ(in_policy[1], in_page[1]);

  // The path has a percent-escaped letter and is still answered with the SVG; assets other than
  // HTML carry no policy header.
  auto icon = d.async_script(
      "fetch('/app-ic%6Fn.svg').then(r => done([r.headers.get('content-type'), r.headers.get('content-security-policy')]));");
  EXPECT_EQ(icon, json({"image/svg+xml", nullptr}));

  // A host outside connect-src is refused by the web view itself.
  auto outside = d.async_script(
      "document.addEventListener('securitypolicyviolation', e => done(e.effectiveDirective), {once: true});"
      "fetch('http://127.0.0.1:9/').catch(() => {});");
  // The violation event names connect-src as the directive that blocked the request.
  EXPECT_EQ(outside, "connect-src");

  EXPECT_EQ(d.invoke("shell:app|version"), json({{"ok", "0.2.22"}}));
  EXPECT_EQ(d.invoke("shell:notification|is_permission_granted"), json({{"ok", true}}));
  // The page asks with the web's own request, on a user's click.
  d.script(
      "const b = document.createElement('button'); b.id = 'ask'; b.textContent = 'ask';"
      "b.style = 'position:fixed;left:0;top:0;width:100px;height:40px;z-index:99999';"
      "b.onclick = () => Notification.requestPermission().then(p => { window.permission = p; });"
      "document.body.appendChild(b); return null;");
  // The element lookup returns an object with one key whose value is the element id;
  // begin().value() takes that id without naming the key.
  auto ask = d.command("POST", "/element", {{"using", "css selector"}, {"value", "#ask"}});
  d.command("POST", "/element/" + std::string(ask.begin().value()) + "/click");
  json permission;
  // Waits up to 60 s for the click handler to store the answer; a timeout shows up as a null
  // permission below.
  quorvel::testing::eventually(
      [&] {
        permission = d.script("return window.permission || null");
        return !permission.is_null();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  EXPECT_EQ(permission, "granted");
  d.script("document.getElementById('ask').remove(); return null;");
  // Commands outside the page's permissions fail with the command name in the text.
  EXPECT_EQ(d.invoke("shell:os|platform"),
            json({{"err", "Command shell:os|platform not allowed by ACL"}}));
  EXPECT_EQ(d.invoke("shell:window|set_title", {{"value", "x"}}),
            json({{"err", "Command shell:window|set_title not allowed by ACL"}}));
  // An upper-case scheme and a with argument are refused. Only the plain URL goes through, and
  // UrlHandler records exactly that one.
  EXPECT_EQ(d.invoke("shell:opener|open_url", {{"url", "HTTPS://example.invalid/"}}),
            json({{"err", "Not allowed to open url HTTPS://example.invalid/"}}));
  EXPECT_EQ(
      d.invoke("shell:opener|open_url", {{"url", "https://example.invalid/"}, {"with", "firefox"}}),
      json({{"err", "Not allowed to open url https://example.invalid/ with firefox"}}));
  EXPECT_EQ(d.invoke("shell:opener|open_url", {{"url", "https://example.invalid/update"}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://example.invalid/update"});
  // echo returns its arguments together with the label of the calling window.
  EXPECT_EQ(d.invoke("echo", {{"a", 1}}),
            json::parse(R"({"ok": {"args": {"a": 1}, "window": "main"}})"));

  auto rect = d.command("GET", "/window/rect");
  EXPECT_EQ(rect["width"], 780);
  EXPECT_EQ(rect["height"], 520);
  // The default 780 by 520 window is centred horizontally: on a 1280-wide screen, x is (1280 −
  // 780) / 2 = 250.
  EXPECT_EQ(rect["x"], (1280 - 780) / 2);
  // Shrinking stops at the minimum size.
  d.command("POST", "/window/rect", {{"width", 300}, {"height", 200}});
  rect = d.command("GET", "/window/rect");
  // A request for 300 by 200 is clamped to the 720 by 480 minimum.
  EXPECT_EQ(rect["width"], 720);
  EXPECT_EQ(rect["height"], 480);

  // A page from elsewhere in the same window may call nothing.
  d.command("POST", "/url", {{"url", "about:blank"}});
  EXPECT_EQ(d.invoke("echo"), json({{"err", "Command echo not allowed by ACL"}}));
  EXPECT_EQ(d.invoke("shell:app|version"),
            json({{"err", "Command shell:app|version not allowed by ACL"}}));
  d.command("POST", "/url", {{"url", "quorvel://localhost/auth/callback?code=1"}});
  wait_for_page(d);
  EXPECT_EQ(d.invoke("shell:app|version"), json({{"ok", "0.2.22"}}));
  end_program(d);
}

// The program's main window takes a file dropped from outside itself: the
// page stays, and its own navigations (the sign-in's way out and back) work.
TEST(ProgramPage, AFileDroppedOnTheMainWindowLeavesThePageWhereItWas) {
  WebDriver d;
  d.new_session(kApp, {"--automation", "--real-config"});
  wait_for_page(d);
  auto dropped = std::filesystem::temp_directory_path() /
                 ("quorvel-dropped-" + std::to_string(getpid()) + ".html");
  std::ofstream(dropped) << "<!doctype html><title>Dropped</title>";
  quorvel::testing::XdndSource source;
  ASSERT_TRUE(source.ok());
  // The drop target is found by the window title Quorvel. The dropped data is one uri-list line
  // ending in CRLF, and the drop must be refused.
  auto target = source.find_target("Quorvel");
  ASSERT_TRUE(target.has_value());
  auto outcome = source.drop(*target, "file://" + dropped.string() + "\r\n");
  std::filesystem::remove(dropped);
  EXPECT_FALSE(outcome.accepted);
  EXPECT_EQ(d.command("GET", "/url"), "quorvel://localhost/");
  EXPECT_EQ(d.script("return document.title"), "Quorvel");

  d.command("POST", "/url", {{"url", "about:blank"}});
  // The auth callback's fragment must survive navigation, so the full URL is compared, not just
  // the page.
  d.command("POST", "/url", {{"url", "quorvel://localhost/auth/callback#access_token=x"}});
  wait_for_page(d);
  EXPECT_EQ(d.command("GET", "/url"), "quorvel://localhost/auth/callback#access_token=x");
  end_program(d);
}

// end_program waits for the first program to exit, so its storage is written before the second
// launch reads the key back.
TEST(ProgramPage, LocalStorageSurvivesARestart) {
  {
    WebDriver d;
    d.new_session(kApp, {"--automation", "--real-config"});
    wait_for_page(d);
    d.script("localStorage.setItem('quorvel.test.kept', 'yes'); return null;");
    end_program(d);
  }
  WebDriver d;
  d.new_session(kApp, {"--automation", "--real-config"});
  wait_for_page(d);
  EXPECT_EQ(d.script("return localStorage.getItem('quorvel.test.kept')"), "yes");
  end_program(d);
}

}  // namespace
