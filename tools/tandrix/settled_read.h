// Reading a set's files directly while the host and its nodes may write
// them. Nothing is locked (a read lock would need the files open for
// writing, and a look that takes long would keep the writers out past their
// retries), so a read can meet a change half made. A change writes to the
// files, which moves their size or modification time; ReadSettled repeats
// the read until one ran with no file of the set changed from its start to
// its end, a few times at most.
#pragma once

#include <functional>

#include "tools/tandrix/target.h"

namespace tandrix {

inline constexpr int kSettleAttempts = 3;

// Calls `read` until a call saw no change of the set's files, at most
// kSettleAttempts times. True when the last call was undisturbed; false
// when every call overlapped a change (what the last one read stands).
bool ReadSettled(const SetFiles& files, const std::function<void()>& read);

}  // namespace tandrix
