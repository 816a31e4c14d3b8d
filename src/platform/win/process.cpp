#include "platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/files.hpp"
#include "platform/win/process_flags.hpp"
#include "platform/win/wide_text.hpp"

namespace quorvel::platform {

namespace {

std::wstring wide(const std::string& text) { return win::to_wide(text); }
std::string utf8(const std::wstring& text) { return win::to_utf8(text); }
std::string error_text(DWORD code) { return os_error_text(static_cast<int>(code)); }

HANDLE native(const FileHandle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }
FileHandle owned(HANDLE handle) { return FileHandle(reinterpret_cast<NativeHandle>(handle)); }

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds blanks or quotes (or is empty), backslashes doubled
// only where they precede a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line;
  // The program's name is read up to the next quote, without escapes.
  line += L'"';
  line += wide(program);
  line += L'"';
  for (const auto& arg : args) {
    line += L' ';
    append_quoted(line, wide(arg));
  }
  return line;
}

// The job object that ends the tied children with the program: the system
// closes its handle when this process ends, however it ends. Made once;
// none when either call fails.
HANDLE program_job() {
  static HANDLE job = [] {
    HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
    if (!made) return HANDLE(nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
      ::CloseHandle(made);
      return HANDLE(nullptr);
    }
    return made;
  }();
  return job;
}

// Failures are silent: a child outside the job still records, it only
// outlives a program that crashes.
void assign_to_job(ProcessId pid) {
  HANDLE job = program_job();
  if (!job || pid == 0) return;
  HANDLE process =
      ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!process) return;
  ::AssignProcessToJobObject(job, process);
  ::CloseHandle(process);
}

ExitStatus status_from(DWORD code) {
  ExitStatus status;
  status.code = static_cast<int>(code);
  return status;
}

struct Pipe {
  HANDLE read = nullptr, write = nullptr;
};

// The child's end inheritable, ours not.
Result<Pipe> make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Pipe p;
  if (!::CreatePipe(&p.read, &p.write, &inherit, 0)) return err(error_text(::GetLastError()));
  ::SetHandleInformation(child_reads ? p.write : p.read, HANDLE_FLAG_INHERIT, 0);
  return p;
}

void close_handle(HANDLE& handle) {
  if (handle && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  handle = nullptr;
}

// The child's handles for the one spawn, closed on every way out.
struct ChildEnds {
  HANDLE null = nullptr;
  HANDLE standard[3] = {};  // inheritable copies of the program's own streams
  Pipe in, out, err;
  ~ChildEnds() {
    close_handle(null);
    for (HANDLE& h : standard) close_handle(h);
    for (Pipe* p : {&in, &out, &err}) {
      close_handle(p->read);
      close_handle(p->write);
    }
  }
};

}  // namespace

std::string ExitStatus::text() const {
  const auto code_bits = static_cast<std::uint32_t>(code);
  if (code_bits & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", code_bits);
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(code_bits);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

// An ended process leaves no entry to collect: closing its handle is all.
ChildProcess::~ChildProcess() = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, 0);
    group_ = std::exchange(other.group_, false);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
    ended_ = std::exchange(other.ended_, false);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() { return wait_for(0); }

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::uint32_t timeout_ms) {
  if (status_) return status_;
  if (!pidfd_) return err("no child process");
  const DWORD waited = ::WaitForSingleObject(native(pidfd_), timeout_ms);
  if (waited == WAIT_TIMEOUT) return std::optional<ExitStatus>{};
  if (waited != WAIT_OBJECT_0) return err(error_text(::GetLastError()));
  DWORD code = 0;
  if (!::GetExitCodeProcess(native(pidfd_), &code)) return err(error_text(::GetLastError()));
  status_ = status_from(code);
  return status_;
}

Result<ExitStatus> ChildProcess::wait() {
  auto done = wait_for(INFINITE);
  if (!done) return std::move(done).take_error();
  if (!*done) return err("the process did not end");
  return **done;
}

void ChildProcess::kill_tree() {
  if (!pidfd_ || status_) return;
  if (pid_ != 0) {
    // The system's own tool ends the process and every process it started.
    wchar_t system_dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      const std::string taskkill = utf8(std::wstring(system_dir, n)) + "\\taskkill.exe";
      SpawnOptions o;
      o.in = o.out = o.err = StdStream::Inherit;
      if (auto run = spawn_process(taskkill, {"/F", "/T", "/PID", std::to_string(pid_)}, o))
        (void)run->wait();
    }
  }
  ::TerminateProcess(native(pidfd_), 1);
}

Status ChildProcess::set_nice(int nice) {
  if (!pidfd_) return err("no child process");
  if (status_) return {};
  const DWORD priority = nice > 0 ? BELOW_NORMAL_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS;
  if (!::SetPriorityClass(native(pidfd_), priority)) return err(error_text(::GetLastError()));
  return {};
}

Result<std::uint64_t> ChildProcess::run_time_ns() const {
  auto times = run_times();
  if (!times) return std::move(times).take_error();
  return times->ran_ns;
}

Result<RunTimes> ChildProcess::run_times() const {
  if (!pidfd_) return err("no child process");
  if (status_) return err("the process has ended");
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(native(pidfd_), &created, &exited, &kernel, &user))
    return err(error_text(::GetLastError()));
  if (::WaitForSingleObject(native(pidfd_), 0) == WAIT_OBJECT_0)
    return err("the process has ended");
  auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return RunTimes{(ticks(kernel) + ticks(user)) * 100, std::nullopt, std::nullopt};  // 100 ns ticks
}

