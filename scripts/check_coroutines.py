#!/usr/bin/env python3
"""Checks the coroutine rules of docs/architecture.md over the C++ sources.

  reference-parameter  a function returning Awaitable<...> (or asio::awaitable<...>), or a
                       coroutine lambda, takes a parameter by reference: the reference dangles
                       once the caller's full expression ends while the coroutine lives on.
  lambda-capture       a coroutine lambda captures something: the captures live in the lambda
                       object, which is often gone before the coroutine ends (see
                       capture_outlives_coroutine for the forms that are let through).
  await-in-condition   co_await inside an operand of ?:, && or ||: GCC 12 miscompiles it.
  lambda-in-await      a lambda written inside a co_await expression (where it becomes a
                       std::function temporary): GCC 12 miscompiles that too.

A cheap token-level scan, not a parser: it relies on clang-formatted sources (a logical `&&`
has spaces around it; an rvalue reference `T&&` has none before it).

Usage: check_coroutines.py [--allowlist FILE] [--root DIR] [DIR...]
Exit status 1 when a finding is not on the allowlist (or an allowlist entry matches nothing).
"""

import argparse
import pathlib
import re
import sys

SOURCE_SUFFIXES = {".h", ".hpp", ".cc", ".cpp"}
DEFAULT_DIRS = ["src", "server", "tools", "benchmarks"]

