#!/usr/bin/python3
"""The awaiting-temporaries check on small made-up sources: what it reports, and the safe forms it lets pass."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-await-temporaries")


def run(source):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "engine"))
        with open(os.path.join(root, "engine", "x.cpp"), "w", encoding="utf-8") as f:
            f.write(source)
        done = subprocess.run(["/usr/bin/python3", SCRIPT, root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout


class CheckAwaitTemporariesTest(unittest.TestCase):
    def test_reported(self):
        cases = [
            # (name, source, the line reported, what it names)
            ("a closure with init captures given to an awaited call",
             'A f() {\n  auto n = co_await pool.run(\n      [urls = o.urls, v = std::string("x")] { return g(urls, v); });\n}\n',
             3, "[urls=o.urls,v=std::string"),
            ("a plain value capture", "A f() { co_await run([s] { use(s); }); }\n", 1, "[s]"),
            ("a capture of everything by value", "A f() {\n  int r = co_await run([=] { return s; });\n}\n", 2, "[=]"),
            ("a braced aggregate", "A f() { co_await send(Options{name, 3}); }\n", 1, "Options{"),
            ("a braced list for a parameter", "A f() { co_await send(x, {name, 3}); }\n", 1, "{ ..."),
            ("an empty braced list for a parameter", "A f() { co_await send(x, {}); }\n", 1, "{ ..."),
            ("a template's braced temporary", "A f() { co_await send(std::pair<int, S>{1, s}); }\n", 1, ">{"),
            ("the closure before the await", "A f() {\n  out = g([s] { return s; }, co_await h());\n}\n", 2, "[s]"),
            ("a braced temporary after an assignment",
             "A f() {\n  auto v = co_await (x ? co_await a() : Reply{s});\n}\n", 2, "Reply{"),
            ("inside a lambda body that awaits",
             "void f() {\n  spawn([&]() -> A {\n    co_await send(Msg{text});\n  });\n}\n", 3, "Msg{"),
            ("a coroutine lambda called at once",
             "A f() { co_await [x]() -> A { co_return; }(); }\n", 1, "[x]"),
        ]
        for name, source, line, what in cases:
            with self.subTest(name):
                code, out = run(source)
                self.assertEqual(code, 1, out)
                self.assertIn(f"engine/x.cpp:{line}:", out)
                self.assertIn(what, out)

    def test_passed(self):
        cases = [
            ("a named closure moved in",
             "A f() {\n  auto job = [s = std::string(\"x\")] { return s; };\n  co_await run(std::move(job));\n}\n"),
            ("reference and this captures", "A f() { co_await run([&a, this, &] { return a; }); }\n"),
            ("a closure without captures, with a return type", "A f() { co_await run([]() -> int { return 1; }); }\n"),
            ("a subscript and attributes", "A f() { co_await send(v[i], m[k]); [[maybe_unused]] int z = 0; }\n"),
            ("a closure that awaits inside, given to a call that does not",
             "void f() {\n  spawn([s]() -> A { co_await g(); });\n}\n"),
            ("braces of blocks and statements around an await",
             "A f() {\n  if (x) {\n    co_await g();\n  } else {\n    for (auto& c : list) { co_await c.close(); }\n  }\n"
             "  S s{1, 2};\n  try { co_await h(s); } catch (...) {}\n}\n"),
            ("texts and comments", 'A f() {\n  co_await log("[s] { Msg{x} }");  // [v] { T{y} }\n  /* [w] */\n}\n'),
            ("a closure with captures where nothing awaits", "void f() { run([s] { use(s); }, Options{1}); }\n"),
            ("a raw string", 'A f() { co_await put(R"x({"a": [1]} [s] {)x"); }\n'),
        ]
        for name, source in cases:
            with self.subTest(name):
                code, out = run(source)
                self.assertEqual(code, 0, out)


if __name__ == "__main__":
    sys.exit(unittest.main())
