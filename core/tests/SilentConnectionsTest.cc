// The connections that have sent nothing yet: shares per user, the place a newcomer takes
// when all are taken (the oldest of those who hold the most, never the newcomer's own kind of
// equal), and the deadline.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/SilentConnections.h"

namespace {

using Transport::detail::SilentConnections;

class Silent : public ::testing::Test {
protected:
    // A connection of `uid` waiting until `deadline`; its index in `peers`.
    std::size_t add(uid_t uid, SilentConnections::Clock::time_point deadline = far()) {
        int pair[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        peers.emplace_back(pair[1]);
        sockets.push_back(pair[0]);
        auto served =
            HelperShared::ServedUser::decide(uid, HelperShared::UserRecord{"u", uid, uid, "/home/u"});
        silent.add(
            {uid, Platform::Fd(pair[0]), std::get<HelperShared::ServedUser>(std::move(served)), deadline});
        return peers.size() - 1;
    }
    // The indexes of the connections closed here.
    std::vector<std::size_t> closed() const {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            char byte = 0;
            if (::recv(peers[i].get(), &byte, 1, MSG_DONTWAIT) == 0) out.push_back(i);
        }
        return out;
    }
    static SilentConnections::Clock::time_point far() {
        return SilentConnections::Clock::now() + std::chrono::hours(1);
    }

    SilentConnections silent{2, 4};
    std::vector<Platform::Fd> peers;
    std::vector<int> sockets;  // the waiting ends, as numbers
};

TEST_F(Silent, ANewcomerTakesThePlaceOfTheOldestOfThoseWhoHoldTheMost) {
    add(10);
    add(10);
    add(20);
    add(30);
    EXPECT_FALSE(silent.roomFor(10)) << "beyond the user's share";
    ASSERT_TRUE(silent.roomFor(40));
    add(40);
    EXPECT_EQ((std::vector<std::size_t>{0}), closed()) << "the oldest of the user holding two";
    // Everyone holds one now: a second place is not taken from an equal, a first one is, and
    // from the oldest, never from the newcomer who came last.
    EXPECT_FALSE(silent.roomFor(20));
    ASSERT_TRUE(silent.roomFor(5));
    add(5);
    EXPECT_EQ((std::vector<std::size_t>{0, 1}), closed());
    ASSERT_TRUE(silent.roomFor(10));
    add(10);
    EXPECT_EQ((std::vector<std::size_t>{0, 1, 2}), closed()) << "not the newcomers of uid 40 and 5";
    EXPECT_EQ(4u, silent.size());
}

TEST_F(Silent, ATakenConnectionIsNotClosedAndTheDeadlineClosesTheRest) {
    const auto now = SilentConnections::Clock::now();
    add(10, now + std::chrono::seconds(1));
    add(20, now + std::chrono::seconds(2));
    add(30, now + std::chrono::seconds(3));
    std::optional<SilentConnections::Waiting> spoken = silent.take(sockets[1]);
    ASSERT_TRUE(spoken);
    EXPECT_EQ(20u, spoken->uid);
    EXPECT_FALSE(silent.holds(sockets[1]));
    EXPECT_FALSE(silent.take(sockets[1]));
    EXPECT_EQ(now + std::chrono::seconds(3), silent.expire(now + std::chrono::milliseconds(1500)));
    EXPECT_EQ((std::vector<std::size_t>{0}), closed()) << "the one taken is not closed here";
    EXPECT_TRUE(silent.roomFor(20));
    EXPECT_EQ(std::nullopt, silent.expire(now + std::chrono::seconds(3)));
    EXPECT_EQ((std::vector<std::size_t>{0, 2}), closed());
}

}  // namespace
