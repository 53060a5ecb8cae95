// SPDX-License-Identifier: BSD-2-Clause
// observe/exposition.h — the Prometheus text exposition format (version 0.0.4): metric families with their
// HELP and TYPE lines, and samples whose label values are escaped, so any tunnel label or file name is safe.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrygate {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4";

// A label and its value as written: name="value".
using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::vector<Label>;

// A label value with backslash, double quote and line feed escaped (\\, \", \n).
std::string escapeLabelValue(std::string_view value);

// A sample value as the format writes it: the shortest decimal text that reads back as the same double,
// "+Inf" or "-Inf" (also the text of a histogram's "le" label).
std::string numberText(double value);

class ExpositionText {
 public:
  // Starts a family: "# HELP name help" and "# TYPE name type" (counter, gauge or histogram). The help text
  // is escaped as the format asks (backslash and line feed).
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line: name{labels} value.
  void sample(std::string_view name, const Labels& labels, uint64_t value);
  void sample(std::string_view name, const Labels& labels, double value);
  const std::string& text() const { return text_; }

 private:
  void sampleStart(std::string_view name, const Labels& labels);
  std::string text_;
};

}  // namespace ferrygate
