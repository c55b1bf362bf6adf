#!/usr/bin/env python3
"""Which co_await forms scripts/lint-coroutines flags, on small files."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

LINT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "lint-coroutines"

# (code inside a coroutine body, what the report says, or None for no report)
CASES = [
    ("auto r = co_await f([path] { return path; });", "in-place aggregate temporary"),
    ("auto r = co_await f([&path] { return path; });", None),
    ("auto r = co_await f(Record{a, b});", "in-place aggregate temporary"),
    ("auto r = c ? co_await f() : co_await g();", "co_await in a conditional expression"),
    ("Record r{a, co_await f()};", "co_await inside a braced initialiser"),
    ("auto r = Record{co_await f()};", "co_await inside a braced initialiser"),
    ("auto r = co_await f(c ? std::move(x) : y);", "conditional expression in a co_await's operand"),
    ("auto r = co_await f(a,\n    g(c ? x : y));", "conditional expression in a co_await's operand"),
    ("co_return co_await f(s, reply(t, ec ? 0 : p));", "conditional expression in a co_await's operand"),
    ("auto v = c ? x : y;\nauto r = co_await f(std::move(v));", None),
    ("if (co_await f()) g(c ? x : y);", None),
    ("auto r = co_await f(\"why? because: no\", '?');", None),
    ("auto r = co_await f(R\"(a ? b : c)\");", None),
    ("auto r = co_await f(x);  // c ? x : y", None),
    ("auto r = co_await f(1'000, c);\nauto v = c ? x : y;", None),
    ("auto r = co_await f([&] { return c ? x : y; });", None),
    # The propagating macros: a CO_TRY neither awaits nor sits inside a larger
    # expression; CO_TRY_VOID, a statement, may await, and its co_await is
    # read like any other.
    ("auto v_or = co_await f();\nauto v = CO_TRY(std::move(v_or));", None),
    ("out.record =\n    CO_TRY(std::move(record));", None),
    ("CO_TRY_VOID(co_await save(std::move(list)));", None),
    ("CO_TRY_VOID(CO_TRY(std::move(done_or)));", None),
    ("CO_TRY_VOID(check(CO_TRY(std::move(done_or))));", "not a whole initialiser"),
    ("#define CO_TRY(expr) ({ auto&& r = (expr); std::move(r).value(); })", None),
    ("auto v = CO_TRY(co_await f());", "co_await inside CO_TRY"),
    ("auto v = TRY(co_await f());", "co_await inside TRY"),
    ("Record r{a, CO_TRY(std::move(v_or))};", "not a whole initialiser or right-hand side"),
    ("auto r = Record{.a = CO_TRY(std::move(v_or))};", "not a whole initialiser"),
    ("auto n = g(a, CO_TRY(std::move(v_or)));", "not a whole initialiser or right-hand side"),
    ("if (CO_TRY(std::move(n_or)) == 1) g();", "not a whole initialiser or right-hand side"),
    ("CO_TRY(std::move(lock_or));", "not a whole initialiser or right-hand side"),
    ("CO_TRY_VOID(co_await f(Record{a}));", "in-place aggregate temporary"),
    ("CO_TRY_VOID(co_await f(c ? x : y));", "conditional expression in a co_await's operand"),
    # An error passed on unchanged, by hand, where CO_TRY would say it: the
    # value is read afterwards only through the result.
    ("auto v = co_await f();\nif (!v) co_return std::unexpected(v.error());\nuse(*v);",
     "error passed on by hand where CO_TRY fits"),
    ("auto v = co_await f();\nif (!v) {\n  co_return std::unexpected(std::move(v).error());\n}\n"
     "v->go(a.v);", "error passed on by hand where CO_TRY fits"),
    ("auto v =\n    g();\nif (!v.has_value()) co_return std::unexpected{std::move(v.error())};\n"
     "co_return v.value() + 1;", "error passed on by hand where CO_TRY fits"),
    # More on the failure path, another message, the result kept whole, or
    # never read (a held lock): CO_TRY does not say it.
    ("auto v = co_await f();\nif (!v) {\n  log(v.error());\n  co_return std::unexpected(v.error());\n"
     "}\nuse(*v);", None),
    ("auto v = co_await f();\nif (!v) co_return std::unexpected(\"no v: \" + v.error());\nuse(*v);",
     None),
    ("auto v = co_await f();\nif (!v) co_return std::unexpected(v.error());\nuse(*v);\nco_return v;",
     None),
    ("auto guard = co_await lock();\nif (!guard) co_return std::unexpected(guard.error());\nwork();",
     None),
    ("auto v_or = co_await f();\nauto v = CO_TRY(std::move(v_or));\nuse(v);", None),
    # A pass whose value nobody reads says so in one statement; a lock stays.
    ("auto w = co_await write(path);\nif (!w) co_return std::unexpected(w.error());\ndone();",
     "where CO_TRY_VOID or CO_TRY_DISCARD fits"),
    ("auto w = CO_TRY(std::move(w_or));\nif (!w) co_return std::unexpected(w.error());",
     "where CO_TRY_VOID or CO_TRY_DISCARD fits"),
    ("auto guard = co_await store::lock_index();\nif (!guard) co_return std::unexpected(guard.error());"
     "\nwork();", None),
    ("CO_TRY_DISCARD(co_await f(a));", None),
    ("CO_TRY_DISCARD(CO_TRY(std::move(w_or)));", None),
    ("CO_TRY_DISCARD(check(CO_TRY(std::move(w_or))));", "not a whole initialiser"),
]


def lint(code: str) -> str:
    with tempfile.TemporaryDirectory(prefix="nolm-lint-") as folder:
        path = pathlib.Path(folder) / "case.cpp"
        path.write_text("asio::awaitable<void> run() {\n" + code + "\n}\n")
        done = subprocess.run([sys.executable, str(LINT), str(path)], capture_output=True,
                              text=True, check=False)
        return done.stdout if done.returncode else ""


class LintCoroutines(unittest.TestCase):
    def test_forms(self):
        for code, report in CASES:
            with self.subTest(code=code):
                out = lint(code)
                if report is None:
                    self.assertEqual(out, "")
                else:
                    self.assertIn(report, out)

    def test_names_the_line(self):
        out = lint("auto a = co_await f();\nauto r = co_await f(c ? x : y);")
        self.assertIn("case.cpp:3: conditional expression", out)


if __name__ == "__main__":
    unittest.main()
