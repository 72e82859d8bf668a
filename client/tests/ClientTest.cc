// The client library against a scripted helper: replies, refusals, broken peers, signals,
// and the check that the socket is served by root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>

#include "FakeHelper.h"
#include "HelperShared/HelperIDs.h"
#include "KolvaneClient/Client.h"

namespace {

using KolvaneClient::Client;
using KolvaneClient::ClientError;
using KolvaneClientTest::FakeHelper;
using Batch = HelperShared::KolvaneHelperProtocol::Batch;

// The fake helper runs in this process, so it passes the root check only when we are root.
#define REQUIRE_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the client only talks to a helper run by root"

// Turns the outcome of the body into a string, so one EXPECT_EQ checks both that it failed and
// with which text. Only ClientError is caught; an exception of another type passes through and
// fails the test by itself.
std::string errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ClientError& error) {
        return error.what();
    }
    // A body that does not throw yields a text that none of the expectations use, so a missing
    // error shows up as a mismatch.
    return "(no error)";
}

// The helper's answer to the Version call every process makes before its first Run.
const std::string kVersionReply = R"({"parameters":{"version":"1"}})";

const Batch kInstall = {{"move", "/private/var/folders/xy/T/New.app", "/Applications/New.app"},
                        {"chown", "/Applications/New.app"},
                        {"touch", "/Applications/New.app"}};

// A helper out of reach: what is missing, and for the package's own socket what to look at.
TEST(Client, ConnectErrorsNameThePathAndTheCause) {
    EXPECT_EQ(
        "cannot connect to helper at /nonexistent/helper.sock: No such file or directory: the helper's "
        "socket is not there (its socket unit is stopped, or the helper is not installed)",
        errorOf([] { Client::connect("/nonexistent/helper.sock"); }));
    // A socket file that nothing listens on, as a stopped socket unit can leave.
    char pattern[] = "/tmp/kolvane-client-test.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string stale = dir + "/helper.sock";
    Platform::Fd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    stale.copy(address.sun_path, stale.size());
    ASSERT_EQ(0, ::bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(
        "cannot connect to helper at " + stale +
            ": Connection refused: nothing listens on the helper's socket (its socket unit is stopped or "
            "failed)",
        errorOf([&] { Client::connect(stale); }));
    std::filesystem::remove_all(dir);
    // The package's socket names the unit and the package (where it is absent here).
    const std::string unit = std::string(HelperShared::HelperIDs::machService) + ".socket";
    if (::access(Client::defaultSocketPath().c_str(), F_OK) != 0 && errno == ENOENT) {
        EXPECT_EQ("cannot connect to helper at " + Client::defaultSocketPath() +
                      ": No such file or directory: the helper's socket is not there (its socket unit is "
                      "stopped, or the helper is not installed); see: systemctl status " +
                      unit + " (the package kolvane-helper installs it)",
                  errorOf([] { Client::connect(); }));
    }
    const std::string tooLong = "/tmp/" + std::string(200, 'x');
    EXPECT_EQ("cannot connect to helper at " + tooLong + ": not a usable socket path",
              errorOf([&] { Client::connect(tooLong); }));
    EXPECT_EQ("/run/" + std::string(HelperShared::HelperIDs::machService), Client::defaultSocketPath());
}

// A successful reply leaves the message empty and a refusal carries the helper's text. A refusal
// is a normal result, not a ClientError, so the same connection goes on to serve the next calls.
TEST(Client, RunSendsTheBatchAndReturnsTheReply) {
    REQUIRE_ROOT();
    FakeHelper helper({
        FakeHelper::reply(kVersionReply),
        FakeHelper::reply(R"({"parameters":{"success":true}})"),
        FakeHelper::reply(
            R"({"parameters":{"success":false,"message":"目标已存在：/Applications/New.app"}})"),
        FakeHelper::reply(R"({"parameters":{"version":"1"}})"),
    });
    Client client = Client::connect(helper.path());
    const KolvaneClient::RunResult ok = client.run(kInstall);
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(std::nullopt, ok.message);
    const KolvaneClient::RunResult refused = client.run(kInstall);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ("目标已存在：/Applications/New.app", refused.message);
    EXPECT_EQ("1", client.version());

    // One Version before the first Run only, then the calls as made.
    const auto requests = helper.requests();
    ASSERT_EQ(4u, requests.size());
    // Four requests for three calls: the first run() sends Version and then Run, the second sends
    // Run alone, and the explicit version() sends its own request even though the version has been
    // asked before.
    const std::vector<Varlink::Method> methods{Varlink::Method::Version, Varlink::Method::Run,
                                               Varlink::Method::Run, Varlink::Method::Version};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // The recorded bytes go through the Varlink decoder instead of being compared as text, so
        // the test checks what the request means and not how its JSON is laid out.
        const Varlink::Decoded call = Varlink::decodeCall(requests[i], HelperShared::HelperIDs::machService);
        ASSERT_TRUE(std::holds_alternative<Varlink::Call>(call)) << requests[i];
        EXPECT_EQ(methods[i], std::get<Varlink::Call>(call).method) << i;
        if (methods[i] == Varlink::Method::Run) {
            EXPECT_EQ(kInstall, std::get<Varlink::Call>(call).batch);
        }
    }
}