// Priority classes stand for nice values: above 0 below normal, else normal.
int below_normal_nice() { return 10; }

int program_nice() {
  const DWORD own = ::GetPriorityClass(::GetCurrentProcess());
  return own == BELOW_NORMAL_PRIORITY_CLASS || own == IDLE_PRIORITY_CLASS ? 10 : 0;
}

Status set_process_nice(ProcessId pid, int nice) {
  HANDLE process = ::OpenProcess(PROCESS_SET_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return err(error_text(::GetLastError()));
  const BOOL set =
      ::SetPriorityClass(process, nice > 0 ? BELOW_NORMAL_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS);
  const DWORD error = ::GetLastError();
  ::CloseHandle(process);
  if (!set) return err(error_text(error));
  return {};
}

Result<ChildProcess> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options) {
  ChildEnds ends;
  auto stream = [&](StdStream kind, int index, Pipe& pipe, bool child_reads) -> Result<HANDLE> {
    switch (kind) {
      case StdStream::Inherit: {
        // A copy the child may inherit; none when the program has no such stream.
        static constexpr DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                                              STD_ERROR_HANDLE};
        HANDLE own = ::GetStdHandle(kStandard[index]);
        if (!own || own == INVALID_HANDLE_VALUE) return HANDLE(nullptr);
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                               DUPLICATE_SAME_ACCESS))
          return HANDLE(nullptr);
        ends.standard[index] = copy;
        return copy;
      }
      case StdStream::Null:
        if (!ends.null) {
          SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
          ends.null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                    nullptr);
          if (ends.null == INVALID_HANDLE_VALUE) {
            ends.null = nullptr;
            return err(error_text(::GetLastError()));
          }
        }
        return ends.null;
      case StdStream::Pipe: {
        auto made = make_pipe(child_reads);
        if (!made) return std::move(made).take_error();
        pipe = *made;
        return child_reads ? pipe.read : pipe.write;
      }
    }
    return HANDLE(nullptr);
  };
  const bool redirect = options.in != StdStream::Inherit || options.out != StdStream::Inherit ||
                        options.err != StdStream::Inherit;
  auto in = redirect ? stream(options.in, 0, ends.in, true) : Result<HANDLE>(HANDLE(nullptr));
  if (!in) return std::move(in).take_error();
  auto out = redirect ? stream(options.out, 1, ends.out, false) : Result<HANDLE>(HANDLE(nullptr));
  if (!out) return std::move(out).take_error();
  auto error = redirect ? stream(options.err, 2, ends.err, false) : Result<HANDLE>(HANDLE(nullptr));
  if (!error) return std::move(error).take_error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  // Only the handles made for this child are inherited: a pipe end that
  // reached another child would keep its reader from ever seeing the end.
  std::vector<HANDLE> inherited;
  for (HANDLE h : {ends.null, ends.standard[0], ends.standard[1], ends.standard[2], ends.in.read,
                   ends.out.write, ends.err.write})
    if (h) inherited.push_back(h);
  if (redirect) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = *in;
    startup.StartupInfo.hStdOutput = *out;
    startup.StartupInfo.hStdError = *error;
  }
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_memory(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size))
    return err(error_text(::GetLastError()));
  struct ListEnd {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListEnd() { ::DeleteProcThreadAttributeList(list); }
  } list_end{list};
  if (!inherited.empty() &&
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    return err(error_text(::GetLastError()));
  startup.lpAttributeList = list;

  const std::wstring application = wide(program);
  std::wstring line = command_line(program, args);
  PROCESS_INFORMATION info{};
  // A tied child starts suspended and runs only once it is in the job, so a
  // program that dies in between never leaves it running on its own.
  const DWORD flags = creation_flags(options) | (options.tied_to_program ? CREATE_SUSPENDED : 0);
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr,
                        inherited.empty() ? FALSE : TRUE, flags, nullptr, nullptr,
                        &startup.StartupInfo, &info))
    return err(error_text(::GetLastError()));

  ChildProcess child;
  child.pid_ = static_cast<ProcessId>(info.dwProcessId);
  child.pidfd_ = owned(info.hProcess);
  if (options.tied_to_program) {
    assign_to_job(child.pid_);
    child.group_ = true;
    ::ResumeThread(info.hThread);
  }
  ::CloseHandle(info.hThread);
  if (ends.in.write) child.stdin_ = owned(std::exchange(ends.in.write, nullptr));
  if (ends.out.read) child.stdout_ = owned(std::exchange(ends.out.read, nullptr));
  if (ends.err.read) child.stderr_ = owned(std::exchange(ends.err.read, nullptr));
  return child;
}

Result<ProcessOutput> run_to_completion(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const SpawnOptions& options) {
  auto child = spawn_process(program, args, options);
  if (!child) return std::move(child).take_error();
  ProcessOutput output;
  FileHandle out = child->take_stdout();
  FileHandle errp = child->take_stderr();
  // Anonymous pipes block: standard error is drained on a thread of its own
  // so that neither pipe can fill up and stall the child.
  std::thread err_reader;
  if (errp) err_reader = std::thread([&] { output.err = read_all(errp); });
  if (out) output.out = read_all(out);
  if (err_reader.joinable()) err_reader.join();
  auto status = child->wait();
  if (!status) return std::move(status).take_error();
  output.status = *status;
  return output;
}

// Windows has no SIGPIPE: a write to a pipe without a reader fails.
void ignore_sigpipe() {}

ProcessId current_process_id() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

std::optional<std::string> current_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::nullopt;
    if (n < path.size()) {
      path.resize(n);
      return utf8(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace quorvel::platform
