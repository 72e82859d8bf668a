// The depth-first walk shared by chown, the copy and removal: iterative, with an explicit
// stack, reaching every entry through the descriptor of its parent (never a path of more than
// one name), reading each directory in fixed-size chunks, and holding descriptors only for the
// deepest few levels: a level further up is reopened through ".." of its child when the walk
// comes back to it, and used only if it is still the very directory that was left.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Attr.h"
#include "DirReader.h"
#include "Platform/Fd.h"

namespace Platform::detail {

// Levels whose descriptors stay open; above them a level keeps only what reopens it.
constexpr std::size_t kOpenLevels = 32;
// The deepest a walk goes (far beyond any real bundle; PATH_MAX allows about 2,048 levels).
constexpr std::size_t kMaxDepth = 32768;

constexpr int kWalkDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Reopens the parent of the open directory `child` through "..", checking that it is `parent`.
// Returns 0, or EAGAIN when the directory there is another one (the tree was rearranged).
int reopenParent(int child, const Attr& parent, Fd& out, int flags = kWalkDirFlags);

// One walk of the tree below an open directory. The visitor provides:
//   using Extra = ...;                 data kept per directory (the copy's staged twin)
//   bool enter(Level& parent, std::string_view name, unsigned char type, Child& child);
//                                      handles one entry; true with child.fd/attr/extra set
//                                      to descend into it
//   void leave(Level& level);          the directory is done (its descriptor still open)
//   void left(Level& parent, const std::string& name, const Attr& child);
//                                      after a child directory was left and closed
//   int reopen(Level& parent, Level& child);  reopens parent.extra (0 or an errno)
//   void evict(Level& level);          drops level.extra's descriptors
//   void failed(int err, Level& level);  reading or reopening failed: the walk of this
//                                      tree ends (the visitor may throw instead)
// What a visitor that has nothing to do there inherits: no data per directory, and nothing to do
// when a directory is done, after a child directory was left, to reopen a level or to drop one.
// A visitor declares its own where it has something to do (hiding these), and always its own
// enter() and failed().
struct WalkDefaults {
    struct Extra {};
    template <typename Level>
    void leave(Level&) {}
    template <typename Level>
    void left(Level&, const std::string&, const Attr&) {}
    template <typename Level>
    int reopen(Level&, Level&) {
        return 0;
    }
    template <typename Level>
    void evict(Level&) {}
};

template <typename Visitor>
class DepthFirst {
public:
    using Extra = typename Visitor::Extra;
    struct Level {
        Fd fd;
        Attr attr;
        std::string name;  // in its parent; empty for the walk's root
        DirReader reader;
        Extra extra{};
        std::size_t depth = 0;  // counted from the root of the whole operation
    };
    struct Child {
        Fd fd;
        Attr attr;
        Extra extra{};
    };

    // `dirFlags`: how a level is reopened (as its caller opened the others).
    explicit DepthFirst(Visitor& visitor, int dirFlags = kWalkDirFlags)
        : visitor_(visitor), dirFlags_(dirFlags) {}

    // Walks everything below `root` (`depth` levels below the operation's root).
    void run(Fd root, const Attr& attr, Extra extra, std::size_t depth) {
        stack_.clear();
        stack_.push_back(Level{std::move(root), attr, std::string(), DirReader(), std::move(extra), depth});
        while (!stack_.empty()) {
            Level& top = stack_.back();
            std::string_view name;
            unsigned char type = DT_UNKNOWN;
            const int got = top.reader.next(top.fd.get(), name, type);
            if (got < 0) {
                visitor_.failed(-got, top);
                return;
            }
            if (got > 0) {
                Child child;
                if (!visitor_.enter(top, name, type, child)) continue;
                if (top.depth + 1 >= kMaxDepth) {
                    visitor_.failed(ENAMETOOLONG, top);
                    return;
                }
                std::string childName(name);
                const std::size_t childDepth = top.depth + 1;
                stack_.push_back(Level{std::move(child.fd), child.attr, std::move(childName), DirReader(),
                                       std::move(child.extra), childDepth});
                if (stack_.size() > kOpenLevels + 1) {
                    Level& far = stack_[stack_.size() - kOpenLevels - 2];
                    if (far.fd) {
                        far.fd.reset();
                        far.reader.release();
                        visitor_.evict(far);
                    }
                }
                continue;
            }
            visitor_.leave(top);
            if (stack_.size() == 1) {
                stack_.pop_back();
                return;
            }
            Level& parent = stack_[stack_.size() - 2];
            if (!parent.fd) {
                if (const int err = reopenParent(top.fd.get(), parent.attr, parent.fd, dirFlags_); err != 0) {
                    visitor_.failed(err, top);
                    return;
                }
                if (const int err = visitor_.reopen(parent, top); err != 0) {
                    visitor_.failed(err, top);
                    return;
                }
            }
            const std::string childName = std::move(top.name);
            const Attr childAttr = top.attr;
            stack_.pop_back();
            visitor_.left(stack_.back(), childName, childAttr);
        }
    }

    // The path of `name` in `level` relative to the walk's root, after `base`.
    std::string relativePath(const std::string& base, std::string_view name) const {
        std::string path = base;
        for (const Level& level : stack_) {
            if (level.name.empty()) continue;
            if (!path.empty()) path += '/';
            path += level.name;
        }
        if (!name.empty()) {
            if (!path.empty()) path += '/';
            path += name;
        }
        return path;
    }

private:
    Visitor& visitor_;
    const int dirFlags_;
    std::vector<Level> stack_;
};

}  // namespace Platform::detail
