#include "command/cc/program_logs_supervisor.hpp"

#include "common/periodic_timer.hpp"
#include "core/detached.hpp"
#include "core/logging.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

namespace tarnoki::parts::cc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnoki::parts::cc::cc_handler";

// How a run ended, written by its completion and read by the supervisor.
struct RunEnd {
    std::atomic<bool> done{false};
    std::exception_ptr failure;                        // written before `done`
    std::chrono::steady_clock::time_point ended_at{};  // written before `done`
};

struct HeldRun {
    program_logs::RunStop stop;
    std::shared_ptr<RunEnd> end;
};

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Stops the run (a signal only when it still runs) and waits for its end without a time limit.
asio::awaitable<void> stop_run(HeldRun run, std::string_view shutdown_line, std::string_view stopped_line,
                               std::chrono::steady_clock::duration poll) {
    if (!run.end->done.load(std::memory_order_acquire)) {
        run.stop.request();
        LOG_DEBUG(kTarget, "{}", shutdown_line);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!run.end->done.load(std::memory_order_acquire)) {
        timer.expires_after(poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (run.end->failure) {
        LOG_ERROR(kTarget, "Program logs task failed to finish gracefully: {}", describe(run.end->failure));
    } else {
        LOG_DEBUG(kTarget, "{}", stopped_line);
    }
}

struct Supervisor {
    asio::any_io_executor executor;
    SharedConnectionMode mode;
    SharedRefreshProgramLogs refresh;
    ProgramLogsRun run;
    SupervisorTimings timings;
    std::shared_ptr<std::optional<HeldRun>> held = std::make_shared<std::optional<HeldRun>>();

    asio::awaitable<void> start() {
        {
            auto flag = co_await refresh->lock();
            *flag = RefreshProgramLogs::Current;
        }
        program_logs::RunStop stop(asio::make_strand(executor));
        auto end = std::make_shared<RunEnd>();
        asio::co_spawn(stop.strand(), run(stop), [end](std::exception_ptr failure) {
            end->failure = failure;
            end->ended_at = std::chrono::steady_clock::now();
            end->done.store(true, std::memory_order_release);
        });
        held->emplace(HeldRun{stop, end});
    }

    asio::awaitable<void> tick() {
        ConnectionMode current;
        {
            auto locked = co_await mode->lock();
            current = *locked;
        }
        if (current == ConnectionMode::Autonomous) {
            if (*held) {
                auto taken = std::move(**held);
                held->reset();
                co_await stop_run(std::move(taken), "Sent shutdown signal to program logs task.",
                                  "Program logs task stopped gracefully.", timings.period);
            }
            co_return;
        }
        RefreshProgramLogs wanted;
        {
            auto locked = co_await refresh->lock();
            wanted = *locked;
        }
        bool replace = wanted == RefreshProgramLogs::Requested;
        // A run that ended by itself (no program list, say) is not left ended for good.
        if (*held && (*held)->end->done.load(std::memory_order_acquire) &&
            std::chrono::steady_clock::now() - (*held)->end->ended_at >= timings.restart_after) {
            replace = true;
        }
        if (replace && *held) {
            auto taken = std::move(**held);
            held->reset();
            co_await stop_run(std::move(taken),
                              "Sent shutdown signal to program logs task to refresh the logs for any deployment, "
                              "stopping or starting of programs",
                              "Program logs task stopped gracefully and will be restarted.", timings.period);
        }
        if (!*held) co_await start();
    }
};

}  // namespace

void program_logs_supervisor(asio::any_io_executor executor, SharedConnectionMode mode,
                             SharedRefreshProgramLogs refresh, ProgramLogsRun run, SupervisorTimings timings) {
    auto supervisor = std::make_shared<Supervisor>(Supervisor{executor, std::move(mode), std::move(refresh),
                                                              std::move(run), timings});
    auto loop = [supervisor]() -> asio::awaitable<void> {
        common::PeriodicTimer timer(co_await asio::this_coro::executor, supervisor->timings.period);
        for (;;) {
            co_await timer.tick();
            co_await supervisor->tick();
        }
    };
    core::spawn_loop(std::move(executor), loop, std::string(kTarget), "Program-logs supervisor failed",
                     timings.period);
}

}  // namespace tarnoki::parts::cc
