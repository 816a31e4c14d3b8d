// Our strict reader against a general JSON parser on damaged job files: it
// must never accept text that is not JSON, and must not crash on any input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "upload/upload_job.hpp"

namespace quorvel::upload {
namespace {

// Damages a valid job file with random edits and checks our reader against a general parser:
// whatever we accept must be JSON, whatever is not JSON we must refuse, and each refusal names a
// position.
TEST(ReaderSyntax, DamagedJobFilesAreNeverAcceptedUnlessTheyAreJson) {
  UploadJob j = new_upload_job({.id = "id",
                                .label = "a \"label\" · é",
                                .localPath = "/p",
                                .fileSizeBytes = 1,
                                .durationSeconds = 2,
                                .startedAt = "s",
                                .endedAt = "e",
                                .shiftId = "x"});
  j.lastError = "line\nbreak\t\\";
  const std::string good = upload_job_to_pretty_json(j);
  // Edit characters mix JSON punctuation, digits, letters of the literals, whitespace, a control
  // byte and non-ASCII bytes, so edits can break syntax, encoding or member types.
  const std::string alphabet = "{}[]:,\"\\ \n\t0123456789-+.eEtruefalsnl\x01\xc3\xa9\xff";
  // A fixed seed makes every run try the same damaged texts, so a failure repeats.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = good;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // Position runs up to text.size() so an insert can land at the end; replace and erase do
      // nothing there.
      std::size_t at = rng() % (text.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          if (at < text.size()) text[at] = c;
          break;
        case 1: text.insert(text.begin() + static_cast<long>(at), c); break;
        default:
          if (at < text.size()) text.erase(at, 1);
          break;
      }
    }
    auto ours = upload_job_from_json(text);
    if (ours.ok()) {
      ++accepted;
      EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    } else {
      EXPECT_NE(ours.error().find(" at line "), std::string::npos) << ours.error();
    }
    if (!nlohmann::json::accept(text)) {
      EXPECT_FALSE(ours.ok()) << text;
    }
  }
  // Some edits keep a readable job, so a reader that refused everything would fail here.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace quorvel::upload
