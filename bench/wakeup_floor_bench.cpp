// What waking up costs on this machine, apart from any work: one coroutine waits on a timer `rate` times a second
// on an io_context run by `threads` workers, and the process's CPU time over the window is reported. The agent's
// idle cost cannot go below its wake-up rate times this figure.
// Usage: wakeup_floor_bench [--threads N] [--rate PER_SECOND] [--seconds S]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace {

asio::awaitable<void> tick(std::chrono::nanoseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = std::thread::hardware_concurrency();
    double rate = 25;
    int seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--threads") threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (arg == "--rate") rate = std::atof(argv[i + 1]);
        else if (arg == "--seconds") seconds = std::atoi(argv[i + 1]);
    }
    if (threads == 0 || rate <= 0 || seconds <= 0 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: %s [--threads N] [--rate PER_SECOND] [--seconds S]\n", argv[0]);
        return 2;
    }
    asio::io_context io(static_cast<int>(threads));
    const auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 / rate));
    asio::co_spawn(io, tick(period), asio::detached);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // threads started, first ticks taken
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = process_cpu_seconds() - before;
    std::printf("threads=%u rate=%g cpu_pct=%.3f per_wakeup_us=%.1f\n", threads, rate, cpu * 100.0 / seconds,
                cpu * 1e6 / (rate * seconds));
    std::fflush(stdout);
    std::_Exit(0);  // the workers never return
}
