#include "DepthFirst.h"

#include "Internal.h"

namespace Platform::detail {

int reopenParent(int child, const Attr& parent, Fd& out, int flags) {
    Fd fd(retry([&] { return ::openat(child, "..", flags); }));
    if (!fd) return errno;
    Attr now;
    if (const int err = attrOf(fd.get(), now); err != 0) return err;
    if (!sameItem(now, parent)) return EAGAIN;
    out = std::move(fd);
    return 0;
}

}  // namespace Platform::detail
