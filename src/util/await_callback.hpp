#pragma once
// Awaits an operation that answers through a callback, so a coroutine on the app loop
// reads top to bottom. `start` receives `complete`; the first call of `complete` resumes
// the coroutine, later calls are ignored (a cancel and a late answer may both come).
// Include only in .cpp files: it pulls in Asio's coroutine machinery.
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

namespace zv {

template <class T>
boost::asio::awaitable<T> awaitCallback(std::function<void(std::function<void(T)> complete)> start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
        start([slot](T value) {
          if (!slot->has_value()) return;
          Handler resume = std::move(**slot);
          slot->reset();
          std::move(resume)(std::move(value));
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace zv
