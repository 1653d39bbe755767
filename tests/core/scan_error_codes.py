#!/usr/bin/env python3
"""Lists every error code that the product sources raise, for the test
that gives each one a text (tests/core/error_texts_test.cpp).

    scan_error_codes.py ROOT OUTPUT

Every call of a code builder (`error_code`, `error_code_positive`,
`rc_from_efi_status`) in the product's folders becomes one row of OUTPUT,
an include file of X-macro rows:

    VESK_RAISED(errnum::enomem, errfile_heap, 0, "core/heap.cpp:12")
        the exact code: generic number, file identity and detail;
    VESK_RAISED_ANY_DETAIL(errnum::eio, errfile_efi_nii, "efi/nii_driver.cpp:42")
        a code whose detail is computed at run time (a peer's reason code,
        a parameter): every detail of it needs a text;
    VESK_RAISED_PLATFORM(errfile_efi_pci, "efi/pci_driver.cpp:14")
        a firmware status carried in the platform class: every status does;
    VESK_UNRESOLVED("cli/x.cpp:9", "error_code(g, f)")
        a use that this scanner cannot read. The test fails on it, so a new
        way of building codes has to be taught here rather than slip by.

A file's own helper that fills in its file identity, such as
`int error(errnum generic) { return error_code(generic, errfile_script); }`,
is read from its one-line definition; each call of the helper in that file
is then a raise with the generic number (and detail) of the call.
"""
import os
import re
import sys

PRODUCT_DIRS = ["core", "settings", "crypto", "net", "boot", "cli", "drivers", "efi", "tables", "include"]

# The builders themselves and the table of texts: their uses of the
# builders build codes from parameters or name codes, they raise none.
NOT_RAISING = {"core/errors.h", "efi/status.cpp", "efi/status.h", "tables/error_texts.cpp"}

BUILDERS = ("error_code", "error_code_positive", "rc_from_efi_status")

IDENT = r"[A-Za-z_]\w*"
GENERIC = re.compile(r"errnum::(" + IDENT + r")$")
ERRFILE = re.compile(r"(errfile_" + IDENT + r")$")
INTEGER = re.compile(r"(0[xX][0-9a-fA-F]+|\d+)[uU]?$")
# A one-line helper: a function whose parameters are an errnum and/or a
# u32 (maybe with a default) and whose body returns one builder call.
HELPER = re.compile(
    r"\b(?:int|i32)\s+(" + IDENT + r")\s*\(([^()]*)\)\s*\{\s*return\s+error_code\s*\(([^()]*)\)\s*;\s*\}")
PARAM = re.compile(r"(errnum|u32)\s+(" + IDENT + r")(?:\s*=\s*(\w+))?$")


def strip(text):
    """The text with comments, string and character literals blanked out,
    line breaks kept so that offsets still give line numbers."""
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
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def call_arguments(text, open_paren):
    """The top-level arguments of the call whose '(' is at open_paren, and
    the offset after its ')'; None when the parentheses do not close."""
    depth, start, args = 0, open_paren + 1, []
    for j in range(open_paren, len(text)):
        c = text[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[start:j])
                args = [" ".join(a.split()) for a in args]
                return ([] if args == [""] else args), j + 1
        elif c == "," and depth == 1:
            args.append(text[start:j])
            start = j + 1
    return None, len(text)


def is_declaration(text, name_start):
    """True when the name is being declared or defined (a type or a
    qualifier stands before it), not called."""
    before = text[:name_start].rstrip()
    if before.endswith("vesk::"):
        before = before[: -len("vesk::")].rstrip()
    elif before.endswith(("::", ".", "->")):
        # A member of a class or another namespace: not ours.
        return True
    m = re.search(IDENT + r"$", before)
    return bool(m) and m.group(0) not in ("return", "case", "else", "do")


class Helper:
    def __init__(self, name, params, generic, errfile, detail):
        self.name = name
        self.params = params  # [(type, name, default)]
        self.generic = generic  # "errnum::x" or a parameter name
        self.errfile = errfile
        self.detail = detail  # literal, parameter name or None


