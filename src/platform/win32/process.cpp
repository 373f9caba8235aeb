// Windows backend. Implementation here must contain only Win32 code.
#include "platform/process.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/error_text.h"
#include "win32/native.h"

namespace helper::platform {
namespace {

using win32::UniqueHandle;

constexpr DWORD kStderrPipeBytes = 65536;  // the pipe's buffer quota, each direction
constexpr std::string_view kNulInDataText = "nul byte found in provided data";
constexpr std::string_view kPathReadAsAnotherText =
    "Windows reads the program's path as another file or a device (a name that ends in a dot "
    "or a space, or a device name), so the program cannot be started by it";

TextError FailureFromCode(DWORD code) { return TextError{SystemErrorText(code)}; }
TextError LastFailure() { return FailureFromCode(::GetLastError()); }

// What CreateProcessW is given: the program that runs, and its command line.
struct ProcessCommand {
  std::wstring application;   // full path of the program (or of cmd.exe)
  std::wstring command_line;  // writable for CreateProcessW
};

Result<std::wstring> CommandInterpreterPath() {
  std::wstring directory(MAX_PATH, L'\0');
  for (;;) {
    const UINT length = ::GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
    if (length == 0) return LastOsError();
    if (length < directory.size()) {
      directory.resize(length);
      return directory + L"\\cmd.exe";
    }
    directory.resize(length);
  }
}

Result<ProcessCommand, TextError> BuildProcessCommand(const LaunchOptions& options, bool& is_script) {
  // The file the held handle names, not the client's path again: a link or
  // junction in that path may point elsewhere by now.
  const std::wstring& final_path = options.program_file->native().final_path;
  // CreateProcessW and cmd.exe read that path as Win32 does. A file opened
  // by a "\\?\" path may have a name that this reading changes: "prog.exe."
  // would start "prog.exe", another file; "nul.txt" the device. So the path
  // must read as itself.
  Result<std::wstring> as_read = win32::FullPathName(final_path);
  if (!as_read || as_read.value() != final_path) return TextError{std::string(kPathReadAsAnotherText)};
  const std::string final_path_text = win32::ToUtf8(final_path);

  ProcessCommand command;
  std::string line;
  is_script = IsCommandScriptPath(final_path_text);
  if (is_script) {
    // Given a script as the application, CreateProcessW would run cmd.exe
    // itself with a command line cmd parses by other rules than a program
    // does. So cmd.exe is named here, with a line escaped for it; the script
    // is named by its full path so cmd searches for nothing.
    Result<std::wstring> interpreter = CommandInterpreterPath();
    if (!interpreter) return FailureFromCode(interpreter.error().code);
    auto script_line = BuildCommandScriptLine(final_path_text, options.argument);
    if (!script_line) return std::move(script_line).error();
    command.application = std::move(interpreter.value());
    line = std::move(script_line).value();
  } else {
    // The application name is the file itself: no extension added, no
    // directory searched. The command line still names the client's path.
    command.application = final_path;
    line = BuildWindowsCommandLine(options.program_path, options.argument);
  }
  Result<std::wstring> wide_line = win32::ToWide(line);
  if (!wide_line) return FailureFromCode(wide_line.error().code);
  command.command_line = std::move(wide_line.value());
  return command;
}

// The service's own standard input or output, duplicated as inheritable for
// the child; none where the service has none.
Result<UniqueHandle> InheritableCopyOfStdHandle(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return LastOsError();
  }
  return UniqueHandle(copy);
}

// A PROC_THREAD_ATTRIBUTE_LIST with one attribute, deleted with its owner.
class AttributeList {
 public:
  Result<void> Initialize() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(get(), 1, 0, &size)) return LastOsError();
    initialized_ = true;
    return {};
  }
  ~AttributeList() {
    if (initialized_) ::DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

}  // namespace

PipeReadEnd::PipeReadEnd() = default;
PipeReadEnd::PipeReadEnd(std::unique_ptr<Native> native) : native_(std::move(native)) {}
PipeReadEnd::PipeReadEnd(PipeReadEnd&&) noexcept = default;
PipeReadEnd& PipeReadEnd::operator=(PipeReadEnd&&) noexcept = default;
PipeReadEnd::~PipeReadEnd() = default;

