// Shared pieces of the server transport tests: the main loop on a thread, a listener on a
// private socket, a recording exported object, and a raw Varlink client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "HelperShared/KolvaneHelperProtocol.h"
#include "Platform/Fd.h"
#include "TestTime.h"
#include "core/Listener.h"
#include "front/Connections.h"

namespace TransportTest {

using Batch = HelperShared::KolvaneHelperProtocol::Batch;
using namespace std::chrono_literals;

// Long enough never to fire on a healthy run, short enough that a hang fails the test;
// raised with every other wait by KOLVANE_TEST_TIME_SCALE.
inline const std::chrono::milliseconds kTimeout = TestTime::scaled(5s);

// Runs `block` on the main loop's thread (started on first use) and waits for it.
void onMainLoop(std::function<void()> block);

// An exported object that records what it is given and answers as told.
class FakeService final : public HelperShared::KolvaneHelperProtocol {
public:
    enum class Behaviour { Echo, NeverReply, ReplyTwice, Throw, CoreEnded, WaitForPeer };

    explicit FakeService(Behaviour behaviour = Behaviour::Echo) : behaviour_(behaviour) {}
    // Echo answers run with (true) for an empty first operation, else (false, first string).
    void run(Batch batch, RunReply reply) override;
    void version(VersionReply reply) override;

    std::vector<Batch> batches() const;
    int versions() const;
    // WaitForPeer: run blocks until `count` calls are inside at once (or kTimeout passes,
    // then it answers "alone"); or until release() is called.
    void expectConcurrent(int count);
    void release();
    // Blocks until `count` calls have completed (returned).
    bool waitCompleted(int count);

private:
    const Behaviour behaviour_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Batch> batches_;
    int versions_ = 0;
    int inside_ = 0;
    int wanted_ = 0;
    bool met_ = false;
    int completed_ = 0;
    bool released_ = false;
};

// Admits every connection with a shared FakeService, unless `refuse` says otherwise.
struct TestAdmission {
    std::shared_ptr<HelperShared::KolvaneHelperProtocol> admit(uid_t uid);

    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::shared_ptr<HelperShared::KolvaneHelperProtocol> object;  // exported instead of `service` when set
    std::function<bool(uid_t)> refuse = [](uid_t) { return false; };
    std::vector<uid_t> offered;  // main loop thread only
    // The object admitted last, for the hand-over that follows at once; main loop thread only.
    std::shared_ptr<HelperShared::KolvaneHelperProtocol> admitted;
};

// A Listener on a socket in a fresh directory (reachable by every user), whose connections
// are handed over to be served in this process under `requirement` (the application's by
// default), each sender's image opened by the daemon core's opener (Helper::executableOf).
class Server {
public:
    explicit Server(std::string_view requirement = HelperShared::HelperIDs::clientRequirement());
    ~Server();
    const std::string& path() const { return path_; }
    TestAdmission& admission() { return *admission_; }
    // Waits until no connection handles a request (its last reply sent, and it counts as quiet
    // from then on); false after kTimeout.
    bool waitUntilNoneHandling() const;

private:
    std::string dir_;
    std::string path_;
    std::shared_ptr<TestAdmission> admission_;
    std::shared_ptr<const Transport::HandedOverConnections> connections_;
    std::unique_ptr<Transport::Listener> listener_;
};

// Client side, raw bytes.
Platform::Fd connectTo(const std::string& path);
// Connects and waits for the answer to a GetInfo call, so that this process is verified
// before it sends anything else: Run requests count only from then on.
Platform::Fd connectVerified(const std::string& path);
bool sendAll(int fd, std::string_view bytes);
// The next NUL-terminated message, or nullopt once the server closed the connection.
std::optional<std::string> readMessage(int fd, std::chrono::milliseconds timeout = kTimeout);
// Whether the server has closed the connection (EOF without any further message).
bool closedByServer(int fd, std::chrono::milliseconds timeout = kTimeout);

// Requests in wire form (with the NUL).
std::string versionCall();
std::string runCall(const Batch& batch);

// The "error" of a reply, or "" for a plain reply.
std::string errorOf(const std::string& reply);

// Runs `fn` on a new thread whose real, effective (and saved-as-root) uid is `uid`; the
// rest of the process keeps running as root.
void asUser(uid_t uid, const std::function<void()>& fn);

// Runs a helper program with `fd` inherited as descriptor 10 (when valid); returns its
// standard output, or nullopt when it did not exit with status 0.
std::optional<std::string> runProgram(const std::vector<std::string>& argv, int fd = -1);

// Starts a helper program as above and waits until it has stopped itself; killed and
// reaped when destroyed. With `pid` > 0 the program gets that (free) process id.
class StoppedProgram {
public:
    StoppedProgram(const std::vector<std::string>& argv, int fd, pid_t pid = 0);
    ~StoppedProgram();
    StoppedProgram(const StoppedProgram&) = delete;
    StoppedProgram& operator=(const StoppedProgram&) = delete;
    // Lets it go on and waits until it stops itself again (true) or ends (false).
    bool resume();

private:
    pid_t pid_ = -1;
};

}  // namespace TransportTest
