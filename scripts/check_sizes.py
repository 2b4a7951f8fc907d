"""Report the C++ sources past the size rules: files over 600 lines, functions over 80.

    python scripts/check_sizes.py [paths...]      (default: src)

A function is a definition whose header line ends with "{" (at any depth: free functions,
member functions, local structs' members); its length counts from the header line to its
closing brace. Lambdas and initialiser braces are counted inside the function that holds
them. Exits 1 when anything is past the rules.
"""

import pathlib
import re
import sys

MAX_FILE_LINES = 600
MAX_FUNCTION_LINES = 80

NOT_A_FUNCTION = re.compile(
    r"^\s*(namespace|struct|class|enum|union|extern|if|else|for|while|do|switch|try|catch|case|default)\b"
    r"|=\s*\{$|\[[^\]]*\]\s*(\([^)]*\))?[^()]*\{$|^\s*(\.|\)|return\b)"
)
HEADER_END = re.compile(r"\)\s*(const)?\s*(noexcept)?\s*(override)?\s*(->\s*[\w:<>, *&]+)?\s*\{$")


def code_only(line):
    """The line without its texts, characters and comment."""
    line = re.sub(r'"(\\.|[^"\\])*"', '""', line)
    line = re.sub(r"'(\\.|[^'\\])*'", "''", line)
    return line.split("//", 1)[0].rstrip()


def long_functions(lines):
    code = [code_only(line) for line in lines]
    for start, text in enumerate(code):
        if not HEADER_END.search(text) or NOT_A_FUNCTION.search(text):
            continue
        depth = 0
        for end in range(start, len(code)):
            depth += code[end].count("{") - code[end].count("}")
            if depth == 0:
                break
        length = end - start + 1
        if length > MAX_FUNCTION_LINES:
            # The header may span lines: name the line that holds the opening parenthesis.
            first = start
            while "(" not in code[first] and first > 0:
                first -= 1
            yield first + 1, length, lines[first].strip()


def main(paths):
    roots = [pathlib.Path(p) for p in paths or ["src"]]
    failed = False
    for root in roots:
        files = [root] if root.is_file() else sorted(root.rglob("*.[ch]pp"))
        for path in files:
            lines = path.read_text().splitlines()
            if len(lines) > MAX_FILE_LINES:
                failed = True
                print(f"{path}: {len(lines)} lines")
            for line, length, header in long_functions(lines):
                failed = True
                print(f"{path}:{line}: function of {length} lines: {header}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
