/*
 * Rate-limits progress output by comparing the clock with the time of the last print; print itself
 * does not check, so callers ask due first.
 */
#include "node/portable/progress_reporter.h"

namespace orvel {

ProgressReporter::ProgressReporter(std::ostream& out, std::string feature, Clock clock, ProgressSettings settings)
    : out_(out), feature_(std::move(feature)), clock_(std::move(clock)), settings_(settings) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  // Keeps the stride from ever being zero for callers that divide by it.
  if (settings_.record_stride == 0) settings_.record_stride = 1;
  last_ = clock_();
}

bool ProgressReporter::due() { return clock_() - last_ >= settings_.interval; }

void ProgressReporter::print(std::string_view text) {
  out_ << feature_ << ": " << text << "\n";
  out_.flush();
  last_ = clock_();
}

}  // namespace orvel
