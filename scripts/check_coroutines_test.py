#!/usr/bin/env python3
"""Cases for check_coroutines.py: what each rule must find and what it must let through."""

import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from check_coroutines import FileChecker  # noqa: E402

# (source, the kinds found on the line marked with `// <-`, or on no line when empty)
CASES = [
    # Parameters of functions returning Awaitable.
    ("Awaitable<void> F(Context ctx, const std::string& s);  // <-", ["reference-parameter"]),
    ("Awaitable<void> F(Clock& clock) {  // <-\n co_return;\n}", ["reference-parameter"]),
    ("asio::awaitable<void> X::F(int, T&& t) { co_return; }  // <-", ["reference-parameter"]),
    ("static Awaitable<Result<std::vector<int>>> F(\n  int a,\n  Big& b);  // <-",
     ["reference-parameter"]),
    ("Awaitable<void> F(std::string s, Clock* clock, std::function<void(int&)> f);", []),
    ("Awaitable<void> F(std::map<int, std::string> m, Span<const uint8_t> s);", []),
    ("std::function<Awaitable<void>(Context&)> f;", []),
    ("void F(const std::string& s, Awaitable<void> task);", []),
    # Coroutine lambdas.
    ("auto f = [&]() -> Awaitable<void> { co_return; };  // <-", ["lambda-capture"]),
    ("Spawn(ex, [this]() -> Awaitable<void> { co_await X(); }());  // <-", ["lambda-capture"]),
    ("auto f = [x](int a) { co_await G(a); };  // <-", ["lambda-capture"]),
    ("auto f = [](const Big& b) -> Awaitable<void> { co_return; };  // <-",
     ["reference-parameter"]),
    ("auto f = [](Member* m) -> Awaitable<void> { co_return; };", []),
    ("auto f = [&]() { return x[0]; };", []),  # not a coroutine
    ("auto f = [&]() { auto g = []() -> Awaitable<void> { co_return; }; return g; };", []),
    ("asio::co_spawn(io, [&]() -> Awaitable<void> { co_await X(); }, asio::detached);", []),
    ("RunSync([&]() -> Awaitable<void> { co_await X(); }());", []),
    ("co_await [&]() -> Awaitable<void> { co_await X(); }();", []),
    ("int v = a[i] + b[j]; [[nodiscard]] int G();", []),
    # co_await inside ?:, && and ||.
    ("auto x = flag ? co_await A() : 0;  // <-", ["await-in-condition"]),
    ("if (ready && co_await A()) return;  // <-", ["await-in-condition"]),
    ("if (!ok || (co_await A()).error()) return;  // <-", ["await-in-condition"]),
    ("F(a, b ? c : d, G(co_await A() || e));  // <-", ["await-in-condition"]),
    ("auto x = co_await A(flag ? 1 : 2);", []),
    ("auto&& x = co_await A(); if (x && y) F();", []),
    ("F(flag ? 1 : 2, co_await A());", []),
    ("Error err = co_await A();\nif (err && other) co_return err;", []),
    ("const char* s = \"a && co_await b\"; // co_await x ? y : z", []),
    # Lambdas inside a co_await expression.
    ("co_await client.Do(ctx, [](int) { return 1; });  // <-", ["lambda-in-await"]),
    ("auto r = co_await Write(  // <-\n  [&](Frames& f) { f.Add(); });", ["lambda-in-await"]),
    ("Writer w = [](int) { return 1; };\nco_await client.Do(ctx, std::move(w));", []),
    ("auto v = co_await A(); F([](int) { return 1; });", []),
]


def findings(source):
    checker = FileChecker("case.cpp", source)
    return checker.run()


class CheckCoroutinesTest(unittest.TestCase):
    def test_cases(self):
        for source, expected in CASES:
            with self.subTest(source=source):
                marked = [n for n, line in enumerate(source.splitlines(), 1) if "// <-" in line]
                got = findings(source)
                self.assertEqual(sorted(f.kind for f in got), sorted(expected), got)
                for f in got:
                    self.assertEqual(f.line, marked[0])

    def test_digit_separators_and_raw_strings_do_not_confuse_the_tokenizer(self):
        source = 'auto n = 1\'000\'000; auto s = R"x(co_await a ? b : c)x";\n' \
                 "auto f = [&]() -> Awaitable<void> { co_return; };"
        self.assertEqual([(f.line, f.kind) for f in findings(source)], [(2, "lambda-capture")])


if __name__ == "__main__":
    unittest.main()
