// The development back end's faults against the running program: what the
// uploads panel shows meanwhile and what ends in Drive.
#include "e2e/program_driver.hpp"

namespace quorvel::e2e {
namespace {

struct FaultCase {
  std::string name;
  json faults;          // instructions for /__control/faults
  std::string control;  // a control call made before the job is queued ("" for none)
  bool shows_failure;   // the job is seen failed, with its error in the panel, before it succeeds
  std::string error_part;  // a part of that error text
  bool retry_from_panel;   // the user clicks "Retry upload" instead of waiting for the next pass
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mkv = make_segment(box.root(), "segment.mkv", 2, true);
    recording_ = box.root() / "recording.mp4";
    run("/usr/bin/ffmpeg -v error -y -i '" + mkv.string() + "' -c copy '" + recording_.string() +
        "'");
    bytes_ = read_file(recording_);
    ASSERT_GT(bytes_.size(), 5242880u) << "the recording should need two chunks";
  }

  // Queues a copy of the recording as a job of its own: its id.
  std::string enqueue(Program& app, int n) {
    fs::path file = box.tmp() / ("quorvel-e2e-" + std::to_string(n) + ".mp4");
    write_file(file, bytes_);
    auto job = app.invoke("enqueue_upload_job", {{"path", file.string()},
                                                 {"durationSeconds", 2},
                                                 {"startedAt", "2026-12-16T09:00:00"},
                                                 {"endedAt", "2026-12-16T09:00:02"},
                                                 {"shiftId", "shift-0001"}});
    return job.value("id", "");
  }
  json job(Program& app, const std::string& id) {
    for (auto& j : app.jobs())
      if (j["id"] == id) return j;
    return nullptr;
  }
  json recording_of(const std::string& job_id) {
    for (auto& r : backend_recordings(backend))
      if (r["desktopJobId"] == job_id) return r;
    return nullptr;
  }

  Sandbox box;
  testing::DevBackend backend{kPagePort};
  fs::path recording_;
  std::string bytes_;
};

TEST_F(Faults, EachFaultEndsWithTheRecordingInDrive) {
  const std::vector<FaultCase> cases = {
      {"Drive answers 503 once",
       {{"path", "/upload/drive/*"}, {"skip", 1}, {"status", 503}, {"body", "busy"}},
       "",
       true,
       "503",
       false},
      {"a storm of 503 answers from Drive, each retried from the uploads panel",
       {{"path", "/upload/drive/*"}, {"status", 503}, {"body", "busy"}, {"times", 4}},
       "",
       true,
       "503",
       true},
      {"the back end answers 500 to the stage call",
       {{"path", "/api/desktop/recordings/*"},
        {"method", "POST"},
        {"status", 500},
        {"body", {{"error", "stage broke"}}}},
       "",
       true,
       "stage broke",
       true},
      // libcurl sends a request once more on a fresh connection when a reused
      // one dies before any answer: each drop hits that second send too.
      {"the connection drops inside a chunk",
       {{"path", "/upload/drive/*"}, {"dropAfterBytes", 100000}, {"times", 2}},
       "",
       true,
       "",
       true},
      {"Drive stores a chunk but its answer is lost",
       {{"path", "/upload/drive/*"}, {"dropResponse", true}, {"times", 2}},
       "",
       true,
       "",
       true},
      {"slow answers everywhere",
       json::array({{{"path", "/api/desktop/*"}, {"stallMs", 1500}, {"times", 6}},
                    {{"path", "/upload/drive/*"}, {"stallMs", 1500}, {"times", 2}}}),
       "", false, "", false},
      {"the access token expired", json::array(), "/__control/tokens/expire", false, "", false},
      {"the Drive upload session expired",
       {{"path", "/upload/drive/*"}, {"skip", 1}, {"expireSession", 410}},
       "",
       false,
       "",
       false},
  };
  Program app;
  app.sign_in();
  app.click(".uploads-nav-btn");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.del("/__control/faults");
    if (!c.faults.empty()) backend.fault(c.faults);
    if (!c.control.empty()) backend.post(c.control, json::object());
    std::string id = enqueue(app, ++n);
    ASSERT_FALSE(id.empty());
    auto began = Clock::now();
    bool seen_failed = false, panel_showed = false;
    int retries = 0;
    std::string error;
    json done;
    bool finished = eventually(
        [&] {
          json j = job(app, id);
          if (j.is_object() && j["status"] == "failed") {
            seen_failed = true;
            error = j.value("lastError", "");
            panel_showed =
                panel_showed ||
                app.script(
                    "return [...document.querySelectorAll('.upload-error')].some(e => e.textContent === arguments[0])",
                    {error}) == true;
            if (panel_showed && c.retry_from_panel &&
                app.script(
                    "const b = [...document.querySelectorAll('.upload-action-btn')]"
                    ".find(b => b.textContent === 'Retry upload'); if (b) b.click(); return !!b;") ==
                    true)
              ++retries;
          }
          done = recording_of(id);
          return done.is_object() && !done["finalized"].is_null();
        },
        90s, 200ms);
    ASSERT_TRUE(finished) << "job: " << job(app, id).dump() << "\nback end: " << done.dump();
    std::printf(
        "%s: %lld ms\n", c.name.c_str(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
    EXPECT_EQ(seen_failed, c.shows_failure);
    EXPECT_EQ(retries > 0, c.retry_from_panel);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    if (c.shows_failure) {
      EXPECT_TRUE(panel_showed) << "the panel never showed the error";
    }
    EXPECT_TRUE(backend.file_bytes(done["driveFileId"]) == bytes_);
    EXPECT_EQ(done["finalized"]["fileSizeBytes"], bytes_.size());
    EXPECT_TRUE(eventually([&] { return job(app, id).is_null(); }, 60s)) << "the job stayed listed";
  }
}

TEST_F(Faults, ARefusedRefreshFailsTheJobOnItsRowAndSendsNothing) {
  Program app;
  app.sign_in();
  // The panel is open before the tokens go: the page's own next call to the
  // back end meets the refusal too and signs out, however late the test is.
  app.click(".uploads-nav-btn");
  backend.post("/__control/tokens/expire", json::object());
  backend.post("/__control/tokens/revoke-refresh", json::object());
  std::string id = enqueue(app, 1);
  ASSERT_FALSE(id.empty());
  // The refresh is tried and refused; nothing reaches Drive.
  ASSERT_TRUE(
      eventually([&] { return !backend.requests_to("/api/desktop/auth/refresh").empty(); }, 60s));
  // The job fails with the refusal, and the uploads panel says so.
  json j;
  ASSERT_TRUE(eventually(
      [&] {
        j = job(app, id);
        return j.is_object() && j["status"] == "failed";
      },
      60s))
      << j.dump();
  std::string error = j.value("lastError", "");
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(app.wait_script(
      "[...document.querySelectorAll('.upload-error')].some(e => e.textContent === " +
          json(error).dump() + ")",
      60s))
      << error;
  EXPECT_TRUE(backend.requests_to("/upload/drive/").empty());
  EXPECT_TRUE(backend.get("/__control/files").json().empty());
  EXPECT_TRUE(finalized_recordings(backend).empty());
}

}  // namespace
}  // namespace quorvel::e2e
