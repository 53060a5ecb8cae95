// SPDX-License-Identifier: BSD-2-Clause
#include "config/unknown_keys.h"

#include <algorithm>
#include <cctype>

namespace ferrygate {
namespace {

// Words the report about an unrecognised configuration key and picks the known key it was probably
// meant to be. unknownKeyText asks nearestKey for a suggestion, and nearestKey runs editDistance
// against each known key, keeping the closest one within a limit that grows with the key's length.
// Letters are compared through lower, whose cast to unsigned char matters because tolower is
// undefined for negative values other than EOF.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of neighbours.
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b; row and
  // column 0 stand for the empty prefix.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "prot" and "port" at i = j = 3 the crossed letters match, so the swap costs d[1][1] +
      // 1 = 1 instead of two substitutions.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string_view nearestKey(std::string_view key, const std::vector<std::string_view>& known) {
  // Two edits always count as a slip; longer keys may have one more per four characters.
  const size_t limit = std::max<size_t>(2, key.size() / 4);
  std::string_view best;
  // One above the limit, so the strict comparison below admits distances up to the limit itself: a
  // 12-character key has limit 3 and starts at 4. On a tie the earlier candidate stays.
  size_t bestDistance = limit + 1;
  for (std::string_view candidate : known) {
    const size_t distance = editDistance(key, candidate);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  // The view points at the text behind the entry of known, so it is valid only as long as that
  // text.
  return best;
}

std::string unknownKeyText(const UnknownKey& unknown) {
  std::string text = "unknown key \"" + unknown.key + "\" ";
  text += unknown.where.empty() ? "at the top level" : "in " + unknown.where;
  if (const std::string_view near = nearestKey(unknown.key, unknown.known); !near.empty())
    text += " (did you mean \"" + std::string(near) + "\"?)";
  return text;
}

}  // namespace ferrygate
