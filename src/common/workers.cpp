#include "common/workers.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

namespace tarnoki::common {

namespace asio = boost::asio;

namespace {

// Marks an io_context as one that a worker runs alone, and says whose it is.
class WorkerMark final : public asio::execution_context::service {
public:
    using key_type = WorkerMark;
    static inline asio::execution_context::id id;

    explicit WorkerMark(asio::execution_context& context) : service(context) {}
    Workers* workers = nullptr;

private:
    void shutdown() override {}
};

// The io_context this thread runs alone; none outside the workers.
thread_local const asio::execution_context* home = nullptr;

asio::execution_context& context_of(const asio::any_io_executor& executor) {
    return asio::query(executor, asio::execution::context);
}

const WorkerMark* mark_of(asio::execution_context& context) {
    return asio::has_service<WorkerMark>(context) ? &asio::use_service<WorkerMark>(context) : nullptr;
}

}  // namespace

struct Workers::Context : asio::io_context {
    Context() : io_context(1) {}
    // Ends every service, and with them what is still queued, before any context is destroyed: a frame queued on
    // one worker may hold a timer or socket of another.
    void shut_down() { shutdown(); }
};

Workers::Workers(unsigned count, FailureHandler on_failure) : on_failure_(std::move(on_failure)) {
    count = std::max(count, 1u);
    for (unsigned i = 0; i < count; ++i) {
        // One thread per context: Asio then hands work over without locking where it can.
        auto& context = *contexts_.emplace_back(std::make_unique<Context>());
        asio::make_service<WorkerMark>(context).workers = this;
        guards_.emplace_back(context.get_executor());
    }
    for (auto& context : contexts_) {
        threads_.emplace_back([this, context = context.get()] {
            home = context;
            for (;;) {
                try {
                    context->run();
                    return;
                } catch (...) {
                    if (on_failure_) on_failure_(std::current_exception());
                }
            }
        });
    }
}

Workers::~Workers() {
    stop();
    for (auto& context : contexts_) context->shut_down();
    contexts_.clear();
}

void Workers::stop() {
    for (auto& guard : guards_) guard.reset();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

asio::any_io_executor Workers::executor(std::size_t index) const {
    return contexts_[index % contexts_.size()]->get_executor();
}

asio::any_io_executor Workers::next() { return executor(turn_.fetch_add(1, std::memory_order_relaxed)); }

bool runs_here(const asio::any_io_executor& executor) {
    return home != nullptr && &context_of(executor) == home;
}

asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
    if (mark_of(context_of(executor)) != nullptr) return executor;
    return asio::make_strand(executor);
}

asio::execution_context& shared_context(const asio::any_io_executor& executor) {
    auto& context = context_of(executor);
    if (const auto* mark = mark_of(context)) return context_of(mark->workers->executor(0));
    return context;
}

asio::any_io_executor spread(const asio::any_io_executor& executor) {
    if (const auto* mark = mark_of(context_of(executor))) return mark->workers->next();
    return executor;
}

}  // namespace tarnoki::common
