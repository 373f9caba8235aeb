// The child program of the end-to-end tests.
//
// On start it records itself in $HELPER_TEST_RECORD_DIR/<pid>.json: its pid,
// parent pid, argv, open descriptors (with their targets), its blocked and
// ignored signal masks, and the other processes that share its parent (pid
// and state letter). Then it acts on its argument:
//   - an argument that does not start with "@" is just recorded; the child
//     then sleeps until it is killed;
//   - "@" followed by comma-separated actions:
//       write:<hex>           writes the bytes to standard error
//       repeat:<n>:<hex>      writes the bytes n times
//       sleep                 sleeps until killed
//       exit:<n>              exits with status n
//       lines:<n>:<hex>       writes n lines, each the bytes, the line's index
//                             (0 to n-1) and a line feed, one write per line
//       trap                  catches every signal that can be caught and
//                             writes "caught <number>" for each to standard
//                             error, so only SIGKILL ends the process
//       fork                  forks: the new process records itself and goes
//                             on with the remaining actions, holding the same
//                             standard error; the original sleeps until killed
//       await:<hex>           waits until the file named by the bytes exists
//       fill:<n>:<hex>        writes n bytes made of the bytes repeated, in
//                             writes of at most 64 KiB
//       tally:<hex>           writes "writes <w> failed <f>" to the file named
//                             by the bytes: how many writes to standard
//                             error succeeded and failed so far (a write to a
//                             pipe without reader ends the child by SIGPIPE
//                             first, so then the file never appears)
//     after the last action the child exits with status 0.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// Pid and state letter of every other process whose parent is ours.
std::string Siblings() {
  const std::string parent = std::to_string(getppid());
  const std::string self = std::to_string(getpid());
  std::ostringstream json;
  json << "{";
  bool first = true;
  if (DIR* processes = opendir("/proc")) {
    while (dirent* entry = readdir(processes)) {
      std::string pid = entry->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
      // Plain reads: a process that ends meanwhile makes the read fail
      // (ESRCH), which a file stream would turn into an exception.
      std::string stat;
      int fd = open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char chunk[512];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof chunk)) > 0) stat.append(chunk, static_cast<std::size_t>(n));
      close(fd);
      std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 1));
      std::string state, ppid;
      fields >> state >> ppid;
      if (ppid != parent) continue;
      json << (first ? "" : ", ") << JsonString(pid) << ": " << JsonString(state);
      first = false;
    }
    closedir(processes);
  }
  return json.str() + "}";
}

void Record(int argc, char** argv) {
  const char* dir = std::getenv("HELPER_TEST_RECORD_DIR");
  if (dir == nullptr) return;
  std::ostringstream json;
  json << "{\"pid\": " << getpid() << ", \"ppid\": " << getppid() << ", \"argv\": [";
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
       << ", \"sig_ignored\": " << JsonString(StatusField("SigIgn:"))
       << ", \"siblings\": " << Siblings() << "}\n";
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

unsigned long writes_done = 0;
unsigned long writes_failed = 0;

void WriteAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ++writes_failed;
      return;
    }
    ++writes_done;
    done += static_cast<std::size_t>(n);
  }
}

void Fill(std::size_t count, const std::string& unit) {
  if (unit.empty()) return;
  std::string block;
  while (block.size() < 65536) block += unit;
  block.resize(65536 - 65536 % unit.size());
  while (count > 0) {
    const std::size_t n = std::min(count, block.size());
    WriteAll(block.substr(0, n));
    count -= n;
  }
}

void Tally(const std::string& path) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary);
    out << "writes " << writes_done << " failed " << writes_failed << "\n";
  }
  std::rename(temporary.c_str(), path.c_str());
}

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

void ReportSignal(int signal_number) {
  char text[32];
  int n = std::snprintf(text, sizeof text, "caught %d\n", signal_number);
  if (n > 0) (void)!write(STDERR_FILENO, text, static_cast<std::size_t>(n));
}

void TrapEverySignal() {
  struct sigaction action {};
  action.sa_handler = ReportSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) sigaction(signal_number, &action, nullptr);
  }
}

void AwaitFile(const std::string& path) {
  const timespec pause_time{0, 10 * 1000 * 1000};
  while (access(path.c_str(), F_OK) != 0) nanosleep(&pause_time, nullptr);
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
    } else if (action.rfind("lines:", 0) == 0) {
      std::size_t colon = action.find(':', 6);
      int count = std::atoi(action.substr(6, colon - 6).c_str());
      std::string prefix = FromHex(action.substr(colon + 1));
      for (int i = 0; i < count; ++i) WriteAll(prefix + std::to_string(i) + "\n");
    } else if (action == "trap") {
      TrapEverySignal();
    } else if (action == "fork") {
      pid_t pid = fork();
      if (pid < 0) return 125;
      if (pid > 0) SleepForever();
      Record(argc, argv);
    } else if (action.rfind("await:", 0) == 0) {
      AwaitFile(FromHex(action.substr(6)));
    } else if (action.rfind("fill:", 0) == 0) {
      std::size_t colon = action.find(':', 5);
      Fill(std::strtoull(action.substr(5, colon - 5).c_str(), nullptr, 10), FromHex(action.substr(colon + 1)));
    } else if (action.rfind("tally:", 0) == 0) {
      Tally(FromHex(action.substr(6)));
    }
  }
  return 0;
}
