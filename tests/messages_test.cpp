/*
 * Checks the text exchanged with the live view in both directions: receiver events, state and
 * refusals encoded as JSON, settings decoded from JSON, and websocket messages rendered for
 * display. The encoder tests mostly compare whole strings, because member order and escaping are
 * part of what they fix. The decoder tests run tables of accepted and refused inputs through
 * decode_settings, which returns either the arguments or an error text. Each test builds its own
 * values, so they share no state and may run in any order.
 */
#include "liveview/messages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Comparing the raw text, not a parsed document, is what fixes the order and the lack of spaces; a
// parser would accept any order. Sorting applies at each level, so "args" comes before "method"
// and "delay_ns" before "frame_idx".
TEST(EventBatch, MembersInByteOrderWithoutWhitespace)
{
    // The initializers run source, stream_idx, frame_idx, size_bytes, time_ns, delay_ns, status,
    // run_time_ns. The second event is therefore frame 2 of 900 bytes at 16 ns with a delay of 7
    // ns. Reordering the struct's fields would silently change these values.
    const std::vector<ReceiverEvent> events = {{"10.0.0.2:50312", 0, 1, 1250, 0, 0, FrameStatus::ontime, 3000},
                                               {"10.0.0.2:50312", 0, 2, 900, 16, 7, FrameStatus::delayed, 3016}};
    EXPECT_EQ(encode_event_batch(events),
              R"({"args":{"frames":[{"delay_ns":0,"frame_idx":1,"run_time_ns":3000,"size_bytes":1250,)"
              R"("source":"10.0.0.2:50312","status":"ONTIME","stream_idx":0,"time_ns":0},{"delay_ns":7,"frame_idx":2,)"
              R"("run_time_ns":3016,"size_bytes":900,"source":"10.0.0.2:50312","status":"DELAYED","stream_idx":0,)"
              R"("time_ns":16}]},"method":"frames_received"})");
}

// A frame that carried send times adds its one-way delay (negative when
// the sender's clock is ahead) and, when DELAYED, its cause, in byte order
// with the other members; one without keeps the members it always had.
TEST(EventBatch, SendTimesOnlyOnTheFramesThatCarriedThem)
{
    ReceiverEvent late{"10.0.0.2:50312", 0, 2, 900, 16, 7, FrameStatus::delayed, 3016};
    // Negative on purpose: the delay must be written as a signed number, -1500, and not wrap to a
    // huge unsigned one.
    late.owd_ns = -1500;
    late.cause = DelayCause::retransmission;
    ReceiverEvent in_time{"10.0.0.2:50312", 0, 3, 900, 32, 0, FrameStatus::ontime, 3032};
    // A send time without a cause: "owd_ns" must appear alone, between "frame_idx" and
    // "run_time_ns", with the digit separators of the literal having no effect on the output.
    in_time.owd_ns = 14'563'129;
    const ReceiverEvent plain{"10.0.0.2:50312", 0, 4, 10, 48, 0, FrameStatus::ontime, 3048};
    EXPECT_EQ(encode_event_batch({late, in_time, plain}),
              R"({"args":{"frames":[{"cause":"retransmission","delay_ns":7,"frame_idx":2,"owd_ns":-1500,)"
              R"("run_time_ns":3016,"size_bytes":900,"source":"10.0.0.2:50312","status":"DELAYED","stream_idx":0,)"
              R"("time_ns":16},{"delay_ns":0,"frame_idx":3,"owd_ns":14563129,"run_time_ns":3032,"size_bytes":900,)"
              R"("source":"10.0.0.2:50312","status":"ONTIME","stream_idx":0,"time_ns":32},{"delay_ns":0,"frame_idx":4,)"
              R"("run_time_ns":3048,"size_bytes":10,"source":"10.0.0.2:50312","status":"ONTIME","stream_idx":0,)"
              R"("time_ns":48}]},"method":"frames_received"})");
}

