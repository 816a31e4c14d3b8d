// Opens the program's fallback recording-frame windows over the display (the
// app's own open_overlay_windows on the real shell and configuration), then
// reads the screen back and writes what it saw as JSON.
//   indicator_probe --out=FILE [--wrong-nonce]
// --wrong-nonce serves recording-indicator.html with its style element's nonce
// changed, the policy header untouched, and with a style sheet of the shell's own
// origin linked before the style element: it draws a blue band where the green one
// goes, so the screen shows that the page did render and what the policy let through.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/frame.hpp"
#include "config/app_context.hpp"
#include "shell/shell.hpp"

using namespace quorvel;
using nlohmann::json;

namespace {

struct Served {
  std::mutex mutex;
  std::string csp, page;
  int count = 0;
};

json pixel(GdkPixbuf* shot, int x, int y) {
  const guchar* p = gdk_pixbuf_read_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                    x * gdk_pixbuf_get_n_channels(shot);
  return json::array({p[0], p[1], p[2]});
}

// Points along the inner edge (in the 5px band) and one in the middle.
json sample_screen() {
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  json out = {{"width", w}, {"height", h}};
  if (!shot) return out;
  json edge = json::array();
  for (int i = 1; i <= 3; ++i) {
    int x = w * i / 4, y = h * i / 4;
    edge.push_back(pixel(shot, x, 2));
    edge.push_back(pixel(shot, x, h - 3));
    edge.push_back(pixel(shot, 2, y));
    edge.push_back(pixel(shot, w - 3, y));
  }
  out["edge"] = edge;
  // The second, fainter band and the glow a little further in.
  out["band2"] = pixel(shot, w / 2, 7);
  out["glow"] = pixel(shot, w / 2, 24);
  if (const char* png = std::getenv("QUORVEL_INDICATOR_PNG"))
    gdk_pixbuf_save(shot, png, "png", nullptr, nullptr);
  out["corner"] = pixel(shot, 0, 0);
  out["center"] = pixel(shot, w / 2, h / 2);
  g_object_unref(shot);
  return out;
}

bool green(const json& rgb) {
  int r = rgb[0], g = rgb[1], b = rgb[2];
  return g >= 100 && r * 3 < g && b < g;
}

bool blue(const json& rgb) {
  int r = rgb[0], g = rgb[1], b = rgb[2];
  return b >= 150 && r < 60 && g < 60;
}

// Every edge point shows the same band: the page has rendered.
bool settled_edge(const json& screen) {
  if (!screen.contains("edge")) return false;
  bool all_green = true, all_blue = true;
  for (auto& rgb : screen["edge"]) {
    all_green = all_green && green(rgb);
    all_blue = all_blue && blue(rgb);
  }
  return all_green || all_blue;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_file;
  bool wrong_nonce = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--out=", 0) == 0) out_file = a.substr(6);
    if (a == "--wrong-nonce") wrong_nonce = true;
  }
  if (out_file.empty()) {
    std::fprintf(stderr, "usage: indicator_probe --out=FILE [--wrong-nonce]\n");
    return 2;
  }

  auto context = config::build_app_context();
  for (auto& window : context.windows) window.create = false;
  auto served = std::make_shared<Served>();
  auto resolve = context.resolve_asset;
  context.resolve_asset = [resolve, served, wrong_nonce](std::string_view url) {
    auto answer = resolve(url);
    if (answer && url.find("recording-indicator.html") != std::string_view::npos) {
      if (wrong_nonce)
        answer->bytes = std::regex_replace(
            answer->bytes, std::regex("<style nonce=\"(\\d+)\""),
            "<link rel=\"stylesheet\" href=\"/probe-control.css\"><style nonce=\"1$1\"");
      std::lock_guard lock(served->mutex);
      served->csp = answer->csp.value_or("");
      served->page = answer->bytes;
      ++served->count;
    }
    if (wrong_nonce && url.find("/probe-control.css") != std::string_view::npos)
      return std::optional<shell::AssetResponse>(shell::AssetResponse{
          ".frame { position: fixed; inset: 0; box-shadow: inset 0 0 0 5px rgb(0, 0, 255); }",
          "text/css", std::nullopt});
    return answer;
  };

  json report;
  shell::Builder builder;
  builder.setup([&report](const shell::AppHandle& app) -> Status {
    (void)app.post_to_main([app, &report] {
      auto opened = app::open_overlay_windows(app);
      report["opened"] = opened ? "" : opened.error();
      report["labels"] = app.backend().window_labels();
    });
    return {};
  });
  auto built = builder.build(std::move(context));
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
    return 1;
  }
  auto app = (*built)->handle();

  // Polls the screen until a band shows all round (or time runs out), then
  // looks again once the frame has been on the screen for more than one round
  // of its pulse: what it shows then is what a worker sees for the rest of the
  // recording, repainted many times over.
  struct Poll {
    shell::AppHandle app;
    json* report;
    std::shared_ptr<Served> served;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point loaded{};
    std::chrono::steady_clock::time_point settled{};
  };
  auto* poll = new Poll{app, &report, served};
  g_timeout_add(
      200,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Poll*>(data);
        auto now = std::chrono::steady_clock::now();
        int count;
        {
          std::lock_guard lock(p->served->mutex);
          count = p->served->count;
        }
        if (count > 0 && p->loaded == std::chrono::steady_clock::time_point{}) p->loaded = now;
        json screen = sample_screen();
        // A busy machine may take long to serve the page: the time to settle
        // counts from the page being served, and only a hung web view meets
        // the overall limit (inside the test's own time-out).
        const bool waiting = count == 0 ? now - p->start < std::chrono::seconds(150)
                                        : now - p->loaded < std::chrono::seconds(40);
        if (!settled_edge(screen) && waiting) return G_SOURCE_CONTINUE;
        if (settled_edge(screen) && p->settled == std::chrono::steady_clock::time_point{}) {
          p->settled = now;
          (*p->report)["firstScreen"] = screen;
        }
        if (p->settled != std::chrono::steady_clock::time_point{} &&
            now - p->settled < std::chrono::milliseconds(3000))
          return G_SOURCE_CONTINUE;
        (*p->report)["screen"] = screen;
        (*p->report)["secondsAfterServed"] =
            count > 0 ? std::chrono::duration<double>(now - p->loaded).count() : -1.0;
        {
          std::lock_guard lock(p->served->mutex);
          (*p->report)["servedCount"] = p->served->count;
          (*p->report)["csp"] = p->served->csp;
          (*p->report)["page"] = p->served->page;
        }
        p->app.backend().request_exit(0);
        delete p;
        return G_SOURCE_REMOVE;
      },
      poll);

  int code = (*built)->run([](const shell::AppHandle&, shell::RunEvent&) {});
  std::ofstream(out_file) << report.dump(2);
  return code;
}
