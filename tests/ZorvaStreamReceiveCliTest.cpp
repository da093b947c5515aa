// The stream receiver tool, through its binary, against a small sender of the
// test's own on loopback.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StreamTestSupport.h"

#include "platform/Json.h"

#ifdef ZORVA_STREAM_RECEIVE

namespace zorva {
namespace {

using test::Bytes;
using test::concat;
using test::TestPeer;
using test::wire;

// The tool's output, one JSON value per line.
std::vector<json::Json> lines(const std::string& text) {
    std::vector<json::Json> values;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.empty()) continue;
        const auto value = json::parse(line);
        EXPECT_TRUE(value) << line;
        if (value) values.push_back(*value);
    }
    return values;
}

std::vector<std::string> errors(const std::vector<json::Json>& values) {
    std::vector<std::string> texts;
    for (const auto& v : values)
        if (v.is_object() && v.contains("error")) texts.push_back(v["error"].get<std::string>());
    return texts;
}

// How the sender behaves once the tool has connected.
enum class Peer { refuses, sendsGarbage, closesAfterAFrame, staysQuiet, vanishes };

TEST(ZorvaStreamReceiveCli, ExitStatusSaysWhetherTheConnectionEndedInAnError) {
    struct Case {
        const char* name;
        Peer peer;
        std::vector<std::string> extraArguments;
        int exitCode;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"nobody listens", Peer::refuses, {}, 1, {"Connection timed out: Connection refused"}},
        {"the stream breaks its framing", Peer::sendsGarbage, {}, 1, {"Framing error — disconnected"}},
        {"the sender vanishes", Peer::vanishes, {}, 1, {"Receive error: Connection reset by peer"}},
        {"the sender ends the stream", Peer::closesAfterAFrame, {}, 0, {}},
        {"the time is up", Peer::staysQuiet, {"--seconds", "2.5"}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TestPeer> peer(std::in_place);
        const std::uint16_t port = peer->port();
        if (c.peer == Peer::refuses) peer.reset();

        std::vector<std::string> args = {ZORVA_STREAM_RECEIVE, "connect", "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), c.extraArguments.begin(), c.extraArguments.end());
        test::Child tool;
        ASSERT_TRUE(test::spawn(tool, args));
        std::string early;  // what the tool printed before the peer acted
        if (peer) {
            ASSERT_TRUE(peer->accept());
            const Bytes name = wire(ControlMessage::sourceName("Desk"));
            switch (c.peer) {
                case Peer::sendsGarbage: peer->send(concat({name, Bytes(16, 0x41)})); break;
                case Peer::closesAfterAFrame:
                    peer->send(concat({name, test::audioFrame(48000, 2, 256, 0)}));
                    peer->close();
                    break;
                case Peer::vanishes: {
                    // Only once the tool shows the stream (its first report,
                    // after a second), so that the reset hits a reading
                    // connection rather than one still being set up.
                    peer->send(name);
                    char line[4096] = {};
                    ASSERT_TRUE(std::fgets(line, sizeof line, tool.out));
                    early = line;
                    peer->abort();
                    break;
                }
                case Peer::staysQuiet: peer->send(name); break;
                case Peer::refuses: break;
            }
        }
        const int exitCode = tool.waitForExit(10.0);
        const auto output = lines(early + tool.readAll());
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_EQ(errors(output), c.errors);
        if (c.peer == Peer::staysQuiet || c.peer == Peer::vanishes) {
            // The once-a-second report shows the connection and the sender's name.
            ASSERT_FALSE(output.empty());
            EXPECT_EQ(output.front()["connected"], true);
            EXPECT_EQ(output.front()["sourceName"], "Desk");
        }
    }
}

}  // namespace
}  // namespace zorva

#endif
