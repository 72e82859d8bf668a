// The server transport against real sockets: protocol answers, the signature gate on every
// sender, delivery order and concurrency, and the connection limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "HelperShared/HelperIDs.h"
#include "ServerTestSupport.h"
#include "Varlink/Varlink.h"

namespace TransportTest {
namespace {

using HelperShared::HelperIDs;

const std::string kService(HelperIDs::machService);

std::string call(const std::string& method, const std::string& parameters = "{}") {
    return "{\"method\":\"" + method + "\",\"parameters\":" + parameters + "}";
}

// Asks for the version on a new connection: the server still serves after whatever a
// test did before.
void expectStillServing(Server& server) {
    Platform::Fd fd = connectTo(server.path());
    ASSERT_TRUE(sendAll(fd.get(), versionCall()));
    EXPECT_EQ(Varlink::encodeVersionReply("fake"), readMessage(fd.get()).value_or("closed"));
}

TEST(TransportProtocol, EachMessageGetsItsAnswer) {
    struct Row {
        const char* name;
        std::string message;  // sent as is, then a NUL
        std::string error;    // expected "error" of the reply; "" for a plain reply
        bool closes;          // the server ends the connection instead of answering
    };
    const std::string deep =
        std::string(Varlink::kMaxNestingDepth + 1, '[') + std::string(Varlink::kMaxNestingDepth + 1, ']');
    const std::vector<Row> rows = {
        {"GetInfo", call("org.varlink.service.GetInfo"), "", false},
        {"unknown interface", call("org.example.other.Run"), "org.varlink.service.InterfaceNotFound", false},
        {"unknown method", call(kService + ".Delete"), "org.varlink.service.MethodNotFound", false},
        {"description of another interface",
         call("org.varlink.service.GetInterfaceDescription", "{\"interface\":\"org.example.other\"}"),
         "org.varlink.service.InterfaceNotFound", false},
        {"undeclared parameter", call(kService + ".Version", "{\"x\":1}"),
         "org.varlink.service.InvalidParameter", false},
        {"malformed JSON", "{\"method\":", "", true},
        {"not an object", "[\"" + kService + ".Version\"]", "", true},
        {"method not a string", "{\"method\":7}", "", true},
        {"invalid UTF-8", "{\"method\":\"" + kService + ".Version\",\"x\":\"\xC3\x28\"}", "", true},
        {"deep nesting", "{\"method\":\"" + kService + ".Version\",\"x\":" + deep + "}", "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Server server;
        Platform::Fd fd = connectTo(server.path());
        ASSERT_TRUE(sendAll(fd.get(), row.message + '\0'));
        const std::optional<std::string> reply = readMessage(fd.get());
        if (row.closes) {
            EXPECT_FALSE(reply) << *reply;
        } else {
            ASSERT_TRUE(reply);
            EXPECT_EQ(row.error, errorOf(*reply)) << *reply;
        }
        EXPECT_TRUE(server.admission().service->batches().empty());
        EXPECT_EQ(0, server.admission().service->versions());
        expectStillServing(server);
    }
}

TEST(TransportProtocol, InterfaceDescriptionsAreServed) {
    Server server;
    Platform::Fd fd = connectTo(server.path());
    for (const std::string& name : {kService, std::string("org.varlink.service")}) {
        ASSERT_TRUE(sendAll(
            fd.get(),
            call("org.varlink.service.GetInterfaceDescription", "{\"interface\":\"" + name + "\"}") + '\0'));
        EXPECT_EQ(Varlink::encodeInterfaceDescription(Varlink::interfaceDescription(name)),
                  readMessage(fd.get()));
    }
    EXPECT_TRUE(server.admission().service->batches().empty());
}

TEST(TransportProtocol, MessageSizeLimit) {
    Server server;
    // Exactly at the limit: a valid call padded with whitespace is answered.
    std::string atLimit = versionCall();
    atLimit.pop_back();
    atLimit.insert(1, Varlink::kMaxMessageBytes - atLimit.size(), ' ');
    ASSERT_EQ(Varlink::kMaxMessageBytes, atLimit.size());
    Platform::Fd fd = connectTo(server.path());
    ASSERT_TRUE(sendAll(fd.get(), atLimit + '\0'));
    EXPECT_EQ(Varlink::encodeVersionReply("fake"), readMessage(fd.get()));

    // One byte more, and no NUL ever: the connection ends without the server waiting for it.
    Platform::Fd over = connectTo(server.path());
    sendAll(over.get(), std::string(Varlink::kMaxMessageBytes + 1, ' '));
    EXPECT_TRUE(closedByServer(over.get()));
    EXPECT_EQ(1, server.admission().service->versions());
    expectStillServing(server);
}

TEST(TransportProtocol, BatchesReachTheObjectAsSentOrAsUndecodable) {
    struct Row {
        const char* name;
        std::string parameters;
        Batch delivered;
    };
    const std::vector<Row> rows = {
        {"batch as sent",
         "{\"batch\":[[\"touch\",\"/Applications/A.app\"],[]]}",
         {{"touch", "/Applications/A.app"}, {}}},
        // The NUL must arrive, not cut the path short into a clean-looking one.
        {"NUL inside a path",
         "{\"batch\":[[\"touch\",\"/Applications/A.app\\u0000/../x\"]]}",
         {{"touch", std::string("/Applications/A.app\0/../x", 25)}}},
        {"missing batch", "{}", {{}}},
        {"null batch", "{\"batch\":null}", {{}}},
        {"non-string element", "{\"batch\":[[\"touch\",1]]}", {{}}},
        {"flat array", "{\"batch\":[\"touch\",\"/Applications/A.app\"]}", {{}}},
        {"object batch", "{\"batch\":{\"touch\":\"/Applications/A.app\"}}", {{}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Server server;
        Platform::Fd fd = connectVerified(server.path());
        ASSERT_TRUE(sendAll(fd.get(), call(kService + ".Run", row.parameters) + '\0'));
        ASSERT_TRUE(readMessage(fd.get()));
        EXPECT_EQ(std::vector<Batch>{row.delivered}, server.admission().service->batches());
    }
}

TEST(TransportProtocol, OnewayCallsGetNoReply) {
    Server server;
    Platform::Fd fd = connectVerified(server.path());
    ASSERT_TRUE(sendAll(fd.get(), "{\"method\":\"" + kService + ".Run\",\"oneway\":true,\"parameters\":" +
                                      "{\"batch\":[[\"first\"]]}}" + '\0'));
    ASSERT_TRUE(sendAll(fd.get(), runCall({{"second"}})));
    EXPECT_EQ(Varlink::encodeRunReply(false, "second"), readMessage(fd.get()));
    EXPECT_EQ(2u, server.admission().service->batches().size());
}

TEST(TransportDelivery, PipelinedRequestsAreAnsweredInOrder) {
    Server server;
    Platform::Fd fd = connectVerified(server.path());
    std::string requests;
    constexpr int kRequests = 20;
    for (int i = 0; i < kRequests; ++i) requests += runCall({{std::to_string(i)}});
    ASSERT_TRUE(sendAll(fd.get(), requests));
    for (int i = 0; i < kRequests; ++i)
        EXPECT_EQ(Varlink::encodeRunReply(false, std::to_string(i)), readMessage(fd.get()));
}

TEST(TransportDelivery, ConnectionsRunBatchesAtTheSameTime) {
    Server server;
    server.admission().service = std::make_shared<FakeService>(FakeService::Behaviour::WaitForPeer);
    server.admission().service->expectConcurrent(2);
    Platform::Fd a = connectVerified(server.path());
    Platform::Fd b = connectVerified(server.path());
    ASSERT_TRUE(sendAll(a.get(), runCall({{"a"}})));
    ASSERT_TRUE(sendAll(b.get(), runCall({{"b"}})));
    // Each call waits until the other is inside too; one after the other, both would fail.
    EXPECT_EQ(Varlink::encodeRunReply(true, std::nullopt), readMessage(a.get()));
    EXPECT_EQ(Varlink::encodeRunReply(true, std::nullopt), readMessage(b.get()));
}

TEST(TransportDelivery, PeerLeavingDuringABatchDisturbsNothing) {
    Server server;
    server.admission().service = std::make_shared<FakeService>(FakeService::Behaviour::WaitForPeer);
    auto service = server.admission().service;
    service->expectConcurrent(100);
    {
        Platform::Fd fd = connectVerified(server.path());
        ASSERT_TRUE(sendAll(fd.get(), runCall({{"x"}})));
        ASSERT_TRUE(sendAll(fd.get(), runCall({{"never read"}})));
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (service->batches().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(1u, service->batches().size());
    }
    service->release();
    // The batch that had begun ran to its end; its reply went nowhere.
    EXPECT_TRUE(service->waitCompleted(1));
    EXPECT_EQ(1u, service->batches().size());
    expectStillServing(server);
}

TEST(TransportDelivery, ObjectThatBreaksTheReplyContract) {
    struct Row {
        FakeService::Behaviour behaviour;
        bool answered;  // the first request gets its reply
    };
    for (const Row row :
         {Row{FakeService::Behaviour::NeverReply, false}, Row{FakeService::Behaviour::Throw, false},
          Row{FakeService::Behaviour::CoreEnded, false}, Row{FakeService::Behaviour::ReplyTwice, true}}) {
        SCOPED_TRACE(static_cast<int>(row.behaviour));
        Server server;
        server.admission().service = std::make_shared<FakeService>(row.behaviour);
        Platform::Fd fd = connectVerified(server.path());
        testing::internal::CaptureStderr();
        ASSERT_TRUE(sendAll(fd.get(), runCall({{"one"}}) + runCall({{"two"}})));
        if (row.answered) {
            // The second call of a reply is dropped: each request still gets its own answer.
            EXPECT_EQ(Varlink::encodeRunReply(false, "one"), readMessage(fd.get()));
            EXPECT_EQ(Varlink::encodeRunReply(false, "two"), readMessage(fd.get()));
        } else {
            // No reply at all: the peer is not left waiting, the connection ends.
            EXPECT_TRUE(closedByServer(fd.get()));
            EXPECT_EQ(1u, server.admission().service->batches().size());
        }
        // A fault is said where the journal keeps it, not swallowed; the core's end is no fault.
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(
            row.behaviour == FakeService::Behaviour::Throw
                ? "com.kolvane.desktop.helper front: a connection ended on a fault of its call: fault in "
                  "the exported object\n"
                : "",
            said);
    }
}

TEST(TransportAdmission, RefusedConnectionIsClosedAtOnce) {
    Server server;
    server.admission().refuse = [](uid_t) { return true; };
    Platform::Fd fd = connectTo(server.path());
    sendAll(fd.get(), versionCall());
    EXPECT_TRUE(closedByServer(fd.get()));
    EXPECT_EQ(0, server.admission().service->versions());
}

TEST(TransportLimits, OneUsersFloodLeavesOthersServed) {
    Server server;
    std::vector<Platform::Fd> flood;
    for (std::size_t i = 0; i < Transport::kMaxConnectionsPerUser; ++i) {
        flood.push_back(connectTo(server.path()));
        ASSERT_TRUE(sendAll(flood.back().get(), versionCall()));
        ASSERT_TRUE(readMessage(flood.back().get()));
    }
    // The ninth is closed when its first request would make it count as admitted.
    Platform::Fd refused = connectTo(server.path());
    sendAll(refused.get(), versionCall());
    EXPECT_TRUE(closedByServer(refused.get()));

    asUser(61001, [&] { expectStillServing(server); });

    // Places given back when connections end.
    flood.clear();
    bool servedAgain = false;
    for (const auto deadline = std::chrono::steady_clock::now() + kTimeout;
         !servedAgain && std::chrono::steady_clock::now() < deadline;) {
        Platform::Fd fd = connectTo(server.path());
        sendAll(fd.get(), versionCall());
        servedAgain = !closedByServer(fd.get());
        if (!servedAgain) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(servedAgain);
}

// Eight users holding all the admitted places cannot keep a ninth out: a connection of one
// who holds the most makes room, the one quiet longest, never one whose batch is running.
// When none is quiet, a user's first connection comes in beyond the total, a second does not.
TEST(TransportLimits, AFullDaemonMakesRoomForAnotherUser) {
    const std::size_t users = Transport::kMaxConnections / Transport::kMaxConnectionsPerUser;
    for (const bool allBusy : {false, true}) {
        SCOPED_TRACE(allBusy ? "every connection runs a batch" : "the first of each user's runs a batch");
        Server server;
        auto service = std::make_shared<FakeService>(FakeService::Behaviour::WaitForPeer);
        server.admission().service = service;
        service->expectConcurrent(1000);
        // Each quiet from the end of its first request, in the order they were opened: the
        // next is opened only once the server has ended that request (its reply goes out just
        // before). Then the batches begin.
        std::vector<Platform::Fd> open;
        for (std::size_t u = 0; u < users; ++u) {
            asUser(static_cast<uid_t>(62000 + u), [&] {
                for (std::size_t i = 0; i < Transport::kMaxConnectionsPerUser; ++i) {
                    open.push_back(connectVerified(server.path()));
                    ASSERT_TRUE(server.waitUntilNoneHandling());
                }
            });
        }
        for (std::size_t u = 0; u < users; ++u) {
            asUser(static_cast<uid_t>(62000 + u), [&] {
                for (std::size_t i = 0; i < Transport::kMaxConnectionsPerUser; ++i) {
                    if (i == 0 || allBusy) {
                        ASSERT_TRUE(sendAll(open[u * Transport::kMaxConnectionsPerUser + i].get(),
                                            runCall({{"busy"}})));
                    }
                }
            });
        }
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        const std::size_t busy = allBusy ? open.size() : users;
        while (service->batches().size() < busy && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(busy, service->batches().size());

        asUser(62999, [&] {
            Platform::Fd newcomer = connectTo(server.path());
            ASSERT_TRUE(sendAll(newcomer.get(), versionCall()));
            EXPECT_TRUE(readMessage(newcomer.get()));
            Platform::Fd second = connectTo(server.path());
            ASSERT_TRUE(sendAll(second.get(), versionCall()));
            if (allBusy) {
                EXPECT_TRUE(closedByServer(second.get()));
            } else {
                EXPECT_TRUE(readMessage(second.get()));
            }
        });
        std::vector<std::size_t> closed;
        for (std::size_t i = 0; i < open.size(); ++i) {
            pollfd p{open[i].get(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 1 && closedByServer(open[i].get())) closed.push_back(i);
        }
        if (allBusy) {
            EXPECT_TRUE(closed.empty());
        } else {
            // Two newcomers, two places made, each of a user holding 8: a second connection,
            // opened (and quiet) before any later one of that user.
            ASSERT_EQ(2u, closed.size());
            for (const std::size_t i : closed) EXPECT_EQ(1u, i % Transport::kMaxConnectionsPerUser);
        }
        service->release();
        EXPECT_EQ(Varlink::encodeRunReply(true, std::nullopt), readMessage(open[0].get()));
    }
}

// However busy the admitted connections are, first connections beyond the total stop at twice
// it: one user more than that finds no place.
TEST(TransportLimits, FirstConnectionsBeyondTheTotalStopAtTwiceIt) {
    Server server;
    auto service = std::make_shared<FakeService>(FakeService::Behaviour::WaitForPeer);
    server.admission().service = service;
    service->expectConcurrent(1000);
    const std::size_t cap = 2 * Transport::kMaxConnections;
    std::vector<Platform::Fd> open;
    for (std::size_t u = 0; u < cap; ++u) {
        asUser(static_cast<uid_t>(63000 + u), [&] {
            open.push_back(connectVerified(server.path()));
            ASSERT_TRUE(sendAll(open.back().get(), runCall({{"busy"}})));
        });
        // Busy before the next comes, which could otherwise take the place of a quiet one.
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (service->batches().size() <= u && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(u + 1, service->batches().size());
    }
    asUser(63999, [&] {
        Platform::Fd beyond = connectTo(server.path());
        ASSERT_TRUE(sendAll(beyond.get(), versionCall()));
        EXPECT_TRUE(closedByServer(beyond.get()));
    });
    service->release();
    for (const Platform::Fd& fd : open)
        EXPECT_EQ(Varlink::encodeRunReply(true, std::nullopt), readMessage(fd.get()));
}

// Connections that send part of a request but never pass the gate have places of their own
// and a deadline: eight users holding all they may cannot keep a ninth out (one of theirs makes
// room), and each is closed when its time is up. Connections that have sent nothing take none
// of those places: beside their share of them too, the ninth is served without any of them
// being closed, and they are closed at the same deadline.
TEST(TransportLimits, QuietConnectionsDoNotKeepOthersOut) {
    static_assert(8 * Transport::kMaxUnverifiedConnectionsPerUser >= Transport::kMaxUnverifiedConnections);
    static_assert(Transport::kMaxSilentConnectionsPerUser > Transport::kMaxUnverifiedConnectionsPerUser);
    Server server;
    std::vector<Platform::Fd> quiet;
    std::vector<Platform::Fd> silent;
    for (uid_t u = 0; u < 8; ++u) {
        asUser(62000 + u, [&] {
            for (std::size_t i = 0; i < Transport::kMaxUnverifiedConnectionsPerUser; ++i) {
                quiet.push_back(connectTo(server.path()));
                ASSERT_TRUE(sendAll(quiet.back().get(), "{\"method\":"));
            }
            // Its bytes are read after those of the user's connections before it (which then
            // wait silent no longer).
            Platform::Fd beyond = connectTo(server.path());
            ASSERT_TRUE(sendAll(beyond.get(), "{\"method\":"));
            EXPECT_TRUE(closedByServer(beyond.get()));
            for (std::size_t i = 0; i < Transport::kMaxSilentConnectionsPerUser; ++i)
                silent.push_back(connectTo(server.path()));
            Platform::Fd beyondSilent = connectTo(server.path());
            EXPECT_TRUE(closedByServer(beyondSilent.get()));
        });
    }
    asUser(62999, [&] { expectStillServing(server); });
    // Exactly one quiet connection was closed to make room, before any deadline, and no silent one.
    const auto closedEarly = [](const std::vector<Platform::Fd>& connections) {
        std::size_t closed = 0;
        for (const Platform::Fd& fd : connections) {
            pollfd p{fd.get(), POLLIN, 0};
            closed += ::poll(&p, 1, 0) == 1 && closedByServer(fd.get());
        }
        return closed;
    };
    EXPECT_EQ(1u, closedEarly(quiet));
    EXPECT_EQ(0u, closedEarly(silent));
    for (const auto* connections : {&quiet, &silent}) {
        for (const Platform::Fd& fd : *connections)
            EXPECT_TRUE(closedByServer(fd.get(), Transport::kVerificationDeadline + kTimeout));
    }
}

}  // namespace
}  // namespace TransportTest
