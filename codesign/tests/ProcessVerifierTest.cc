// Verification of running processes: a signed child passes through its pid or pidfd; an unsigned
// one, an exited one, a pidfd naming another process, or a rewritten executable do not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "HelperShared/HelperIDs.h"
#include "TestSupport.h"

extern char** environ;

namespace {

using namespace CodeSignTest;

// A child running `path` until its stdin pipe is closed; reaped on destruction.
class Child {
public:
    explicit Child(const std::string& path) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        Platform::Fd readEnd(fds[0]);
        input_.reset(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, readEnd.get(), 0);
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        const int err = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0) throw std::runtime_error("spawn " + path + ": " + std::strerror(err));
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        if (!pidfd_) throw std::runtime_error("pidfd_open");
    }
    ~Child() { reap(); }

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }
    // Lets the child finish, without reaping it.
    void finish() {
        input_.reset();
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
    void reap() {
        if (pid_ <= 0) return;
        input_.reset();
        ::waitpid(pid_, nullptr, 0);
        pid_ = -pid_;
    }

private:
    pid_t pid_ = 0;
    Platform::Fd input_;
    Platform::Fd pidfd_;
};

const CodeSign::Requirement& clientRequirement() {
    static const auto requirement =
        CodeSign::Requirement::parse(HelperShared::HelperIDs::clientRequirement());
    return *requirement;
}

TEST(ProcessVerifierTest, SignedChildIsVerifiedThroughPidAndPidfd) {
    CodeSign::ProcessVerifier verifier(CodeSign::Verifier::builtIn());
    Child child(CODESIGN_TEST_CHILD);
    std::string error;
    const auto byPid = verifier.verifyProcess(child.pid(), -1, &error);
    ASSERT_TRUE(byPid) << error;
    EXPECT_TRUE(clientRequirement().isSatisfiedBy(*byPid));
    const auto byPidfd = verifier.verifyProcess(child.pid(), child.pidfd(), &error);
    ASSERT_TRUE(byPidfd) << error;
    EXPECT_EQ(byPid->digestHex, byPidfd->digestHex);
    EXPECT_EQ(1u, verifier.cachedEntries());
}

TEST(ProcessVerifierTest, UnsignedChildIsRefused) {
    CodeSign::ProcessVerifier verifier(CodeSign::Verifier::builtIn());
    Child child(CODESIGN_TEST_CHILD_UNSIGNED);
    std::string error;
    EXPECT_FALSE(verifier.verifyProcess(child.pid(), child.pidfd(), &error));
    EXPECT_EQ("no signature", error);
    EXPECT_EQ(0u, verifier.cachedEntries());
}

TEST(ProcessVerifierTest, ExitedProcessIsNotTakenForAnother) {
    CodeSign::ProcessVerifier verifier(CodeSign::Verifier::builtIn());
    Child gone(CODESIGN_TEST_CHILD);
    ASSERT_TRUE(verifier.verifyProcess(gone.pid(), gone.pidfd()));  // and now cached

    gone.finish();  // a zombie: the pid is still reserved
    EXPECT_FALSE(verifier.verifyProcess(gone.pid(), gone.pidfd()));
    const pid_t oldPid = gone.pid();
    gone.reap();  // the pid may now be handed out again
    EXPECT_FALSE(verifier.verifyProcess(oldPid, gone.pidfd()));

    // The pidfd of the exited process presented with the pid of a live, validly signed process
    // (what a recycled pid looks like) fails; so does a live pidfd of another process.
    Child other(CODESIGN_TEST_CHILD);
    Child third(CODESIGN_TEST_CHILD);
    std::string error;
    EXPECT_FALSE(verifier.verifyProcess(other.pid(), gone.pidfd(), &error));
    EXPECT_FALSE(verifier.verifyProcess(other.pid(), third.pidfd(), &error));
    EXPECT_EQ("pidfd does not refer to the process", error);
    EXPECT_TRUE(verifier.verifyProcess(other.pid(), other.pidfd()));
}

