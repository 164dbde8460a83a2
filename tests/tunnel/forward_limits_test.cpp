/*
 * Drives forwarding to its limits: the size of a frame and of a body, the number of forwards at
 * once, and the time a request may wait for a silent service, a slot or room for its reply. The
 * size tests run one request at a time through the fixture and read the last log record. The
 * concurrency tests spawn many tasks on a BackgroundRuntime with one shared ForwardContext, hold
 * the slots with a second server that stalls, and find replies by request id, since frames may
 * arrive in any order.
 */
#include "forward_fixture.hpp"

#include "support/background_runtime.hpp"

#include <mutex>

namespace tarnoki::parts::orvanta::testing_support {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tens of megabytes through Base64 twice: slow under emulation.
constexpr std::chrono::seconds kLargeDeadline{200};

// The producer frame for an answer of `body_size` bytes with an "X-Pad" header of `pad` characters, as the loopback
// server sends it (the pad header, then its Content-Length), without building the body.
std::size_t frame_size(std::size_t body_size, std::size_t pad, const std::string& id) {
    const std::string length = std::to_string(body_size);
    const std::string padding(pad, 'p');
    // The body is present but empty, not absent, so the written text already holds what surrounds
    // a body and lacks only its Base64 characters, which are added by count below.
    const Response without_body{.request_id = id,
                                .status = 200,
                                .headers = {{"content-length", length}, {"x-pad", padding}},
                                .header_pairs = {{{"x-pad", padding}, {"content-length", length}}},
                                .body = ""};
    const std::size_t text = write_tunnel_message(TunnelMessage{without_body}).size() +
                             common::base64_encoded_size(body_size);
    // The body is encoded twice: once inside the message, then again as part of the message text.
    // The wrapper's own size comes from wrapping a minimal reply and taking that reply's Base64
    // size off again; the size for the real text then takes its place.
    const std::string frame_without_payload = wrap_for_pulsar(TunnelMessage{error_reply("", 0)}, id);
    const std::size_t empty_payload =
        common::base64_encoded_size(write_tunnel_message(TunnelMessage{error_reply("", 0)}).size());
    return frame_without_payload.size() - empty_payload + common::base64_encoded_size(text);
}

TEST_F(ForwardingTest, AFrameOfExactlyTheLimitGoesOutAndOneByteMoreIsReplacedBy502) {
    // A body just below the size that can never fit, padded out by a header to hit the limit exactly.
    constexpr std::size_t kBody = kResponseBodyLimit - 3000;
    // The frame grows in steps, because Base64 turns groups of three bytes into four characters,
    // so the loop could jump past the limit. The two asserts below make sure that it landed
    // exactly, and that the longer id adds a single byte.
    std::size_t pad = 0;
    while (frame_size(kBody, pad, "r") < kFrameLimit) ++pad;
    ASSERT_EQ(frame_size(kBody, pad, "r"), kFrameLimit);
    ASSERT_EQ(frame_size(kBody, pad, "rr"), kFrameLimit + 1);  // a longer id makes it one byte more
    server.on("GET", "/big", {.status = 200, .headers = {{"X-Pad", std::string(pad, 'p')}},
                              .body = std::string(kBody, 'b')});

    const auto at_limit = run_task(request("GET", "/big", {}, std::nullopt, "r"), RecordingSink{}, kLargeDeadline);
    ASSERT_EQ(at_limit.size(), 1u);
    EXPECT_EQ(at_limit[0].size(), kFrameLimit);
    EXPECT_EQ(log.records().back(), "INFO: Orvanta tunnel: response sent for r (31457280 bytes)");

    const auto above = run_task(request("GET", "/big", {}, std::nullopt, "rr"), RecordingSink{}, kLargeDeadline);
    ASSERT_EQ(above.size(), 1u);
    // The oversized reply is replaced as a whole, not cut short, and the 502 keeps the request's
    // id.
    EXPECT_EQ(above[0], wrap_for_pulsar(TunnelMessage{error_reply("rr", 502)}, "rr"));
    EXPECT_EQ(log.records().back(),
              "ERROR: Orvanta tunnel: response too large (31457281 bytes, limit 31457280) for rr, sending 502");

    // Nothing more is logged on that path, also when the writer has gone.
    RecordingSink gone;
    gone.refuse = true;
    EXPECT_TRUE(run_task(request("GET", "/big", {}, std::nullopt, "rr"), gone, kLargeDeadline).empty());
    EXPECT_THAT(log.records().back(), StartsWith("ERROR: Orvanta tunnel: response too large (31457281 bytes"));
}

TEST_F(ForwardingTest, StopsReadingABodyThatCanNeverFitAFrame) {
    const std::string body(kResponseBodyLimit + 1, 'x');
    server.on("GET", "/sized", {.status = 200, .body = body});
    server.on("GET", "/chunked", {.status = 200, .body = body, .chunked = true, .chunk_size = 1 << 20});
    // The first answer announces its length, while the chunked one, sent in pieces of 1 MiB, does
    // not, so its excess shows only by counting while reading. Both must end in the same 502.
    for (const std::string path : {"/sized", "/chunked"}) {
        EXPECT_EQ(forward(request("GET", path, {}, std::nullopt, "big"), kLargeDeadline), error_reply("big", 502))
            << path;
        const auto records = log.records();
        EXPECT_THAT(records.back(), StartsWith("ERROR: Orvanta tunnel: response too large ("));
        EXPECT_THAT(records.back(), HasSubstr(" bytes, limit 31457280) for big, sending 502"));
        // The size shown is what the body read so far already makes: above the limit.
        const auto open = records.back().find('(') + 1;
        // std::stoull stops at the space before "bytes", so only the number after the bracket is
        // read.
        EXPECT_GT(std::stoull(records.back().substr(open)), kFrameLimit);
    }
    // A body of exactly the largest size is read whole (its frame then goes over by the rest of the reply).
    server.on("GET", "/largest", {.status = 200, .body = std::string(kResponseBodyLimit, 'y')});
    const auto frames = run_task(request("GET", "/largest", {}, std::nullopt, "l"), RecordingSink{}, kLargeDeadline);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_THAT(log.records().back(), StartsWith("ERROR: Orvanta tunnel: response too large (3145"));
    EXPECT_THAT(log.records().back(), ::testing::Not(HasSubstr("(31457281 bytes")));
}

TEST_F(ForwardingTest, AHugeLengthOnAnAnswerWithoutBodyIsRelayedAndNothingIsSetAsideForIt) {
    // By the rules of HTTP these three answers have no body, whatever Content-Length says, so the
    // length is just a header to pass on.
    const struct {
        std::string method;
        unsigned status;
    } shapes[] = {{"HEAD", 200}, {"GET", 204}, {"GET", 304}};
    std::size_t n = 0;
    for (const auto& shape : shapes) {
        // Both lengths are far above the frame limit. The first no longer fits a signed 32-bit
        // integer (at most 2147483647), and the second is just below the signed 64-bit maximum of
        // about 9.22e18.
        for (const std::string length : {"3000000000", "9000000000000000000"}) {
            const std::string path = "/huge-" + std::to_string(++n);
            server.on(shape.method, path, {.status = shape.status, .headers = {{"Content-Length", length}}});
            const std::string id = "h" + std::to_string(n);
            const auto frames = run_task(request(shape.method, path, {}, std::nullopt, id), RecordingSink{});
            ASSERT_EQ(frames.size(), 1u) << shape.method << " " << shape.status << " " << length;
            // The Base64 payload starts after the frame's first 12 characters and ends where
            // `","context"` begins, so its length is that position minus 12. If the marker were at
            // 52, the payload would be 40 characters long.
            const auto payload = frames[0].substr(12, frames[0].find("\",\"context\"") - 12);
            const auto reply = std::get<Response>(
                read_tunnel_message(common::base64_decode(payload).value()).value().value);
            EXPECT_EQ(reply.status, shape.status) << path;
            EXPECT_EQ(reply.headers.at("content-length"), length) << path;
            EXPECT_FALSE(reply.body.has_value()) << path;
        }
    }
}

// Frames from tasks on several threads.
struct SharedSink {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> frames = std::make_shared<std::vector<std::string>>();
    std::size_t size() const {
        std::lock_guard lock(*mutex);
        return frames->size();
    }
    ReplySink sink() const {
        // Mutex and frames are captured as shared pointers, so tasks holding a copy of this sink
        // keep both alive. There must be no co_await while the lock is held: the coroutine could
        // resume on another thread, and a std::mutex has to be unlocked by the thread that locked
        // it.
        return [mutex = mutex, frames = frames](OutgoingFrame frame) -> asio::awaitable<Result<void>> {
            std::lock_guard lock(*mutex);
            frames->push_back(std::move(frame.text));
            co_return Result<void>();
        };
    }
};

Response reply_in(const std::string& frame) {
    return std::get<Response>(read_tunnel_message(
        common::base64_decode(frame.substr(12, frame.find("\",\"context\"") - 12)).value()).value().value);
}

TEST_F(ForwardingTest, HungRequestsHoldARequestToAnotherServiceOnlyUntilALimitRunsOut) {
    using namespace std::chrono_literals;
    // In each case one limit is short and the other is 120 s, so it is clear which one fired. With
    // 3 s of silence the hung forwards give up and free their slots, and "next" gets its 200. With
    // 2 s of slot wait they are still hanging when "next" gives up with a 502.
    const struct {
        const char* name;
        ForwardLimits limits;
        bool slot_runs_out;  // else the hung service's silence does
    } cases[] = {
        {"silence", {.service_silence = 3s, .slot_wait = 120s}, false},
        {"slot wait", {.service_silence = 120s, .slot_wait = 2s}, true},
    };
    server.on("GET", "/next", {.status = 200, .body = "next"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stalling = std::make_unique<testing::FakeCloud>(testing::FakeCloud::Options{.tls = false});
        stalling->on("GET", "/stall", {.action = testing::ScriptedResponse::Action::Stall});
        const SharedSink sink;
        testing::BackgroundRuntime runtime(3);
        ForwardContext context;
        context.client = std::make_shared<common::http::Client>(runtime.executor(), test_client_options());
        context.limits = c.limits;
        for (int i = 0; i < 256; ++i) {
            auto hung = request("GET", "/stall", {}, std::nullopt, "s" + std::to_string(i));
            hung.forward_url = "http://127.0.0.1:" + std::to_string(stalling->port());
            runtime.spawn(tunnel_request_task(context, sink.sink(), hung));
        }
        // All 256 must have reached the stalling server, and so hold their slots, before "next" is
        // spawned; otherwise it could take a slot ahead of them.
        ASSERT_TRUE(stalling->wait_for_requests(256, std::chrono::seconds(120)));
        // The server outlives both cases, so requests are counted from here: the first case goes
        // from 0 to 1, and the second starts at 1 and must stay there.
        const auto asked = server.requests().size();
        runtime.spawn(tunnel_request_task(context, sink.sink(), request("GET", "/next", {}, std::nullopt, "next")));
        const auto next_reply = [&]() -> std::optional<Response> {
            std::lock_guard lock(*sink.mutex);
            for (const auto& frame : *sink.frames) {
                if (auto reply = reply_in(frame); reply.request_id == "next") return reply;
            }
            return std::nullopt;
        };
        ASSERT_TRUE(testing::eventually([&] { return next_reply().has_value(); }, std::chrono::seconds(120)));
        if (c.slot_runs_out) {
            EXPECT_EQ(next_reply()->status, 502);
            EXPECT_EQ(server.requests().size(), asked);
            EXPECT_THAT(log.records(), ::testing::Contains(
                                           "ERROR: Orvanta tunnel: forward failed for next: no forward slot came free "
                                           "within 2 s"));
            stalling.reset();  // the hung ones end now
        } else {
            EXPECT_EQ(next_reply()->status, 200);
            EXPECT_EQ(server.requests().size(), asked + 1);
        }
        // 256 hung requests plus "next". In the silence case the stalling server is still up at
        // this point, so those 502s come from the time limit and not from a closed connection.
        ASSERT_TRUE(testing::eventually([&] { return sink.size() == 257; }, std::chrono::seconds(120)));
        // Taken only after the wait above, because size() locks the same mutex and a std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard lock(*sink.mutex);
        for (const auto& frame : *sink.frames) {
            const auto reply = reply_in(frame);
            if (reply.request_id != "next") {
                EXPECT_EQ(reply.status, 502) << reply.request_id;
            }
        }
        if (!c.slot_runs_out) {
            // Each silent forward names its time-out.
            const auto records = log.records();
            // The ids s0 to s255 match "for s", and "next" does not. The log is not cleared
            // between cases, so the exact count relies on this case running first.
            EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const std::string& r) {
                          return r.starts_with("ERROR: Orvanta tunnel: forward failed for s") &&
                                 r.ends_with(": operation timed out");
                      }),
                      256);
        }
    }
}

