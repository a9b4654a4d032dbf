"""The package's import graph: no module of kelvane imports, even inside a
function or for type checking only, a module that imports it back; and
``import kelvane`` leaves scikit-learn and SciPy unloaded."""

import ast
import pathlib
import subprocess
import sys

import kelvane

PACKAGE = pathlib.Path(kelvane.__file__).parent


def _module_name(path: pathlib.Path) -> str:
    return "kelvane" if path.stem == "__init__" else f"kelvane.{path.stem}"


def _imported(tree: ast.AST, modules: set[str]) -> set[str]:
    """The package's modules a module's import statements name: a
    submodule (compiled ones too, as leaves), or the package itself for a
    name it defines."""
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found |= {alias.name for alias in node.names}
        elif isinstance(node, ast.ImportFrom):
            base = "kelvane" if node.level else (node.module or "")
            if node.level and node.module:
                base = f"kelvane.{node.module}"
            for alias in node.names:
                candidate = f"{base}.{alias.name}"
                found.add(candidate if candidate in modules else base)
    return found & modules


def import_graph(folder: pathlib.Path) -> dict[str, set[str]]:
    paths = sorted(folder.glob("*.py"))
    modules = {_module_name(path) for path in paths}
    # _core.cpython-311-x86_64-linux-gnu.so, _core.pyi: kelvane._core
    modules |= {f"kelvane.{path.name.split('.')[0]}" for path in folder.glob("_*.*")}
    graph = {
        _module_name(path): _imported(ast.parse(path.read_text(encoding="utf-8")), modules)
        - {_module_name(path)}
        for path in paths
    }
    return {module: graph.get(module, set()) for module in modules}


def find_cycle(graph: dict[str, set[str]]) -> list[str]:
    """One cycle of the graph as the path around it, or [] for none."""
    state: dict[str, str] = {}
    path: list[str] = []

    def visit(node: str) -> list[str]:
        state[node] = "open"
        path.append(node)
        for child in sorted(graph[node]):
            if state.get(child) == "open":
                return path[path.index(child) :] + [child]
            if child not in state and (cycle := visit(child)):
                return cycle
        state[node] = "done"
        path.pop()
        return []

    for node in sorted(graph):
        if node not in state and (cycle := visit(node)):
            return cycle
    return []


def test_the_cycle_finder_sees_a_cycle_through_a_function_level_import(tmp_path):
    (tmp_path / "__init__.py").write_text("from kelvane import _a\n")
    (tmp_path / "_a.py").write_text("from kelvane._b import thing\n")
    (tmp_path / "_b.py").write_text("def f():\n    from kelvane import _a\n")
    (tmp_path / "_c.py").write_text("import numpy\nfrom kelvane import __version__, _d\n")
    (tmp_path / "_d.cpython-311-x86_64-linux-gnu.so").write_bytes(b"")
    graph = import_graph(tmp_path)
    assert graph["kelvane._c"] == {"kelvane", "kelvane._d"} and graph["kelvane._d"] == set()
    assert find_cycle(graph) == ["kelvane._a", "kelvane._b", "kelvane._a"]


def test_the_package_imports_no_module_that_imports_it_back():
    graph = import_graph(PACKAGE)
    assert len(graph) > 20 and "kelvane._estimator" in graph["kelvane._persistence"]
    cycle = find_cycle(graph)
    assert not cycle, " imports ".join(cycle)


def test_import_kelvane_loads_neither_scikit_learn_nor_scipy():
    code = (
        "import sys, kelvane\n"
        "print(sorted({m.split('.')[0] for m in sys.modules} & {'sklearn', 'scipy'}))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["[]"]
