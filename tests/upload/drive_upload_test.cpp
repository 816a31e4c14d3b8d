#include "upload/drive_upload.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "common/text.hpp"
#include "platform/files.hpp"
#include "support/env_var.hpp"
#include "upload/pending_store.hpp"
#include "upload_test_support.hpp"

namespace quorvel::upload {
namespace {

using nlohmann::json;
using testing::DevBackend;

constexpr std::uint64_t kTwelveMillion = 12'000'000;

// The system's words for a file that is not there (ENOENT and
// ERROR_FILE_NOT_FOUND are both 2).
std::string missing_file_text() { return text::lossy_utf8(platform::error_description(2)); }

// A symbolic link where the system lets this test make one (mingw's runtime
// makes none on Windows); false where it does not.
bool made_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return !ec;
}

class DriveUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new DevBackend();
    big_ = new std::string(testing::random_bytes(kTwelveMillion));
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete big_;
  }
  void SetUp() override { backend_->reset(); }

  UploadJob job_for(const std::string& bytes) {
    auto path = dir_.path() / "recording.mp4";
    testing::write_file(path, bytes);
    UploadJob job;
    job.id = "j";
    job.localPath = path.string();
    job.mimeType = "video/mp4";
    job.fileSizeBytes = bytes.size();
    job.uploadUrl = backend_->new_drive_session();
    return job;
  }
  ApiClient client() {
    auto c = open_api_client(testing::session_for(*backend_), std::nullopt, nullptr);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (auto& r : backend_->requests_to("/upload/drive/"))
      out.push_back(r["headers"].value("content-range", "-"));
    return out;
  }

  static DevBackend* backend_;
  static std::string* big_;
  testing::TempDir dir_;
};
DevBackend* DriveUploadTest::backend_ = nullptr;
std::string* DriveUploadTest::big_ = nullptr;

TEST_F(DriveUploadTest, SendsChunksWithContentRangeAndDriveHoldsTheFile) {
  auto job = job_for(*big_);
  auto c = client();
  auto id = drive_upload(c, job);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(ranges(),
            (std::vector<std::string>{"bytes 0-5242879/12000000", "bytes 5242880-10485759/12000000",
                                      "bytes 10485760-11999999/12000000"}));
  auto puts = backend_->requests_to("/upload/drive/");
  EXPECT_EQ(puts[0]["method"], "PUT");
  EXPECT_EQ(puts[0]["headers"]["content-type"], "video/mp4");
  EXPECT_EQ(puts[0]["headers"]["content-length"], "5242880");
  EXPECT_EQ(puts[2]["headers"]["content-length"], "1514240");
  for (auto& put : puts) {
    // No "Expect: 100-continue": a round trip per chunk, a stall behind servers that ignore it.
    EXPECT_FALSE(put["headers"].contains("authorization"));
    EXPECT_FALSE(put["headers"].contains("expect")) << put["headers"].dump();
  }
  int lengths = 0;
  for (auto& h : puts[0]["rawHeaders"]) lengths += h == "Content-Length";
  EXPECT_EQ(lengths, 1);
  EXPECT_EQ(job.bytesUploaded, kTwelveMillion);
  EXPECT_EQ(job.percent, 100);
  EXPECT_EQ(backend_->file_bytes(*id), *big_);
}

TEST_F(DriveUploadTest, ProgressFollowsEach308) {
  // The third chunk fails, so the job shows what the two 308s left.
  backend_->fault(
      {{"path", "/upload/drive/*"}, {"skip", 2}, {"status", 500}, {"body", "try later"}});
  auto job = job_for(*big_);
  auto c = client();
  std::vector<std::uint64_t> kept;
  auto id = drive_upload(c, job, DriveResume::FromJob, [&](const UploadJob& j) -> Status {
    kept.push_back(j.bytesUploaded);
    return {};
  });
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), "Drive upload failed (500 Internal Server Error): try later");
  EXPECT_EQ(job.bytesUploaded, 10485760u);
  EXPECT_EQ(job.percent, 87);
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{5242880, 10485760}));
  // A caller that cannot keep an offset ends the upload there.
  backend_->reset();
  job = job_for(*big_);
  id = drive_upload(c, job, DriveResume::FromJob,
                    [](const UploadJob&) -> Status { return err("disk full"); });
  EXPECT_EQ(id.error(), "disk full");
  EXPECT_EQ(backend_->requests_to("/upload/drive/").size(), 1u);

  backend_->reset();
  backend_->fault({{"path", "/upload/drive/*"}, {"skip", 1}, {"status", 503}});
  job = job_for(*big_);
  ASSERT_FALSE(drive_upload(c, job).ok());
  EXPECT_EQ(job.percent, 44);
}