TEST_F(ForwardingTest, ARequestThatWaitsTooLongForRoomForItsReplyGets502) {
    using namespace std::chrono_literals;
    // Two of these frames do not fit the budget below.
    server.on("GET", "/body", {.status = 200, .body = std::string(20'000, 'b')});
    // Frames kept unwritten keep their room, as behind a producer that takes nothing.
    std::mutex mutex;
    std::vector<OutgoingFrame> kept;
    const auto kept_count = [&] {
        std::lock_guard lock(mutex);
        return kept.size();
    };
    testing::BackgroundRuntime runtime(2);
    ForwardContext context;
    context.client = std::make_shared<common::http::Client>(runtime.executor(), test_client_options());
    // The budget is 65536 bytes. A body of 20000 bytes becomes 26668 characters in the message and
    // at least 35560 in the frame, so one frame fits, but two need 71120 or more.
    context.replies = std::make_shared<common::AsyncSemaphore>(64 * 1024);
    // slot_wait also bounds the wait for reply room, as the log record below shows; the long
    // silence limit keeps the service's time-out out of play.
    context.limits = {.service_silence = 120s, .slot_wait = 2s};
    const ReplySink keep = [&](OutgoingFrame frame) -> asio::awaitable<Result<void>> {
        std::lock_guard lock(mutex);
        kept.push_back(std::move(frame));
        co_return Result<void>();
    };
    runtime.spawn(tunnel_request_task(context, keep, request("GET", "/body", {}, std::nullopt, "first")));
    // The first frame must already hold its room before the second request starts, or either of
    // them could be the one refused.
    ASSERT_TRUE(testing::eventually([&] { return kept_count() == 1; }, 30s));
    runtime.spawn(tunnel_request_task(context, keep, request("GET", "/body", {}, std::nullopt, "second")));
    ASSERT_TRUE(testing::eventually([&] { return kept_count() == 2; }, 30s));
    std::lock_guard lock(mutex);
    EXPECT_EQ(reply_in(kept[0].text).status, 200);
    EXPECT_EQ(reply_in(kept[1].text).status, 502);
    EXPECT_EQ(reply_in(kept[1].text).request_id, "second");
    EXPECT_THAT(log.records(), ::testing::Contains("ERROR: Orvanta tunnel: forward failed for second: no room for its "
                                                   "reply came free within 2 s"));
}

TEST_F(ForwardingTest, RunsAtMostTwoHundredFiftySixForwardsAtOnce) {
    auto stalling = std::make_unique<testing::FakeCloud>(testing::FakeCloud::Options{.tls = false});
    stalling->on("GET", "/stall", {.action = testing::ScriptedResponse::Action::Stall});
    server.on("GET", "/next", {.status = 200, .body = "next"});
    const SharedSink sink;
    testing::BackgroundRuntime runtime(3);
    ForwardContext context;
    context.client = std::make_shared<common::http::Client>(runtime.executor(), test_client_options());

    for (int i = 0; i < 256; ++i) {
        auto stalled = request("GET", "/stall", {}, std::nullopt, "s" + std::to_string(i));
        stalled.forward_url = "http://127.0.0.1:" + std::to_string(stalling->port());
        runtime.spawn(tunnel_request_task(context, sink.sink(), stalled));
    }
    ASSERT_TRUE(stalling->wait_for_requests(256, std::chrono::seconds(120)));
    runtime.spawn(tunnel_request_task(context, sink.sink(), request("GET", "/next", {}, std::nullopt, "next")));
    // The tasks work on the same slots as this context, so the test can see "next" queueing. Only
    // then does the empty request list below prove that a waiting forward has not contacted its
    // service yet.
    ASSERT_TRUE(testing::eventually([&] { return context.slots->waiting() == 1; }));
    EXPECT_TRUE(server.requests().empty());

    // The stalled answers end in 502s, and the waiting forward runs.
    stalling.reset();
    ASSERT_TRUE(testing::eventually([&] { return sink.size() == 257; }, std::chrono::seconds(120)));
    EXPECT_EQ(server.requests().size(), 1u);
    std::lock_guard lock(*sink.mutex);
    std::size_t bad_gateways = 0;
    for (const auto& frame : *sink.frames) {
        const auto reply = std::get<Response>(read_tunnel_message(
            common::base64_decode(frame.substr(12, frame.find("\",\"context\"") - 12)).value()).value().value);
        if (reply.request_id == "next") {
            EXPECT_EQ(reply.status, 200);
        } else {
            EXPECT_EQ(reply.status, 502);
            ++bad_gateways;
        }
    }
    // Together with the 257 frames, this shows that each stalled request was answered and none was
    // dropped.
    EXPECT_EQ(bad_gateways, 256u);
}

}  // namespace
}  // namespace tarnoki::parts::orvanta::testing_support
