// Verification of running processes' executables: a signed child's passes, an unsigned one's
// or a rewritten one's does not, and the cache keeps only files no user can change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "CodeSign/ProcessVerifier.h"
#include "CodeSign/Requirement.h"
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
    }
    ~Child() { reap(); }

    // Its executable, opened for reading as the daemon's core opens it.
    Platform::Fd executable() const {
        const std::string path = "/proc/" + std::to_string(pid_) + "/exe";
        return Platform::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
};

const CodeSign::Requirement& clientRequirement() {
    static const auto requirement =
        CodeSign::Requirement::parse(HelperShared::HelperIDs::clientRequirement());
    return *requirement;
}

TEST(ProcessVerifierTest, SignedChildIsVerifiedAndCached) {
    CodeSign::ProcessVerifier verifier(CodeSign::Verifier::builtIn());
    Child child(CODESIGN_TEST_CHILD);
    std::string error;
    const auto first = verifier.verifyExecutable(child.executable().get(), &error);
    ASSERT_TRUE(first) << error;
    EXPECT_TRUE(clientRequirement().isSatisfiedBy(*first));
    const auto second = verifier.verifyExecutable(child.executable().get(), &error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(first->digestHex, second->digestHex);
    EXPECT_EQ(1u, verifier.cachedEntries());
}

TEST(ProcessVerifierTest, UnsignedChildIsRefused) {
    CodeSign::ProcessVerifier verifier(CodeSign::Verifier::builtIn());
    Child child(CODESIGN_TEST_CHILD_UNSIGNED);
    std::string error;
    EXPECT_FALSE(verifier.verifyExecutable(child.executable().get(), &error));
    EXPECT_EQ("no signature", error);
    EXPECT_EQ(0u, verifier.cachedEntries());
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
        ASSERT_TRUE(verifier.verifyExecutable(child.executable().get()));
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
    EXPECT_FALSE(verifier.verifyExecutable(tampered.executable().get(), &error));
    EXPECT_EQ("code does not match its signature", error);
    tampered.reap();

    // A bounded cache: capacity 1 keeps only the last executable verified.
    Child signedChild(CODESIGN_TEST_CHILD);
    ASSERT_TRUE(verifier.verifyExecutable(signedChild.executable().get()));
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
            ASSERT_TRUE(verifier.verifyExecutable(child.executable().get()));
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
        EXPECT_FALSE(verifier.verifyExecutable(rewritten.executable().get(), &error));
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
                if (!verifier.verifyExecutable(a.executable().get())) ++wrong;
                if (verifier.verifyExecutable(b.executable().get())) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
