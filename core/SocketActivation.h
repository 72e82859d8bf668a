// Where the listening socket comes from: systemd socket activation, or our own bind.
#pragma once

#include <optional>
#include <string>

#include "Platform/Fd.h"

namespace Transport::detail {

// The socket systemd passed (LISTEN_PID/LISTEN_FDS, fd 3), or nullopt when the process
// was not socket-activated. Unsets the variables either way. Throws std::system_error
// when the passed descriptor is not a listening AF_UNIX stream socket.
std::optional<Platform::Fd> takeActivatedSocket();

// listenAt(path), remembering the file it created for removeCreatedSocketFile().
Platform::Fd listenAtAndRemember(const std::string& path);

// Throws std::system_error unless `fd` is a listening AF_UNIX stream socket.
void checkListeningUnixStream(int fd);

// Asks the kernel to attach sender credentials and a pidfd to every chunk read from `fd`.
// Set on the listening socket so that even bytes sent before accept carry them.
// Throws std::system_error if credentials cannot be enabled; a kernel without
// SO_PASSPIDFD is tolerated (senders are then identified by pid alone).
void enableSenderCredentials(int fd);

}  // namespace Transport::detail