TEST_F(DriveUploadTest, ShortRangeResendsWhatDriveDoesNotHold) {
  // Drive keeps 1000 bytes fewer than the first chunk carried.
  backend_->fault({{"path", "/upload/drive/*"}, {"holdShortBy", 1000}});
  auto job = job_for(*big_);
  auto c = client();
  auto id = drive_upload(c, job);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(ranges(),
            (std::vector<std::string>{"bytes 0-5242879/12000000", "bytes 5241880-10484759/12000000",
                                      "bytes 10484760-11999999/12000000"}));
  EXPECT_EQ(backend_->file_bytes(*id), *big_);
}

// Drive's Range may come from an earlier attempt on the same session (the
// job file keeps the offset of its last save): the upload goes on where
// Drive says it stands, forward as well as back, within the file.
TEST_F(DriveUploadTest, A308RangeIsBelievedWithinTheFile) {
  auto c = client();
  auto job = job_for(*big_);
  for (std::uint64_t off : {0ull, 5242880ull}) {
    HttpRequest earlier{"PUT",
                        *job.uploadUrl,
                        {"Content-Range: bytes " + std::to_string(off) + "-" +
                         std::to_string(off + 5242879) + "/12000000"},
                        std::string_view(*big_).substr(off, 5242880)};
    ASSERT_EQ(c.http->send(earlier)->status, 308);
  }
  backend_->del("/__control/requests");
  auto id = drive_upload(c, job);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes 0-5242879/12000000",
                                                "bytes 10485760-11999999/12000000"}));
  EXPECT_EQ(backend_->file_bytes(*id), *big_);

  // A claim Drive's next answer takes back costs a resend, never a byte.
  backend_->reset();
  backend_->fault(
      {{"path", "/upload/drive/*"}, {"status", 308}, {"headers", {{"Range", "bytes=0-6291455"}}}});
  job = job_for(*big_);
  id = drive_upload(c, job);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(ranges()[1], "bytes 6291456-11534335/12000000");
  EXPECT_EQ(backend_->file_bytes(*id), *big_);

  // A claim past the file ends the attempt; the job keeps its offset.
  backend_->reset();
  backend_->fault(
      {{"path", "/upload/drive/*"}, {"status", 308}, {"headers", {{"Range", "bytes=0-12000000"}}}});
  job = job_for(*big_);
  auto failed = drive_upload(c, job);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "Drive upload protocol error: the session claims 12000001 bytes of a file of 12000000");
  EXPECT_EQ(job.bytesUploaded, 0u);
  id = drive_upload(c, job);  // the next attempt, from the job's offset
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(backend_->file_bytes(*id), *big_);
}

TEST_F(DriveUploadTest, A308WithoutRangeMeansNothingIsHeld) {
  backend_->fault({{"path", "/upload/drive/*"}, {"skip", 1}, {"holdBytes", 0}});
  auto job = job_for(*big_);
  auto c = client();
  auto id = drive_upload(c, job);
  ASSERT_TRUE(id.ok()) << id.error();
  auto r = ranges();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[2], "bytes 0-5242879/12000000");
  EXPECT_EQ(backend_->file_bytes(*id), *big_);
}

TEST_F(DriveUploadTest, ResumesAtBytesUploaded) {
  auto job = job_for(*big_);
  auto c = client();
  // Drive holds the first chunk already.
  HttpRequest first{"PUT",
                    *job.uploadUrl,
                    {"Content-Range: bytes 0-5242879/12000000"},
                    std::string_view(*big_).substr(0, 5242880)};
  ASSERT_EQ(c.http->send(first)->status, 308);
  backend_->del("/__control/requests");
  job.bytesUploaded = 5242880;
  auto id = drive_upload(c, job);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(ranges().front(), "bytes 5242880-10485759/12000000");
  EXPECT_EQ(backend_->file_bytes(*id), *big_);
}

