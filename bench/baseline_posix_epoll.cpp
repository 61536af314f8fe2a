// The raw many-clients baseline: a one-thread epoll echo server on a Unix
// socket, echoing fixed-size messages, plus the /proc walk over a
// process's threads.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "baseline_posix.h"

namespace bench::raw {

namespace {

// What one client has sent of its current message.
struct Client {
  std::string buffer;
  std::size_t have = 0;
};

// Reads what is there; echoes each whole message. False when the client is gone.
bool serveReadable(int fd, Client& client, uint32_t size) {
  for (;;) {
    const ssize_t got = read(fd, client.buffer.data() + client.have, size - client.have);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    client.have += static_cast<std::size_t>(got);
    if (client.have == size) {
      if (!writeAllFd(fd, client.buffer.data(), size)) return false;
      client.have = 0;
    }
  }
}

}  // namespace

int runEpollEchoServer(const std::string& path, uint32_t size) {
  const int listener = listenUnix(path);
  if (listener < 0 || size == 0) return 1;
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  std::unordered_map<int, Client> clients;
  int control = -1;
  bool running = true;
  epoll_event ready[64];
  while (running) {
    const int n = epoll_wait(poller, ready, 64, 10000);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) continue;
        if (control < 0) control = client;
        clients[client].buffer.resize(size);
        event.data.fd = client;
        epoll_ctl(poller, EPOLL_CTL_ADD, client, &event);
        continue;
      }
      if (!serveReadable(fd, clients[fd], size)) {
        epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        clients.erase(fd);
        if (fd == control) running = false;
      }
    }
  }
  for (auto& [fd, client] : clients) close(fd);
  close(listener);
  close(poller);
  unlink(path.c_str());
  return 0;
}

int64_t sumOverThreads(int32_t pid, const std::function<int64_t(const std::string&)>& count) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  if (!std::filesystem::exists(tasks, error)) return -1;
  int64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    total += count((task.path() / "status").string());
  }
  return total;
}

}  // namespace bench::raw
