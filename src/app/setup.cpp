#include "app/setup.hpp"

#include <unistd.h>

#include "app/app_paths.hpp"
#include "app/settings_files.hpp"
#include "app/single_instance.hpp"
#include "app/tray.hpp"
#include "app/window_events.hpp"
#include "recorder/recording_state.hpp"
#include "upload/upload_session.hpp"
#include "upload/upload_worker.hpp"

namespace quorvel::app {

Status setup_app(const shell::AppHandle& app) {
  // The hooks first: the second-launch listener calls show_main_window.
  install_app_hooks();
  // The guard comes first: a second launch touches no file and starts nothing.
  if (!claim_single_instance(app)) ::_exit(0);

  auto data_dir = app_data_dir(app);
  if (!data_dir) return err(data_dir.error());
  if (auto made = create_dir_all(*data_dir); !made) return made;

  auto slot = std::make_shared<upload::UploadSessionSlot>();
  auto worker = upload::start_upload_worker(app, *data_dir, slot);
  // The worker reads the slot only after a wake, and the restore wakes it after filling it.
  restore_upload_session(*data_dir, *slot, worker.wake_sender);

  app.manage(std::make_shared<recorder::RecordingState>());
  app.manage(std::make_shared<upload::UploadState>(
      upload::UploadState{worker.wake_sender, worker.pass_running, *data_dir, slot}));
  return create_tray(app);
}

}  // namespace quorvel::app
