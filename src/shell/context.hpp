// What the program hands the shell once at start: identity, windows, embedded files, permissions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {

struct WindowSettings {
  std::string label;
  std::string url;  // an embedded page, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  // What the web view shows before the page has painted, as CSS colour text.
  std::optional<std::string> background_color;
};

struct PackageInfo {
  std::string name;
  std::string version;
  unsigned major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string package_name;
};

struct WindowIcon {
  std::vector<std::uint8_t> rgba;  // rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One embedded file as served to a web view.
struct AssetResponse {
  std::string bytes;  // decoded
  std::string mime_type;
  std::optional<std::string> csp;  // Content-Security-Policy for HTML pages
};

// Where a call into the shell comes from, for the access check.
struct CallOrigin {
  std::string window_label;
  std::string page_url;  // the page's current address
};

struct AppContext {
  std::string identifier;
  // The program's data folder; the web view keeps its lasting data (local
  // storage among it) in "webview" inside. Empty: the user's data folder by
  // GLib's rule joined with `identifier`.
  std::string data_dir;
  std::string product_name;
  PackageInfo package;
  std::vector<WindowSettings> windows;
  std::optional<WindowIcon> icon;
  // Maps a request address of the shell's own origin to a file, or nullopt.
  std::function<std::optional<AssetResponse>(std::string_view url)> resolve_asset;
  // Access check for a call named `name` ("shell:<family>|<op>" for built-in
  // operations, otherwise a program command). nullopt: allowed; otherwise the
  // error text the call is rejected with.
  std::function<std::optional<std::string>(const CallOrigin&, std::string_view name)> check_access;
  // The URL-opening service's scope for an address (and the program named by
  // `with`, if any). nullopt: allowed; otherwise the rejection text.
  std::function<std::optional<std::string>(std::string_view url,
                                           const std::optional<std::string>& with)>
      check_open_url;
};

}  // namespace quorvel::shell
