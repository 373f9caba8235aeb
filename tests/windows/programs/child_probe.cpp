// The child program of the Windows end-to-end tests. It writes to standard
// error, one line each:
//   pid <process id>
//   cmdline <the command line as received, UTF-8, hex>
//   argc <number of arguments as CommandLineToArgvW splits the line>
//   arg <i> <argument i, UTF-8, hex>
//   image <its own file name as GetModuleFileNameW gives it, UTF-8, hex> <that file's size>
//   handle <value> type=<GetFileType> socket=<0|1>   for every handle it holds
//                                                     that is a socket or of a
//                                                     known file type
//   ready
// and then waits until it is terminated, unless its one argument is "exit",
// when it ends with exit code 7 instead.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* text, int length) {
  if (length == 0) return std::string();
  int needed = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), needed, nullptr, nullptr);
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

void Line(const std::string& text) {
  std::string line = text + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

}  // namespace

int main() {
  // Handles first, before this program opens any of its own.
  std::vector<HANDLE> handles;
  for (ULONG_PTR value = 4; value < 16384; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      handles.push_back(reinterpret_cast<HANDLE>(value));
    }
  }

  Line("pid " + std::to_string(GetCurrentProcessId()));
  const wchar_t* command_line = GetCommandLineW();
  Line("cmdline " + Hex(Utf8(command_line, static_cast<int>(wcslen(command_line)))));
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(command_line, &argc);
  Line("argc " + std::to_string(argc));
  for (int i = 0; i < argc; ++i) {
    Line("arg " + std::to_string(i) + " " + Hex(Utf8(argv[i], static_cast<int>(wcslen(argv[i])))));
  }

  // The file this process was started from, and what that file is now: the
  // size tells a large copy of this program from a small one.
  wchar_t image[32768];
  const DWORD image_length = GetModuleFileNameW(nullptr, image, 32768);
  LARGE_INTEGER image_size{};
  HANDLE image_file = CreateFileW(image, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (image_file != INVALID_HANDLE_VALUE) {
    GetFileSizeEx(image_file, &image_size);
    CloseHandle(image_file);
  }
  Line("image " + Hex(Utf8(image, static_cast<int>(image_length))) + " " +
       std::to_string(image_size.QuadPart));

  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  for (HANDLE handle : handles) {
    int type = 0;
    int size = sizeof type;
    const bool socket = getsockopt(reinterpret_cast<SOCKET>(handle), SOL_SOCKET, SO_TYPE,
                                   reinterpret_cast<char*>(&type), &size) == 0;
    const DWORD file_type = GetFileType(handle);
    if (!socket && file_type == FILE_TYPE_UNKNOWN) continue;  // events, keys, sections...
    Line("handle " + std::to_string(reinterpret_cast<ULONG_PTR>(handle)) +
         " type=" + std::to_string(file_type) + " socket=" + (socket ? "1" : "0"));
  }
  Line("ready");

  if (argc == 2 && wcscmp(argv[1], L"exit") == 0) return 7;
  Sleep(INFINITE);
  return 0;
}
