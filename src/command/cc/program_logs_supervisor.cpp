#include "command/cc/program_logs_supervisor.hpp"

#include "common/wake_signal.hpp"
#include "common/workers.hpp"
#include "core/detached.hpp"
#include "core/logging.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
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

// Wakes the supervisor when a flag it reads changes or a run ends; the listeners hold it weakly.
void wake(const std::weak_ptr<common::WakeSignal>& weak) {
    if (auto signal = weak.lock()) signal->notify();
}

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
    std::shared_ptr<common::WakeSignal> wakeup;
    std::shared_ptr<std::optional<HeldRun>> held = std::make_shared<std::optional<HeldRun>>();

    // Nothing changes for the supervisor until a flag changes or the held run ends; a run that ended by itself is
    // replaced once its pause is over.
    std::chrono::steady_clock::time_point next_look() const {
        if (*held && (*held)->end->done.load(std::memory_order_acquire)) {
            return (*held)->end->ended_at + timings.restart_after;
        }
        return std::chrono::steady_clock::time_point::max();
    }

    asio::awaitable<void> start() {
        {
            auto flag = co_await refresh->lock();
            *flag = RefreshProgramLogs::Current;
        }
        program_logs::RunStop stop(asio::make_strand(executor));
        auto end = std::make_shared<RunEnd>();
        const std::weak_ptr<common::WakeSignal> signal = wakeup;
        asio::co_spawn(stop.strand(), run(stop), [end, signal](std::exception_ptr failure) {
            end->failure = failure;
            end->ended_at = std::chrono::steady_clock::now();
            end->done.store(true, std::memory_order_release);
            wake(signal);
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
    auto strand = common::serial_executor(executor);
    auto wakeup = common::WakeSignal::create(strand);
    const std::weak_ptr<common::WakeSignal> weak = wakeup;
    mode->on_change([weak] { wake(weak); });
    refresh->on_change([weak] { wake(weak); });
    auto supervisor = std::make_shared<Supervisor>(Supervisor{executor, std::move(mode), std::move(refresh),
                                                              std::move(run), timings, std::move(wakeup)});
    // Looks at the flags at once, then whenever one of them changes or the held run ends.
    auto loop = [supervisor]() -> asio::awaitable<void> {
        for (;;) {
            co_await supervisor->tick();
            co_await supervisor->wakeup->wait_until(supervisor->next_look());
        }
    };
    core::spawn_loop(strand, loop, std::string(kTarget), "Program-logs supervisor failed", timings.period);
}

}  // namespace tarnoki::parts::cc
