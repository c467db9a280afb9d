#!/usr/bin/env python3
"""Checks the sources against the coroutine rule at the top of src/base/asio.h.

It reads C++ as text (comments and string contents blanked first) and reports
every shape the rule bans:
  - a coroutine parameter (a function or lambda returning an awaitable, or
    the signature of a callable that does) taken by const reference, by
    rvalue reference or as string_view;
  - a declaration initialised by co_await in the parentheses of an if, while,
    for or switch;
  - an operand of co_await that builds a temporary: std::move, a lambda, a
    string literal, a strand, a shared pointer or a Context made in an
    argument;
    awaitables joined with || or &&; or an argument for a by-value parameter
    of one of our coroutines whose type is not trivially destructible (the
    copy of the parameter is such a temporary).
A report names the file, the line and the shape. Types it knows only by
name: those of our coroutines' parameters (from the declarations a file sees
through its includes), the records of the sources whose members are all
trivially destructible, and a list of views, keys, times and addresses. It
cannot see the type a call in an argument returns (`co_await
tun->write(makePacket())` passes): such temporaries are the reviewer's to see.
  usage: check-coroutines.py [ROOT [DIR...]]   (default: the tree, its
         src tools tests bench fuzz)
"""

import os
import re
import sys

DIRS = ("src", "tools", "tests", "bench", "fuzz")
SUFFIXES = (".h", ".cpp")

# By-value parameter types that are trivially destructible, so that an
# argument for one may be built inside the co_await expression: the builtin
# types and, by the last part of their name, views, keys, times and plain
# addresses.
TRIVIAL_BUILTIN = re.compile(
    r"^(?:bool|char|int|unsigned(?: int)?|long|short|double|float|"
    r"(?:std::)?u?int(?:8|16|32|64)_t|(?:std::)?size_t|(?:std::)?byte)$")
TRIVIAL_NAMES = {
    "span<>", "ByteView", "MutableByteView", "Key", "Wall", "Duration", "duration", "duration<>",
    "milliseconds", "seconds", "microseconds", "nanoseconds", "time_point", "time_point<>",
    "address", "address_v4", "endpoint", "Endpoint",
}


def trivial_type(t, records=frozenset()):
    t = re.sub(r"^const\s+", "", t)
    last = t.split("::")[-1]
    return bool(TRIVIAL_BUILTIN.match(t)) or last in TRIVIAL_NAMES or last in records


RECORD = re.compile(r"\b(?:struct|class)\s+([A-Za-z_]\w*)\s*(?:final\s*)?(?::[^;{]*)?\{")


def trivial_records(texts):
    """The names of the structs and classes of the sources whose members are
    all trivially destructible (and that declare no destructor and no base)."""
    members = {}
    for text in texts:
        for m in RECORD.finditer(text):
            if ":" in text[m.start():m.end()].split(m.group(1), 1)[1]:
                continue  # a base
            body = without_templates(text[m.end():matching(text, m.end() - 1) - 1])
            flat = re.sub(r"\{[^{}]*\}", "{}", body)
            while "{" in flat and flat != (flat := re.sub(r"\{[^{}]*\}", "{}", flat)):
                pass
            if "~" in flat:
                continue
            types = []
            for statement in flat.replace("{}", "{};").split(";"):
                statement = re.sub(r"^\s*(?:public|private|protected)\s*:", "", statement).strip()
                if not statement or re.match(r"(?:static|using|friend|typedef|enum|struct|class)\b", statement):
                    continue
                if "(" in statement.split("=")[0].split("{")[0]:
                    continue  # a member function
                declarator = re.split(r"=|\{", statement, 1)[0].split(",")[0].strip()
                dm = re.match(r"^(.*?)\s*\b[A-Za-z_]\w*\s*(?:\[[^\]]*\])?$", declarator, re.S)
                if dm:
                    types.append(" ".join(dm.group(1).split()))
            members.setdefault(m.group(1), []).append(types)
    records = set()
    while True:
        more = {name for name, bodies in members.items()
                if all(all(trivial_type(t, records) or t.endswith("*") for t in types) for types in bodies)}
        if more == records:
            return records
        records = more


