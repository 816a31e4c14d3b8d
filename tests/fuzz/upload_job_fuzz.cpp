// The job-file reader over arbitrary bytes: a file it accepts is written back
// in both layouts and read again as the same record; a file it refuses gives
// a positioned error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "upload/upload_job.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto job = upload::upload_job_from_json(text);
  if (!job) {
    FUZZ_CHECK(fuzz::ends_with_position(job.error()), "refusal without a position");
    return 0;
  }
  for (const auto& written :
       {upload::upload_job_to_pretty_json(*job), upload::upload_job_to_json(*job)}) {
    auto again = upload::upload_job_from_json(written);
    FUZZ_CHECK(again.ok(), "a written job file is refused");
    FUZZ_CHECK(*again == *job, "a written job file reads as another record");
    // What the page and other readers get is plain JSON.
    FUZZ_CHECK(nlohmann::json::accept(written), "a written job file is not JSON");
  }
  (void)upload::check_job_id(job->id);
  return 0;
}
