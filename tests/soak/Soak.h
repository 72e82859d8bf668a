// The randomized soak of the real daemon: types shared by its parts (the trees it reads, the
// records of the users' own writers, the independent model of the policy).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Soak {

// One entry of a tree as lstat and a read show it.
struct Entry {
    char type = '?';  // 'f' regular file, 'd' directory, 'l' symbolic link, '?' anything else
    mode_t mode = 0;  // permission bits
    uid_t uid = 0;
    gid_t gid = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    blkcnt_t blocks = 0;
    uint64_t hash = 0;   // of a file's bytes
    std::string target;  // of a link
    dev_t dev = 0;
    ino_t ino = 0;
    nlink_t nlink = 0;
};
// Entries by path below the tree's top; "" is the top itself.
using Tree = std::map<std::string, Entry>;

// Reads the tree at `path` without following any link. False (and `error` says why) when the
// top cannot be read; entries that vanish while reading are simply missing.
bool readTree(const std::string& path, Tree& out, std::string& error);
// lstat of one path as an Entry (a file's bytes hashed); false when it is not there.
bool readEntry(const std::string& path, Entry& out);

uint64_t hashBytes(const std::string& bytes);
// The bytes of version `version` of the file `name` of bundle `id`: a line repeated to `size`.
std::string versionBytes(const std::string& id, const std::string& name, uint32_t version, std::size_t size);
// The bytes of a growing log from offset `from`: each 16-byte line names the bundle and its
// own position, so any prefix can be told from a torn or foreign one.
std::string logBytes(const std::string& id, off_t from, std::size_t length);

// Every thread of process `pid`: the kernel's view (state, wait channel, system call, kernel
// stack) and, when gdb is installed, each thread's backtrace. For a process that stopped
// answering; `program`: the file it runs, as built (its debug information beside it), if known.
std::string threadStacks(pid_t pid, const std::string& program = {});
// The processes that `pid` started and that still run (or are not yet reaped).
std::vector<pid_t> childrenOf(pid_t pid);

inline constexpr std::size_t kVersionedSize = 4096;
inline constexpr std::size_t kCreatedSize = 256;
inline constexpr std::size_t kLogPage = 4096;
inline constexpr off_t kLogCap = 256 * 1024;

// What a user's writer did to one of its bundles, in order; written to its parent by pipe.
enum class Mutation : uint8_t {
    rewrite,  // Docs/f<arg> rewritten in place with version `value`
    create,   // Docs/new/n<value> created with its bytes
    grow,     // one page appended to Docs/log, now `value` pages long
    spin,     // Docs/spin/x and Docs/spin/y: the one file renamed to the other name
    swap,     // Docs/s1 and Docs/s2 exchanged
    door,     // Docs/door (a directory) and Docs/trap (a link to another user's folder) exchanged
    hop,      // Docs/foreign (another user's file) renamed to or from Docs/zz/zz/foreign
};
enum class Status : uint8_t {
    failed,       // the call failed: nothing changed
    confirmed,    // done while the bundle was in view at its place: must never be lost
    unconfirmed,  // done, but the bundle (or the folder) was out of view just after
};
struct Record {
    char id[8];
    Mutation kind;
    Status status;
    uint16_t arg;
    uint32_t value;
};
static_assert(sizeof(Record) == 16);

inline constexpr const char* kLocation = "位置不在允许范围：";
inline constexpr const char* kNotBundle = "只能挪 .app：";
inline constexpr const char* kSymlink = "不挪符号链接：";
inline constexpr const char* kTargetExists = "目标已存在：";
inline constexpr const char* kInsideApplications = "不在「应用程序」内部搬动：";
inline constexpr const char* kArrow = " → ";

}  // namespace Soak