// A stored session is asked where it stands before any chunk, and the
// upload goes on from Drive's answer, which the caller is told to keep; a
// strict Drive takes no chunk anywhere else.
TEST_F(DriveUploadTest, AStoredSessionIsAskedWhereItStandsFirst) {
  backend_->post("/__control/config", {{"strictDrive", true}});
  const std::string status_query = "bytes */12000000";
  struct Case {
    const char* name;
    std::uint64_t sent_before;  // by an earlier run, which saved none of it
    json fault;                 // on the status query
    std::vector<std::string> ranges;
    std::vector<std::uint64_t> kept;
  };
  const std::vector<Case> cases = {
      {"two chunks held",
       2 * DRIVE_CHUNK_BYTES,
       nullptr,
       {status_query, "bytes 10485760-11999999/12000000"},
       {10485760}},
      {"nothing held",
       0,
       nullptr,
       {status_query, "bytes 0-5242879/12000000", "bytes 5242880-10485759/12000000",
        "bytes 10485760-11999999/12000000"},
       {0, 5242880, 10485760}},
      {"all held", kTwelveMillion, nullptr, {status_query}, {}},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    backend_->reset();
    backend_->post("/__control/config", {{"strictDrive", true}});
    auto job = job_for(*big_);
    for (std::uint64_t off = 0; off < tc.sent_before; off += DRIVE_CHUNK_BYTES) {
      const auto length = std::min(DRIVE_CHUNK_BYTES, kTwelveMillion - off);
      HttpRequest earlier{"PUT",
                          *job.uploadUrl,
                          {"Content-Range: bytes " + std::to_string(off) + "-" +
                           std::to_string(off + length - 1) + "/12000000"},
                          std::string_view(*big_).substr(off, length)};
      ASSERT_TRUE(c.http->send(earlier).ok());
    }
    backend_->del("/__control/requests");
    std::vector<std::uint64_t> kept;
    auto id = drive_upload(c, job, DriveResume::AskFirst, [&](const UploadJob& j) -> Status {
      kept.push_back(j.bytesUploaded);
      return {};
    });
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(ranges(), tc.ranges);
    EXPECT_EQ(kept, tc.kept);
    EXPECT_EQ(backend_->requests_to("/upload/drive/")[0]["headers"]["content-length"], "0");
    EXPECT_EQ(backend_->file_bytes(*id), *big_);
    EXPECT_EQ(job.bytesUploaded, kTwelveMillion);
    EXPECT_EQ(job.percent, 100);
  }

  // The status query's other answers.
  const std::vector<std::pair<json, std::string>> answers = {
      {{{"status", 410}}, "UPLOAD_URL_EXPIRED"},
      {{{"status", 500}, {"body", "down"}},
       "Drive upload failed (500 Internal Server Error): down"},
      {{{"status", 308}, {"headers", {{"Range", "bytes=0-12000000"}}}},
       "Drive upload protocol error: the session claims 12000001 bytes of a file of 12000000"},
      {{{"dropAfterBytes", 0}, {"times", -1}}, "Drive upload network error: "},
  };
  for (const auto& [fault, expected] : answers) {
    SCOPED_TRACE(fault.dump());
    backend_->reset();
    json f = fault;
    f["path"] = "/upload/drive/*";
    backend_->fault(f);
    auto job = job_for(*big_);
    auto id = drive_upload(c, job, DriveResume::AskFirst);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().substr(0, expected.size()), expected);
    for (auto& r : backend_->requests_to("/upload/drive/"))
      EXPECT_EQ(r["headers"]["content-range"], status_query) << "no chunk after it";
  }
}