Result<std::size_t> PipeReadEnd::Read(std::span<std::byte> buffer) {
  return win32::ReadBlocking(native_->read.get(), buffer);
}

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

void ChildProcess::TerminateAndWait() {
  if (!native_ || !native_->process.valid()) return;
  // Fails with ERROR_ACCESS_DENIED when the child has already ended; the
  // wait then returns at once.
  ::TerminateProcess(native_->process.get(), 1);
  ::WaitForSingleObject(native_->process.get(), INFINITE);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(native_->process.get(), &exit_code);
  // The interpreter has ended: its script may be written again.
  native_->script_hold.reset();
}

LaunchResult LaunchProcess(const LaunchOptions& options) {
  if (options.argument.find('\0') != std::string_view::npos ||
      options.program_path.find('\0') != std::string_view::npos) {
    return TextError{std::string(kNulInDataText)};
  }
  bool is_script = false;
  auto built = BuildProcessCommand(options, is_script);
  if (!built) return std::move(built).error();
  ProcessCommand& command = built.value();

  // cmd.exe reads a script line by line while it runs: the script stays held
  // as the digest check held it (a second handle on the same open file, so
  // the same share mode) until the child is stopped.
  win32::UniqueFileHandle script_hold;
  if (is_script) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), options.program_file->native().file.get(),
                           ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return LastFailure();
    }
    script_hold.reset(copy);
  }

  // Standard input and output: the service's own. Standard error: a new
  // pipe whose read end stays here, never inheritable.
  Result<UniqueHandle> child_input = InheritableCopyOfStdHandle(STD_INPUT_HANDLE);
  if (!child_input) return FailureFromCode(child_input.error().code);
  Result<UniqueHandle> child_output = InheritableCopyOfStdHandle(STD_OUTPUT_HANDLE);
  if (!child_output) return FailureFromCode(child_output.error().code);
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, kStderrPipeBytes)) return LastFailure();
  UniqueHandle stderr_read(read_end);
  UniqueHandle child_error(write_end);
  if (!::SetHandleInformation(child_error.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return LastFailure();
  }

  // Only these handles reach the child. Inheritance is on, but limited to
  // this list, so no other inheritable handle of the service (an accepted
  // connection, the pipe of a launch in flight on another thread) leaks.
  HANDLE inherited[3];
  DWORD inherited_count = 0;
  for (HANDLE handle : {child_input.value().get(), child_output.value().get(), child_error.get()}) {
    if (handle != nullptr) inherited[inherited_count++] = handle;
  }
  AttributeList attributes;
  if (Result<void> initialized = attributes.Initialize(); !initialized) {
    return FailureFromCode(initialized.error().code);
  }
  if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
    return LastFailure();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_input.value().get();
  startup.StartupInfo.hStdOutput = child_output.value().get();
  startup.StartupInfo.hStdError = child_error.get();
  startup.lpAttributeList = attributes.get();

  PROCESS_INFORMATION info{};
  const BOOL created = ::CreateProcessW(
      command.application.c_str(), command.command_line.data(), nullptr, nullptr,
      /*bInheritHandles=*/TRUE, CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
      /*lpEnvironment=*/nullptr, /*lpCurrentDirectory=*/nullptr, &startup.StartupInfo, &info);
  const DWORD create_error = created ? 0 : ::GetLastError();

  // The copies meant for the child are closed here, whatever the outcome:
  // the reader sees the end of the stream only once no write end is left
  // but the child's own (and those of whatever the child hands it to).
  child_error.reset();
  child_input.value().reset();
  child_output.value().reset();
  if (!created) return FailureFromCode(create_error);

  auto child = std::make_unique<ChildProcess::Native>();
  child->process.reset(info.hProcess);
  child->thread.reset(info.hThread);
  child->script_hold = std::move(script_hold);
  auto pipe = std::make_unique<PipeReadEnd::Native>();
  pipe->read = std::move(stderr_read);
  return LaunchedChild{ChildProcess(std::move(child)), PipeReadEnd(std::move(pipe))};
}

}  // namespace helper::platform
