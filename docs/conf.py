# SPDX-License-Identifier: Apache-2.0
# The documentation site (bash scripts/docs.sh builds it).
import os

project = "zel"
copyright = "the zel authors"
release = "1.0.0"
extensions = ["myst_parser", "breathe", "sphinx.ext.autodoc"]
source_suffix = {".md": "markdown"}
# The tools' npm files and the vocabulary's generator are not pages.
exclude_patterns = ["tools"]
myst_heading_anchors = 3
html_theme = "sphinx_rtd_theme"
html_title = "zel 1.0"
html_show_sourcelink = False

breathe_projects = {"zel": os.environ.get("ZEL_DOXYGEN_XML", "../build-docs/.work/doxygen/xml")}
breathe_default_project = "zel"
breathe_domain_by_extension = {"h": "c", "hpp": "cpp"}

autodoc_member_order = "bysource"
autodoc_typehints = "description"
# The ctypes declarations generated from zel.h carry no prose of their own.
autodoc_default_options = {"members": True, "show-inheritance": True}


def _plain_docstring(app, what, name, obj, options, lines):
    """The package's docstrings are plain text, not reStructuredText: an
    indented run of lines is an example, shown as it is, and markup
    characters in prose stay characters."""
    out = []
    literal_indent = None
    for i, line in enumerate(lines):
        indent = len(line) - len(line.lstrip())
        if literal_indent is not None:
            if line.strip() and indent < literal_indent:
                literal_indent = None
                out.append("")
            else:
                out.append(line)
                continue
        prose_indent = next((len(p) - len(p.lstrip()) for p in reversed(out) if p.strip()), 0)
        if line.strip() and indent > prose_indent and out:
            # An example: make the paragraph before it introduce a literal block.
            while out and not out[-1].strip():
                out.pop()
            out.append((out.pop().rstrip() + " ::") if out else "::")
            out.append("")
            out.append(line)
            literal_indent = indent
            continue
        out.append(_escape(line))
    lines[:] = out


def _escape(line):
    for ch in ("\\", "*", "|"):
        line = line.replace(ch, "\\" + ch)
    return line


def setup(app):
    from pygments.lexers import JavascriptLexer

    # The development server's configuration: JSON with // comments.
    app.add_lexer("jsonc", JavascriptLexer)
    app.connect("autodoc-process-docstring", _plain_docstring)