// Done means Drive answered 2xx once the last byte was sent. An earlier 2xx,
// or one whose size is not the file's, leaves the job where it was: the file
// is deleted after a completion and may be the only copy.
TEST_F(DriveUploadTest, A2xxThatContradictsWhatWasSentIsNoCompletion) {
  struct Case {
    const char* name;
    json fault;
    DriveResume resume;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"2xx for the first chunk",
       {{"status", 200}, {"body", {{"id", "early"}, {"size", "5242880"}}}},
       DriveResume::FromJob,
       "Drive upload answered complete with 5242880 of 12000000 bytes"},
      {"201 without a size for the second chunk",
       {{"skip", 1}, {"status", 201}, {"body", {{"id", "early"}}}},
       DriveResume::FromJob,
       "Drive upload answered complete after 10485760 of 12000000 bytes"},
      {"2xx to the status query with another size",
       {{"status", 200}, {"body", {{"id", "short"}, {"size", "5242880"}}}},
       DriveResume::AskFirst,
       "Drive upload answered complete with 5242880 of 12000000 bytes"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    backend_->reset();
    json f = tc.fault;
    f["path"] = "/upload/drive/*";
    backend_->fault(f);
    auto job = job_for(*big_);
    auto id = drive_upload(c, job, tc.resume);
    ASSERT_FALSE(id.ok()) << *id;
    EXPECT_EQ(id.error(), tc.expected);
    EXPECT_LT(job.bytesUploaded, kTwelveMillion);
    EXPECT_LT(job.percent, 100);
  }
  // The last chunk's 2xx with the file's size is the completion.
  backend_->reset();
  auto job = job_for(*big_);
  auto id = drive_upload(c, job);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(backend_->get("/__control/files/" + *id + "/meta").json()["size"], kTwelveMillion);
}

