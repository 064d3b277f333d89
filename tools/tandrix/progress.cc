// The progress bar (progress.h).
#include "tools/tandrix/progress.h"

#include <cstdio>
#include <utility>

#include "dos/clock.h"
#include "dos/console.h"

namespace tandrix {

namespace {
// Back to column 0, then the ANSI erase to the end of the line, so a shorter text leaves no tail
// of a longer one.
constexpr const char* kClearLine = "\r\x1b[K";
}

Progress::Progress(std::ostream& err, std::string label, uint64_t total, std::string unit)
    : Progress(err, std::move(label), total, std::move(unit), dos::StandardErrorIsTerminal(),
               &dos::GetTicksMs) {}

Progress::Progress(std::ostream& err, std::string label, uint64_t total, std::string unit,
                   bool enabled, std::function<uint32_t()> clock)
    : err_(err),
      label_(std::move(label)),
      total_(total),
      unit_(std::move(unit)),
      enabled_(enabled),
      clock_(std::move(clock)) {
  if (enabled_) start_ = lastDraw_ = clock_();
}

Progress::~Progress() {
  Finish();
}

void Progress::Advance(uint64_t count) {
  done_ += count;
  if (!enabled_ || finished_) return;
  const uint32_t now = clock_();
  // Unsigned differences stay right when the tick count wraps: start 0xFFFFFF00 and now 0x50 give
  // 336 ms. After Hide drawn_ is false, so the next bar does not wait for kRedrawMs.
  if (now - start_ < kQuietMs || (drawn_ && now - lastDraw_ < kRedrawMs)) return;
  Draw(now);
}

void Progress::Hide() {
  if (!drawn_ || finished_) return;
  err_ << kClearLine << std::flush;
  drawn_ = false;
}

void Progress::Finish() {
  if (finished_) return;
  finished_ = true;
  if (drawn_) err_ << kClearLine << std::flush;
}

void Progress::Draw(uint32_t now) {
  if (flushFirst_) flushFirst_->flush();
  err_ << kClearLine << Line(label_, done_, total_, unit_, now - start_) << std::flush;
  drawn_ = true;
  lastDraw_ = now;
}

std::string Progress::Line(const std::string& label, uint64_t done, uint64_t total,
                           const std::string& unit, uint32_t elapsedMs) {
  std::string line = label + " ";
  if (total > 0) {
    // Capped for the bar alone; the figures after it show the real count even past the total.
    const uint64_t shown = done < total ? done : total;
    // 3 of 7 gives 3 * 24 / 7 = 10: ten '=', the '>' and 13 blanks. At the full total it is 24 and
    // no '>' appears.
    const int filled = static_cast<int>(shown * kBarWidth / total);
    line += "[";
    for (int i = 0; i < kBarWidth; ++i) line += i < filled ? '=' : i == filled ? '>' : ' ';
    line += "] " + std::to_string(done) + "/" + std::to_string(total);
  } else {
    line += std::to_string(done);
  }
  line += " " + unit;
  // The rate is the average since the start; at 0 ms it would divide by zero.
  if (elapsedMs > 0) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "  %.1f/s", static_cast<double>(done) * 1000.0 / elapsedMs);
    line += rate;
  }
  return line;
}

}  // namespace tandrix
