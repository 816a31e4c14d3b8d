// Runs the upload worker against a data folder and a back end until killed;
// the crash-and-resume test starts and kills it.
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/fake_backend.hpp"
#include "upload/upload_worker.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s APP_DATA_DIR API_BASE\n", argv[0]);
    return 2;
  }
  using namespace quorvel;
  auto [app, backend] = testing::make_fake_app();
  auto slot = std::make_shared<upload::UploadSessionSlot>();
  upload::write_upload_session(*slot, {argv[2], "dev-access-token", "dev-refresh-token"});
  auto handles = upload::start_upload_worker(app, argv[1], slot);
  upload::wake_upload_worker(handles.wake_sender);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
