"""What the checks of the built Windows files share: loading pefile, the
imports a file may have, and the command line that prints the problems.

The checks import it from their own directory, which Python puts first on
the module path of a script it runs.
"""
import re
import sys

try:
    import pefile
except ImportError:
    sys.exit(f"{sys.argv[0]}: needs python3-pefile (scripts/install-deps.sh installs it)")

# The universal C runtime's forwarders are system libraries too.
UCRT_FORWARDER = re.compile(r"api-ms-win-crt-[a-z0-9-]+\.dll")


def imported_dlls(pe):
    """The DLLs `pe` imports from, lower case."""
    return [entry.dll.decode("ascii").lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]


def check_imports(pe, allowed, required, beside):
    """Problems with `pe`'s imports: any DLL outside `allowed` (a user would
    have to install it `beside` the file) and any of `required` missing."""
    imports = imported_dlls(pe)
    problems = [f"imports {dll}: a user would have to install it beside the {beside}"
                for dll in imports if dll not in allowed and not UCRT_FORWARDER.fullmatch(dll)]
    problems += [f"does not import {needed} (imports: {imports})"
                 for needed in required if needed not in imports]
    return problems


def main(check, usage, passed):
    """Runs `check` on the one file named on the command line, prints each
    problem it returns (or `passed`) and gives the exit code."""
    if len(sys.argv) != 2:
        sys.exit(usage)
    path = sys.argv[1]
    problems = check(path)
    for problem in problems:
        print(f"{path}: {problem}")
    if not problems:
        print(f"{path}: {passed}")
    return 1 if problems else 0