def find_helpers(text):
    helpers = {}
    for m in HELPER.finditer(text):
        params = []
        for p in [p.strip() for p in m.group(2).split(",") if p.strip()]:
            pm = PARAM.match(p)
            if not pm:
                break
            params.append(pm.groups())
        else:
            args = [" ".join(a.split()) for a in m.group(3).split(",")]
            names = [p[1] for p in params]
            if len(args) in (2, 3) and ERRFILE.match(args[1]) and (GENERIC.match(args[0]) or args[0] in names):
                detail = args[2] if len(args) == 3 else None
                helpers[m.group(1)] = Helper(m.group(1), params, args[0], args[1], detail)
    return helpers


class Scan:
    def __init__(self):
        self.rows = []
        self.seen = set()

    def add(self, row):
        key = row.split('"')[0]
        if key not in self.seen:
            self.seen.add(key)
            self.rows.append(row)

    def raised(self, where, generic, errfile, detail):
        g = GENERIC.match(generic)
        f = ERRFILE.match(errfile)
        if not g or not f:
            self.unresolved(where, "%s, %s" % (generic, errfile))
            return
        if detail is None:
            self.add('VESK_RAISED(errnum::%s, %s, 0, "%s")' % (g.group(1), f.group(1), where))
        elif INTEGER.match(detail):
            self.add('VESK_RAISED(errnum::%s, %s, %s, "%s")' % (g.group(1), f.group(1), detail, where))
        else:
            self.add('VESK_RAISED_ANY_DETAIL(errnum::%s, %s, "%s")' % (g.group(1), f.group(1), where))

    def unresolved(self, where, what):
        self.rows.append('VESK_UNRESOLVED("%s", "%s")' % (where, what.replace("\\", "\\\\").replace('"', "'")))

    def file(self, rel, text):
        text = strip(text)
        helpers = find_helpers(text)
        line_of = lambda offset: text.count("\n", 0, offset) + 1
        names = "|".join(list(BUILDERS) + [re.escape(h) for h in helpers])
        for m in re.finditer(r"\b(" + names + r")\s*\(", text):
            name = m.group(1)
            if is_declaration(text, m.start()):
                continue
            where = "%s:%d" % (rel, line_of(m.start()))
            args, _ = call_arguments(text, m.end() - 1)
            if args is None:
                self.unresolved(where, name + "(")
                continue
            if name in helpers:
                self.helper_call(where, helpers[name], args)
            elif self.inside_helper(text, m.start(), helpers):
                continue
            elif name == "rc_from_efi_status":
                f = ERRFILE.match(args[-1]) if len(args) == 2 else None
                if f:
                    self.add('VESK_RAISED_PLATFORM(%s, "%s")' % (f.group(1), where))
                else:
                    self.unresolved(where, "%s(%s)" % (name, ", ".join(args)))
            elif len(args) in (2, 3):
                # The positive form is a value that callers go on to
                # combine (a detail or'ed in): any detail may come of it.
                detail = args[2] if len(args) == 3 else None
                if name == "error_code_positive":
                    detail = "computed"
                self.raised(where, args[0], args[1], detail)
            else:
                self.unresolved(where, "%s(%s)" % (name, ", ".join(args)))

    @staticmethod
    def inside_helper(text, offset, helpers):
        """True for the builder call in a helper's own body, whose raises
        are its calls."""
        for m in HELPER.finditer(text):
            if m.group(1) in helpers and m.start() <= offset < m.end():
                return True
        return False

    def helper_call(self, where, helper, args):
        values = {}
        for i, (_, pname, default) in enumerate(helper.params):
            values[pname] = args[i] if i < len(args) else default
        generic = values.get(helper.generic, helper.generic)
        detail = helper.detail
        if detail is not None and detail in values:
            detail = values[detail]
        if generic is None:
            self.unresolved(where, helper.name + "(" + ", ".join(args) + ")")
            return
        self.raised(where, generic, helper.errfile, detail)


def scan(root):
    result = Scan()
    for top in PRODUCT_DIRS:
        base = os.path.join(root, top)
        for folder, dirs, files in os.walk(base):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if rel in NOT_RAISING:
                    continue
                with open(path, encoding="utf-8") as f:
                    result.file(rel, f.read())
    return result.rows


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: scan_error_codes.py ROOT OUTPUT\n")
        return 2
    rows = scan(argv[1])
    text = "// Generated by tests/core/scan_error_codes.py; do not edit.\n" + "".join(r + "\n" for r in rows)
    # Rewritten only when it changes, so that an unrelated edit rebuilds nothing.
    try:
        with open(argv[2], encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
