// A progress bar for long work, on standard error and only when it is a
// terminal: "check [=========>          ] 3/7 databases  2.5/s". Redirected,
// it writes nothing at all, so a script's captured output never holds it.
// It first shows after kQuietMs (short work shows no bar), is redrawn at
// most every kRedrawMs, and is cleared from the line when the work ends.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace tandrix {

class Progress {
 public:
  static constexpr uint32_t kQuietMs = 300;
  static constexpr uint32_t kRedrawMs = 100;
  static constexpr int kBarWidth = 24;

  // `total` 0: not known (no bar, the count and rate only). `unit` names
  // what is counted ("records", "databases").
  Progress(std::ostream& err, std::string label, uint64_t total, std::string unit);
  // For tests: drawn or not as `enabled` says, with its own clock (ms).
  Progress(std::ostream& err, std::string label, uint64_t total, std::string unit, bool enabled,
           std::function<uint32_t()> clock);
  ~Progress();  // Finish
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Advance(uint64_t count = 1);
  // `out` is flushed before each drawing, so data written there before the
  // bar reaches a shared screen ahead of it.
  void FlushBeforeDrawing(std::ostream& out) { flushFirst_ = &out; }
  // Takes the bar off the line, for a line of output to go there; the next
  // Advance draws it again.
  void Hide();
  // Clears the bar if one was drawn; later calls do nothing.
  void Finish();

  // The bar's text for `done` of `total` after `elapsedMs` (no line control).
  static std::string Line(const std::string& label, uint64_t done, uint64_t total,
                          const std::string& unit, uint32_t elapsedMs);

 private:
  void Draw(uint32_t now);

  std::ostream& err_;
  std::string label_;
  uint64_t total_;
  std::string unit_;
  bool enabled_;
  std::function<uint32_t()> clock_;
  std::ostream* flushFirst_ = nullptr;
  uint32_t start_ = 0;
  uint32_t lastDraw_ = 0;
  uint64_t done_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
};

}  // namespace tandrix
