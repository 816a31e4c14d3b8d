/*
 * Implements the platform file operations on Windows: opening for reading with an optional refusal
 * of links, creating files with an owner-only list, flushing files and folders, replacing by move,
 * creating and removing files and folders, describing an entry, and wording OS error codes. Every
 * CreateFileW result passes through `opened`, so a call gives either a live FileHandle with a
 * cleared error_code or an empty handle with the thread's last error. Handles open with kShareAll.
 * Only symlinks and junctions count as links. Other reparse points are handled like the entries
 * they sit on.
 */
#include "platform/files.hpp"

#include <windows.h>

#include <sddl.h>

#include <cctype>

#include "common/text.hpp"
#include "platform/win/ownership.hpp"
#include "platform/win/wide_text.hpp"

namespace quorvel::platform {

namespace {

// Another program may read, write, rename or remove what we hold open, as on
// Linux; what it holds open without sharing stays refused to us.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Must run straight after CreateFileW, before any other call can overwrite the thread's last error
// that it copies into `ec`.
FileHandle opened(HANDLE handle, std::error_code& ec) {
  if (handle == INVALID_HANDLE_VALUE) {
    ec = win::last_error();
    return {};
  }
  ec.clear();
  return FileHandle(reinterpret_cast<NativeHandle>(handle));
}

HANDLE native(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.get()); }

// Any other reparse tag is not a link here, so such an entry is typed by its attributes instead.
bool is_link_tag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// The name itself, a link not followed: only its attributes are read.
FileHandle open_entry(const std::filesystem::path& path, std::error_code& ec) {
  // BACKUP_SEMANTICS is what lets CreateFileW open a folder at all. READ_CONTROL is asked for so
  // entry_info can query ownership on this same handle.
  return opened(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                ec);
}

// Whether `handle` is a symbolic link or a junction.
bool is_link(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(tag.ReparseTag);
}

}  // namespace

FileHandle open_for_reading(const std::filesystem::path& path, Links links, std::error_code& ec) {
  // Under Refuse, a link is opened as itself rather than followed, so is_link can see its tag.
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (links == Links::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  FileHandle file = opened(
      ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr),
      ec);
  // The link's handle is closed when `file` leaves scope. The caller gets ERROR_CANT_ACCESS_FILE
  // and an empty handle, never a handle to the link itself.
  if (file && links == Links::Refuse && is_link(native(file))) {
    ec = win::error_of(ERROR_CANT_ACCESS_FILE);
    return {};
  }
  return file;
}

FileHandle create_file(const std::filesystem::path& path, IfExists if_exists,
                       Permissions permissions, std::error_code& ec) {
  // Owner only: a protected list that grants the file's owner alone.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The descriptor is allocated by the conversion and freed with LocalFree once CreateFileW has
  // returned, whether or not that call succeeded.
  if (permissions == Permissions::OwnerOnly) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
      ec = win::last_error();
      return {};
    }
    attributes.lpSecurityDescriptor = descriptor;
  }
  // With IfExists::Fail, CREATE_NEW fails when the name is taken. Otherwise, CREATE_ALWAYS
  // truncates an existing file.
  FileHandle file = opened(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                         descriptor ? &attributes : nullptr,
                                         if_exists == IfExists::Fail ? CREATE_NEW : CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr),
                           ec);
  if (descriptor) ::LocalFree(descriptor);
  return file;
}

std::error_code sync_file(const std::filesystem::path& path) {
  // A flush needs a handle that may write.
  std::error_code ec;
  // The file is reopened by path, so the flush covers whatever was written to it through other
  // handles.
  FileHandle file = opened(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                           ec);
  if (ec) return ec;
  return sync(file);
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // An empty path stands for the current folder. FlushFileBuffers on a folder needs both a
  // writable handle and BACKUP_SEMANTICS.
  FileHandle dir =
      opened(::CreateFileW(folder.empty() ? L"." : folder.c_str(), GENERIC_READ | GENERIC_WRITE,
                           kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr),
             ec);
  if (ec) return ec;
  // NTFS flushes a folder's entries through its handle; a file system that
  // cannot has made its moves durable through their write-through already.
  if (::FlushFileBuffers(native(dir))) return {};
  // These three codes are taken to mean the file system cannot flush a folder, and count as
  // success. Any other code is returned.
  const DWORD code = ::GetLastError();
  if (code == ERROR_INVALID_FUNCTION || code == ERROR_ACCESS_DENIED || code == ERROR_NOT_SUPPORTED)
    return {};
  return win::error_of(code);
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // MOVEFILE_WRITE_THROUGH makes the call return only after the move is on disk, which is what
  // sync_folder's fallback relies on.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return win::last_error();
  return {};
}

