// What the lookup of a client's account costs per accepted connection:
// 2,000 loopback connections, each looked up once as the service does,
// timed around the lookup alone. Built against the platform layer:
//   g++ -std=c++20 -O2 -Isrc/platform/include -Isrc/platform bench/peer_account_cost.cpp \
//       build/libhelper_platform.a -o /tmp/peer_account_cost && /tmp/peer_account_cost
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/socket_owner.h"

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 || ::listen(listener, 64) != 0) {
    return 1;
  }
  std::vector<double> micros;
  int found = 0;
  for (int i = 0; i < 2000; ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 1;
    const int accepted = ::accept(listener, nullptr, nullptr);
    const auto began = std::chrono::steady_clock::now();
    found += helper::platform::PeerAccount({accepted}).has_value() ? 1 : 0;
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    ::close(accepted);
    ::close(client);
  }
  std::sort(micros.begin(), micros.end());
  std::printf("%d of %zu found; per lookup: p50 %.1f us, p90 %.1f us, p99 %.1f us\n", found, micros.size(),
              micros[micros.size() / 2], micros[micros.size() * 9 / 10], micros[micros.size() * 99 / 100]);
}
