#!/usr/bin/env python3
"""Finds lambda expressions written inside a co_await expression.

g++ 12 destroys a closure that is built inside a co_await expression twice
(for example `co_await BlockingWork::run(queue, [path] { ... })`): its
captures are released one time too many. The closure must be a named local
that is moved in. This check reads the C++ sources under the given folders
and names every such lambda; it exits with 1 when it finds one.

    check-coawait-lambdas.py DIR...      check the sources under DIR
    check-coawait-lambdas.py --self-test check the checker itself
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc")
OPENERS = {"(": ")", "[": "]", "{": "}"}
CLOSERS = {")", "]", "}"}


def blank_comments_and_literals(text):
    """The text with comments and the insides of string and character
    literals replaced by spaces (line feeds kept, so lines still count)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c in "\"'":
            # A quote after a digit is a digit separator (1'000), not a literal.
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def awaited_expression(code, start):
    """The text of the co_await expression starting at `start`: up to the
    end of its statement, or to the bracket that closes around it."""
    depth = 0
    i = start
    while i < len(code):
        c = code[i]
        if c in OPENERS:
            depth += 1
        elif c in CLOSERS:
            depth -= 1
            if depth < 0:
                break
        elif c == ";" and depth == 0:
            break
        i += 1
    return code[start:i]


LAMBDA_INTRODUCER = re.compile(r"\[([^\[\]]*)\]\s*(\(|\{|mutable\b|->|<|noexcept\b)")


def lambdas_in(expression):
    """Offsets of lambda introducers in the expression (not subscripts,
    not attributes)."""
    found = []
    for match in LAMBDA_INTRODUCER.finditer(expression):
        before = expression[:match.start()].rstrip()
        # A subscript follows a name, a call or another subscript.
        if before and (before[-1].isalnum() or before[-1] in "_)]"):
            continue
        found.append(match.start())
    return found


def findings(text):
    """(line, text of the line) of every lambda inside a co_await."""
    code = blank_comments_and_literals(text)
    result = []
    for match in re.finditer(r"\bco_await\b", code):
        expression = awaited_expression(code, match.end())
        for offset in lambdas_in(expression):
            position = match.end() + offset
            line = code.count("\n", 0, position) + 1
            result.append((line, text.splitlines()[line - 1].strip()))
    return result


def check(folders):
    bad = 0
    for folder in folders:
        for root, _dirs, files in os.walk(folder):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                for line, source in findings(text):
                    print(f"{path}:{line}: lambda inside co_await (make it a named local and move it in): {source}")
                    bad += 1
    return 1 if bad else 0


SELF_TEST = [
    # (source, number of findings)
    ("co_return co_await BlockingWork::run(q, [path] { return load(path); });", 1),
    ("auto x = co_await run(q, [=]() mutable { go(); });", 1),
    ("co_await run(q,\n    [this, a = std::move(a)](int v) -> int { return v; });", 1),
    ("co_await run(q, []{ return 1; });", 1),
    ("if (co_await check([&] { return ok; })) {}", 1),
    ("auto job = [path] { return load(path); };\nco_return co_await run(q, std::move(job));", 0),
    ("co_await sleep(values[index](x));", 0),
    ("co_await next;\nauto later = [x] { return x; };", 0),
    ("// co_await run(q, [x] { });\nco_await task;", 0),
    ("co_await send(\"[x] { }\");", 0),
    ("co_await send(QStringLiteral(R\"([x](y))\"));", 0),
    ("[[nodiscard]] auto f = co_await g(1'000);", 0),
]


def self_test():
    failed = 0
    for source, expected in SELF_TEST:
        got = len(findings(source))
        if got != expected:
            print(f"self-test: expected {expected} finding(s), got {got}: {source!r}")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) < 2:
        print(__doc__.strip())
        sys.exit(2)
    sys.exit(check(sys.argv[1:]))
