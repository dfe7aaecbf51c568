// "Retry if raced": a step that looks at a name and then acts on what it
// found is tried afresh when another process changed the name in between,
// a bounded number of times. One helper, so that every such loop has the
// same bound and the same meaning of its result.
#pragma once

namespace zuvo::io {

constexpr int kRaceAttempts = 100;

// Runs attempt() until it settles: it returns 1 (done) or -1 (failed, its
// error set or told), or 0 when what it looked at changed meanwhile. Returns
// the last result: 0 after kRaceAttempts races (the caller says EAGAIN).
// Usable with the GIL or without it.
template <typename Attempt>
int until_settled(Attempt&& attempt) {
  for (int i = 0; i < kRaceAttempts; ++i) {
    int r = attempt();
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace zuvo::io