// Covers both directions of partial I/O: the client has to collect a reply until its terminating
// NUL arrives, and has to continue a send that took only part of the request.
TEST(Client, ReplyTricklingInByteByByteAndALargeRequest) {
    REQUIRE_ROOT();
    FakeHelper helper({FakeHelper::reply(kVersionReply), [](int fd, const std::string&) {
                           const std::string reply = std::string(R"({"parameters":{"success":true}})") + '\0';
                           for (char c : reply) FakeHelper::writeAll(fd, std::string_view(&c, 1));
                       }});
    // Far more than a socket buffer, so the request goes out in several partial sends (and
    // still within what the helper decodes).
    Batch big;
    // Each command is three JSON values, an array and two strings, so 8000 of them make about
    // 24000. That stays below the limit of 32768 values, which would otherwise have the batch
    // refused before sending.
    for (int i = 0; i < 8000; ++i)
        big.push_back({"touch", "/Users/u/Applications/Bundle" + std::to_string(i) + ".app"});
    Client client = Client::connect(helper.path());
    EXPECT_TRUE(client.run(big).success);
    const auto requests = helper.requests();
    ASSERT_EQ(2u, requests.size());
    const Varlink::Decoded run = Varlink::decodeCall(requests[1], HelperShared::HelperIDs::machService);
    ASSERT_TRUE(std::holds_alternative<Varlink::Call>(run));
    EXPECT_EQ(big, std::get<Varlink::Call>(run).batch);
}

