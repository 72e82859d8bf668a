// The per-request signature gate: every process that contributed bytes to a request must
// run as the admitted user and satisfy the connection's requirement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "Platform/MainLoop.h"
#include "ServerTestSupport.h"
#include "Transport/Varlink.h"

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
    EXPECT_EQ(0, server.delegate().service->versions());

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
        std::optional<std::string> requirement;
    };
    const std::vector<Row> rows = {
        {"none set", std::nullopt},
        {"unparsable", "anchor apple generic and ("},
        {"another identifier", "anchor apple generic and identifier \"com.example.other\""},
        {"another team", "anchor apple generic and identifier \"" +
                             std::string(HelperShared::HelperIDs::appIdentifier) +
                             "\" and certificate leaf[subject.OU] = \"OTHERTEAM1\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Server server;
        server.delegate().requirement = row.requirement;
        Platform::Fd fd = connectTo(server.path());
        ASSERT_TRUE(sendAll(fd.get(), runCall({{"touch", "/Applications/A.app"}})));
        const auto reply = readMessage(fd.get());
        ASSERT_TRUE(reply);
        EXPECT_EQ(kDenied, errorOf(*reply));
        EXPECT_TRUE(closedByServer(fd.get()));
        EXPECT_TRUE(server.delegate().service->batches().empty());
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
    EXPECT_TRUE(server.delegate().service->batches().empty());
    EXPECT_EQ(2, server.delegate().service->versions());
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
        EXPECT_EQ(row.served ? 2 : 1, server.delegate().service->versions());
    }
}

TEST(TransportGate, EveryContributorToARequestIsChecked) {
    const std::string request = withoutNul(runCall({{"touch", "/Applications/A.app"}}));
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
        Platform::Fd fd = connectTo(server.path());
        std::optional<std::string> reply;
        if (row.programFirst) {
            // Stopped, not gone, while its bytes are judged.
            StoppedProgram program({row.program, "--fd", "raw:" + head, "stop"}, fd.get());
            ASSERT_TRUE(sendAll(fd.get(), tail + '\0'));
            reply = readMessage(fd.get());
        } else {
            ASSERT_TRUE(sendAll(fd.get(), head));
            // It waits for the reply, so it is alive while its bytes are judged.
            const auto output = runProgram({row.program, "--fd", "send:" + tail, "read"}, fd.get());
            ASSERT_TRUE(output);
            reply = lines(*output).at(0);
        }
        ASSERT_TRUE(reply);
        EXPECT_EQ(row.delivered ? "" : kDenied, errorOf(*reply));
        EXPECT_EQ(row.delivered ? 1u : 0u, server.delegate().service->batches().size());
    }
}

TEST(TransportGate, SenderOfAnotherUserIsRefused) {
    Server server;
    Platform::Fd fd = connectTo(server.path());  // admitted as root
    asUser(61001, [&] { ASSERT_TRUE(sendAll(fd.get(), runCall({{"x"}}))); });
    const auto reply = readMessage(fd.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(kDenied, errorOf(*reply));
    EXPECT_TRUE(server.delegate().service->batches().empty());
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
