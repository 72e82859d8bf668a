// A sender's witness (see SenderImage.h).
#include "channel/SenderImage.h"

#include <unistd.h>

#include <cerrno>

namespace Transport {

bool imageLives(int witness) {
    char byte;
    ssize_t n;
    do {
        n = ::pread(witness, &byte, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

}  // namespace Transport
