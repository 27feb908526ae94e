"""The README's table of routes for page authors against the route table the
service dispatches with: the same routes, and for each the fields it reads."""
import re

from conftest import SOURCE_DIR


def readme_routes():
    text = (SOURCE_DIR / "README.md").read_text()
    section = text.split("## For page authors: the API", 1)[1].split("\n## ", 1)[0]
    routes = {}
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) == 3 and cells[0].startswith("`/"):
            routes[cells[0].strip("`")] = set(re.findall(r"`([^`]+)`", cells[1]))
    return routes


def code_routes():
    source = (SOURCE_DIR / "src" / "routing" / "route_table.cpp").read_text()
    table = source.split("g_routes = {", 1)[1].split("\n};", 1)[0]
    routes = {}
    # One row from its path to the next row's path.
    for path, row in re.findall(r'\{"(/[^"]*)",(.*?)(?=\{"/|\Z)', table, flags=re.S):
        routes[path] = set(re.findall(r'\bf\.(?:text|integer|contains)\("([^"]+)"\)', row))
    return routes


def test_readme_lists_every_route_with_the_fields_it_reads():
    documented, served = readme_routes(), code_routes()
    assert served, "no routes found in route_table.cpp"
    assert sorted(served) == sorted(documented), \
        f"undocumented: {sorted(set(served) - set(documented))}, not served: {sorted(set(documented) - set(served))}"
    for path, fields in served.items():
        assert documented[path] == fields, f"{path}: README says {sorted(documented[path])}, the code reads {sorted(fields)}"
