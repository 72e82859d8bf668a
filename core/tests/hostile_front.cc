// A front that goes mad, for FrontsTest: started by the core in a front's place, it tells each
// client its pid, sends garbage on the channel of its second connection (the first it serves
// quietly), and keeps every descriptor it was given open, so that only the core can end what
// it holds.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Platform/Fd.h"
#include "channel/SocketMessage.h"

int main() {
    std::vector<Platform::Fd> kept;
    for (;;) {
        char byte = 0;
        Transport::SocketMessage message = Transport::receiveMessage(3, &byte, 1, 2);
        if (message.bytes <= 0 || message.descriptors.size() != 2) break;
        const std::string pid = std::to_string(::getpid()) + "\n";
        (void)!::write(message.descriptors[0].get(), pid.data(), pid.size());
        if (!kept.empty()) (void)::send(message.descriptors[1].get(), "garbage", 7, MSG_NOSIGNAL);
        for (Platform::Fd& fd : message.descriptors) kept.push_back(std::move(fd));
    }
    for (;;) ::pause();
}