TEST(EventBatch, StreamEndsAreListedApartFromTheFrames)
{
    // An end needs only its source and stream index, since just the index reaches the message. The
    // two ends are placed between and after frames to show that they are pulled out wherever they
    // stand.
    ReceiverEvent end0{"10.0.0.2:1", 0};
    end0.kind = EventKind::stream_end;
    ReceiverEvent end2{"10.0.0.4:1", 2};
    end2.kind = EventKind::stream_end;
    const std::vector<ReceiverEvent> events = {{"10.0.0.2:1", 0, 9, 100, 5, 0}, end0, {"10.0.0.3:1", 1, 4, 100, 5, 0}, end2};
    const auto batch = nlohmann::json::parse(encode_event_batch(events));
    // Indices are listed in the order the ends came, as bare numbers: streams 0 and 2.
    EXPECT_EQ(batch["args"]["ended_streams"], nlohmann::json::parse("[0,2]"));
    // Stops the test here if the size is wrong, because indexing a const JSON array past its end
    // is undefined.
    ASSERT_EQ(batch["args"]["frames"].size(), 2u);
    // The second frame is the third event: the end between them leaves no gap or empty entry in
    // the list.
    EXPECT_EQ(batch["args"]["frames"][1]["stream_idx"], 1);
    // A batch of frames only has no such member.
    EXPECT_FALSE(nlohmann::json::parse(encode_event_batch({events[0]}))["args"].contains("ended_streams"));
    // Nothing but ends: no frames, the ends listed.
    const auto ends_only = nlohmann::json::parse(encode_event_batch({end2}));
    EXPECT_EQ(ends_only["args"]["frames"].size(), 0u);
    EXPECT_EQ(ends_only["args"]["ended_streams"], nlohmann::json::parse("[2]"));
}

TEST(EventBatch, EscapesAndLargeNumbers)
{
    // The source mixes characters with short escapes, control bytes without one, a slash and a
    // two-byte UTF-8 letter. The numbers sit at the top of the 64-bit range, where a conversion
    // through double would lose digits.
    const std::vector<ReceiverEvent> events = {
        {"a\"b\\c\b\t\n\f\r\x01\x1f/\xc3\xa9", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
        {"x", 1, 2, 3, 4, 5},
    };
    const std::string batch = encode_event_batch(events);
    EXPECT_NE(batch.find(R"("source":"a\"b\\c\b\t\n\f\r\u0001\u001f/)"
                         "\xc3\xa9\""),
              std::string::npos)
        << batch;
    // The trailing comma is part of the match, so the number must end after its last digit, with
    // no fraction or exponent.
    EXPECT_NE(batch.find("\"delay_ns\":18446744073709551615,"), std::string::npos);
    // It reads back as the same events, in order.
    const auto parsed = nlohmann::json::parse(batch);
    ASSERT_EQ(parsed["args"]["frames"].size(), 2u);
    EXPECT_EQ(parsed["args"]["frames"][0]["source"], events[0].source);
    EXPECT_EQ(parsed["args"]["frames"][0]["time_ns"].get<uint64_t>(), UINT64_MAX);
    EXPECT_EQ(parsed["args"]["frames"][1]["time_ns"].get<uint64_t>(), 4u);
}

TEST(ReceiverStateMessage, SettingsBesideTheStateInByteOrder)
{
    ReceiverArgs args{30, 1, 9, "lab\"1,"};
    args.listen = {"127.0.0.1", 0};
    // "reachable" and "report" are written even when empty. The last two cases fix the wording of
    // ended_state: 9 ends with 2 early ones give the plural and a parenthesis, 1 with none gives
    // "1 stream ended". That case still says "streams":9, as the setting comes from the arguments,
    // not from the count of ended streams.
    struct Case {
        ReceiverState state;
        std::string text;
    } cases[] = {
        {{ListenState::listening, "127.0.0.1:40123", ""},
         R"({"args":{"address":"127.0.0.1:40123","fps":30,"initial_queue_depth":1,"reachable":[],"report":"",)"
         R"("state":"listening","streams":9,"tag":"lab\"1,"},"method":"receiver_state"})"},
        {{ListenState::listening, "0.0.0.0:4462", "", {"192.0.2.7:4462", "[2001:db8::7]:4462"}},
         R"({"args":{"address":"0.0.0.0:4462","fps":30,"initial_queue_depth":1,)"
         R"("reachable":["192.0.2.7:4462","[2001:db8::7]:4462"],"report":"",)"
         R"("state":"listening","streams":9,"tag":"lab\"1,"},"method":"receiver_state"})"},
        {{ListenState::port_busy, "[::]:4462", "Problems!\n"},
         R"({"args":{"address":"[::]:4462","fps":30,"initial_queue_depth":1,"reachable":[],"report":"Problems!\n",)"
         R"("state":"port_busy","streams":9,"tag":"lab\"1,"},"method":"receiver_state"})"},
        {{ListenState::failed, "192.0.2.1:5", "x"},
         R"({"args":{"address":"192.0.2.1:5","fps":30,"initial_queue_depth":1,"reachable":[],"report":"x",)"
         R"("state":"failed","streams":9,"tag":"lab\"1,"},"method":"receiver_state"})"},
        {ended_state("127.0.0.1:40123", 9, 2),
         R"({"args":{"address":"127.0.0.1:40123","fps":30,"initial_queue_depth":1,"reachable":[],)"
         R"j("report":"9 streams ended (2 of them before the end-of-stream marker)",)j"
         R"("state":"ended","streams":9,"tag":"lab\"1,"},"method":"receiver_state"})"},
        {ended_state("127.0.0.1:40123", 1, 0),
         R"({"args":{"address":"127.0.0.1:40123","fps":30,"initial_queue_depth":1,"reachable":[],"report":"1 stream ended",)"
         R"("state":"ended","streams":9,"tag":"lab\"1,"},"method":"receiver_state"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_receiver_state(c.state, args), c.text);
    }
}

