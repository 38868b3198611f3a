// notify.cpp: the readiness datagram, written here rather than through libsystemd: the
// protocol is one sendto, and a build without the library must report readiness all the same.
#include "notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

int notify_send(const char* state)
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == '\0' || state == nullptr)
        return 0;
    size_t length = std::strlen(path);
    sockaddr_un address{};
    if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) {
        errno = EINVAL;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@')
        address.sun_path[0] = '\0'; // abstract: the name is the bytes after the zero
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    ssize_t n;
    do
        n = sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), size);
    while (n == -1 && errno == EINTR);
    int err = errno;
    close(fd);
    if (n == -1) {
        errno = err;
        return -1;
    }
    return 0;
}