TOKEN_RE = re.compile(
    r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s]{0,16})\(.*?\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<number>\.?\d(?:[eEpP][+-]|[\w.']|)*)
  | (?P<char>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<punct>::|->|&&|\|\||[^\s\w])
    """,
    re.VERBOSE | re.DOTALL,
)

OPENERS = {"(": ")", "[": "]", "{": "}"}
CLOSERS = {")", "]", "}"}
COROUTINE_KEYWORDS = {"co_await", "co_return", "co_yield"}
# Words after which a `{` opens a block rather than a braced initializer.
BLOCK_WORDS = {"const", "noexcept", "override", "final", "else", "try", "do", "mutable"}


class Token:
    __slots__ = ("kind", "text", "line", "space_before", "space_after", "parent", "match")

    def __init__(self, kind, text, line, space_before):
        self.kind = kind
        self.text = text
        self.line = line
        self.space_before = space_before
        self.space_after = False
        self.parent = None  # index of the innermost enclosing opener
        self.match = None  # for brackets: index of the partner


def tokenize(text):
    tokens = []
    line = 1
    pos = 0
    space = True
    while pos < len(text):
        m = TOKEN_RE.match(text, pos)
        if not m:  # a stray character such as a backslash or `$`
            pos += 1
            continue
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        value = m.group()
        if kind in ("space", "comment"):
            space = True
            if tokens:
                tokens[-1].space_after = True
        else:
            if kind in ("raw", "string", "char"):
                kind = "literal"
            tokens.append(Token(kind, value, line, space))
            space = False
        line += value.count("\n")
        pos = m.end()
    # Preprocessor lines are not code the checks care about.
    return link_brackets(drop_preprocessor(tokens, text))


def drop_preprocessor(tokens, text):
    kept = []
    directive_line = None
    for i, tok in enumerate(tokens):
        if tok.text == "#" and (i == 0 or tokens[i - 1].line < tok.line):
            directive_line = tok.line
        if directive_line is not None:
            # A directive ends at the end of its line (continuations are rare in our code).
            if tok.line == directive_line or (kept and kept[-1].text == "\\"):
                continue
            directive_line = None
        kept.append(tok)
    return kept


def link_brackets(tokens):
    stack = []
    for i, tok in enumerate(tokens):
        tok.parent = stack[-1] if stack else None
        if tok.text in OPENERS:
            stack.append(i)
        elif tok.text in CLOSERS and stack and OPENERS[tokens[stack[-1]].text] == tok.text:
            opener = stack.pop()
            tokens[opener].match = i
            tok.match = opener
            tok.parent = stack[-1] if stack else None
    return tokens


class Finding:
    def __init__(self, path, line, kind, source_line):
        self.path = path
        self.line = line
        self.kind = kind
        self.source_line = " ".join(source_line.split())

    def key(self):
        return f"{self.path}: {self.kind}: {self.source_line}"

    def __str__(self):
        return f"{self.path}:{self.line}: {self.kind}: {self.source_line}"


class FileChecker:
    def __init__(self, path, text):
        self.path = path
        self.lines = text.splitlines()
        self.tokens = tokenize(text)
        self.findings = []
        self.reported = set()

    def report(self, token_index, kind):
        line = self.tokens[token_index].line
        if (line, kind) in self.reported:
            return
        self.reported.add((line, kind))
        source = self.lines[line - 1] if line - 1 < len(self.lines) else ""
        self.findings.append(Finding(self.path, line, kind, source))

    def run(self):
        self.check_awaitable_functions()
        self.check_lambdas()
        self.check_awaits()
        return sorted(self.findings, key=lambda f: (f.line, f.kind))

    # --- helpers -------------------------------------------------------------------------

    def text(self, i):
        return self.tokens[i].text if 0 <= i < len(self.tokens) else ""

    def skip_angles(self, i):
        """Given the index of `<`, returns the index just past its matching `>`."""
        depth = 0
        while i < len(self.tokens):
            t = self.tokens[i].text
            if t == "<":
                depth += 1
            elif t == ">":
                depth -= 1
                if depth == 0:
                    return i + 1
            elif t in OPENERS and self.tokens[i].match is not None:
                i = self.tokens[i].match
            elif t in (";", "{", "}"):
                return i
            i += 1
        return i

    def split_top_level(self, open_index, separators=(",",)):
        """Splits the contents of the bracket group at open_index into runs of indices."""
        close = self.tokens[open_index].match
        parts, current = [], []
        i = open_index + 1
        while i < close:
            tok = self.tokens[i]
            if tok.text in separators:
                parts.append(current)
                current = []
            else:
                current.append(i)
                if tok.text in OPENERS and tok.match is not None:
                    current.extend(range(i + 1, tok.match + 1))
                    i = tok.match
            i += 1
        if current:
            parts.append(current)
        return parts

    def reference_parameters(self, params_open):
        """Indices of parameters in the group at params_open declared by reference."""
        found = []
        for param in self.split_top_level(params_open):
            angle = 0
            for i in param:
                tok = self.tokens[i]
                if tok.parent != params_open:
                    continue  # inside a nested group such as a function type
                if tok.text == "=":
                    break  # default argument
                if tok.text == "<":
                    angle += 1
                elif tok.text == ">":
                    angle -= 1
                elif angle == 0 and tok.text in ("&", "&&"):
                    found.append(i)
                    break
        return found

    # --- reference parameters of functions returning Awaitable ----------------------------

    def check_awaitable_functions(self):
        toks = self.tokens
        for i, tok in enumerate(toks):
            if tok.text not in ("Awaitable", "awaitable") or self.text(i + 1) != "<":
                continue
            j = self.skip_angles(i + 1)
            # Trailing return type: `auto f(...) -> Awaitable<T>`; lambdas are checked apart.
            if self.text(i - 1) == "->" or (
                self.text(i - 1) == "::" and self.text(i - 3) == "->"
            ):
                continue
            # `Awaitable<T> Name(` or `Awaitable<T> Class::Name(`: a function declaration.
            if j >= len(toks) or toks[j].kind != "ident":
                continue
            while j + 2 < len(toks) and toks[j + 1].text == "::" and toks[j + 2].kind == "ident":
                j += 2
            if toks[j].text == "operator":
                while j < len(toks) and toks[j].text != "(":
                    j += 1
                j -= 1
            if self.text(j + 1) != "(" or toks[j + 1].match is None:
                continue
            for ref in self.reference_parameters(j + 1):
                self.report(ref, "reference-parameter")
        self.check_trailing_awaitable()

    def check_trailing_awaitable(self):
        toks = self.tokens
        for i, tok in enumerate(toks):
            if tok.text != "->" or self.text(i - 1) != ")":
                continue
            j = i + 1
            while j < len(toks) and toks[j].text in ("::", "asio", "boost", "torvik"):
                j += 1
            if self.text(j) not in ("Awaitable", "awaitable"):
                continue
            params_open = toks[i - 1].match
            if params_open is None or self.lambda_introducer_before(params_open) is not None:
                continue
            for ref in self.reference_parameters(params_open):
                self.report(ref, "reference-parameter")

    # --- lambdas ------------------------------------------------------------------------

    def is_lambda_introducer(self, i):
        toks = self.tokens
        if toks[i].text != "[" or toks[i].match is None:
            return False
        if self.text(i + 1) == "[" or self.text(i - 1) == "[":
            return False  # an attribute
        prev = toks[i - 1] if i > 0 else None
        if prev is None:
            return False
        if prev.kind in ("ident", "number", "literal") and prev.text not in (
            "return",
            "co_return",
            "co_await",
            "co_yield",
        ):
            return False  # subscript (or `operator[]` / `delete[]`)
        if prev.text in (")", "]", ">") or prev.text == "operator":
            return False
        return True

    def lambda_parts(self, i):
        """For a lambda introducer at i: (params_open or None, body_open or None, trailing)."""
        toks = self.tokens
        j = toks[i].match + 1
        if self.text(j) == "<":  # template parameter list
            j = self.skip_angles(j)
        params = None
        if self.text(j) == "(" and toks[j].match is not None:
            params = j
            j = toks[j].match + 1
        trailing = []
        while j < len(toks) and toks[j].text != "{":
            if toks[j].text in (";", ")", "]", "}", ","):
                return params, None, trailing
            if toks[j].text in OPENERS and toks[j].match is not None:
                j = toks[j].match
            trailing.append(toks[j].text)
            j += 1
        if j >= len(toks) or toks[j].match is None:
            return params, None, trailing
        return params, j, trailing

    def lambda_introducer_before(self, params_open):
        i = params_open - 1
        if self.text(i) == ">":
            return None  # template lambdas are rare; not worth chasing
        if self.text(i) == "]" and self.tokens[i].match is not None:
            opener = self.tokens[i].match
            if self.is_lambda_introducer(opener):
                return opener
        return None

    def body_is_coroutine(self, body_open):
        """Whether the block at body_open uses co_* itself (not in nested lambdas)."""
        toks = self.tokens
        close = toks[body_open].match
        i = body_open + 1
        while i < close:
            if toks[i].text in COROUTINE_KEYWORDS:
                return True
            if self.is_lambda_introducer(i):
                _, body, _ = self.lambda_parts(i)
                if body is not None:
                    i = toks[body].match
            i += 1
        return False

    def capture_outlives_coroutine(self, introducer, body_close):
        """Whether the lambda object surely lives as long as the coroutine it starts.

        Two forms are safe: a lambda handed uninvoked to a call (the callee owns the function
        object: co_spawn keeps it in the new coroutine's frame), and a lambda invoked where it
        is written whose coroutine ends within the same full expression (directly under
        co_await, or the whole argument of RunSync).
        """
        before = self.text(introducer - 1)
        invoked = self.text(body_close + 1) == "("
        if not invoked:
            return before in ("(", ",") and self.tokens[introducer].parent is not None and (
                self.text(self.tokens[introducer].parent) == "("
            )
        if before == "co_await":
            return True
        call_close = self.tokens[body_close + 1].match
        opener = self.tokens[introducer].parent
        return (
            before == "("
            and opener == introducer - 1
            and self.text(opener - 1) == "RunSync"
            and call_close is not None
            and self.text(call_close + 1) == ")"
        )

    def check_lambdas(self):
        toks = self.tokens
        for i in range(len(toks)):
            if not self.is_lambda_introducer(i):
                continue
            params, body, trailing = self.lambda_parts(i)
            if body is None:
                continue
            returns_awaitable = any(t in ("Awaitable", "awaitable") for t in trailing)
            if not (returns_awaitable or self.body_is_coroutine(body)):
                continue
            if toks[i].match > i + 1 and not self.capture_outlives_coroutine(i, toks[body].match):
                self.report(i, "lambda-capture")
            if params is not None:
                for ref in self.reference_parameters(params):
                    self.report(ref, "reference-parameter")

    # --- co_await in conditions and lambdas in co_await -----------------------------------

    def is_block(self, open_index):
        prev = self.text(open_index - 1)
        return (
            open_index == 0
            or prev in (")", ";", "{", "}", ">", "]", ":")
            or prev in BLOCK_WORDS
            or self.tokens[open_index - 1].kind == "ident"
            and self.text(open_index - 2) in ("class", "struct", "namespace", "union", "enum")
            or prev == "namespace"
        )

    def condition_operator_at(self, indices, level):
        for i in indices:
            tok = self.tokens[i]
            if tok.parent != level:
                continue
            if tok.text in ("?", "||", "or", "and"):
                return True
            if tok.text == "&&" and tok.space_before and tok.space_after:
                return True
        return False

    def segment_around(self, level, index, separators):
        """The indices at `level` between the separators on either side of `index`."""
        toks = self.tokens
        lo = level + 1 if level is not None else 0
        hi = toks[level].match if level is not None else len(toks)
        # The ancestor of index that sits directly at this level.
        child = index
        while toks[child].parent != level:
            child = toks[child].parent
        start = child
        while start - 1 >= lo:
            t = toks[start - 1]
            if t.parent == level and t.text in separators:
                break
            if t.text in CLOSERS and t.match is not None and toks[t.match].parent == level:
                if t.text == "}" and separators == (";",) and self.is_block(t.match):
                    break  # the end of a compound statement before ours
                start = t.match
                continue
            start -= 1
        end = child
        while end + 1 < hi:
            t = toks[end + 1]
            if t.parent == level and t.text in separators:
                break
            end += 1
        return range(start, end + 1)

    def check_awaits(self):
        toks = self.tokens
        for i, tok in enumerate(toks):
            if tok.text != "co_await":
                continue
            # Walk out from the co_await to the statement that holds it.
            level = tok.parent
            while True:
                if level is None or (toks[level].text == "{" and self.is_block(level)):
                    segment = self.segment_around(level, i, (";",))
                    if self.condition_operator_at(segment, level):
                        self.report(i, "await-in-condition")
                    break
                segment = self.segment_around(level, i, (",", ";"))
                if self.condition_operator_at(segment, level):
                    self.report(i, "await-in-condition")
                    break
                level = toks[level].parent
            self.check_lambda_in_operand(i)

    def check_lambda_in_operand(self, await_index):
        toks = self.tokens
        level = toks[await_index].parent
        j = await_index + 1
        while j < len(toks):
            t = toks[j]
            if t.parent != level:
                break
            if t.text in OPENERS and t.match is not None:
                for k in range(j + 1, t.match):
                    if self.is_lambda_introducer(k):
                        self.report(await_index, "lambda-in-await")
                        return
                j = t.match + 1
                continue
            # The operand is a postfix expression: names, member access and calls.
            if t.kind in ("ident", "number", "literal") or t.text in ("::", ".", "->", "<", ">"):
                j += 1
                continue
            break


def source_files(root, dirs):
    for d in dirs:
        base = root / d
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                yield path


def read_allowlist(path):
    entries = []
    if path is None or not path.exists():
        return entries
    for raw in path.read_text().splitlines():
        line = raw.strip()
        if line and not line.startswith("#"):
            entries.append(" ".join(line.split()))
    return entries


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).parent.parent)
    parser.add_argument("--allowlist", type=pathlib.Path)
    parser.add_argument("dirs", nargs="*", default=DEFAULT_DIRS)
    args = parser.parse_args(argv)

    root = args.root.resolve()
    allowed = read_allowlist(args.allowlist)
    used = set()
    failures = []
    count = 0
    for path in source_files(root, args.dirs):
        count += 1
        rel = path.relative_to(root).as_posix()
        for finding in FileChecker(rel, path.read_text(errors="replace")).run():
            if finding.key() in allowed:
                used.add(finding.key())
                print(f"allowed: {finding}")
            else:
                failures.append(finding)
    for finding in failures:
        print(finding)
    stale = [entry for entry in allowed if entry not in used]
    for entry in stale:
        print(f"allowlist entry matches nothing (remove it): {entry}")
    print(f"{count} files, {len(failures)} findings, {len(used)} allowed")
    return 1 if failures or stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
