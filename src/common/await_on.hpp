#pragma once
// Runs a coroutine on another executor (usually a strand or another worker) and awaits it, passing the caller's
// cancellation on.
#include "common/workers.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace tarnoki::common {

// Spawns `task` on `executor` and awaits it; the task has a cancellation state of its own, fed by the caller's.
// co_spawn onto another executor passes cancellation on too, but Asio 1.81 emits it later, on that executor,
// through a pointer into the caller's slot; when the coroutine ends first, the caller clears its slot and the late
// emit uses freed memory. Here the late emit holds the signal it needs.
template <class T>
boost::asio::awaitable<T> await_spawned(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    auto relay = std::make_shared<asio::cancellation_signal>();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    auto caller = state.slot();
    if (caller.is_connected()) {
        // Cleared by the caller when it resumes; a dispatch still queued keeps `relay` alive by itself.
        caller.assign([relay, executor](asio::cancellation_type type) {
            asio::dispatch(executor, [relay, type] { relay->emit(type); });
        });
    }
    co_return co_await asio::co_spawn(executor, std::move(task),
                                      asio::bind_cancellation_slot(relay->slot(), asio::use_awaitable));
}

// As await_spawned; but where the caller already runs on the worker that alone runs `executor`, the task runs
// right here as part of the caller: no hop, no thread woken. It then shares the caller's cancellation state, so it
// must not reset it.
template <class T>
boost::asio::awaitable<T> await_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
    if (runs_here(executor)) co_return co_await std::move(task);
    co_return co_await await_spawned(std::move(executor), std::move(task));
}

}  // namespace tarnoki::common
