// The child program of the end-to-end tests.
//
// On start it records itself in $HELPER_TEST_RECORD_DIR/<pid>.json: its pid,
// argv, open descriptors (with their targets), and its blocked and ignored
// signal masks. Then it acts on its argument:
//   - an argument that does not start with "@" is just recorded; the child
//     then sleeps until it is killed;
//   - "@" followed by comma-separated actions:
//       write:<hex>           writes the bytes to standard error
//       repeat:<n>:<hex>      writes the bytes n times
//       sleep                 sleeps until killed
//       exit:<n>              exits with status n
//     after the last action the child exits with status 0.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x80) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string StatusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return line.substr(std::strlen(name) + 1);
  }
  return "";
}

void Record(int argc, char** argv) {
  const char* dir = std::getenv("HELPER_TEST_RECORD_DIR");
  if (dir == nullptr) return;
  std::ostringstream json;
  json << "{\"pid\": " << getpid() << ", \"argv\": [";
  for (int i = 0; i < argc; ++i) json << (i ? ", " : "") << JsonString(argv[i]);
  json << "], \"fds\": {";
  bool first = true;
  if (DIR* fds = opendir("/proc/self/fd")) {
    int own = dirfd(fds);
    while (dirent* entry = readdir(fds)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      char target[4096] = {};
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      json << (first ? "" : ", ") << JsonString(entry->d_name) << ": " << JsonString(n > 0 ? target : "");
      first = false;
    }
    closedir(fds);
  }
  json << "}, \"sig_blocked\": " << JsonString(StatusField("SigBlk:"))
       << ", \"sig_ignored\": " << JsonString(StatusField("SigIgn:")) << "}\n";
  std::string path = std::string(dir) + "/" + std::to_string(getpid()) + ".json";
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary);
    out << json.str();
  }
  std::rename(temporary.c_str(), path.c_str());
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

void WriteAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  Record(argc, argv);
  std::string argument = argc > 1 ? argv[1] : "";
  if (argument.empty() || argument[0] != '@') SleepForever();

  std::stringstream actions(argument.substr(1));
  std::string action;
  while (std::getline(actions, action, ',')) {
    if (action.rfind("write:", 0) == 0) {
      WriteAll(FromHex(action.substr(6)));
    } else if (action.rfind("repeat:", 0) == 0) {
      std::size_t colon = action.find(':', 7);
      int count = std::atoi(action.substr(7, colon - 7).c_str());
      std::string bytes = FromHex(action.substr(colon + 1));
      std::string all;
      for (int i = 0; i < count; ++i) all += bytes;
      WriteAll(all);
    } else if (action == "sleep") {
      SleepForever();
    } else if (action.rfind("exit:", 0) == 0) {
      return std::atoi(action.substr(5).c_str());
    }
  }
  return 0;
}
