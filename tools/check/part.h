// The findings of one part of a check (the data file, one index, the DIA
// file, the contents), capped so that one badly damaged part does not bury
// the others; what is left out is counted in one last finding.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "tools/check/report.h"

namespace check::internal {

class Part {
 public:
  Part(Report& report, size_t cap, std::string name)
      : report_(report), cap_(cap), name_(std::move(name)) {}
  ~Part() {
    if (count_ > cap_)
      report_.findings.push_back(
          {name_, std::to_string(count_ - cap_) + " further findings not listed"});
  }
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  void Add(std::string where, std::string what) {
    if (count_++ < cap_) report_.findings.push_back({std::move(where), std::move(what)});
  }

 private:
  Report& report_;
  size_t cap_;
  size_t count_ = 0;
  std::string name_;
};

}  // namespace check::internal
