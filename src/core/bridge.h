#pragma once

#include <boost/json/array.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace torvik::core {

// The dispatcher of bound methods: the interface calls a method by name with a JSON array
// of positional arguments and gets back the JSON text of the result, or a failure whose
// plain text is the error's message. Calls run concurrently, each on its own task; calls
// that arrive before the application has started wait for it.
//
// Every call carries its caller's context (the window's, or one bridge connection's): it ends
// when the caller goes, and a handler that can stop early honours it. The context outlives
// the handler's run.
class Bridge {
 public:
  using Handler =
      std::function<Awaitable<Result<std::string>>(const Context& ctx, boost::json::array args)>;

  // `wait_ready` is awaited before every call (App::WaitStarted); null: no wait.
  explicit Bridge(std::function<Awaitable<Error>(Context)> wait_ready = nullptr)
      : wait_ready_(std::move(wait_ready)) {}

  void Register(const std::string& name, Handler handler);
  std::vector<std::string> Names() const;

  // Unknown names and arguments that do not convert fail with a clear text.
  Awaitable<Result<std::string>> Call(Context ctx, std::string name, boost::json::array args);

 private:
  std::function<Awaitable<Error>(Context)> wait_ready_;
  mutable std::mutex mu_;  // guards handlers_
  std::map<std::string, Handler, std::less<>> handlers_;
};

// --- binding C++ callables -----------------------------------------------------------------

namespace binding {

template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {
  using Inner = T;
};

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Return = R;
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr bool kTakesContext = false;
};
// A callable whose first parameter is the caller's context gets it; the interface's
// arguments fill the rest.
template <class C, class R, class... A>
struct Signature<R (C::*)(const Context&, A...) const> {
  using Return = R;
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr bool kTakesContext = true;
};

// Converts argument `index` of method `name`; texts and flags are the only parameter types.
Error ConvertArg(const std::string& name, size_t index, const boost::json::value& value,
                 std::string& out);
Error ConvertArg(const std::string& name, size_t index, const boost::json::value& value, bool& out);

template <class Tuple, size_t... I>
Error ConvertArgs(const std::string& name, const boost::json::array& args, Tuple& out,
                  std::index_sequence<I...>) {
  Error err;
  ((err = err ? err : ConvertArg(name, I, args[I], std::get<I>(out))), ...);
  return err;
}

inline Result<std::string> Encode(const Error& err) {
  if (err) return err;
  return std::string("null");
}
template <class T>
Result<std::string> Encode(const Result<T>& result) {
  if (!result.ok()) return result.error();
  return ToJson(*result);
}
template <class T>
Result<std::string> Encode(const T& value) {
  return ToJson(value);
}

// Calls `fn` with the converted arguments, and with `ctx` first when it takes a context.
template <class F, class Args>
decltype(auto) Apply(const F& fn, const Context& ctx, Args&& args) {
  if constexpr (Signature<F>::kTakesContext) {
    return std::apply([&](auto&&... a) { return fn(ctx, std::forward<decltype(a)>(a)...); },
                      std::forward<Args>(args));
  } else {
    return std::apply(fn, std::forward<Args>(args));
  }
}

// `ctx` by value: the coroutine keeps its own copy.
template <class F>
Awaitable<Result<std::string>> Invoke(std::string name, F fn, Context ctx,
                                      boost::json::array args) {
  using Args = typename Signature<F>::Args;
  using Return = typename Signature<F>::Return;
  constexpr size_t kCount = std::tuple_size_v<Args>;
  if (args.size() != kCount) {
    co_return Errorf("%s: expected %d arguments, got %d", name, kCount, args.size());
  }
  Args converted;
  if (Error err = ConvertArgs(name, args, converted, std::make_index_sequence<kCount>())) {
    co_return err;
  }
  if constexpr (IsAwaitable<Return>::value) {
    if constexpr (std::is_void_v<typename IsAwaitable<Return>::Inner>) {
      co_await Apply(fn, ctx, std::move(converted));
      co_return std::string("null");
    } else {
      co_return Encode(co_await Apply(fn, ctx, std::move(converted)));
    }
  } else if constexpr (std::is_void_v<Return>) {
    Apply(fn, ctx, std::move(converted));
    co_return std::string("null");
  } else {
    co_return Encode(Apply(fn, ctx, std::move(converted)));
  }
}

}  // namespace binding

// Registers `fn` (a lambda taking texts and flags, optionally after the caller's
// `const Context&`, returning a value, an Error, a Result or an Awaitable of one of them)
// under `name`.
template <class F>
void Bind(Bridge& bridge, const std::string& name, F fn) {
  bridge.Register(name, [name, fn](const Context& ctx, boost::json::array args) {
    return binding::Invoke(name, fn, ctx, std::move(args));
  });
}

}  // namespace torvik::core