TEST(Client, BrokenOrRefusingHelperGivesClearErrors) {
    REQUIRE_ROOT();
    struct Row {
        FakeHelper::Action action;
        std::string expected;
        bool atVersion = false;  // the answer to the Version call before the Run
    };
    // A refused signature says so and how to look at it; a helper gone after the Run was
    // sent leaves its outcome unknown and names the places to look at.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string signature =
        "the helper did not accept this program's code signature (org.varlink.service.PermissionDenied): it "
        "serves only programs signed with the maker's identity; see what this one carries with: "
        "kolvane-codesign display " +
        self;
    const std::string unknown =
        "helper closed the connection after the batch was sent: its outcome is unknown (it may have run in "
        "part "
        "or in whole); look at /private/var/folders/xy/T/New.app, /Applications/New.app";
    const std::vector<Row> rows = {
        {FakeHelper::reply(R"({"error":"org.varlink.service.PermissionDenied","parameters":{}})"), signature},
        {FakeHelper::reply(R"({"error":"org.varlink.service.PermissionDenied","parameters":{}})"), signature,
         true},
        // Closed before any answer: systemd could not start the service, or the helper
        // turned the connection away.
        {FakeHelper::closeConnection(),
         "helper closed the connection before answering: its service did not start (masked or failed), or "
         "it turned this connection away (too many connections)",
         true},
        {FakeHelper::reply(
             R"({"error":"org.varlink.service.InvalidParameter","parameters":{"parameter":"x"}})"),
         R"(helper refused the request: org.varlink.service.InvalidParameter {"parameter":"x"})"},
        {FakeHelper::closeConnection(), unknown},
        {FakeHelper::reply("<html>"),
         "helper sent a malformed reply: malformed JSON at byte 0: unexpected character"},
        {FakeHelper::reply(R"({"parameters":{"success":false}})"),
         "helper sent a malformed reply: Run reply pairs success and message wrongly"},
        {FakeHelper::reply(R"({"parameters":{"version":"1"}})"),
         "helper sent a malformed reply: Run reply without a boolean \"success\""},
        {[](int fd, const std::string&) {
             FakeHelper::writeAll(fd, std::string(Varlink::kMaxMessageBytes + 1, ' '));
         },
         "helper sent a reply larger than 1048576 bytes after the batch was sent: its outcome is unknown (it "
         "may have run in part or in whole); look at /private/var/folders/xy/T/New.app, "
         "/Applications/New.app"},
    };
    for (const Row& row : rows) {
        FakeHelper helper(
            row.atVersion ? std::vector<FakeHelper::Action>{row.action}
                          : std::vector<FakeHelper::Action>{FakeHelper::reply(kVersionReply), row.action});
        Client client = Client::connect(helper.path());
        EXPECT_EQ(row.expected, errorOf([&] { client.run(kInstall); }));
        // A refused Version is never followed by the Run.
        EXPECT_EQ(row.atVersion ? 1u : 2u, helper.requests().size());
        // The connection is dropped: a late reply must never answer the next call.
        EXPECT_EQ("not connected to the helper", errorOf([&] { client.version(); }));
    }
}

TEST(Client, HelperGoneBeforeTheRequestIsAnErrorNotSigpipe) {
    REQUIRE_ROOT();
    // The helper accepts and closes at once: the request's send fails with EPIPE, which
    // must come back as an error instead of killing the application with SIGPIPE.
    char pattern[] = "/tmp/kolvane-client-test.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string path = dir + "/helper.sock";
    Platform::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(0, ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener.get(), 1));
    Client client = Client::connect(path);
    Platform::Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)).reset();
    EXPECT_EQ(
        "helper closed the connection before answering: its service did not start (masked or failed), or it "
        "turned this connection away (too many connections)",
        errorOf([&] { client.run(kInstall); }));
    std::filesystem::remove_all(dir);
}

// Batches that cannot be sent properly are refused locally. Nothing reaches the helper and the
// connection stays usable, unlike after a bad reply.
TEST(Client, PathsThatAreNotUtf8AreRefusedBeforeSending) {
    REQUIRE_ROOT();
    FakeHelper helper({FakeHelper::reply(R"({"parameters":{"version":"1"}})")});
    Client client = Client::connect(helper.path());
    EXPECT_EQ("the batch holds a string that is not valid UTF-8", errorOf([&] {
                  // The byte E9 opens a three-byte sequence in UTF-8, but a plain dot follows it
                  // instead of a continuation byte, so the string is invalid.
                  client.run({{"touch", "/Users/u/caf\xE9.app"}});
              }));
    // Beyond what the helper decodes: refused here with the figures, instead of a connection
    // the helper closes.
    HelperShared::KolvaneHelperProtocol::Batch many(Varlink::kMaxValues / 2, {"touch"});
    // The limit of 32768 values gives 16384 commands, each an array holding one string: 2 x 16384
    // = 32768, and the call around them brings the total to 32772. At about ten bytes a command
    // the size stays far below 1048576, so it is the count of values that refuses this batch.
    EXPECT_EQ("the batch is larger than the helper accepts (" +
                  std::to_string(Varlink::encodeRunCall(HelperShared::HelperIDs::machService, many).size()) +
                  " bytes, 32772 JSON values; at most 1048576 and 32768)",
              errorOf([&] { client.run(many); }));
    // The single scripted reply is still there for this call, and the count of one request below
    // shows that neither refused run() sent even its Version.
    EXPECT_EQ("1", client.version());
    EXPECT_EQ(1u, helper.requests().size());
}