// What the job file confirmed bounds what Drive can hold: at most one chunk
// more can have gone unconfirmed. A 2xx to the status query without a size
// completes the job only within that bound; with a size, only with the file's.
TEST_F(DriveUploadTest, A2xxToTheStatusQueryCompletesOnlyWhatTheJobCouldHaveSent) {
  const std::uint64_t size = 5'342'880;  // two chunks
  const std::string bytes = big_->substr(0, size);
  struct Case {
    const char* name;
    std::uint64_t confirmed;  // the job file's offset
    json body;
    std::string expected;  // empty: completes with "f-claimed"
  };
  const std::vector<Case> cases = {
      {"no size, nothing confirmed",
       0,
       {{"id", "f-claimed"}},
       "Drive upload answered complete after 0 of 5342880 bytes were confirmed"},
      {"no size, the last chunk unconfirmed", DRIVE_CHUNK_BYTES, {{"id", "f-claimed"}}, ""},
      {"the file's size, nothing confirmed", 0, {{"id", "f-claimed"}, {"size", "5342880"}}, ""},
      {"another size",
       DRIVE_CHUNK_BYTES,
       {{"id", "f-claimed"}, {"size", 100000}},
       "Drive upload answered complete with 100000 of 5342880 bytes"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    backend_->reset();
    backend_->fault({{"path", "/upload/drive/*"}, {"status", 200}, {"body", tc.body}});
    auto job = job_for(bytes);
    job.bytesUploaded = tc.confirmed;
    auto id = drive_upload(c, job, DriveResume::AskFirst);
    EXPECT_EQ(backend_->requests_to("/upload/drive/").size(), 1u);
    if (tc.expected.empty()) {
      ASSERT_TRUE(id.ok()) << id.error();
      EXPECT_EQ(*id, "f-claimed");
      EXPECT_EQ(job.percent, 100);
      continue;
    }
    ASSERT_FALSE(id.ok()) << *id;
    EXPECT_EQ(id.error(), tc.expected);
    EXPECT_EQ(job.bytesUploaded, tc.confirmed);
    EXPECT_TRUE(std::filesystem::exists(job.localPath));
  }
  // A chunk's 2xx that gives the file's size completes it, whatever was sent.
  backend_->reset();
  backend_->fault(
      {{"path", "/upload/drive/*"}, {"status", 200}, {"body", {{"id", "f"}, {"size", size}}}});
  auto job = job_for(bytes);
  EXPECT_EQ(*drive_upload(c, job), "f");
}

// Drive's 308s may move the offset back as well as forward: however they
// move it, one attempt sends a bounded number of chunks, then ends with a
// text that says so; the job keeps Drive's last offset and its file.
TEST_F(DriveUploadTest, AnAttemptEndsHoweverDriveMovesTheOffset) {
  const std::uint64_t size = 5'342'880;  // two chunks: at most 2 * 2 + 5 PUTs
  const std::string bytes = big_->substr(0, size);
  json creep = json::array();
  for (int i = 1; i <= 40; ++i) creep.push_back(i * 1000);
  const std::vector<std::pair<const char*, json>> cases = {
      {"back and forth", {100, 0}},
      {"back to the start", {0}},
      {"forward a little each time", creep},
  };
  auto c = client();
  for (const auto& [name, cycle] : cases) {
    SCOPED_TRACE(name);
    backend_->reset();
    // Spent after 40 answers: an unbounded loop then completes.
    backend_->fault({{"path", "/upload/drive/*"}, {"holdCycle", cycle}, {"times", 40}});
    auto job = job_for(bytes);
    int kept = 0;
    auto id = drive_upload(c, job, DriveResume::FromJob, [&](const UploadJob&) -> Status {
      ++kept;
      return {};
    });
    ASSERT_FALSE(id.ok()) << *id;
    const std::string expected = "Drive upload is not advancing: Drive holds ";
    EXPECT_EQ(id.error().substr(0, expected.size()), expected) << id.error();
    const auto puts = backend_->requests_to("/upload/drive/").size();
    EXPECT_LE(puts, 9u);
    EXPECT_LE(kept, 9);
    EXPECT_LT(job.bytesUploaded, size);
    EXPECT_TRUE(std::filesystem::exists(job.localPath));
  }
}

// A chunk whose connection dies after Drive took it is asked about with the
// status query, and the upload goes on from Drive's answer; sending it again
// blindly would be refused by a strict Drive.
TEST_F(DriveUploadTest, AChunkWhoseAnswerIsLostIsAskedAbout) {
  const std::string query = "bytes */12000000";
  const std::string c0 = "bytes 0-5242879/12000000", c1 = "bytes 5242880-10485759/12000000",
                    c2 = "bytes 10485760-11999999/12000000";
  const std::vector<std::tuple<const char*, int, std::vector<std::string>>> cases = {
      {"first chunk, on a new connection", 0, {c0, query, c1, c2}},
      {"second chunk, on a kept-alive connection", 1, {c0, c1, query, c2}},
      {"last chunk", 2, {c0, c1, c2, query}},
  };
  auto c = client();
  for (const auto& [name, skip, expected] : cases) {
    SCOPED_TRACE(name);
    backend_->reset();
    backend_->post("/__control/config", {{"strictDrive", true}});
    backend_->fault({{"path", "/upload/drive/*"}, {"skip", skip}, {"dropAfterTaking", true}});
    auto job = job_for(*big_);
    auto id = drive_upload(c, job);
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(ranges(), expected);
    EXPECT_EQ(backend_->file_bytes(*id), *big_);
  }
}

// An error answer's body becomes the job's lastError, which its job file
// keeps: however long the body, the text is cut and the job stays readable.
TEST_F(DriveUploadTest, ALongErrorBodyIsCutBeforeItReachesTheJob) {
  const std::string head = "Drive upload failed (500 Internal Server Error): ";
  const std::vector<std::pair<int, std::string>> cases = {
      {1000, head + std::string(300, 'x')},
      {6 << 20, head + std::string(300, 'x')},
  };
  auto c = client();
  for (const auto& [length, expected] : cases) {
    SCOPED_TRACE(length);
    backend_->reset();
    backend_->fault({{"path", "/upload/drive/*"}, {"status", 500}, {"bodyBytes", length}});
    auto job = job_for("abc");
    auto id = drive_upload(c, job);
    ASSERT_FALSE(id.ok());
    EXPECT_TRUE(id.error() == expected) << id.error().size() << ": " << id.error().substr(0, 400);
    testing::TempDir app;
    job.lastError = id.error();
    ASSERT_TRUE(save_job(app.path(), job).ok());
    auto listed = list_jobs(app.path());
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE((*listed)[0].lastError == expected);
  }
}

#ifndef _WIN32
std::uint64_t peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}
#endif

