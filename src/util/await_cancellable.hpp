#pragma once
// Awaits an operation that answers through a callback and can be asked to end early,
// so a coroutine on the app loop reads top to bottom and still hears Stop.
//
// `start` receives `complete`. When the awaiting coroutine is cancelled (the slot its
// co_spawn was bound to is emitted), `cancel` receives the same `complete`: it either
// answers at once (nothing is left worth waiting for) or asks the operation to end
// soon, which then answers as usual. The first call of `complete` wins; the coroutine
// resumes on a later loop turn, never inside `complete`, so an operation may answer
// from inside its own callbacks. A coroutine awaiting this should turn
// `this_coro::throw_if_cancelled` off and read the cancellation state after the wait:
// cancelled work is an ordinary branch, not an exception.
// Include only in .cpp files: it pulls in Asio's coroutine machinery.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

namespace zv {

template <class T>
boost::asio::awaitable<T> awaitCancellable(std::function<void(std::function<void(T)> complete)> start,
                                           std::function<void(std::function<void(T)> complete)> cancel) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start), cancel = std::move(cancel)](auto handler) mutable {
        using Handler = decltype(handler);
        struct Wait {
          std::optional<Handler> handler;
          asio::cancellation_slot slot;
          bool inCancel = false;
        };
        auto wait = std::make_shared<Wait>();
        auto executor = asio::get_associated_executor(handler);
        wait->slot = asio::get_associated_cancellation_slot(handler);
        wait->handler.emplace(std::move(handler));
        std::function<void(T)> complete = [wait, executor](T value) {
          if (!wait->handler) return;
          Handler resume = std::move(*wait->handler);
          wait->handler.reset();
          // The slot's handler is the caller while a cancel answers at once: it stays
          // until the coroutine's next wait replaces it.
          if (wait->slot.is_connected() && !wait->inCancel) wait->slot.clear();
          asio::post(executor, [resume = std::move(resume), value = std::move(value)]() mutable {
            std::move(resume)(std::move(value));
          });
        };
        if (wait->slot.is_connected() && cancel) {
          wait->slot.assign([wait, complete, cancel](asio::cancellation_type) {
            if (!wait->handler) return;
            wait->inCancel = true;
            cancel(complete);
            wait->inCancel = false;
          });
        }
        start(complete);
      },
      asio::use_awaitable);
}

}  // namespace zv
