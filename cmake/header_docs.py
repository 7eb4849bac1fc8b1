"""Turns the comments of public headers into the docstrings of an extension module.

The comment block right above a declaration documents it (a "// ---- heading"
line starts a section and documents nothing); a declaration without one takes
the comment at the end of its line. The first sentence of that comment,
on one line, becomes the docstring of the name: "name" at namespace scope,
"Class.name" inside a class (a constructor is "Class.Class").

    header_docs.py OUTPUT HEADER...

writes OUTPUT, a C++ header defining header_docs(), the twk::py::Docs of every
documented name of the headers.
"""
import os
import re
import sys


def code_and_comment(line):
    """The line's code without strings' contents, and its trailing // comment."""
    code, i, quote = [], 0, None
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                i += 2
                continue
            if c == quote:
                quote = None
                code.append(c)
            i += 1
            continue
        if c in "\"'":
            # A digit separator (1'000) is no quote.
            if c == "'" and i > 0 and line[i - 1].isalnum() and i + 1 < len(line) and line[i + 1].isalnum():
                i += 1
                continue
            quote = c
            code.append(c)
            i += 1
            continue
        if line.startswith("//", i):
            return "".join(code), line[i + 2:].strip()
        code.append(c)
        i += 1
    return "".join(code), ""


def first_sentence(text):
    depth = 0
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth = max(depth - 1, 0)
        elif c == "." and depth == 0 and (i + 1 == len(text) or text[i + 1] == " "):
            return text[: i + 1]
    return text


def top_level(decl, wanted):
    """Index of the first character of `wanted` outside (), <> and {}; -1 for none."""
    depth = 0
    for i, c in enumerate(decl):
        if c in "(<[":
            if c in wanted and depth == 0:
                return i
            depth += 1
        elif c in ")>]":
            depth = max(depth - 1, 0)
        elif c in wanted and depth == 0:
            if c == "=" and (decl[i + 1 : i + 2] == "=" or decl[i - 1 : i] in "!<>="):
                continue
            return i
    return -1


def declared_name(decl):
    """(kind, name) of one declaration: kind "class", "name" or None."""
    decl = re.sub(r"^template\s*<.*?>\s*", "", decl.strip())
    decl = re.sub(r"\[\[.*?\]\]\s*", "", decl)
    if re.match(r"(namespace|friend|static_assert|public|private|protected)\b", decl):
        return None, None
    match = re.match(r"(class|struct|union)\s+(?:\w+\s+)*?(\w+)\s*(final\s*)?(:|\{|$)", decl)
    if match:
        return "class", match.group(2)
    match = re.match(r"using\s+(\w+)\s*=", decl)
    if match:
        return "name", match.group(1)
    if "operator" in decl:
        return None, None
    paren = top_level(decl, "(")
    equals = top_level(decl, "=")
    brace = top_level(decl, "{")
    ends = [i for i in (paren, equals, brace) if i >= 0]
    head = (decl[: min(ends)] if ends else decl).strip().rstrip(";")
    match = re.search(r"(~?\w+)\s*(\[[^\]]*\])?\s*$", head)
    return ("name", match.group(1)) if match else (None, None)


def header_docs(text):
    docs = {}
    scopes = []  # "ns", "body", or a class name
    comment = []
    decl_lines, decl_comment = [], None
    for raw in text.splitlines():
        line = raw.strip()
        code, trailing = code_and_comment(line)
        inside_body = "body" in scopes
        if not decl_lines:
            if inside_body:
                pass
            elif line.startswith("//"):
                # A "// ---- heading" names a section, not the declaration after it.
                comment = [] if re.match(r"//\s*-{3,}", line) else comment + [line[2:].strip()]
                continue
            elif not line or line.startswith("#"):
                comment = []
                continue
            elif re.fullmatch(r"(public|private|protected)\s*:", code.strip()):
                continue
            else:
                decl_comment = " ".join(comment)
                comment = []
        if inside_body:
            scopes_change(scopes, "body", code)
            continue
        decl_lines.append(code)
        decl = " ".join(decl_lines)
        if decl.count("(") > decl.count(")") or not re.search(r"[;{}]", decl):
            continue
        kind, name = declared_name(decl)
        doc = decl_comment or trailing
        if name and doc:
            key = ".".join([s for s in scopes if s not in ("ns", "body")] + [name])
            docs.setdefault(key, first_sentence(doc))
        if kind == "class" and top_level(decl, "{") >= 0:
            scopes_change(scopes, name, decl)
        elif re.match(r"\s*(inline\s+)?namespace\b", decl):
            scopes_change(scopes, "ns", decl)
        else:
            scopes_change(scopes, "body", decl)
        decl_lines, decl_comment = [], None
    return docs


def scopes_change(scopes, opened_as, code):
    """Follows the braces of `code`: the first one opened is `opened_as`, later ones bodies."""
    first = True
    for c in code:
        if c == "{":
            scopes.append(opened_as if first else "body")
            first = False
        elif c == "}" and scopes:
            scopes.pop()


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main(output, headers):
    docs = {}
    for header in headers:
        with open(header, encoding="utf-8") as f:
            for key, doc in header_docs(f.read()).items():
                docs.setdefault(key, doc)
    rows = "".join(f"      {{{c_string(k)}, {c_string(v)}}},\n" for k, v in sorted(docs.items()))
    text = (
        "// Generated by cmake/header_docs.py from the comments of the module's headers;\n"
        "// change those comments, not this file.\n"
        "#pragma once\n"
        '#include "core/py_docs.hpp"\n\n'
        "inline const twk::py::Docs& header_docs() {\n"
        "  static const twk::py::Docs docs({\n" + rows + "  });\n"
        "  return docs;\n"
        "}\n"
    )
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
