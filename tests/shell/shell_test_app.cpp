// A small program on the shell for the WebDriver tests: its own pages and a
// handful of test commands.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.hpp"
#include "shell/shell.hpp"

using namespace quorvel;

namespace {

// Content-Security-Policy sent only with the two HTML pages. Because script-src is limited to
// 'self', the inline script in those pages is blocked while /app.js still runs, and the
// page-policy test checks exactly that.
constexpr const char* kPolicy = "default-src 'self'; script-src 'self'";

// Maps a URL on the app's own origin to a built-in response. It returns nullopt for anything
// outside that origin or outside the three known paths. Example: the origin followed by "/?a=1" is
// cut to "/" and then served as "/index.html".
std::optional<shell::AssetResponse> serve(std::string_view url) {
  std::string_view origin = "quorvel://localhost";
  // Prefix test by substr: a URL shorter than the origin gives a shorter piece that cannot compare
  // equal, so it is refused without reading out of range.
  if (url.substr(0, origin.size()) != origin) return std::nullopt;
  url.remove_prefix(origin.size());
  // Query and fragment are dropped. When neither is present, find_first_of returns npos and
  // substr(0, npos) keeps the whole path.
  url = url.substr(0, url.find_first_of("?#"));
  if (url.empty() || url == "/") url = "/index.html";
  if (url == "/index.html" || url == "/other.html") {
    // Both pages share one body and differ only in title, so a test can tell which of the two was
    // loaded.
    std::string title = url == "/index.html" ? "Shell test" : "Other page";
    return shell::AssetResponse{
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
            "</title><script>window.inlineRan = true;</script><script src=\"/app.js\"></script>"
            "</head><body><a id=\"ext\" href=\"https://example.invalid/x\" target=\"_blank\" style=\"display:block;width:200px;height:50px\">external link</a>"
            "<a id=\"plain\" href=\"https://example.invalid/plain\" style=\"display:block;width:200px;height:50px\">plain link</a></body></html>",
        "text/html", std::string(kPolicy)};
  }
  // The script goes out with no policy header, which the fetch test expects as a null
  // content-security-policy.
  if (url == "/app.js")
    return shell::AssetResponse{"window.appRan = true;", "text/javascript", std::nullopt};
  return std::nullopt;
}

}  // namespace

