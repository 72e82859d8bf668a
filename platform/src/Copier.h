// The copier of a move across file systems: copies the source into the staging item.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Attr.h"
#include "Platform/Fd.h"
#include "Platform/FileOps.h"
#include "SourceRecord.h"

namespace Platform::detail {

class SpaceGuard;

class Copier {
public:
    // Every entry copied must be on the mount of `srcRoot`, the source item; what is read of
    // each is written into `record` (started, not sealed); every write of data is taken from
    // `space` first; failures throw OperationError with `context`, naming the entry.
    Copier(const Attr& srcRoot, const std::string& context, const MoveOptions& options, SourceRecord& record,
           SpaceGuard& space);
    ~Copier();
    Copier(const Copier&) = delete;
    Copier& operator=(const Copier&) = delete;

    // Copies the children of the directory `src` into `dst`, every directory's mode and times
    // but those of `dst` itself included.
    void copyChildren(Fd src, Fd dst);
    // Copies the regular file `src`, seen as `st`, into `dst`: data, owner, mode and all.
    void copySingleFile(Fd src, Fd dst, const struct stat& st);
    // Gives `dst` the owner, extended attributes, mode and times of `src` (seen as `st`).
    void finishRoot(int src, int dst, const struct stat& st);

    void countEntry();
    std::uint64_t entriesCopied() const;
    std::uint64_t bytesCopied() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Platform::detail