// Drive's answers are small: a body is read up to a limit, and one past it
// costs neither the memory nor the time of reading it, and says so where it
// was needed.
TEST_F(DriveUploadTest, AnAnswerBodyIsReadUpToALimit) {
  auto c = client();
#ifndef _WIN32
  const auto before = peak_rss_kib();
#endif
  backend_->fault({{"path", "/upload/drive/*"}, {"status", 500}, {"bodyBytes", 1 << 30}});
  auto job = job_for("abc");
  auto failed = drive_upload(c, job);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error() ==
              "Drive upload failed (500 Internal Server Error): " + std::string(300, 'x'))
      << failed.error().size() << ": " << failed.error().substr(0, 400);
#ifndef _WIN32
  EXPECT_LT(peak_rss_kib() - before, 64u * 1024) << "KiB more at the peak";
#endif
  // The answer that completes the upload, past the limit.
  backend_->reset();
  backend_->fault({{"path", "/upload/drive/*"},
                   {"status", 200},
                   {"bodyPrefix", R"({"id":"f","size":"3","name":")"},
                   {"bodyBytes", 1 << 20},
                   {"bodySuffix", R"("})"}});
  job = job_for("abc");
  EXPECT_EQ(drive_upload(c, job).error(),
            "error decoding response body: the answer's body is longer than 65536 bytes");
  EXPECT_LT(job.percent, 100);
}

TEST_F(DriveUploadTest, EndingsWithoutAnUpload) {
  auto c = client();
  auto job = job_for("abc");
  job.uploadUrl.reset();
  EXPECT_EQ(drive_upload(c, job).error(), "Missing upload URL");

  job = job_for("abc");
  job.bytesUploaded = 3;
  job.localPath = "/nonexistent/file";
  EXPECT_EQ(drive_upload(c, job).error(), "Upload complete but no drive file id");
  job.driveFileId = "stored-id";
  EXPECT_EQ(*drive_upload(c, job), "stored-id");
  EXPECT_TRUE(backend_->requests().empty());

  job = job_for("");
  EXPECT_EQ(drive_upload(c, job).error(), "Upload did not complete");
  job.localPath = (dir_.path() / "nonexistent").string();
  EXPECT_EQ(drive_upload(c, job).error(), missing_file_text());

  job = job_for("abc");
  job.fileSizeBytes = 10;  // longer than the file
  EXPECT_EQ(drive_upload(c, job).error(), "failed to fill whole buffer");
  EXPECT_TRUE(backend_->requests().empty());
}

// The queue holds the program's regular files; anything else in a job's
// place is refused before a byte is sent.
TEST_F(DriveUploadTest, AQueuedFileThatIsNotARegularFileIsNotUploaded) {
  auto outside = dir_.path() / "outside.mp4";
  testing::write_file(outside, "secret");
  auto job = job_for("");
  std::filesystem::remove(job.localPath);
  job.fileSizeBytes = 6;
  auto c = client();
  if (made_symlink(outside, job.localPath)) {
    auto linked = drive_upload(c, job);
    EXPECT_FALSE(linked.ok());
    std::filesystem::remove(job.localPath);
  }
  std::filesystem::create_directory(job.localPath);
  auto folder = drive_upload(c, job);
  EXPECT_FALSE(folder.ok());
  EXPECT_TRUE(backend_->requests_to("/upload/drive/").empty());
}

