#include "format/ZelkEscape.h"

#include <array>
#include <utility>

namespace ft::detail {
namespace {

struct Replacement {
  std::string_view pattern;
  std::string_view replacement;
};

// The steps run in this order, each on the result of the one before; un-escaping uses the
// same order as escaping, not its reverse.
constexpr std::array<Replacement, 4> kEscapeSteps{{
    {"[+", "[++"},
    {"+]", "++]"},
    {"|{+", "|{++"},
    {"+}|", "++}|"},
}};
constexpr std::array<Replacement, 4> kUnescapeSteps{{
    {"[++", "[+"},
    {"++]", "+]"},
    {"|{++", "|{+"},
    {"++}|", "+}|"},
}};

// Replaces every occurrence left to right, resuming after each replaced occurrence, so
// occurrences never overlap and inserted text is not searched again.
void ReplaceAll(std::string& text, const Replacement& step) {
  std::size_t found = text.find(step.pattern);
  if (found == std::string::npos) {
    return;
  }
  std::string result;
  result.reserve(text.size() + text.size() / 4 + 4);
  std::size_t from = 0;
  while (found != std::string::npos) {
    result.append(text, from, found - from);
    result.append(step.replacement);
    from = found + step.pattern.size();
    found = text.find(step.pattern, from);
  }
  result.append(text, from, std::string::npos);
  text = std::move(result);
}

// Every pattern holds a plus sign, so a field without one is its own escaped and
// un-escaped form; that is the usual case and costs one scan.
bool MayNeedReplacing(std::string_view field) { return field.find('+') != std::string_view::npos; }

template <std::size_t N>
std::string ApplySteps(std::string_view field, const std::array<Replacement, N>& steps) {
  std::string text(field);
  if (MayNeedReplacing(field)) {
    for (const Replacement& step : steps) {
      ReplaceAll(text, step);
    }
  }
  return text;
}

}  // namespace

void AppendEscapedField(std::string_view field, std::string& out) {
  if (!MayNeedReplacing(field)) {
    out.append(field);
    return;
  }
  out.append(ApplySteps(field, kEscapeSteps));
}

std::string EscapeField(std::string_view field) { return ApplySteps(field, kEscapeSteps); }

std::string UnescapeField(std::string_view field) { return ApplySteps(field, kUnescapeSteps); }

}  // namespace ft::detail
