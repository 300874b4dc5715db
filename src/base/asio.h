#pragma once

// The parts of Boost.Asio the client uses everywhere, under one short name.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace torvik {
namespace asio = boost::asio;

template <class T = void>
using Awaitable = asio::awaitable<T>;

// Completion token for awaited operations that report failure as a value instead of
// throwing: `auto [ec, n] = co_await sock.async_read_some(buf, kUseTuple);`.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace torvik