TEST_F(DriveUploadTest, AnswerTable) {
  struct Case {
    const char* name;
    json fault;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"403", {{"status", 403}}, "UPLOAD_URL_EXPIRED"},
      {"404", {{"status", 404}}, "UPLOAD_URL_EXPIRED"},
      {"410", {{"status", 410}, {"body", "gone"}}, "UPLOAD_URL_EXPIRED"},
      {"expired session", {{"expireSession", 410}}, "UPLOAD_URL_EXPIRED"},
      {"500 body cut at 300 characters",
       {{"status", 500}, {"body", std::string(400, 'x')}},
       "Drive upload failed (500 Internal Server Error): " + std::string(300, 'x')},
      {"400 empty", {{"status", 400}}, "Drive upload failed (400 Bad Request): "},
      {"2xx without id",
       {{"status", 200}, {"body", {{"name", "x"}}}},
       "Drive upload finished without file id"},
      {"2xx id not a string",
       {{"status", 201}, {"body", {{"id", 5}}}},
       "Drive upload finished without file id"},
      {"2xx not json", {{"status", 200}, {"body", "<html>"}}, "error decoding response body"},
      {"308 for the last byte",
       {{"status", 308}, {"headers", {{"Range", "bytes=0-2"}}}},
       "Upload did not complete"},
      {"308 that never takes bytes",
       {{"status", 308}, {"times", -1}},
       "Drive upload is not advancing: Drive holds 0 of 3 bytes after 5 chunks"},
      {"dropped connection",
       {{"dropAfterBytes", 1}, {"times", -1}},
       "Drive upload network error: "},
  };
  auto c = client();
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    backend_->reset();
    json f = tc.fault;
    f["path"] = "/upload/drive/*";
    backend_->fault(f);
    auto job = job_for("abc");
    auto id = drive_upload(c, job);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().substr(0, tc.expected.size()), tc.expected);
    if (tc.expected == "UPLOAD_URL_EXPIRED") {
      EXPECT_EQ(id.error(), tc.expected);
    }
  }
}

// ------------------------------------------------------------- one-shot

class OneShotUploadTest : public DriveUploadTest {
 protected:
  void SetUp() override {
    DriveUploadTest::SetUp();
    const char* old = getenv(testing::kTempFolderVariable);
    old_tmp_ = old ? old : "";
    tmp_ = dir_.path() / "tmp";
    std::filesystem::create_directories(tmp_);
    testing::set_env(testing::kTempFolderVariable, tmp_.string());
  }
  void TearDown() override {
    if (old_tmp_.empty())
      testing::unset_env(testing::kTempFolderVariable);
    else
      testing::set_env(testing::kTempFolderVariable, old_tmp_);
  }
  std::filesystem::path tmp_;
  std::string old_tmp_;
};

TEST_F(OneShotUploadTest, UploadsTheWholeFileInOnePut) {
  auto bytes = testing::random_bytes(3'000'000);
  auto path = tmp_ / "quorvel-1700000000000-000.mp4";
  testing::write_file(path, bytes);
  auto url = backend_->new_drive_session();
  auto id = upload_file_to_drive(path.string(), url, "video/mp4");
  ASSERT_TRUE(id.ok()) << id.error();
  auto puts = backend_->requests_to("/upload/drive/");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_FALSE(puts[0]["headers"].contains("content-range"));
  EXPECT_FALSE(puts[0]["headers"].contains("expect")) << puts[0]["headers"].dump();
  EXPECT_EQ(puts[0]["headers"]["content-length"], "3000000");
  EXPECT_EQ(puts[0]["headers"]["content-type"], "video/mp4");
  EXPECT_EQ(backend_->file_bytes(*id), bytes);
  EXPECT_EQ(drive_upload_result_to_json({*id}), json({{"id", *id}}).dump());

  json::object_t args = {{"path", path.string()},
                         {"uploadUrl", backend_->new_drive_session()},
                         {"mimeType", "video/mp4"}};
  auto result =
      upload_recording_to_drive(quorvel::json::ArgReader("upload_recording_to_drive", json(args)));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(json::parse(*result)["id"].is_string());
}

