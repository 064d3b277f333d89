// Reading the name file (see name_file.h).
#include "programs/usertool/name_file.h"

#include "dos/process.h"
#include "frame/exchange_file.h"
#include "text/text.h"

namespace usertool {

namespace {
constexpr int kNameFileMissing = 1;
constexpr size_t kNameCharacters = 25;
}  // namespace

std::string ReadNameFile() {
  frame::ExchangeFile file;
  if (!frame::OpenExchangeFile(kNameFileName, file)) dos::Terminate(kNameFileMissing);
  std::string last;
  while (!file.ended) last = frame::ReadExchangeLine(file);
  frame::CloseExchangeFile(file);
  // The cut comes after the trimming, so a longer name whose 25th character is a blank keeps that
  // blank at its end; a name of 25 characters or fewer is not cut.
  return text::TrimTrailing(text::UpcaseText(last)).substr(0, kNameCharacters);
}

}  // namespace usertool
