// Waiting for a file to appear in a folder without looking at it over and
// over: the wait ends as soon as the file is made.
#pragma once

#include <filesystem>
#include <memory>

namespace quorvel::platform {

class FileAppearance {
 public:
  // Watches the folder that holds `path`. Made before the file can appear,
  // so that its making is not missed.
  explicit FileAppearance(std::filesystem::path path);
  ~FileAppearance();
  FileAppearance(const FileAppearance&) = delete;
  FileAppearance& operator=(const FileAppearance&) = delete;

  // True once the file exists: at once if it does, or as soon as it is made
  // within `limit_ms`. Without a watch on the folder it looks every 50 ms.
  bool wait(int limit_ms);

 private:
  struct Watch;  // the system's watch on the folder, none when it could not be had
  std::filesystem::path path_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace quorvel::platform