// Flags: --automation allows WebDriver control, --real-config swaps in the built configuration,
// --fail-setup makes the setup hook fail, and --exit-file=PATH names where the exit code is
// written.
int main(int argc, char** argv) {
  bool automation = false;
  bool real_config = false;
  bool fail_setup = false;
  std::string exit_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--automation") automation = true;
    if (a == "--real-config") real_config = true;
    if (a == "--fail-setup") fail_setup = true;
    // rfind at position 0 is a prefix test; 12 is the length of "--exit-file=", so the rest of the
    // argument is the path.
    if (a.rfind("--exit-file=", 0) == 0) exit_file = a.substr(12);
  }

  shell::AppContext context;
  context.identifier = "com.venno.quorvel-shell-test";
  context.product_name = "Shell test";
  context.package = {"Shell test", "9.8.7", 9, 8, 7, "you", "shell-test"};
  shell::WindowSettings main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.title = "Shell test";
  main_window.width = 640;
  main_window.height = 480;
  context.windows.push_back(main_window);
  context.resolve_asset = serve;
  // Refuses any command whose calling page URL does not start with the app's own origin, and names
  // the command in the message.
  context.check_access = [](const shell::CallOrigin& origin,
                            std::string_view name) -> std::optional<std::string> {
    if (origin.page_url.rfind("quorvel://localhost", 0) != 0)
      return "Command " + std::string(name) + " not allowed by ACL";
    return std::nullopt;
  };
  // Refuses every URL a page asks to open, so the open_url test gets this message back whatever
  // the URL is.
  context.check_open_url = [](std::string_view url,
                              const std::optional<std::string>&) -> std::optional<std::string> {
    return "Not allowed to open url " + std::string(url);
  };

  // The program's own configuration: its page, policy and permissions.
  if (real_config) context = config::build_app_context();

  // These are held through shared_ptr, so every lambda that copies them shares one flag and two
  // counters. The counts command reports the counters as they stand.
  auto allow_exit = std::make_shared<std::atomic<bool>>(false);
  auto vetoes = std::make_shared<std::atomic<int>>(0);
  auto closes = std::make_shared<std::atomic<int>>(0);

  shell::Builder builder;
  builder.url_opener(shell::ClickedLinks::OpenInDefaultHandler)
      .notifications()
      .automation(automation ? shell::Automation::Allowed : shell::Automation::Off);
  // Checks that windows are created before setup. Any error returned here makes build fail, and
  // main then exits with 101.
  builder.setup([fail_setup](const shell::AppHandle& app) -> Status {
    // Windows exist before the hook runs.
    if (!app.backend().window_exists("main")) return err("main window missing at setup");
    if (fail_setup) return err("unknown path");
    return {};
  });
  // A close request on main is vetoed, counted and turned into a hide. Close requests on other
  // labels pass through untouched, so window_op close removes those windows.
  builder.on_window_event([closes](const shell::AppHandle& app, shell::WindowEvent& event) {
    if (event.kind == shell::WindowEvent::Kind::CloseRequested && event.label == "main") {
      ++*closes;
      event.prevent_close();
      (void)app.backend().hide_window("main");
    }
  });
  // Returning true means the call was taken. A false return for an unknown name lets the shell
  // answer "Command <name> not found".
  builder.command_handler([=](shell::CommandCall& call) -> bool {
    auto& p = call.payload;
    if (call.name == "echo") {
      // With a JSON payload, echoes it together with the calling window's label. A raw byte body
      // arrives with no payload, and the answer is just "bytes".
      call.responder.resolve(p ? nlohmann::json{{"args", *p}, {"window", call.window_label}}
                               : nlohmann::json("bytes"));
      return true;
    }
    if (call.name == "fail") {
      call.responder.reject("it failed: " + p->value("why", std::string()));
      return true;
    }
    if (call.name == "later") {
      // The responder is copied into a detached thread and resolved 50 ms after the handler has
      // returned, so the answer arrives from another thread.
      std::thread([r = call.responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r.resolve("late");
      }).detach();
      return true;
    }
    if (call.name == "request_exit") {
      // The code defaults to 0. The call is resolved whether or not the run hook then vetoes the
      // exit.
      call.app.backend().request_exit(p->value("code", 0));
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.name == "allow_exit") {
      *allow_exit = true;
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.name == "counts") {
      call.responder.resolve({{"vetoes", vetoes->load()}, {"closes", closes->load()}});
      return true;
    }
    if (call.name == "emit") {
      // Emits from a detached thread, off the main thread. The event name defaults to empty and
      // the payload to null.
      std::thread([app = call.app, event = p->value("event", std::string()),
                   payload = p->value("payload", nlohmann::json())] {
        app.emit(event, payload);
      }).detach();
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.name == "post_order") {
      // From a worker thread, posts 200 numbered tasks and then a check task. If tasks run in
      // posting order, the check sees exactly 0 to 199.
      std::thread([app = call.app, r = call.responder] {
        auto seen = std::make_shared<std::vector<int>>();
        for (int i = 0; i < 200; ++i) app.post_to_main([seen, i] { seen->push_back(i); });
        app.post_to_main([seen, r, app] {
          bool in_order = seen->size() == 200;
          for (int i = 0; in_order && i < 200; ++i) in_order = (*seen)[i] == i;
          bool at_once = false;
          // Capturing the local by reference works only because this task finishes before
          // post_to_main returns; at_once is read on the very next line.
          app.post_to_main([&] { at_once = true; });  // main thread: runs before returning
          r.resolve({{"inOrder", in_order}, {"atOnce", at_once}});
        });
      }).detach();
      return true;
    }
    if (call.name == "monitors") {
      auto out = nlohmann::json::array();
      // Each monitor becomes [x, y, width, height, scale]; the test expects a single 1280x720
      // monitor at scale 1.0.
      for (const auto& m : call.app.backend().monitors())
        out.push_back({m.x, m.y, m.width, m.height, m.scale});
      call.responder.resolve(out);
      return true;
    }
    if (call.name == "off_main") {
      nlohmann::json seen;
      // join() keeps call and seen alive while the thread uses them by reference. Backend calls
      // made from this thread are expected to be refused.
      std::thread([&] {
        auto shown = call.app.backend().show_window("main");
        seen = {{"show", shown ? std::string("done") : shown.error()},
                {"labels", call.app.backend().window_labels()}};
      }).join();
      call.responder.resolve(seen);
      return true;
    }
    // op selects a single backend call and label defaults to "main". On success the answer is the
    // list of window labels after the operation.
    if (call.name == "window_op") {
      auto& b = call.app.backend();
      std::string op = p->value("op", std::string());
      std::string label = p->value("label", std::string("main"));
      Status s;
      if (op == "close")
        s = b.close_window(label);
      else if (op == "show")
        s = b.show_window(label);
      else if (op == "open") {
        // New windows always load other.html, transparent and undecorated. Position and size come
        // from the payload, defaulting to 0,0 and 200x100.
        shell::WebviewWindowOptions o;
        o.label = label;
        o.url = "other.html";
        o.title = p->value("title", std::string());
        o.transparent = true;
        o.decorations = false;
        o.resizable = p->value("resizable", true);
        o.x = p->value("x", 0.0);
        o.y = p->value("y", 0.0);
        o.width = p->value("width", 200.0);
        o.height = p->value("height", 100.0);
        s = b.create_window(o);
      } else if (op == "click_through")
        s = b.set_click_through(label, true);
      else if (op == "destroy")
        s = b.destroy_window(label);
      if (!s) {
        call.responder.reject(s.error());
      } else {
        call.responder.resolve(b.window_labels());
      }
      return true;
    }
    return false;
  });

  // Any build failure, including a failing setup hook, is printed to stderr and ends the program
  // with 101.
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 101;
  }
  // Exit requests are vetoed and counted until allow_exit sets the shared flag. On the final Exit
  // event, the code is written to the exit file when one was given.
  int code = (*app)->run([=](const shell::AppHandle&, shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::ExitRequested && !*allow_exit) {
      ++*vetoes;
      event.prevent_exit();
    }
    if (event.kind == shell::RunEvent::Kind::Exit && !exit_file.empty()) {
      // The temporary stream is flushed and closed at the end of this statement, so the file is
      // complete before run returns.
      std::ofstream(exit_file) << event.exit_code;
    }
  });
  return code;
}
