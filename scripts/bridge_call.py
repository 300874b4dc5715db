#!/usr/bin/env python3
"""Calls one bound method of a headless client over its bridge and prints the answer.

usage: bridge_call.py ws://127.0.0.1:PORT/bridge TOKEN METHOD [ARG ...]

Each ARG is a JSON value (a text must be quoted: '"alice"'). Prints the result as JSON and
exits 0, or prints the error text to standard error and exits 1. Standard library only;
scripts that make many calls or wait for events import torvik_bridge instead.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvik_bridge import Bridge, BridgeError  # noqa: E402


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    url, token, method = sys.argv[1:4]
    args = [json.loads(a) for a in sys.argv[4:]]
    try:
        with Bridge(url, token, timeout=30) as app:
            result = app.call(method, *args)
    except BridgeError as error:
        print(error.text, file=sys.stderr)
        return 1
    except (OSError, ConnectionError) as error:
        print(error, file=sys.stderr)
        return 1
    print(json.dumps(result, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
