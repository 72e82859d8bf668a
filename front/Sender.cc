#include "front/Sender.h"

namespace Transport::detail {

bool Sender::sameProcess(const Sender& other) const {
    return pid == other.pid && uid == other.uid && exited == other.exited && pidfdInode == other.pidfdInode;
}

}  // namespace Transport::detail