std::error_code create_folder(const std::filesystem::path& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
  // Captured before GetFileAttributesW, which would change the last error. An existing folder
  // counts as created; an existing file keeps ERROR_ALREADY_EXISTS.
  const auto made = win::last_error();
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (made.value() == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return {};
  return made;
}

std::error_code remove_file(const std::filesystem::path& path) {
  // GetFileAttributesW reports a link's own attributes, so the reparse bit tells a link to a
  // folder apart from the folder itself.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::last_error();
  // What DeleteFileW answers for a folder; a link to one goes as a file does.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return win::error_of(ERROR_ACCESS_DENIED);
  if (::DeleteFileW(path.c_str())) return {};
  const DWORD refused = ::GetLastError();
  if (refused != ERROR_ACCESS_DENIED) return win::error_of(refused);
  // A read-only file: opened for deletion and removed regardless of that
  // attribute; should that fail too, the first refusal stands.
  HANDLE file = ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // OPEN_REPARSE_POINT makes a link the thing deleted, not its target. If the file cannot be
  // opened, the original refusal is what the caller sees.
  if (file == INVALID_HANDLE_VALUE) return win::error_of(refused);
  // The attribute off, then the deletion at this handle's close.
  bool removed = false;
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    // Zero in FileBasicInfo means "leave unchanged". For example, a file whose only attribute is
    // READONLY becomes 0 after clearing and is therefore sent as FILE_ATTRIBUTE_NORMAL.
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    FILE_DISPOSITION_INFO at_close{TRUE};
    // The short-circuit tries the delete disposition only once the read-only bit is off, since a
    // read-only file refuses it. Removal itself happens at CloseHandle.
    removed = ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) &&
              ::SetFileInformationByHandle(file, FileDispositionInfo, &at_close, sizeof at_close);
  }
  ::CloseHandle(file);
  return removed ? std::error_code() : win::error_of(refused);
}

std::error_code remove_empty_folder(const std::filesystem::path& folder) {
  // RemoveDirectoryW would remove a link to a folder: only a folder itself goes.
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::last_error();
  // A link to a folder is refused with ERROR_DIRECTORY, as a plain file is. A folder that is not
  // empty is left for RemoveDirectoryW to refuse.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return win::error_of(ERROR_DIRECTORY);
  if (!::RemoveDirectoryW(folder.c_str())) return win::last_error();
  return {};
}

EntryInfo entry_info(const std::filesystem::path& path, std::error_code& ec) {
  EntryInfo info;
  FileHandle entry = open_entry(path, ec);
  if (ec) return info;
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // All three queries must succeed; if any fails, `info` is returned with its defaults and the
  // error.
  if (!::GetFileInformationByHandleEx(native(entry), FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(native(entry), FileStandardInfo, &standard,
                                      sizeof standard) ||
      !::GetFileInformationByHandleEx(native(entry), FileAttributeTagInfo, &tag, sizeof tag)) {
    ec = win::last_error();
    return info;
  }
  ec.clear();
  const bool link =
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(tag.ReparseTag);
  // Link is tested first because a junction also carries FILE_ATTRIBUTE_DIRECTORY. GetFileType
  // then separates disk files from other handle kinds.
  info.type = link                                                ? EntryType::Link
              : (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryType::Folder
              : ::GetFileType(native(entry)) == FILE_TYPE_DISK    ? EntryType::Regular
                                                                  : EntryType::Other;
  // A negative end-of-file is reported as size 0.
  info.size =
      standard.EndOfFile.QuadPart > 0 ? static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) : 0;
  // 100 ns steps since 1601.
  constexpr long long kEpochIn1601Steps = 116444736000000000LL;
  // Times before the Unix epoch leave modified_ms at its default. For example, a write time of
  // kEpochIn1601Steps + 15,000 gives 15,000 / 10,000 = 1 ms, since the integer division truncates.
  if (basic.LastWriteTime.QuadPart >= kEpochIn1601Steps)
    info.modified_ms =
        static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart - kEpochIn1601Steps) / 10000;
  info.owned_by_me = win::owned_by_this_user(native(entry));
  return info;
}

// Any error answers false. So does a link to a file, because entry_info types it as Link.
bool is_own_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto info = entry_info(path, ec);
  return !ec && info.type == EntryType::Regular && info.owned_by_me;
}

std::string error_description(int code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // Taken when the system has no text for the code. Otherwise the buffer FormatMessageW allocated
  // is converted and released with LocalFree.
  if (n == 0 || text == nullptr) return "Unknown error";
  std::string description = win::to_utf8(std::wstring_view(text, n));
  ::LocalFree(text);
  return description;
}

std::string os_error_text(int code) {
  std::string description = error_description(code);
  // System messages end in a line break, so trailing whitespace goes. For example, "Access is
  // denied.\r\n" for code 5 becomes "Access is denied. (os error 5)".
  while (!description.empty() && std::isspace(static_cast<unsigned char>(description.back())))
    description.pop_back();
  return text::lossy_utf8(description) + " (os error " + std::to_string(code) + ")";
}

}  // namespace quorvel::platform
