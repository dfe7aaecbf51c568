"""How many examples a property test draws: examples(n) is n, or the share
of n that ZUVO_TEST_EXAMPLES gives in percent. tools/aarch64-test sets it
under emulation (a tenth), where each example costs ten times more, and
.ci/run in the suites of interpreters whose every example another suite
draws too (a quarter)."""

import os

PERCENT = int(os.environ.get("ZUVO_TEST_EXAMPLES", "100"))


def examples(n):
    return max(1, n * PERCENT // 100)
