// A tray icon with a context menu, as the desktop's panel shows it. The body
// lives with the toolkit (shell/gtk); the program's texts and what an item
// does stay with the caller.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/context.hpp"

namespace quorvel::shell {

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TrayIconSpec {
  std::string id;
  // The panel shows it where a tooltip would be.
  std::string title;
  std::vector<TrayMenuItem> items;
  // The item the panel's secondary activation (its nearest thing to a left
  // click) triggers; empty for none.
  std::string activate_item;
  std::optional<WindowIcon> icon;
};

// Called on the main thread with the id of the clicked item.
using TrayItemHandler = std::function<void(const std::string& item_id)>;

// Main thread only, like every other window object.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_title(const std::string& title) = 0;
  virtual std::string title() const = 0;
};

// Main thread. An icon that cannot be used leaves the tray without an image.
Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec, TrayItemHandler on_item);

}  // namespace quorvel::shell
