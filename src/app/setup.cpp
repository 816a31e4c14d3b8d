#include "app/setup.hpp"

#include <cstdlib>

#include "app/app_paths.hpp"
#include "app/leftover_recovery.hpp"
#include "app/session_restore.hpp"
#include "app/single_instance.hpp"
#include "app/tray.hpp"
#include "app/window_events.hpp"
#include "common/unix_millis.hpp"
#include "recorder/recording_state.hpp"
#include "upload/upload_session.hpp"
#include "upload/upload_worker.hpp"

namespace quorvel::app {

Status setup_app(const shell::AppHandle& app) {
  // Files from before this moment cannot belong to a recording of this run.
  const UnixMillis started_ms = unix_now_ms();
  // The hooks first: the second-launch listener calls show_main_window.
  install_app_hooks();
  // The guard comes first: a second launch touches no file and starts nothing.
  if (!claim_single_instance(app)) std::_Exit(0);

  auto data_dir = app_data_dir(app);
  if (!data_dir) return err(data_dir.error());
  if (auto made = create_dir_all(*data_dir); !made) return made;

  auto slot = std::make_shared<upload::UploadSessionSlot>();
  // The token owner's renewals go into the stored session before their use.
  slot->persist = persist_renewals_in(*data_dir);
  auto worker = upload::start_upload_worker(app, *data_dir, slot);
  // The worker reads the slot only after a wake, and the restore wakes it after filling it.
  restore_upload_session(*data_dir, *slot, worker.wake_sender);

  auto recording = std::make_shared<recorder::RecordingState>();
  app.manage(recording);
  auto upload_state = std::make_shared<upload::UploadState>(
      upload::UploadState{worker.wake_sender, worker.pass_running, *data_dir, slot});
  app.manage(upload_state);
  auto tray = create_tray(app);
  if (tray) recover_leftover_recordings(app, started_ms, recording, *upload_state);
  return tray;
}

}  // namespace quorvel::app
