// How much the tunnel holds at its peak under the loads that once made it grow without bound: what the runtime's
// threads allocate is counted by this executable's own global allocation functions (the peers' threads are not
// counted).

#include "tunnel_loop_fixture.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <new>

namespace {

thread_local bool counted_thread = false;
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};
// Ahead of each block: its size when counted, else 0. As large as the strictest alignment new must give.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t size) {
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (raw == nullptr) throw std::bad_alloc();
    const std::size_t counted = counted_thread ? size : 0;
    *reinterpret_cast<std::size_t*>(raw) = counted;
    if (counted > 0) {
        const auto now = live_bytes.fetch_add(static_cast<std::int64_t>(counted)) + static_cast<std::int64_t>(counted);
        auto peak = peak_bytes.load();
        while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
        }
    }
    return raw + kHeader;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    auto* raw = static_cast<unsigned char*>(block) - kHeader;
    if (const auto counted = *reinterpret_cast<std::size_t*>(raw); counted > 0) {
        live_bytes.fetch_sub(static_cast<std::int64_t>(counted));
    }
    std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace tarnoki::parts::orvanta::testing_support {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

// The fake service keeps only the start of what it is sent: these loads publish hundreds of megabytes.
class TunnelMemoryTest : public TunnelLoopTest {
protected:
    TunnelMemoryTest() : TunnelLoopTest(FakePulsar::Options{.kept_bytes = 4096}) {
        // Only the limits under test end these loads.
        tunnel.forward_limits = {.service_silence = 600s, .slot_wait = 600s};
    }

    // Marks each of the runtime's threads as counted: every one holds its task until all have theirs.
    void count_runtime_threads(int threads = 4) {
        std::latch all(threads);
        for (int i = 0; i < threads; ++i) {
            boost::asio::post(runtime.executor(), [&all] {
                counted_thread = true;
                all.arrive_and_wait();
            });
        }
        all.wait();
    }
    void start_counting() { peak_bytes = baseline_ = live_bytes.load(); }
    std::int64_t peak_growth() const { return peak_bytes.load() - baseline_; }
    // Kept in the test's record (--gtest_output=xml), for comparison over time.
    void record_growth(const char* name) { RecordProperty(name, std::to_string(peak_growth() / 1024) + " KiB"); }

    std::int64_t baseline_ = 0;
};

TEST_F(TunnelMemoryTest, TwoHundredFiftySixAnswersOfAMebibyteAtOnceStayWithinTheReplyBudget) {
    local.on("GET", "/mib", ScriptedResponse{.status = 200, .body = std::string(1 << 20, 'm')});
    count_runtime_threads();
    start();
    wait_connected();
    start_counting();
    for (int i = 0; i < 256; ++i) {
        pulsar.send_message(consumer, request_message("r" + std::to_string(i), "GET", "/mib"));
    }
    // All of them were asked at once; by the time half the replies are out, the budget has long been full (moving
    // every byte of the rest through a debug build would only cost time).
    ASSERT_TRUE(local.wait_for_requests(256, 300s));
    ASSERT_GE(pulsar.wait_for_published("/orvanta-upstream", 128, 600s), 128u);
    EXPECT_EQ(log.count_starting("WARN:") + log.count_starting("ERROR:"), 0u);
    record_growth("peak_growth");
    EXPECT_LT(peak_growth(), 96 * kMiB) << peak_growth() / kMiB << " MiB";
}

TEST_F(TunnelMemoryTest, AThousandRequestsOfAHundredTwentyEightKibibytesParkedBehindTheCap) {
    auto hung = std::make_unique<FakeCloud>(FakeCloud::Options{.tls = false});
    hung->on("GET", "/hang", ScriptedResponse{.action = ScriptedResponse::Action::Stall});
    local.on("POST", "/park", [](const RecordedRequest& r) {
        return ScriptedResponse{.status = 201, .body = std::to_string(r.body.size())};
    });
    count_runtime_threads();
    start();
    wait_connected();
    for (int i = 0; i < 256; ++i) {
        Json hang = Json::parse(request_message("h" + std::to_string(i), "GET", "/hang"));
        hang["forward_url"] = "http://127.0.0.1:" + std::to_string(hung->port());
        pulsar.send_message(consumer, hang.dump());
    }
    ASSERT_TRUE(hung->wait_for_requests(256, 120s));
    start_counting();
    // A body of this size makes a consumer frame of about 128 KiB (Base64 twice).
    const std::string body(73'500, 'p');
    for (int i = 0; i < 1000; ++i) {
        pulsar.send_message(consumer, request_message("p" + std::to_string(i), "POST", "/park", body));
    }
    ASSERT_TRUE(eventually([&] { return pulsar.acknowledged_ids(consumer).size() == 1256; }, 300s));
    EXPECT_TRUE(local.requests().empty());
    const auto parked = peak_growth();
    record_growth("peak_growth_parked");

    // Once the hung service goes, every one of them is answered.
    hung.reset();
    ASSERT_TRUE(eventually([&] { return local.requests().size() == 1000; }, 600s));
    ASSERT_EQ(pulsar.wait_for_published("/orvanta-upstream", 1256, 600s), 1256u);
    EXPECT_EQ(log.count_starting("DEBUG: Orvanta tunnel: response 201 for request_id=p"), 1000u);
    record_growth("peak_growth");
    EXPECT_LT(parked, 96 * kMiB) << parked / kMiB << " MiB while parked";
    EXPECT_LT(peak_growth(), 96 * kMiB) << peak_growth() / kMiB << " MiB";
}

TEST_F(TunnelMemoryTest, ARequestBodyOfThirtyMebibytesTakesLessThanThreeTimesItsFrame) {
    local.on("POST", "/upload", [](const RecordedRequest& r) {
        return ScriptedResponse{.status = 200, .body = std::to_string(r.body.size())};
    });
    count_runtime_threads();
    start();
    wait_connected();
    const std::string message = request_message("big", "POST", "/upload", std::string(30u << 20, 'b'));
    // The frame: the message in Base64, with the service's few other members.
    const auto frame_size = static_cast<std::int64_t>(common::base64_encoded_size(message.size()));
    start_counting();
    pulsar.send_message(consumer, message);
    ASSERT_EQ(pulsar.wait_for_published("/orvanta-upstream", 1, 300s), 1u);
    EXPECT_TRUE(log.logged("DEBUG: Orvanta tunnel: response 200 for request_id=big"));
    EXPECT_EQ(local.requests().at(0).body.size(), 30u << 20);
    record_growth("peak_growth");
    RecordProperty("frame", std::to_string(frame_size / 1024) + " KiB");
    EXPECT_LT(peak_growth(), 3 * frame_size) << peak_growth() / kMiB << " MiB for a frame of " << frame_size / kMiB
                                             << " MiB";
}

}  // namespace
}  // namespace tarnoki::parts::orvanta::testing_support