TEST(ProcessVerifierTest, RewrittenExecutableMissesTheCache) {
    const std::filesystem::path dir = std::filesystem::path(CODESIGN_TEST_SCRATCH) / "process-cache";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string copy = (dir / "app").string();
    std::filesystem::copy_file(CODESIGN_TEST_CHILD, copy);
    CodeSign::ProcessVerifier verifier(CodeSign::Verifier::builtIn(), 1);
    {
        Child child(copy);
        ASSERT_TRUE(verifier.verifyProcess(child.pid(), child.pidfd()));
    }
    {
        // Same inode, same size, one code byte changed; the change time moves on (waiting for the
        // coarse file-system clock to tick if need be).
        struct stat before;
        ASSERT_EQ(0, ::stat(copy.c_str(), &before));
        Platform::Fd fd(::open(copy.c_str(), O_RDWR | O_CLOEXEC));
        char byte;
        ASSERT_EQ(1, ::pread(fd.get(), &byte, 1, 200));
        byte ^= 0x01;
        struct stat after;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_EQ(1, ::pwrite(fd.get(), &byte, 1, 200));
            ASSERT_EQ(0, ::fstat(fd.get(), &after));
        } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                 after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
        ASSERT_EQ(before.st_ino, after.st_ino);
    }
    Child tampered(copy);
    std::string error;
    EXPECT_FALSE(verifier.verifyProcess(tampered.pid(), tampered.pidfd(), &error));
    EXPECT_EQ("code does not match its signature", error);
    tampered.reap();

    // A bounded cache: capacity 1 keeps only the last executable verified.
    Child signedChild(CODESIGN_TEST_CHILD);
    ASSERT_TRUE(verifier.verifyProcess(signedChild.pid(), signedChild.pidfd()));
    EXPECT_EQ(1u, verifier.cachedEntries());
    std::filesystem::remove_all(dir);
}

// A copy a user owns can be rewritten between two runs through a shared mapping, which on
// tmpfs leaves size, mtime and ctime as they were: such a file is never taken from the
// cache. A root-owned copy nobody else may write is.
TEST(ProcessVerifierTest, OnlyFilesNoUserCanChangeAreCached) {
    struct Row {
        const char* name;
        std::filesystem::path dir;
        uid_t owner;
        bool cached;
    };
    const std::vector<Row> rows = {
        {"user's copy on tmpfs", "/dev/shm", 61001, false},
        {"user's copy in the build tree", CODESIGN_TEST_SCRATCH, 61001, false},
        {"root's copy on tmpfs", "/dev/shm", 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::filesystem::path dir = row.dir / ("process-cache-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::string copy = (dir / "app").string();
        std::filesystem::copy_file(CODESIGN_TEST_CHILD, copy);
        ASSERT_EQ(0, ::chown(copy.c_str(), row.owner, row.owner));
        ASSERT_EQ(0, ::chmod(copy.c_str(), 0755));
        CodeSign::ProcessVerifier verifier(CodeSign::Verifier::builtIn());
        {
            Child child(copy);
            ASSERT_TRUE(verifier.verifyProcess(child.pid(), child.pidfd()));
        }
        EXPECT_EQ(row.cached ? 1u : 0u, verifier.cachedEntries());
        if (row.cached) {
            std::filesystem::remove_all(dir);
            continue;
        }
        // Between runs: one byte the loader ignores (ELF header padding) changed through a
        // shared mapping whose page was read first (on tmpfs the read maps it writable, so
        // the write takes no fault that would update the times).
        struct stat before;
        ASSERT_EQ(0, ::stat(copy.c_str(), &before));
        {
            Platform::Fd fd(::open(copy.c_str(), O_RDWR | O_CLOEXEC));
            void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
            ASSERT_NE(MAP_FAILED, mapped);
            volatile char* bytes = static_cast<volatile char*>(mapped);
            const char padding = bytes[15];
            bytes[15] = static_cast<char>(padding ^ 0x01);
            ::munmap(mapped, 4096);
        }
        struct stat after;
        ASSERT_EQ(0, ::stat(copy.c_str(), &after));
        if (row.dir == "/dev/shm") {
            // What makes the times useless as a key here.
            EXPECT_EQ(before.st_size, after.st_size);
            EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
            EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
        }
        Child rewritten(copy);
        std::string error;
        EXPECT_FALSE(verifier.verifyProcess(rewritten.pid(), rewritten.pidfd(), &error));
        EXPECT_EQ("code does not match its signature", error);
        rewritten.reap();
        std::filesystem::remove_all(dir);
    }
}

TEST(ProcessVerifierTest, ConcurrentCallersAgree) {
    CodeSign::ProcessVerifier verifier(CodeSign::Verifier::builtIn(), 2);
    Child a(CODESIGN_TEST_CHILD);
    Child b(CODESIGN_TEST_CHILD_UNSIGNED);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                if (!verifier.verifyProcess(a.pid(), a.pidfd())) ++wrong;
                if (verifier.verifyProcess(b.pid(), -1)) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
