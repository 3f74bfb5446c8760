"""The package's modules import one another without cycles, counting the
imports made inside functions (a cycle hidden by a late import is a cycle)
and the modules the compiled core imports (tavix._core, from its source)."""

import ast
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[1] / "tavix"
# the compiled core's imports in its sources (python/src): py::module_::import("tavix.NAME")
_CORE_IMPORT = re.compile(r'py::module_::import\("(tavix(?:\.[A-Za-z_][A-Za-z0-9_]*)*)"\)')


def core_imports(folder):
    """The modules that the compiled core's sources in folder import."""
    found = set()
    for f in sorted(pathlib.Path(folder).glob("*.cpp")):
        found.update(_CORE_IMPORT.findall(f.read_text()))
    return found


def module_names():
    names = {}
    for f in SRC.rglob("*.py"):
        if "_vendor" in f.parts:
            continue
        parts = f.relative_to(SRC.parent).with_suffix("").parts
        name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        names[name] = f
    if (SRC.parent / "src").is_dir():
        names["tavix._core"] = SRC.parent / "src"  # the compiled core: its C++ sources
    return names


def import_graph(names):
    """module -> the package's modules it imports (anywhere in its text);
    the package itself (`from . import simulate`) is left out."""
    graph = {}
    for name, f in names.items():
        if f.is_dir():  # the compiled core
            graph[name] = {t for t in core_imports(f) if t in names and t != "tavix"}
            continue
        package = name if f.name == "__init__.py" else name.rsplit(".", 1)[0]
        deps = set()
        for node in ast.walk(ast.parse(f.read_text(), str(f))):
            if isinstance(node, ast.Import):
                targets = [a.name for a in node.names]
            elif isinstance(node, ast.ImportFrom):
                base = package
                for _ in range(max(node.level - 1, 0)):
                    base = base.rsplit(".", 1)[0]
                mod = node.module if not node.level else (
                    f"{base}.{node.module}" if node.module else base)
                targets = [f"{mod}.{a.name}" for a in node.names] + [mod]
            else:
                continue
            for t in targets:
                while t not in names and "." in t:
                    t = t.rsplit(".", 1)[0]
                if t in names and t != name and t != "tavix" and not name.startswith(t + "."):
                    deps.add(t)
        graph[name] = deps
    return graph


def cycles(graph):
    """Strongly connected groups of more than one module (Tarjan)."""
    index, low, stack, on, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def test_the_package_has_no_import_cycle():
    assert cycles(import_graph(module_names())) == []


@pytest.mark.parametrize("graph, expected", [
    ({"a": {"b"}, "b": {"a"}, "c": set()}, [["a", "b"]]),
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, [["a", "b", "c"]]),
    ({"a": {"b"}, "b": set()}, []),
])
def test_the_cycle_finder(graph, expected):
    assert cycles(graph) == expected


def test_the_compiled_cores_imports_count(tmp_path, monkeypatch):
    # values that ask the compiled core, which imports them, close a cycle
    pkg = tmp_path / "tavix"
    pkg.mkdir()
    (tmp_path / "src").mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "_values.py").write_text("def check():\n    from . import _core\n")
    (pkg / "outputs.py").write_text("from ._values import check\n")
    (tmp_path / "src" / "core.cpp").write_text(
        'auto v = py::module_::import("tavix._values");\n')
    monkeypatch.setitem(globals(), "SRC", pkg)
    assert cycles(import_graph(module_names())) == [["tavix._core", "tavix._values"]]


def test_a_late_import_counts(tmp_path, monkeypatch):
    pkg = tmp_path / "tavix"
    (pkg / "sweep").mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "sweep" / "__init__.py").write_text("")
    (pkg / "sweep" / "a.py").write_text("def f():\n    from .b import g\n")
    (pkg / "sweep" / "b.py").write_text("from . import a\n")
    monkeypatch.setitem(globals(), "SRC", pkg)
    assert cycles(import_graph(module_names())) == [["tavix.sweep.a", "tavix.sweep.b"]]