// Atomic because the handler may run at any point of the interrupted thread; a handler must not
// take locks.
std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

TEST(Client, SignalsWhileWaitingForTheReplyAreNotErrors) {
    REQUIRE_ROOT();
    struct sigaction action {};
    action.sa_handler = countInterruption;  // no SA_RESTART: recv() fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
    // The signals are aimed at the thread that waits in the client. Sent to the process as a
    // whole, they could land on the helper's thread and interrupt nothing of interest.
    const pthread_t caller = pthread_self();
    FakeHelper helper({[caller](int fd, const std::string&) {
        // Five signals 20 ms apart keep coming for about 100 ms before the reply is written, so
        // the client is interrupted while it waits and has to resume each time.
        for (int i = 0; i < 5; ++i) {
            pthread_kill(caller, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FakeHelper::writeAll(fd, std::string(R"({"parameters":{"version":"1"}})") + '\0');
    }});
    Client client = Client::connect(helper.path());
    EXPECT_EQ("1", client.version());
    // Shows that the handler really ran. The exact number is not checked, because equal signals
    // that are pending together merge into one.
    EXPECT_GE(interruptions.load(), 1);
    // The reply is written after the last pthread_kill, so no further signal is due once version()
    // has returned and the old disposition can come back.
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(Client, RefusesASocketNotServedByRoot) {
    REQUIRE_ROOT();
    // A user who puts a socket of their own at the path must not receive the batch.
    char pattern[] = "/tmp/kolvane-client-test.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    // mkdtemp creates the directory with mode 0700 for root, and the child could not create its
    // socket there after giving up root.
    ASSERT_EQ(0, chmod(dir.c_str(), 0777));
    const std::string path = dir + "/helper.sock";
    int ready[2];
    // The pipe tells the parent when the child is listening. Without it the connect could come too
    // early and fail with a different error.
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since changing it needs the privilege that setresuid gives away.
        // Both happen before the socket is created, so it belongs to uid 65534 from the start.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
        Platform::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        if (bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
        if (listen(socket.get(), 1) != 0) _exit(3);
        (void)!write(ready[1], "x", 1);
        Platform::Fd connection(accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char byte;
        // The read ends with 0 when the client closes without sending and with 1 if a byte
        // arrives, which gives exit status 4. Statuses 1 to 3 mark a failed setup. _exit keeps the
        // forked copy from running the test program's own exit handlers.
        _exit(connection && read(connection.get(), &byte, 1) > 0 ? 4 : 0);  // 4: the client sent something
    }
    // The parent must drop its copy of the write end before reading. If the child dies during
    // setup, the read then returns 0 and the assertion fails instead of blocking forever.
    close(ready[1]);
    char byte;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    close(ready[0]);
    EXPECT_EQ("helper socket is not served by root (uid 65534)",
              errorOf([&] { Client::connect(path).version(); }));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    // The error text alone would not prove that nothing was sent; the child's status 0 does.
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

using Progress = Client::Progress;

// Reports and result travel as separate NUL-terminated messages on one connection; the callback
// gets each report in order, and run() returns at the first message without "continues".
TEST(ClientProgress, ReportsComeToTheCallbackThenTheResult) {
    REQUIRE_ROOT();
    // Deliberately stops in the middle of the JSON. Each report below appends its own count,
    // giving entriesDone 1 and then 3 of 4. One action sends all three messages, and reply() adds
    // only the last NUL.
    const std::string move = R"({"parameters":{"index":0,"kind":"move","entriesDone":)";
    FakeHelper helper({
        FakeHelper::reply(kVersionReply),
        FakeHelper::reply(move + R"(1,"entriesTotal":4},"continues":true})" + '\0' + move +
                          R"(3,"entriesTotal":4},"continues":true})" + '\0' +
                          R"({"parameters":{"success":true}})"),
        FakeHelper::reply(
            R"({"parameters":{"success":false,"message":"目标已存在：/Applications/New.app"}})"),
        FakeHelper::reply(R"({"parameters":{"success":true}})"),
    });
    Client client = Client::connect(helper.path());
    std::vector<Progress> seen;
    const auto record = [&](const Progress& p) { seen.push_back(p); };
    EXPECT_TRUE(client.run(kInstall, record).success);
    // The last two zeros are fields that these reports do not carry, so a missing count reads as
    // 0.
    EXPECT_EQ((std::vector<Progress>{{0, "move", 1, 4, 0, 0}, {0, "move", 3, 4, 0, 0}}), seen);
    // A batch answered at once: no report, the result as without progress.
    const KolvaneClient::RunResult refused = client.run(kInstall, record);
    EXPECT_EQ("目标已存在：/Applications/New.app", refused.message);
    // Still the two reports of the first run: the refusal must not reach the callback.
    EXPECT_EQ(2u, seen.size());
    EXPECT_TRUE(client.run(kInstall).success);

    // Only the calls with a callback ask for progress replies (after the one Version).
    const auto requests = helper.requests();
    ASSERT_EQ(4u, requests.size());
    // Starts at 1 to skip the Version call. Requests 1 and 2 were made with a callback and must
    // have "more" set; request 3 was made without one and must not.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const Varlink::Decoded call = Varlink::decodeCall(requests[i], HelperShared::HelperIDs::machService);
        ASSERT_TRUE(std::holds_alternative<Varlink::Call>(call)) << requests[i];
        EXPECT_EQ(i < 3, std::get<Varlink::Call>(call).more) << requests[i];
        EXPECT_EQ(kInstall, std::get<Varlink::Call>(call).batch);
    }
}

TEST(ClientProgress, ABadReportOrAThrowingCallbackDisconnects) {
    REQUIRE_ROOT();
    const std::string report = R"({"parameters":{"index":0,"kind":"move"},"continues":true})";
    // The script continues across connections, two actions for each of the three clients. The fake
    // helper accepts the next client only when the current connection has ended, so the later ones
    // get answers only because the earlier ones disconnected.
    FakeHelper helper({
        FakeHelper::reply(kVersionReply),
        FakeHelper::reply(R"({"parameters":{"index":-1,"kind":"move"},"continues":true})"),
        FakeHelper::reply(kVersionReply),
        FakeHelper::reply(report + '\0' + R"({"parameters":{"success":true}})"),
        FakeHelper::reply(kVersionReply),
        // A streamed reply to a call that did not ask for one.
        FakeHelper::reply(report + '\0' + R"({"parameters":{"success":true}})"),
    });
    Client bad = Client::connect(helper.path());
    EXPECT_EQ("helper sent a malformed reply: progress reply \"index\" is not a count",
              errorOf([&] { bad.run(kInstall, [](const Progress&) {}); }));
    EXPECT_EQ("not connected to the helper", errorOf([&] { bad.version(); }));

    Client throwing = Client::connect(helper.path());
    // The success reply is sent together with the report and remains unread when the callback
    // throws. On a connection kept open, the next call would take it for its own answer.
    EXPECT_THROW(throwing.run(kInstall, [](const Progress&) { throw std::runtime_error("cancelled"); }),
                 std::runtime_error);
    EXPECT_EQ("not connected to the helper", errorOf([&] { throwing.version(); }));

    // Without a callback the call does not ask for several replies, so even a well-formed report
    // breaks the protocol and is an error instead of being skipped.
    Client plain = Client::connect(helper.path());
    EXPECT_EQ("helper sent a malformed reply: unexpected streamed reply",
              errorOf([&] { plain.run(kInstall); }));
}

}  // namespace