TEST_F(OneShotUploadTest, RefusesPathsOutsideTheTemporaryRecordings) {
  testing::write_file(tmp_ / "quorvel-a.mp4", "data");
  testing::write_file(dir_.path() / "quorvel-outside.mp4", "data");
  testing::write_file(tmp_ / "sub" / "quorvel-b.mp4", "data");
  const bool linked = made_symlink(dir_.path() / "quorvel-outside.mp4", tmp_ / "quorvel-link.mp4");
  std::filesystem::create_directories(tmp_ / "quorvel-dir.mp4");
  std::string t = tmp_.string();
  std::vector<std::string> bads = {
      (dir_.path() / "quorvel-outside.mp4").string(),
      t + "/../quorvel-outside.mp4",
      t + "/sub/../../quorvel-outside.mp4",
      t + "/sub/../quorvel-a.mp4",  // ".." is refused even when it stays inside
      t + "/recording.mp4",
      t + "/quorvel-a.MP4",
      t + "/Quorvel-a.mp4",
      t + "/quorvel-a.mp4.txt",
      t + "/",
      t,
      std::string("quorvel-a.mp4"),
      t + "/quorvel-\xff.mp4",
  };
  if (linked) bads.push_back(t + "/quorvel-link.mp4");
  for (const std::string& bad : bads) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(
        upload_file_to_drive(bad, backend_->base() + "/upload/drive/none", "video/mp4").error(),
        "Invalid recording path.");
  }
  EXPECT_TRUE(backend_->requests().empty());
  // Inside, also in a subfolder and with "." parts, is fine.
  EXPECT_TRUE(
      upload_file_to_drive(t + "/./sub/quorvel-b.mp4", backend_->new_drive_session(), "video/mp4")
          .ok());
  EXPECT_TRUE(
      upload_file_to_drive(t + "//quorvel-a.mp4", backend_->new_drive_session(), "video/mp4").ok());
}

TEST_F(OneShotUploadTest, FailureTexts) {
  auto path = (tmp_ / "quorvel-x.mp4").string();
  EXPECT_EQ(upload_file_to_drive(path, "http://127.0.0.1:1/", "video/mp4").error(),
            "Unable to open recording: " + missing_file_text());
  std::filesystem::create_directories(tmp_ / "quorvel-dir.mp4");
  // Only a regular file is a recording.
  EXPECT_EQ(upload_file_to_drive((tmp_ / "quorvel-dir.mp4").string(), "u", "m").error(),
            "Invalid recording path.");
  testing::write_file(path, "");
  EXPECT_EQ(upload_file_to_drive(path, "http://127.0.0.1:1/", "video/mp4").error(),
            "Recording file is empty.");
  testing::write_file(path, "abc");
  EXPECT_EQ(upload_file_to_drive(path, "http://127.0.0.1:1/", "video/mp4").error().substr(0, 28),
            "Drive upload network error: ");

  // The URL comes from the page: no PUT to a local file.
  auto target = dir_.path() / "overwritten";
  EXPECT_EQ(
      upload_file_to_drive(path, "file://" + target.string(), "video/mp4").error().substr(0, 28),
      "Drive upload network error: ");
  EXPECT_FALSE(std::filesystem::exists(target));

  std::string long_body;
  for (int i = 0; i < 350; ++i) long_body += "ü";
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "ü";
  struct Case {
    const char* name;
    json fault;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"308 is a failure",
       {{"status", 308}, {"body", "resume"}},
       "Drive upload failed (308 Permanent Redirect): resume"},
      {"410", {{"status", 410}, {"body", "gone"}}, "Drive upload failed (410 Gone): gone"},
      {"body cut at 300 characters",
       {{"status", 500}, {"body", long_body}},
       "Drive upload failed (500 Internal Server Error): " + cut},
      {"not json",
       {{"status", 200}, {"body", "<html>"}},
       "Drive upload returned an invalid response."},
      {"no id",
       {{"status", 200}, {"body", {{"ok", true}}}},
       "Drive upload finished without a file id."},
      {"answer past the body limit",
       {{"status", 200}, {"bodyBytes", 1 << 20}},
       "Drive upload response error: the answer's body is longer than 65536 bytes"},
      {"dropped", {{"dropResponse", true}, {"times", -1}}, "Drive upload network error: "},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    backend_->reset();
    json f = tc.fault;
    f["path"] = "/upload/drive/*";
    backend_->fault(f);
    auto r = upload_file_to_drive(path, backend_->new_drive_session(), "video/mp4");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().substr(0, tc.expected.size()), tc.expected);
    if (std::string(tc.name) != "dropped") {
      EXPECT_EQ(r.error(), tc.expected);
    }
  }
}

}  // namespace
}  // namespace quorvel::upload
