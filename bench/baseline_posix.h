// What the POSIX baseline files share among themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace bench::raw {

bool readExactlyFd(int fd, void* data, std::size_t length);
bool writeAllFd(int fd, const void* data, std::size_t length);
int listenUnix(const std::string& path);
// The one-thread epoll echo server: echoes messages of size bytes to every
// client of the socket at path; ends when its first client (the control
// connection of the process that started it) goes away.
int runEpollEchoServer(const std::string& path, uint32_t size);
// count(path of a thread's status file), summed over the threads of pid.
int64_t sumOverThreads(int32_t pid, const std::function<int64_t(const std::string&)>& count);

}  // namespace bench::raw
