"""A reader of the Blueprint files (Android.bp) of a platform tree.

Enough of the language for a project's own file: modules of properties,
strings, integers, booleans, lists and maps, variables, `+` on strings and
lists, // and /* */ comments. cc_binaries() resolves `defaults` the way the
platform does: a default's lists come first, the module's own scalars win.
Anything else raises BlueprintError with the line where it stands.
"""
import re

TOKEN = re.compile(r"""
    (?P<space>\s+|//[^\n]*|/\*.*?\*/)
  | (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<int>-?[0-9]+)
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct>\+=|[{}\[\]:,=+])
""", re.VERBOSE | re.DOTALL)

ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"'}


class BlueprintError(Exception):
    pass


def tokens(text):
    pos, line = 0, 1
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            raise BlueprintError(f"line {line}: unexpected {text[pos]!r}")
        kind = m.lastgroup
        if kind != "space":
            yield kind, m.group(), line
        line += m.group().count("\n")
        pos = m.end()
    yield "end", "", line


class Parser:
    def __init__(self, text):
        self.toks = list(tokens(text))
        self.i = 0
        self.variables = {}

    def peek(self):
        return self.toks[self.i]

    def take(self, value=None, kind=None):
        k, v, line = self.toks[self.i]
        if (value is not None and v != value) or (kind is not None and k != kind):
            want = value if value is not None else kind
            raise BlueprintError(f"line {line}: expected {want}, found {v or 'the end'!r}")
        self.i += 1
        return v

    def file(self):
        modules = []
        while self.peek()[0] != "end":
            name = self.take(kind="ident")
            if self.peek()[1] in ("=", "+="):
                op = self.take()
                value = self.expression()
                if op == "+=":
                    value = add(self.variable(name), value, self.peek()[2])
                self.variables[name] = value
            else:
                modules.append((name, self.properties()))
        return modules

    def variable(self, name):
        if name not in self.variables:
            raise BlueprintError(f"line {self.peek()[2]}: unknown variable {name}")
        return self.variables[name]

    def properties(self):
        self.take("{")
        props = {}
        while self.peek()[1] != "}":
            line = self.peek()[2]
            key = self.take(kind="ident")
            self.take(":")
            if key in props:
                raise BlueprintError(f"line {line}: {key} set twice")
            props[key] = self.expression()
            if self.peek()[1] != "}":
                self.take(",")
        self.take("}")
        return props

    def expression(self):
        value = self.term()
        while self.peek()[1] == "+":
            line = self.peek()[2]
            self.take("+")
            value = add(value, self.term(), line)
        return value

    def term(self):
        kind, v, line = self.peek()
        if kind == "string":
            self.take()
            return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(1)), v[1:-1])
        if kind == "int":
            self.take()
            return int(v)
        if v in ("true", "false"):
            self.take()
            return v == "true"
        if kind == "ident":
            self.take()
            return self.variable(v)
        if v == "[":
            self.take()
            items = []
            while self.peek()[1] != "]":
                items.append(self.expression())
                if self.peek()[1] != "]":
                    self.take(",")
            self.take("]")
            return items
        if v == "{":
            return self.properties()
        raise BlueprintError(f"line {line}: expected a value, found {v or 'the end'!r}")


def add(a, b, line):
    if type(a) is not type(b) or not isinstance(a, (str, list, int)) or isinstance(a, bool):
        raise BlueprintError(f"line {line}: cannot add {type(a).__name__} and {type(b).__name__}")
    return a + b


def parse(text):
    """[(module type, {property: value})] in the file's order."""
    return Parser(text).file()


def cc_binaries(text):
    """{name: properties} of every cc_binary, with its defaults applied."""
    modules = parse(text)
    defaults = {p.get("name"): p for t, p in modules if t == "cc_defaults"}
    binaries = {}
    for kind, props in modules:
        if kind != "cc_binary":
            continue
        merged = {}
        for name in props.get("defaults", []):
            if name not in defaults:
                raise BlueprintError(f"{props.get('name')}: no cc_defaults named {name}")
            if "defaults" in defaults[name]:
                raise BlueprintError(f"{name}: defaults of defaults are not followed")
            merge(merged, defaults[name])
        merge(merged, props)
        merged.pop("defaults", None)
        binaries[merged["name"]] = merged
    return binaries


def merge(into, props):
    for key, value in props.items():
        if isinstance(value, list) and isinstance(into.get(key), list):
            into[key] = into[key] + value
        else:
            into[key] = value