BANNED_IN_OPERAND = [
    (re.compile(r"std::move\("), "std::move in an argument: build the awaitable into a named variable"),
    # A closure that captures by reference alone is trivially destructible.
    (re.compile(r"\[(?!\s*(?:&\s*\w*|this)?\s*(?:,\s*(?:&\s*\w+|this)\s*)*\])[^\[\]]*\]"
                r"\s*(?:\([^()]*\)\s*)?(?:mutable\s*)?(?:->[^{]*)?\{"),
     "a lambda that captures values, in an argument: build the awaitable into a named variable"),
    (re.compile(r'^(?:"[^"]*"\s*)+$'), "a string literal as an argument: build the awaitable into a named variable"),
    (re.compile(r"\bmake_strand\("), "a strand made in an argument: name it first"),
    (re.compile(r"\bmake_shared\b"), "a shared pointer made in an argument: name it first"),
    (re.compile(r"\bContext::\w+\s*\("), "a Context made in an argument: name it first"),
]


def blank(text):
    """The text with comments and the insides of string and character literals
    replaced by spaces (newlines kept, so offsets and lines stay)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + '"')
            i = j
        elif c in "\"'":
            if c == "'" and i and text[i - 1].isalnum():  # a digit separator: 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, i):
    """Index just past the bracket that closes the one at text[i]."""
    pairs = {"(": ")", "[": "]", "{": "}", "<": ">"}
    stack = [pairs[text[i]]]
    j = i + 1
    while j < len(text) and stack:
        c = text[j]
        if c in "([{":
            stack.append(pairs[c])
        elif c in ")]}":
            while stack and stack[-1] == ">" and c != ">":  # a < that was a comparison
                stack.pop()
            if stack:
                stack.pop()
        elif c == "<" and stack[-1] == ">":
            stack.append(">")
        elif c == ">" and stack[-1] == ">":
            stack.pop()
        j += 1
    return j


def split_top(text):
    """Splits at commas outside every bracket."""
    parts, depth, start = [], 0, 0
    angle = 0
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "<":
            angle += 1
        elif c == ">" and angle:
            angle -= 1
        elif c == "," and depth == 0 and angle == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def without_templates(text):
    while True:
        stripped = re.sub(r"<(?:[^<>]|<>)*>", "<>", text)
        if stripped == text:
            return stripped
        text = stripped


class Param:
    def __init__(self, text):
        self.defaulted = "=" in text
        text = text.split("=", 1)[0].strip()
        self.text = text
        flat = without_templates(text)
        m = re.match(r"^(.*?)(\b[A-Za-z_]\w*)?$", flat, re.S)
        self.type = " ".join(m.group(1).split()) if m and m.group(2) else " ".join(flat.split())
        if not self.type:  # a type alone, unnamed
            self.type = " ".join(flat.split())

    def problem(self):
        t = self.type
        if "&&" in t:
            return "a coroutine parameter by rvalue reference: take it by value"
        if t.endswith("&") and re.search(r"\bconst\b", t):
            return "a coroutine parameter by const reference: take the value by value"
        if "string_view" in t and not t.endswith("&"):
            return "a coroutine parameter as string_view: take a std::string"
        return None

    def trivial(self, records=frozenset()):
        t = self.type
        return t.endswith("&") or t.endswith("*") or trivial_type(t, records)


def required(params):
    return sum(1 for p in params if not p.defaulted)


def line_of(text, i):
    return text.count("\n", 0, i) + 1


AWAITABLE = re.compile(r"\bawaitable\s*<")


QUALIFIERS = re.compile(r"(?:\s|\bconst\b|\boverride\b|\bfinal\b|\bnoexcept\b|&)*")
COROUTINE_BODY = re.compile(r"\bco_(?:await|return|yield)\b")


class Signature:
    """A function, lambda or callable type whose result is an awaitable.
    `body` is True for a coroutine, False for a plain function that returns
    an awaitable (its parameters are used before it returns), None where the
    text holds no body (a declaration, a callable type)."""

    def __init__(self, offset, name, params, body, owner=None):
        self.offset, self.name, self.params, self.body = offset, name, params, body
        self.owner = owner  # the class it is declared in or defined for, where known


def enclosing_class(text, i):
    """The name of the innermost class or struct whose body holds text[i]."""
    owner = None
    for m in re.finditer(r"\b(?:class|struct)\s+([A-Za-z_]\w*)\s*(?:final\s*)?(?::[^;{()]*)?\{", text[:i]):
        if matching(text, m.end() - 1) > i:
            owner = m.group(1)
    return owner


def body_after(text, i):
    """Whether the text from i (past a parameter list or a result type) opens
    a coroutine body: True, False, or None for no body."""
    i = QUALIFIERS.match(text, i).end()
    if i >= len(text) or text[i] != "{":
        return None
    return bool(COROUTINE_BODY.search(text, i, matching(text, i)))


def coroutine_signatures(text):
    found = []
    for m in AWAITABLE.finditer(text):
        close = matching(text, m.end() - 1)
        rest = text[close:]
        # A function: `awaitable<T> Name(` or `awaitable<T> Class::Name(`.
        fm = re.match(r"\s*((?:[A-Za-z_]\w*::)*[A-Za-z_]\w*)\s*\(", rest)
        if fm and fm.group(1) not in ("operator",):
            open_ = close + fm.end() - 1
            end = matching(text, open_)
            parts = fm.group(1).split("::")
            params = [Param(p) for p in split_top(text[open_ + 1:end - 1])]
            owner = parts[-2] if len(parts) > 1 else enclosing_class(text, m.start())
            found.append(Signature(m.start(), parts[-1], params, body_after(text, end), owner))
            continue
        # A callable type: `awaitable<T>(Params)`.
        if rest.startswith("("):
            end = matching(text, close)
            found.append(Signature(m.start(), None, [Param(p) for p in split_top(text[close + 1:end - 1])],
                                   None))
            continue
        # A lambda: `[...](Params) mutable -> awaitable<T>`.
        before = text[:m.start()]
        lm = re.search(r"\)\s*(?:mutable\s*)?(?:noexcept\s*)?->\s*(?:boost::)?(?:asio::)?$", before)
        if lm:
            close_paren = lm.start()
            depth, j = 0, close_paren
            while j >= 0:
                if text[j] == ")":
                    depth += 1
                elif text[j] == "(":
                    depth -= 1
                    if depth == 0:
                        break
                j -= 1
            if j >= 0 and re.search(r"[\]>]\s*$", text[:j]):
                params = [Param(p) for p in split_top(text[j + 1:close_paren])]
                found.append(Signature(j, None, params, body_after(text, close)))
    return found


CONDITION = re.compile(r"\b(if|while|switch|for)\s*(?:constexpr\s*)?\(")
DECLARATION = re.compile(
    r"(?:^|;)\s*(?:const\s+)?(?:auto|[A-Za-z_][\w:]*(?:<>)?)\s*[&*]*\s*(?:[A-Za-z_]\w*|\[[^\]]*\])\s*=(?!=)")


def condition_problems(text):
    for m in CONDITION.finditer(text):
        open_ = m.end() - 1
        end = matching(text, open_)
        inside = text[open_ + 1:end - 1]
        if "co_await" not in inside:
            continue
        flat = without_templates(inside)
        if m.group(1) == "for" or DECLARATION.search(flat) or ";" in flat:
            yield m.start(), (f"co_await in a declaration or init-statement of `{m.group(1)} (...)`: "
                              "await into a named variable before it, then test that")


def operand(text, i):
    """The postfix expression after `co_await ` at text[i:]: (start, end)."""
    j = i
    n = len(text)
    while j < n and text[j].isspace():
        j += 1
    start = j
    if j < n and text[j] == "(":
        return start, matching(text, j)
    while j < n:
        m = re.match(r"[A-Za-z_]\w*|::|\.|->|\*|&", text[j:])
        if m:
            j += m.end()
        elif text[j] in "([":
            j = matching(text, j)
        elif text[j] == "<" and re.match(r"<[\w:,\s<>]*>\s*\(", text[j:]):  # explicit template arguments
            j = matching(text, j)
        else:
            break
    return start, j


def calls_in(expr):
    """(name, [argument]) for each call at the top level of a postfix chain."""
    calls = []
    j = 0
    while j < len(expr):
        if expr[j] == "(":
            end = matching(expr, j)
            head = re.search(r"([A-Za-z_]\w*)\s*(?:<[^()]*>)?\s*$", expr[:j])
            calls.append((head.group(1) if head else None, split_top(expr[j + 1:end - 1])))
            j = end
        elif expr[j] == "[":
            j = matching(expr, j)
        else:
            j += 1
    return calls


def operand_problems(text, coroutines, records):
    for m in re.finditer(r"\bco_await\b", text):
        start, end = operand(text, m.end())
        expr = text[start:end]
        if expr.startswith("("):
            inner = expr[1:-1]
            if re.search(r"\|\||&&", inner):
                yield m.start(), "awaitables joined inside co_await: join them into a named variable first"
                continue
            expr = inner.strip()
        if re.fullmatch(r"std::move\(\s*[\w.>-]+\s*\)", expr):
            continue
        for name, args in calls_in(expr):
            if name == "move" and len(args) == 1:
                continue
            reported = False
            for arg in args:
                for pattern, why in BANNED_IN_OPERAND:
                    if pattern.search(arg):
                        yield m.start(), why
                        reported = True
                        break
                if reported:
                    break
            if reported or name not in coroutines:
                continue
            # The declarations this call may name: by name and number of
            # arguments. An argument is reported where all of them take a
            # value that is not trivially destructible.
            candidates = [ps for ps in coroutines[name] if required(ps) <= len(args) <= len(ps)]
            for index, arg in enumerate(args):
                if PLAIN_ARGUMENT.fullmatch(arg) or REFERENCE_CLOSURE.match(arg):
                    continue
                if candidates and all(not ps[index].trivial(records) for ps in candidates):
                    yield m.start(), (f"argument {index + 1} of {name}() makes a by-value "
                                      f"parameter ({candidates[0][index].type}) inside co_await: "
                                      "build the awaitable into a named variable")
                    break


# A lambda that captures by reference alone (or nothing): trivially destructible.
REFERENCE_CLOSURE = re.compile(r"\[\s*(?:&\s*\w*|this)?\s*(?:,\s*(?:&\s*\w+|this)\s*)*\]")

# Arguments that make nothing to destroy, whatever the parameter: an address,
# a number, a truth value, a null pointer.
PLAIN_ARGUMENT = re.compile(r"&\s*[\w:.]+|-?[\d.]+[\w']*|true|false|nullptr")


def sources(root, dirs):
    for d in dirs:
        for base, _, files in os.walk(os.path.join(root, d)):
            for name in sorted(files):
                if name.endswith(SUFFIXES):
                    yield os.path.join(base, name)


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def visible(path, raw, root, dirs):
    """The files whose declarations `path` sees: itself and what it includes,
    through every level."""
    seen, todo = {path}, [path]
    while todo:
        here = todo.pop()
        for name in INCLUDE.findall(raw.get(here, "")):
            for base in [os.path.dirname(here)] + [os.path.join(root, d) for d in dirs]:
                candidate = os.path.normpath(os.path.join(base, name))
                if candidate in raw:
                    if candidate not in seen:
                        seen.add(candidate)
                        todo.append(candidate)
                    break
    return seen


def check(root, dirs=DIRS):
    raw, texts = {}, {}
    for path in sources(root, dirs):
        path = os.path.normpath(path)
        with open(path, encoding="utf-8", errors="replace") as f:
            raw[path] = f.read()
        texts[path] = blank(raw[path])
    signatures = {path: coroutine_signatures(text) for path, text in texts.items()}
    records = trivial_records(texts.values())
    # Whether a declaration without a body declares a coroutine: so where one
    # of its definitions is, or where none is found (a pure virtual one binds
    # the coroutines that override it).
    # Definitions are found by class, name and number of parameters.
    defined = {}
    for sigs in signatures.values():
        for sig in sigs:
            if sig.name and sig.body is not None:
                defined.setdefault((sig.owner, sig.name, len(sig.params)), []).append(sig.body)

    def coroutine(sig):
        if sig.body is not None:
            return sig.body
        bodies = defined.get((sig.owner, sig.name, len(sig.params)), []) if sig.name else []
        return not bodies or any(bodies)

    problems = []
    for path, text in texts.items():
        coroutines = {}
        for seen in visible(path, raw, root, dirs):
            for sig in signatures[seen]:
                if sig.name:
                    coroutines.setdefault(sig.name, []).append(sig.params)
        rel = os.path.relpath(path, root)
        for sig in signatures[path]:
            if not coroutine(sig):
                continue
            for p in sig.params:
                why = p.problem()
                if why:
                    problems.append((rel, line_of(text, sig.offset), f"{why} (`{p.text}`)"))
        for offset, why in condition_problems(text):
            problems.append((rel, line_of(text, offset), why))
        for offset, why in operand_problems(text, coroutines, records):
            problems.append((rel, line_of(text, offset), why))
    return sorted(set(problems))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    dirs = sys.argv[2:] or [d for d in DIRS if os.path.isdir(os.path.join(root, d))]
    found = check(root, dirs)
    for path, line, why in found:
        print(f"{path}:{line}: {why}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
