// Helpers for tests that need root: scratch file systems in a private mount namespace,
// manifests of trees, and processes running as a test user.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Platform/FileOps.h"

namespace TestSupport {

// Test users: one with a user record (nobody, group 65534) and one without (group 20).
constexpr uid_t kUser = 65534;
constexpr gid_t kUserGroup = 65534;
constexpr uid_t kUserWithoutRecord = 61234;
constexpr gid_t kGroupWithoutRecord = 20;

// The policy's second look letting everything pass, for tests of the file layer alone.
extern const Platform::Recheck allow;
// The message of the OperationError that `operation` throws, or "" when it succeeds.
std::string failureOf(const std::function<void()>& operation);

// Moves the process into its own mount namespace with "/" recursively private, so the
// scratch mounts vanish with it. Aborts unless run as root.
void enterPrivateMountNamespace();

// A directory on a fresh tmpfs, unmounted (with everything mounted below) at destruction.
class Scratch {
public:
    explicit Scratch(const std::string& tmpfsOptions = "size=512m,mode=0755");
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Creates `path` (a directory) and mounts a tmpfs there.
void mountTmpfs(const std::string& path, const std::string& options);

void makeDir(const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644, uid_t uid = 0,
               gid_t gid = 0);
// A tree of `dirs` directories with `filesPerDir` files of `bytes` bytes each, below `root`.
void makeTree(const std::string& root, int dirs, int filesPerDir, std::size_t bytes, uid_t uid = 0,
              gid_t gid = 0);
struct stat lstatOf(const std::string& path);
bool exists(const std::string& path);
// The names in a directory, without "." and ".."; empty when it cannot be read.
std::vector<std::string> entriesOf(const std::string& dir);

// Everything about a tree a change could touch, keyed by relative path: type, owner, group,
// mode, mtime, size, link target, content checksum, and which entries share an inode.
using Manifest = std::map<std::string, std::string>;
Manifest manifest(const std::string& root);

// A child process running with all ids set to a test user. It is killed when this object
// goes (also when a failed assertion leaves the test early) and when the test process dies.
class Child {
public:
    Child(uid_t uid, gid_t gid, const std::function<void()>& body);
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for the child; true when `body` returned (status 0).
    bool wait();
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Runs `body` in a child process (as root) whose descriptor limit, soft and hard, is `limit`;
// true when `body` returned without a failed expectation.
bool withDescriptorLimit(rlim_t limit, const std::function<void()>& body);

// Runs `body` in a child process (as root) without the capabilities `dropped` (CAP_*), as the
// service unit's bounding set leaves the daemon; true when `body` returned without a failed
// expectation.
bool withoutCapabilities(const std::vector<int>& dropped, const std::function<void()>& body);

}  // namespace TestSupport
