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
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t epos = sci.find('e');
  std::string_view mantissa = sci.substr(0, epos);
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  if (negative) out += '-';
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(digits, static_cast<size_t>(dp));
  }
}

void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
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
  for (const auto& s : family.samples) {
    out += family.name;
    if (!s.labels.empty()) {
      out += '{';
      bool first = true;
      for (const auto& l : s.labels) {
        if (!first) out += ',';
        first = false;
        out += l.name;
        out += "=\"";
        AppendEscaped(out, l.value, true);
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    AppendValue(out, s.value);
    out += '\n';
  }
}

std::string FormatText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) AppendFamilyText(out, f);
  return out;
}

}  // namespace zavo::prom