TEST(SettingsRefusedMessage, CarriesTheReason)
{
    // The reason holds quotes of its own, which must be escaped for the message to remain valid
    // JSON.
    EXPECT_EQ(encode_settings_refused("invalid type: string \"x\", expected u64"),
              R"({"args":{"reason":"invalid type: string \"x\", expected u64"},"method":"settings_refused"})");
}

TEST(SettingsMessage, Accepted)
{
    struct Case {
        const char* text;
        ReceiverArgs args;
    } cases[] = {
        {R"({"fps":30,"initial_queue_depth":1,"streams":9,"tag":""})", {30, 1, 9, ""}},
        {R"( {"tag":"a,","streams":0,"initial_queue_depth":0,"fps":0} )", {0, 0, 0, "a,"}},
        {R"({"fps":25,"initial_queue_depth":2,"streams":1,"tag":"x","comment":{"deep":[1,2,{"z":null}]}})",
         {25, 2, 1, "x"}},
        {R"([25,2,1,"lab \u00e9\t;\"x\""])", {25, 2, 1, "lab \xc3\xa9\t;\"x\""}},
        {"{\"fps\":18446744073709551615,\"initial_queue_depth\":1,\"streams\":1,\"tag\":\"\"}\r\n\t",
         {UINT64_MAX, 1, 1, ""}},
        // Only the four fields count as repeated; other members may repeat.
        {R"({"x":1,"x":2,"fps":1,"initial_queue_depth":1,"streams":1,"tag":""})", {1, 1, 1, ""}},
    };
    for (const auto& c : cases) {
        auto args = decode_settings(c.text);
        // Must be an ASSERT: the lines below dereference the result, which holds no arguments
        // after a refusal.
        ASSERT_TRUE(args.has_value()) << c.text << ": " << args.error();
        EXPECT_EQ(args->fps, c.args.fps) << c.text;
        EXPECT_EQ(args->initial_queue_depth, c.args.initial_queue_depth) << c.text;
        EXPECT_EQ(args->streams, c.args.streams) << c.text;
        EXPECT_EQ(args->tag, c.args.tag) << c.text;
    }
}

