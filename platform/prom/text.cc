/*
 * Turns metric families into Prometheus text by appending to a string the caller owns. FormatText
 * hands each family to AppendFamilyText, which writes the HELP and TYPE lines and then breaks each
 * sample into one or more lines through AppendSampleLine. Numbers go through AppendValue, both as
 * a line's value and, by way of ValueText, inside quantile and le labels. Output is only appended,
 * so text already in the string stays.
 */
#include "platform/prom/text.h"

#include <charconv>
#include <cmath>
#include <string>

namespace zavo::prom {

namespace {

// Shortest round-trip digits, laid out the way the Prometheus text format is usually written: scientific
// notation when the decimal exponent is below -4 or at least 6 ("1.048576e+06", "2.4e+09", "1e-05"),
// plain notation otherwise ("12.34", "100000", "0.0001").
void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // The scientific form gives digits and exponent at once: 12.34 becomes "1.234e+01". Shortest
  // output of a double has at most 17 significant digits, so buf cannot overflow and ec needs no
  // test.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t epos = sci.find('e');
  std::string_view mantissa = sci.substr(0, epos);
  int exp = 0;
  // from_chars reads a leading '-' but not a '+', so the '+' of "e+01" is stepped over first.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const bool negative = mantissa.front() == '-';
  // Only the mantissa view loses the sign. sci still has it, so the scientific branch can append
  // sci whole.
  if (negative) mantissa.remove_prefix(1);
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  char digits_buf[32];
  size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits_buf[n++] = c;
  }
  const std::string_view digits(digits_buf, n);
  if (negative) out += '-';
  const int dp = exp + 1;  // digits before the decimal point
  // For 0.0001 the exponent is -4 and dp is -3, so three zeros go between "0." and the digit 1.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    // 100000 has the single digit "1" and dp 6, so five zeros fill it up.
    out += digits;
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
}

// Copies the stretch before each special character whole, then its two-character escape. With
// quote false a double quote passes unchanged, as help text needs.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  const std::string_view special = quote ? std::string_view("\\\n\"") : std::string_view("\\\n");
  for (;;) {
    const size_t at = s.find_first_of(special);
    if (at == std::string_view::npos) {
      out += s;
      return;
    }
    out += s.substr(0, at);
    out += s[at] == '\n' ? "\\n" : (s[at] == '\\' ? "\\\\" : "\\\"");
    s.remove_prefix(at + 1);
  }
}

// A null extra_value means no extra label. Its text is written unescaped, so it must hold no
// quote, backslash or newline; ValueText's numbers and "+Inf" meet that.
void AppendSampleLine(std::string& out, std::string_view name, std::string_view suffix, const Sample& sample,
                      std::string_view extra_name, const std::string* extra_value, double value) {
  out += name;
  out += suffix;
  const size_t count = sample.label_count();
  if (count > 0 || extra_value != nullptr) {
    out += '{';
    bool first = true;
    for (size_t i = 0; i < count; ++i) {
      if (!first) out += ',';
      first = false;
      out += sample.label_name(i);
      out += "=\"";
      AppendEscaped(out, sample.label_value(i), true);
      out += '"';
    }
    if (extra_value != nullptr) {
      if (!first) out += ',';
      out += extra_name;
      out += "=\"";
      out += *extra_value;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendValue(out, value);
  out += '\n';
}

std::string ValueText(double v) {
  std::string s;
  AppendValue(s, v);
  return s;
}

}  // namespace

void AppendFamilyText(std::string& out, const MetricFamily& family) {
  if (family.samples.empty()) return;
  out += "# HELP ";
  out += family.name;
  out += ' ';
  AppendEscaped(out, family.help, false);
  out += "\n# TYPE ";
  out += family.name;
  out += ' ';
  out += TypeWord(family.type);
  out += '\n';
  static const Distribution kEmpty;
  for (const auto& s : family.samples) {
    if (family.type != ValueType::kSummary && family.type != ValueType::kHistogram) {
      AppendSampleLine(out, family.name, "", s, "", nullptr, s.value);
      continue;
    }
    const Distribution& d = s.distribution ? *s.distribution : kEmpty;
    if (family.type == ValueType::kSummary) {
      for (const auto& [q, v] : d.points) {
        const std::string qt = ValueText(q);
        AppendSampleLine(out, family.name, "", s, "quantile", &qt, v);
      }
    } else {
      bool has_inf = false;
      // Bucket counts are written as they stand, with no summing here, so the points must already
      // be cumulative as the format expects.
      for (const auto& [le, c] : d.points) {
        const std::string lt = ValueText(le);
        has_inf = has_inf || (std::isinf(le) && le > 0);
        AppendSampleLine(out, family.name, "_bucket", s, "le", &lt, c);
      }
      // A histogram needs a +Inf bucket equal to its total count, so one is added from d.count
      // unless the points brought their own.
      if (!has_inf) {
        const std::string inf = "+Inf";
        AppendSampleLine(out, family.name, "_bucket", s, "le", &inf, d.count);
      }
    }
    AppendSampleLine(out, family.name, "_sum", s, "", nullptr, d.sum);
    AppendSampleLine(out, family.name, "_count", s, "", nullptr, d.count);
  }
}

std::string FormatText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) AppendFamilyText(out, f);
  return out;
}

}  // namespace zavo::prom
