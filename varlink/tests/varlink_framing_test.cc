// FrameReader: messages split across and joined within reads, and the size limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Varlink/FrameReader.h"

namespace {

using namespace std::string_literals;

std::vector<std::string> drain(Varlink::FrameReader& reader) {
    std::vector<std::string> out;
    while (auto message = reader.next()) out.push_back(*message);
    return out;
}

TEST(VarlinkFrameReader, SameMessagesHoweverTheStreamIsSplit) {
    const std::string stream = "{\"a\":1}\0{}\0\0{\"b\":\"x\"}\0{\"tail\""s;
    const std::vector<std::string> expected = {R"({"a":1})", "{}", "", R"({"b":"x"})"};
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        Varlink::FrameReader reader;
        std::vector<std::string> got;
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
            ASSERT_TRUE(reader.append(std::string_view(stream).substr(pos, chunk)));
            for (auto& m : drain(reader)) got.push_back(m);
        }
        EXPECT_EQ(expected, got) << "chunk " << chunk;
        EXPECT_EQ(7u, reader.pending()) << "chunk " << chunk;
        ASSERT_TRUE(reader.append("}\0"s));
        EXPECT_EQ(std::vector<std::string>{R"({"tail"})"}, drain(reader));
        EXPECT_EQ(0u, reader.pending());
    }
}

TEST(VarlinkFrameReader, MessagesQueuedInOneReadComeOutInOrder) {
    Varlink::FrameReader reader;
    ASSERT_TRUE(reader.append("1\0002\0003"s));
    ASSERT_TRUE(reader.append("4\0"s));
    EXPECT_EQ((std::vector<std::string>{"1", "2", "34"}), drain(reader));
    EXPECT_FALSE(reader.next());
}

TEST(VarlinkFrameReader, MessageAtTheLimitPassesOneByteMoreBreaksTheStream) {
    const std::string atLimit(Varlink::kMaxMessageBytes, 'x');
    {
        Varlink::FrameReader reader;
        ASSERT_TRUE(reader.append(atLimit));
        ASSERT_TRUE(reader.append("\0"s));
        EXPECT_EQ(atLimit, reader.next());
    }
    {
        // Not yet terminated: refused as soon as it is too long to ever be accepted.
        Varlink::FrameReader reader;
        ASSERT_TRUE(reader.append(atLimit));
        EXPECT_FALSE(reader.append("x"));
        EXPECT_FALSE(reader.append("\0"s));
        EXPECT_FALSE(reader.next());
    }
    {
        // Terminated in the same read, behind a good message: still refused.
        Varlink::FrameReader reader;
        EXPECT_FALSE(reader.append("ok\0"s + atLimit + "x\0"s));
        EXPECT_FALSE(reader.next());
    }
    {
        // Many messages together may exceed the limit; only each single one is bounded.
        Varlink::FrameReader reader;
        std::string many;
        for (int i = 0; i < 3; ++i) many += std::string(Varlink::kMaxMessageBytes / 2, 'y') + '\0';
        ASSERT_TRUE(reader.append(many));
        EXPECT_EQ(3u, drain(reader).size());
    }
}

}  // namespace