TEST(SettingsMessage, Refused)
{
    // Numbers must be plain unsigned integers: 30.0, 1e3 and -0 are refused although their values
    // are whole, and 18446744073709551616 is one past the largest uint64_t. Names are
    // case-sensitive, so "FPS" counts as unknown and fps is reported missing. An array needs
    // exactly four elements. The tag cases spell the line break as a JSON escape, so the check has
    // to see the decoded tag.
    struct Case {
        const char* text;
        const char* reason;  // "" when only the refusal matters
    } cases[] = {
        {R"({"fps":30,"initial_queue_depth":1,"streams":9})", "missing field `tag`"},
        {R"({"tag":""})", "missing field `fps`"},
        {R"({"fps":30,"fps":31,"initial_queue_depth":1,"streams":9,"tag":""})", "duplicate field `fps`"},
        {R"({"fps":29.97,"initial_queue_depth":1,"streams":9,"tag":""})", ""},
        {R"({"fps":30.0,"initial_queue_depth":1,"streams":9,"tag":""})", ""},
        {R"({"fps":1e3,"initial_queue_depth":1,"streams":9,"tag":""})", ""},
        {R"({"fps":-1,"initial_queue_depth":1,"streams":9,"tag":""})", ""},
        {R"({"fps":-0,"initial_queue_depth":1,"streams":9,"tag":""})", ""},
        {R"({"fps":18446744073709551616,"initial_queue_depth":1,"streams":9,"tag":""})", ""},
        {R"({"fps":"30","initial_queue_depth":1,"streams":9,"tag":""})", ""},
        {R"({"fps":null,"initial_queue_depth":1,"streams":9,"tag":""})", ""},
        {R"({"fps":30,"initial_queue_depth":1,"streams":9,"tag":5})", ""},
        {R"({"fps":30,"initial_queue_depth":1,"streams":9,"tag":null})", ""},
        {R"({"FPS":30,"initial_queue_depth":1,"streams":9,"tag":""})", "missing field `fps`"},
        {R"([25,2,1])", ""},
        {R"([25,2,1,"",5])", ""},
        {R"([25,2,"1",""])", ""},
        {R"({"fps":30,"initial_queue_depth":1,"streams":9,"tag":""}{})", ""},
        {R"({"fps":30,"initial_queue_depth":1,"streams":9,"tag":""} x)", ""},
        {"30", ""},
        {"\"settings\"", ""},
        {"null", ""},
        {"", ""},
        {"{", ""},
        {"{\"fps\":30,\"initial_queue_depth\":1,\"streams\":9,\"tag\":\"\xff\"}", ""},
        // Only space, tab, LF and CR may surround the value.
        {"\xEF\xBB\xBF{\"fps\":30,\"initial_queue_depth\":1,\"streams\":9,\"tag\":\"\"}",
         "not a JSON document (a byte order mark before it)"},
        {"\v{\"fps\":30,\"initial_queue_depth\":1,\"streams\":9,\"tag\":\"\"}", ""},
        // A line break in the tag would forge report lines.
        {R"({"fps":30,"initial_queue_depth":1,"streams":9,"tag":"lab\n0,ONTIME,999,1,1,1"})",
         "invalid tag: it contains a line break (CR or LF), which would start report lines of its own"},
        {R"([25,2,1,"lab\r"])",
         "invalid tag: it contains a line break (CR or LF), which would start report lines of its own"},
    };
    for (const auto& c : cases) {
        auto args = decode_settings(c.text);
        ASSERT_FALSE(args.has_value()) << c.text;
        // An empty reason leaves the wording free; a given one must match exactly.
        if (*c.reason != '\0') {
            EXPECT_EQ(args.error(), c.reason) << c.text;
        }
    }
}

TEST(SettingsMessage, DeepNestingIsRefusedOrSkippedWithoutCrashing)
{
    // The nesting stands where the array form expects fps, so this must come back as an ordinary
    // refusal. Exhausting the stack would end the whole test program instead of failing one check.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(decode_settings(deep).has_value());
    // The same kind of nesting under an unknown member must be skipped, 20000 levels deep, and the
    // settings around it still accepted.
    const std::string member = R"({"fps":1,"initial_queue_depth":1,"streams":1,"tag":"","x":)" +
                               std::string(20000, '[') + std::string(20000, ']') + "}";
    EXPECT_TRUE(decode_settings(member).has_value());
}

TEST(MessageRendering, EscapesEveryByteKind)
{
    EXPECT_EQ(render_text_message(R"({"fps":30})"), R"(Text(Utf8Bytes(b"{\"fps\":30}")))");
    // The length is passed because the text contains a NUL; without it the string would end after
    // five bytes. Bytes from 0x7f up are escaped one by one, so the letter é shows as \xc3\xa9,
    // unlike in the JSON messages.
    EXPECT_EQ(render_text_message(std::string("a\n\r\t\\\0~\x7f\xc3\xa9", 10)),
              R"(Text(Utf8Bytes(b"a\n\r\t\\\0~\x7f\xc3\xa9")))");
    EXPECT_EQ(render_binary_message("\x01z"), R"(Binary(b"\x01z"))");
    // The close code is printed as a decimal number, ahead of the reason in the same byte-string
    // form.
    EXPECT_EQ(render_close_message(1000, "bye"), R"(Close(1000, b"bye"))");
    EXPECT_EQ(render_ping_message("hi\x01"), R"(Ping(b"hi\x01"))");
    EXPECT_EQ(render_pong_message(""), R"(Pong(b""))");
}
