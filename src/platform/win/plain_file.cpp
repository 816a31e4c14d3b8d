#include "platform/plain_file.hpp"

#include <algorithm>
#include <vector>

#include "common/test_points.hpp"
#include "platform/files.hpp"
#include "platform/win/wide_text.hpp"

namespace quorvel::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error fail(OpenFailure* why, bool refused, DWORD code) {
  if (why) *why = OpenFailure{refused, static_cast<int>(code)};
  return err(refused ? "not a regular file" : os_error_text(static_cast<int>(code)));
}

HANDLE native(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.get()); }

FileHandle owned(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? FileHandle()
                                        : FileHandle(reinterpret_cast<NativeHandle>(handle));
}

struct EntryKind {
  bool link = false;
  bool folder = false;
};

EntryKind kind_of(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  EntryKind kind;
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return kind;
  kind.link =
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
  kind.folder = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return kind;
}

bool same_file(const FileHandle& a, const FileHandle& b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return ::GetFileInformationByHandle(native(a), &x) &&
         ::GetFileInformationByHandle(native(b), &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// The same file as `file` (whatever its name holds now), with the right to
// rename or remove it; none when that cannot be had. Windows reopens the file
// itself; Wine reopens by the name it was opened with, so what that gives is
// checked to be the same file.
FileHandle with_delete_access(const FileHandle& file) {
  FileHandle reopened =
      owned(::ReOpenFile(native(file), DELETE | SYNCHRONIZE, kShareAll,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (reopened && !same_file(reopened, file)) {
    ::SetLastError(ERROR_FILE_INVALID);
    return {};
  }
  return reopened;
}

// Whether `path` names the opened file itself, a link not followed.
bool names_file(const std::filesystem::path& path, const FileHandle& file) {
  FileHandle named =
      owned(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return named && same_file(named, file);
}

// Whether some name still holds the opened file: not removed, not replaced.
bool still_named(const FileHandle& file) {
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(native(file), FileStandardInfo, &standard, sizeof standard))
    return false;
  return standard.NumberOfLinks > 0 && !standard.DeletePending;
}

}  // namespace

Result<PlainFile> open_plain_file_beneath(const std::filesystem::path& folder,
                                          const std::vector<std::string>& dirs,
                                          const std::string& name, OpenFailure* why) {
  PlainFile file;
  // Each folder on the way is opened as itself (a link is not followed) and
  // held without sharing its removal or renaming, so that the path opened
  // below is the one checked here.
  std::vector<FileHandle> held;
  std::filesystem::path at = folder;
  for (std::size_t i = 0; i <= dirs.size(); ++i) {
    if (i > 0) at /= std::filesystem::path(win::to_wide(dirs[i - 1]));
    FileHandle dir = owned(::CreateFileW(
        at.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (i > 0 ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
        nullptr));
    if (!dir) return fail(why, false, ::GetLastError());
    const auto kind = kind_of(native(dir));
    if (i > 0 && (kind.link || !kind.folder)) return fail(why, true, 0);
    if (i == 0 && !kind.folder) return fail(why, false, ERROR_DIRECTORY);
    held.push_back(std::move(dir));
  }
  const auto path = at / std::filesystem::path(win::to_wide(name));
  // Read only, sharing everything: a handle with the right to remove the
  // file would shut out every reader that does not share that (the C
  // runtime's). The move and the removal reopen it with that right briefly.
  file.file_ =
      owned(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.file_) return fail(why, false, ::GetLastError());
  const auto kind = kind_of(native(file.file_));
  if (kind.link || kind.folder || ::GetFileType(native(file.file_)) != FILE_TYPE_DISK)
    return fail(why, true, 0);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(native(file.file_), &info))
    return fail(why, false, ::GetLastError());
  file.name_ = name;
  file.path_ = path;
  file.device_ = info.dwVolumeSerialNumber;
  file.inode_ = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  file.size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return file;
}

Result<PlainFile> open_plain_file(const std::filesystem::path& path, OpenFailure* why) {
  auto folder = path.parent_path();
  if (folder.empty()) folder = ".";
  return open_plain_file_beneath(folder, {}, path.filename().string(), why);
}

namespace {

// Renames the opened file itself, whatever its old name holds by now; an
// existing `target` is refused, not replaced.
bool rename_by_handle(const FileHandle& file, const std::filesystem::path& target) {
  const std::wstring to = std::filesystem::absolute(target).native();
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), rename->FileName);
  rename->FileName[to.size()] = L'\0';
  return ::SetFileInformationByHandle(native(file), FileRenameInfo, rename,
                                      static_cast<DWORD>(buffer.size()));
}

}  // namespace

Status move_plain_file(PlainFile& file, const std::filesystem::path& target, bool* swapped,
                       std::error_code* old_folder_flush) {
  if (swapped) *swapped = false;
  if (old_folder_flush) old_folder_flush->clear();
  FileHandle movable = with_delete_access(file.file_);
  if (!movable || !rename_by_handle(movable, target)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_INVALID || !still_named(file.file_)) {
      // No name holds the file any more: it was replaced (or removed) since it was opened.
      if (swapped) *swapped = true;
      return err("the file was replaced");
    }
    return err(os_error_text(static_cast<int>(code)));
  }
  test_point("move-linked", target.parent_path());
  // A rename through a handle has no write-through of its own: the new name
  // must last before the move counts, else it is undone as a refused one.
  if (auto synced = sync_folder(target.parent_path())) {
    (void)rename_by_handle(movable, file.path_);
    return err(os_error_text(synced.value()));
  }
  const auto synced = sync_folder(file.path_.parent_path());
  if (old_folder_flush) *old_folder_flush = synced;
  return {};
}

std::error_code remove_plain_file(PlainFile& file) {
  // Only while the name it was opened by still holds it.
  if (!names_file(file.path_, file.file_)) return {};
  // The name goes when the last handle to the file is closed: both of the
  // program's are closed here.
  FileHandle removable = with_delete_access(file.file_);
  FILE_DISPOSITION_INFO at_close{TRUE};
  if (!removable || !::SetFileInformationByHandle(native(removable), FileDispositionInfo, &at_close,
                                                  sizeof at_close))
    return win::last_error();
  removable.reset();
  file.file_.reset();
  return sync_folder(file.path_.parent_path());
}

}  // namespace quorvel::platform

namespace quorvel::platform {

Result<std::string> read_plain_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  OpenFailure why;
  auto file = open_plain_file(path, &why);
  if (!file) return err(why.refused ? file.error() : os_error_text(why.code));
  if (file->size() > max_bytes) return err(os_error_text(ERROR_FILE_TOO_LARGE));
  std::string content;
  content.reserve(static_cast<std::size_t>(file->size()));
  char buf[16384];
  std::error_code ec;
  // One byte past the limit tells a file that grew since it was looked at.
  while (content.size() <= max_bytes) {
    const auto want = std::min<std::uint64_t>(sizeof buf, max_bytes + 1 - content.size());
    const std::size_t n = read_some(file->handle(), buf, static_cast<std::size_t>(want), ec);
    if (n == 0) break;
    content.append(buf, n);
  }
  if (ec) return err(os_error_text(ec.value()));
  if (content.size() > max_bytes) return err(os_error_text(ERROR_FILE_TOO_LARGE));
  return content;
}

}  // namespace quorvel::platform
