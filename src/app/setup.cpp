#include "app/setup.hpp"

#include <unistd.h>

#include "app/app_paths.hpp"
#include "app/single_instance.hpp"
#include "app/tray.hpp"
#include "app/window_events.hpp"

namespace quorvel::app {

Status setup_app(const shell::AppHandle& app) {
  // The hooks first: the second-launch listener calls show_main_window.
  install_app_hooks();
  // The guard comes first: a second launch touches no file and starts nothing.
  if (!claim_single_instance(app)) ::_exit(0);

  auto data_dir = app_data_dir(app);
  if (!data_dir) return err(data_dir.error());
  if (auto made = create_dir_all(*data_dir); !made) return made;

  // Upload session slot, upload worker and the stored session: the upload subsystem adds them here.
  // RecordingState and UploadState registration: the recorder and upload subsystems add them here.
  return create_tray(app);
}

}  // namespace quorvel::app
