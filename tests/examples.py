"""How many examples a property test draws: examples(n) is n, or under
emulation, where each example costs ten times more, the share of n that
ZUVO_TEST_EXAMPLES gives in percent (tools/aarch64-test sets it)."""

import os

PERCENT = int(os.environ.get("ZUVO_TEST_EXAMPLES", "100"))


def examples(n):
    return max(1, n * PERCENT // 100)
