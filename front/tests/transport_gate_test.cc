// The per-request signature gate: every process that contributed bytes to a request must
// run as the admitted user and satisfy the connection's requirement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ChildOutput.h"
#include "HelperShared/HelperIDs.h"
#include "Platform/MainLoop.h"
#include "Programs.h"
#include "ServerTestSupport.h"
#include "Varlink/Varlink.h"

#ifndef TEST_SENDER_UNSIGNED
#error "TEST_SENDER_UNSIGNED must name the unsigned sender program"
#endif

namespace TransportTest {
namespace {

const std::string kUnsigned = TEST_SENDER_UNSIGNED;
const std::string kSigned = TEST_SENDER_SIGNED;
const std::string kDenied = "org.varlink.service.PermissionDenied";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string withoutNul(std::string wire) {
    wire.pop_back();
    return wire;
}

// What the peer program saw: the reply, then whether the connection ended after it.
struct Seen {
    std::string error;
    bool closedAfter;
};

// runProgram for a process whose real and effective user ids are `real` and `effective`, as
// under a set-user-ID wrapper. It runs a copy of the program that these users can reach
// wherever the build tree lies.
std::optional<std::string> runProgramAs(uid_t real, uid_t effective, const std::vector<std::string>& argv,
                                        int fd = -1) {
    const Sandbox::ReachableCopy program(argv.at(0));
    const std::string failed =
        "cannot run " + program.path() + " as user " + std::to_string(effective) + "\n";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    Platform::Fd readEnd(out[0]), writeEnd(out[1]);
    std::vector<char*> args{const_cast<char*>(program.path().c_str())};
    for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        if (::dup2(writeEnd.get(), STDOUT_FILENO) < 0 || (fd >= 0 && ::dup2(fd, 10) < 0) ||
            ::setresuid(real, effective, effective) != 0)
            ::_exit(126);
        ::execv(args[0], args.data());
        [[maybe_unused]] const ssize_t said = ::write(STDERR_FILENO, failed.data(), failed.size());
        ::_exit(127);
    }
    writeEnd.reset();
    std::string output = TestSupport::readToEnd(readEnd.get());
    const int status = TestSupport::reap(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

Seen runSender(const std::string& program, const std::vector<std::string>& args, int fd = -1) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto output = runProgram(argv, fd);
    if (!output) throw std::runtime_error(program + " failed");
    const auto seen = lines(*output);
    if (seen.size() != 2 || seen[0] == "EOF") throw std::runtime_error("unexpected output: " + *output);
    return {errorOf(seen[0]), seen[1] == "EOF"};
}

TEST(TransportGate, SenderProgramsSignedAndUnsigned) {
    Server server;
    const Seen denied = runSender(
        kUnsigned, {"--connect", server.path(), "send:" + withoutNul(versionCall()), "read", "read"});
    EXPECT_EQ(kDenied, denied.error);
    EXPECT_TRUE(denied.closedAfter);
    EXPECT_EQ(0, server.admission().service->versions());

    // The same program, signed for the application: served, and the connection stays.
    const std::string two = "send:" + withoutNul(versionCall());
    const auto output = runProgram({kSigned, "--connect", server.path(), two, "read", two, "read"});
    ASSERT_TRUE(output);
    EXPECT_EQ(
        (std::vector<std::string>{Varlink::encodeVersionReply("fake"), Varlink::encodeVersionReply("fake")}),
        lines(*output));
}

TEST(TransportGate, RequirementOfTheConnectionDecides) {
    struct Row {
        const char* name;
        std::string requirement;
    };
    const std::vector<Row> rows = {
        {"empty", ""},
        {"unparsable", "anchor apple generic and ("},
        {"another identifier", "anchor apple generic and identifier \"com.example.other\""},
        {"another team", "anchor apple generic and identifier \"" +
                             std::string(HelperShared::HelperIDs::appIdentifier) +
                             "\" and certificate leaf[subject.OU] = \"OTHERTEAM1\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Server server(row.requirement);
        Platform::Fd fd = connectTo(server.path());
        ASSERT_TRUE(sendAll(fd.get(), runCall({{"touch", "/Applications/A.app"}})));
        const auto reply = readMessage(fd.get());
        ASSERT_TRUE(reply);
        EXPECT_EQ(kDenied, errorOf(*reply));
        EXPECT_TRUE(closedByServer(fd.get()));
        EXPECT_TRUE(server.admission().service->batches().empty());
    }
}

TEST(TransportGate, FirstMessageSentBeforeAcceptCarriesCredentials) {
    Server server;
    std::promise<void> sent;
    std::promise<void> held;
    // Hold the main loop, so the request is queued before the connection is accepted.
    Platform::MainLoop::main().post([&, wait = sent.get_future().share()] {
        held.set_value();
        wait.wait();
    });
    held.get_future().wait();
    Platform::Fd fd = connectTo(server.path());
    ASSERT_TRUE(sendAll(fd.get(), versionCall()));
    sent.set_value();
    EXPECT_EQ(Varlink::encodeVersionReply("fake"), readMessage(fd.get()));
}

TEST(TransportGate, HandedOverSocketServesOnlySignedProcesses) {
    Server server;
    Platform::Fd fd = connectTo(server.path());
    ASSERT_TRUE(sendAll(fd.get(), versionCall()));
    ASSERT_TRUE(readMessage(fd.get()));

    const auto output = runProgram({kSigned, "--fd", "send:" + withoutNul(versionCall()), "read"}, fd.get());
    ASSERT_TRUE(output);
    EXPECT_EQ(std::vector<std::string>{Varlink::encodeVersionReply("fake")}, lines(*output));

    const Seen denied =
        runSender(kUnsigned, {"--fd", "send:" + withoutNul(runCall({{"x"}})), "read", "read"}, fd.get());
    EXPECT_EQ(kDenied, denied.error);
    EXPECT_TRUE(denied.closedAfter);
    EXPECT_TRUE(server.admission().service->batches().empty());
    EXPECT_EQ(2, server.admission().service->versions());
}

// The connection remembers the process it verified last; an exec must not inherit that.
TEST(TransportGate, ExecIntoAnotherProgramIsNoticed) {
    struct Row {
        const char* name;
        std::string program;
        bool served;
    };
    for (const Row& row :
         {Row{"into an unsigned program", kUnsigned, false}, Row{"into itself", kSigned, true}}) {
        SCOPED_TRACE(row.name);
        Server server;
        const std::string version = "send:" + withoutNul(versionCall());
        const auto output = runProgram(
            {kSigned, "--connect", server.path(), version, "read", "exec:" + row.program, version, "read"});
        ASSERT_TRUE(output);
        const auto seen = lines(*output);
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ(Varlink::encodeVersionReply("fake"), seen[0]);
        EXPECT_EQ(row.served ? "" : kDenied, errorOf(seen[1]));
        EXPECT_EQ(row.served ? 2 : 1, server.admission().service->versions());
    }
}

TEST(TransportGate, EveryContributorToARequestIsChecked) {
    const std::string request = withoutNul(runCall({{}}));
    const std::string head = request.substr(0, request.size() / 2);
    const std::string tail = request.substr(request.size() / 2);
    struct Row {
        const char* name;
        bool programFirst;  // the program writes the head and we the tail, or the other way
        std::string program;
        bool delivered;
    };
    const std::vector<Row> rows = {
        {"we start, unsigned program ends", false, kUnsigned, false},
        {"unsigned program starts, we end", true, kUnsigned, false},
        {"we start, signed program ends", false, kSigned, true},
        {"signed program starts, we end", true, kSigned, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Server server;
        Platform::Fd fd = connectVerified(server.path());
        // A signed program is verified first, as a client would be; an unsigned one would
        // only be turned away earlier.
        std::vector<std::string> script{row.program, "--fd"};
        if (row.program == kSigned)
            script.insert(script.end(), {"send:" + withoutNul(versionCall()), "read"});
        if (row.programFirst) {
            // Stopped, not gone, while its bytes are judged.
            script.insert(script.end(), {"raw:" + head, "stop"});
            StoppedProgram program(script, fd.get());
            ASSERT_TRUE(sendAll(fd.get(), tail + '\0'));
            const auto reply = readMessage(fd.get());
            ASSERT_TRUE(reply);
            EXPECT_EQ(row.delivered ? "" : kDenied, errorOf(*reply));
        } else {
            // It stops again after its part, so it is alive while its bytes are judged.
            script.insert(script.end(), {"stop", "send:" + tail, "stop"});
            StoppedProgram program(script, fd.get());
            ASSERT_TRUE(sendAll(fd.get(), head));
            ASSERT_TRUE(program.resume());
            const auto reply = readMessage(fd.get());
            ASSERT_TRUE(reply);
            EXPECT_EQ(row.delivered ? "" : kDenied, errorOf(*reply));
        }
        EXPECT_EQ(row.delivered ? 1u : 0u, server.admission().service->batches().size());
    }
}

// A Run counts only if its bytes were queued after its sender had been verified: exec keeps
// the pid and the pidfd, so a check made when the bytes are read cannot tell "sent, then
// exec'd into the signed program" from "sent by the signed program".
TEST(TransportGate, RunCountsOnlyIfSentAfterItsSenderWasVerified) {
    const std::string version = "send:" + withoutNul(versionCall());
    const std::string run = withoutNul(runCall({{}}));
    const std::string served = Varlink::encodeRunReply(true, std::nullopt);
    const std::string denied = Varlink::encodeError({kDenied, "{}"});
    struct Row {
        const char* name;
        std::vector<std::string> script;  // of the program, on our verified connection
        std::vector<std::string> seen;    // what it printed
    };
    const std::vector<Row> rows = {
        {"signed program that waited for an answer first",
         {kSigned, "--fd", version, "read", "send:" + run, "read"},
         {Varlink::encodeVersionReply("fake"), served}},
        {"signed program that did not call first",
         {kSigned, "--fd", "send:" + run, "read", "read"},
         {denied, "EOF"}},
        // Both in one write: the Run is queued before the verification can end.
        {"signed program that did not wait for the answer",
         {kSigned, "--fd", "queue:" + withoutNul(versionCall()), "send:" + run, "read", "read", "read"},
         {Varlink::encodeVersionReply("fake"), denied, "EOF"}},
        // The unsigned program's part of the request is judged when the NUL arrives,
        // written by the signed program it has become.
        {"unsigned program that sends a Run without its end, then execs the signed one",
         {kUnsigned, "--fd", "raw:" + run, "exec:" + kSigned, "send:", "read", "read"},
         {denied, "EOF"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Server server;
        Platform::Fd fd = connectVerified(server.path());
        const auto output = runProgram(row.script, fd.get());
        ASSERT_TRUE(output);
        EXPECT_EQ(row.seen, lines(*output));
        EXPECT_EQ(row.seen.back() == served ? 1u : 0u, server.admission().service->batches().size());
    }
}

// The whole request is queued, then the sender execs the signed program, which stays alive;
// the connection reads the request only afterwards, as it is still busy with our batch.
TEST(TransportGate, RunSentBeforeAnExecIntoTheSignedProgramIsRefused) {
    Server server;
    server.admission().service = std::make_shared<FakeService>(FakeService::Behaviour::WaitForPeer);
    server.admission().service->expectConcurrent(100);
    Platform::Fd fd = connectVerified(server.path());
    ASSERT_TRUE(sendAll(fd.get(), runCall({{"ours"}})));
    {
        StoppedProgram program(
            {kUnsigned, "--fd", "send:" + withoutNul(runCall({{"theirs"}})), "exec:" + kSigned, "stop"},
            fd.get());
        server.admission().service->release();
        EXPECT_EQ(Varlink::encodeRunReply(true, std::nullopt), readMessage(fd.get()));
        EXPECT_EQ(kDenied, errorOf(readMessage(fd.get()).value_or("closed")));
        EXPECT_TRUE(closedByServer(fd.get()));
    }
    EXPECT_EQ(std::vector<Batch>{{{"ours"}}}, server.admission().service->batches());
}

// The admitted user is the effective one (SO_PEERCRED); the credentials of a message carry
// the sender's real user id, so the gate must compare effective ids.
TEST(TransportGate, SendersMustActAsTheAdmittedUser) {
    {
        SCOPED_TRACE("a process of another user on a connection admitted as root");
        Server server;
        Platform::Fd fd = connectTo(server.path());
        const auto output = runProgramAs(
            61001, 61001, {kSigned, "--fd", "send:" + withoutNul(versionCall()), "read", "read"}, fd.get());
        ASSERT_TRUE(output);
        EXPECT_EQ((std::vector<std::string>{Varlink::encodeError({kDenied, "{}"}), "EOF"}), lines(*output));
        EXPECT_EQ(0, server.admission().service->versions());
    }
    struct Row {
        uid_t real, effective;
    };
    for (const Row row : {Row{61001, 61002}, Row{61002, 61001}}) {
        SCOPED_TRACE("set-user-ID client, real " + std::to_string(row.real) + ", effective " +
                     std::to_string(row.effective));
        Server server;
        const auto output =
            runProgramAs(row.real, row.effective,
                         {kSigned, "--connect", server.path(), "send:" + withoutNul(versionCall()), "read",
                          "send:" + withoutNul(runCall({{}})), "read"});
        ASSERT_TRUE(output);
        EXPECT_EQ((std::vector<std::string>{Varlink::encodeVersionReply("fake"),
                                            Varlink::encodeRunReply(true, std::nullopt)}),
                  lines(*output));
        EXPECT_EQ(std::vector<uid_t>{row.effective}, server.admission().offered);
    }
}

// A sender that has exited cannot be verified: the process that has its pid by the time its
// bytes are read is another one, here a signed one.
TEST(TransportGate, SenderThatHasExitedIsRefused) {
    Server server;
    server.admission().service = std::make_shared<FakeService>(FakeService::Behaviour::WaitForPeer);
    server.admission().service->expectConcurrent(100);
    Platform::Fd fd = connectVerified(server.path());
    ASSERT_TRUE(sendAll(fd.get(), runCall({{"ours"}})));
    const auto output = runProgram({kSigned, "--fd", "pid", "send:" + withoutNul(versionCall())}, fd.get());
    ASSERT_TRUE(output);
    const pid_t sender = std::stoi(lines(*output).at(0));
    const StoppedProgram successor({kSigned, "stop"}, -1, sender);
    server.admission().service->release();
    EXPECT_EQ(Varlink::encodeRunReply(true, std::nullopt), readMessage(fd.get()));
    EXPECT_EQ(kDenied, errorOf(readMessage(fd.get()).value_or("closed")));
    EXPECT_EQ(0, server.admission().service->versions());
}

bool sendWithFds(int socket, const std::string& bytes, const std::vector<int>& fds) {
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// EOF on the read end shows that no copy of the write end is left open anywhere.
bool writersAllClosed(int readEnd) {
    pollfd p{readEnd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, static_cast<int>(kTimeout.count())) == 1 && ::read(readEnd, &c, 1) == 0;
}

TEST(TransportGate, PassedDescriptorsAreClosedAtOnce) {
    struct Row {
        std::size_t count;
        bool answered;  // too many to receive: the connection ends
    };
    for (const Row row : {Row{1, true}, Row{64, false}}) {
        SCOPED_TRACE(row.count);
        Server server;
        int ends[2];
        ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
        Platform::Fd readEnd(ends[0]), writeEnd(ends[1]);
        Platform::Fd fd = connectTo(server.path());
        ASSERT_TRUE(sendWithFds(fd.get(), versionCall(), std::vector<int>(row.count, writeEnd.get())));
        writeEnd.reset();
        const auto reply = readMessage(fd.get());
        EXPECT_EQ(row.answered, reply.has_value());
        if (reply) {
            EXPECT_EQ(Varlink::encodeVersionReply("fake"), *reply);
        }
        EXPECT_TRUE(writersAllClosed(readEnd.get()));
    }
}

}  // namespace
}  // namespace TransportTest
