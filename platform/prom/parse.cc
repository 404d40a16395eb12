/*
 * Turns the Prometheus text exposition format into families of samples, and converts those into
 * the MetricFamily form. ParseText runs a fresh Parser over the text line by line, and the first
 * bad line ends the parse with an error that carries its number. Comment lines create or describe
 * families, while sample lines find their family and then their metric in it, so one summary or
 * histogram is gathered from many lines. Order matters: a TYPE line has to come before the samples
 * of its family, since the type decides how names with a suffix are read.
 */
#include "platform/prom/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "platform/base/text.h"

namespace zavo::prom {

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
// Unlike a metric name, a label name may not contain a colon.
bool IsLabelStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsLabelChar(char c) { return IsLabelStart(c) || (c >= '0' && c <= '9'); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Identifies one metric across its lines. The labels are sorted, so {a="1",b="2"} and
// {b="2",a="1"} are the same metric, and quantile or le is already taken out, so the buckets of
// one histogram share a key.
struct MetricKey {
  std::string family;
  Labels labels;  // sorted
  auto operator<=>(const MetricKey&) const = default;
};

// Good for one Run: the families are moved out at the end, while the maps that point into them
// stay filled.
class Parser {
 public:
  explicit Parser(const ParseLimits& limits) : limits_(limits) {}

  Result<std::vector<ParsedFamily>> Run(std::string_view text) {
    if (text.size() > limits_.max_bytes) {
      return Fail(
          fmt::format("text of {} bytes exceeds the limit of {} bytes", text.size(), limits_.max_bytes));
    }
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // A last line without a line feed still counts. pos then becomes size + 1, which ends the
      // loop; a text that does end in a line feed yields no extra empty line.
      if (nl == std::string_view::npos) nl = text.size();
      ++line_no_;
      std::string_view line = text.substr(pos, nl - pos);
      pos = nl + 1;
      // Measured before a trailing carriage return is dropped, so that byte counts towards the
      // limit.
      if (line.size() > limits_.max_line_bytes) {
        return Fail(
            fmt::format("text format parsing error in line {}: line of {} bytes exceeds the limit of {}",
                        line_no_, line.size(), limits_.max_line_bytes));
      }
      if (auto st = Line(line); !st) return std::unexpected(st.error());
    }
    for (auto& f : families_) {
      for (auto& m : f.metrics) {
        std::sort(m.distribution.points.begin(), m.distribution.points.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
      }
    }
    return std::move(families_);
  }

 private:
  std::unexpected<Error> Err(std::string_view what) const {
    return Fail(fmt::format("text format parsing error in line {}: {}", line_no_, what));
  }

  static void SkipBlanks(std::string_view& s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  }
  // Takes everything up to the next blank, and is empty when s is empty or starts with a blank.
  // The result is a view into the text, not a copy.
  static std::string_view Token(std::string_view& s) {
    size_t n = 0;
    while (n < s.size() && !IsBlank(s[n])) ++n;
    std::string_view t = s.substr(0, n);
    s.remove_prefix(n);
    return t;
  }
  // Returns an empty view and leaves s alone when no name starts here. It stops at the first
  // character that cannot be in a name, so callers must check what follows: "foo-bar" gives "foo"
  // and leaves "-bar".
  static std::string_view MetricName(std::string_view& s) {
    if (s.empty() || !IsNameStart(s.front())) return {};
    size_t n = 1;
    while (n < s.size() && IsNameChar(s[n])) ++n;
    std::string_view t = s.substr(0, n);
    s.remove_prefix(n);
    return t;
  }

  // The summary or histogram whose suffixed samples carry this name, if any.
  std::optional<size_t> OwnerOf(std::string_view name) const {
    // A name can end in just one of these, so the first match settles the answer. With rpc
    // declared a histogram, "rpc_count" leads to rpc. A summary has no buckets, so "rpc_bucket"
    // beside a summary rpc is an ordinary name.
    for (std::string_view suffix : {"_sum", "_count", "_bucket"}) {
      if (!name.ends_with(suffix)) continue;
      auto base = index_.find(std::string(name.substr(0, name.size() - suffix.size())));
      if (base == index_.end()) return std::nullopt;
      const ValueType t = families_[base->second].type;
      if (t == ValueType::kHistogram || (t == ValueType::kSummary && suffix != "_bucket"))
        return base->second;
      return std::nullopt;
    }
    return std::nullopt;
  }

  // Index of the family, created (untyped, no help) when new. A name that a summary or histogram uses for
  // its own samples cannot be a family of its own.
  Result<size_t> FamilyIndex(std::string_view name) {
    auto it = index_.find(std::string(name));
    if (it != index_.end()) return it->second;
    // Reached from HELP and TYPE lines, as SampleLine asks OwnerOf before it comes here. After "#
    // TYPE x histogram", a "# HELP x_sum ..." line fails at this point.
    if (auto owner = OwnerOf(name)) {
      return Err(fmt::format("metric name {} clashes with the {} {}", Quote(name),
                             TypeWord(families_[*owner].type), Quote(families_[*owner].name)));
    }
    families_.push_back(ParsedFamily{std::string(name), std::nullopt, ValueType::kUntyped, {}});
    // Positions are stored rather than pointers because push_back may move the families. For the
    // same reason a reference into families_ must not be held across a call of FamilyIndex.
    index_.emplace(std::string(name), families_.size() - 1);
    return families_.size() - 1;
  }

  Status Line(std::string_view line) {
    // Accepts texts with CRLF line ends; one carriage return is taken off, and a line holding
    // nothing else counts as empty.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    SkipBlanks(line);
    if (line.empty()) return kOk;
    if (line.front() == '#') return Comment(line.substr(1));
    return SampleLine(line);
  }

  Status Comment(std::string_view rest) {
    SkipBlanks(rest);
    std::string_view keyword = Token(rest);
    if (keyword != "HELP" && keyword != "TYPE") return kOk;  // an ordinary comment
    SkipBlanks(rest);
    std::string_view name = MetricName(rest);
    if (name.empty()) return Err(fmt::format("invalid metric name in comment"));
    if (!rest.empty() && !IsBlank(rest.front())) return Err("invalid metric name in comment");
    // A HELP or TYPE line is enough to create the family, so a family without samples can appear
    // in the result.
    auto idx = FamilyIndex(name);
    if (!idx) return std::unexpected(idx.error());
    ParsedFamily& fam = families_[*idx];
    if (keyword == "HELP") {
      if (fam.help) return Err(fmt::format("second HELP line for metric name {}", Quote(name)));
      if (!rest.empty()) rest.remove_prefix(1);  // the one blank after the name
      std::string help;
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '\\') {
          help += rest[i];
          continue;
        }
        // HELP knows two escapes, for the backslash and the line feed. An escaped double quote,
        // which a label value allows, is an error here.
        if (i + 1 >= rest.size()) return Err("invalid escape sequence at the end of a HELP line");
        const char e = rest[++i];
        if (e == '\\') {
          help += '\\';
        } else if (e == 'n') {
          help += '\n';
        } else {
          return Err(fmt::format("invalid escape sequence '\\{}' in HELP", e));
        }
      }
      // The text format has no escape for a carriage return, and a reader takes one before the line feed
      // as the line's end: left at the end of a help text, the writer's line would read back without it.
      // So a run of them there goes with the line's end.
      while (!help.empty() && help.back() == '\r') help.pop_back();
      // Set even when the text is empty, so a bare "# HELP x" differs from no HELP line and a
      // second one is still refused.
      fam.help = std::move(help);
      return kOk;
    }
    SkipBlanks(rest);
    std::string_view word = Token(rest);
    SkipBlanks(rest);
    if (!rest.empty()) return Err("unexpected text after the type in a TYPE line");
    // The type alone cannot tell this, since a new family is already untyped: "# TYPE x untyped"
    // given twice would pass unnoticed without typed_.
    if (typed_.contains(fam.name))
      return Err(fmt::format("second TYPE line for metric name {}", Quote(name)));
    // Earlier samples were stored as plain values, and a change of type now would leave them in
    // the wrong form.
    if (!fam.metrics.empty()) {
      return Err(fmt::format("TYPE line for metric name {} after its samples", Quote(name)));
    }
    if (word == "counter") {
      fam.type = ValueType::kCounter;
    } else if (word == "gauge") {
      fam.type = ValueType::kGauge;
    } else if (word == "untyped") {
      fam.type = ValueType::kUntyped;
    } else if (word == "summary") {
      fam.type = ValueType::kSummary;
    } else if (word == "histogram") {
      fam.type = ValueType::kHistogram;
    } else {
      return Err(fmt::format("unknown metric type {}", Quote(word)));
    }
    // The counterpart of the clash check in FamilyIndex, for the other order of lines: "x_count 3"
    // first makes a family x_count, so a later "# TYPE x summary" has to fail. Otherwise x_count
    // would be both a family and a part of x.
    if (fam.type == ValueType::kSummary || fam.type == ValueType::kHistogram) {
      for (std::string_view suffix : {"_sum", "_count", "_bucket"}) {
        if (suffix == "_bucket" && fam.type == ValueType::kSummary) continue;
        if (index_.contains(fam.name + std::string(suffix))) {
          return Err(fmt::format("metric name {} clashes with the {} {}",
                                 Quote(fam.name + std::string(suffix)), word, Quote(fam.name)));
        }
      }
    }
    typed_.insert(fam.name);
    return kOk;
  }

  // Expects s to start with the opening brace and leaves it just past the closing one. Labels keep
  // the order of the text; "{}" gives none, and a comma before the closing brace is accepted.
  Result<Labels> LabelList(std::string_view& s) {
    Labels labels;
    std::set<std::string_view> names;
    s.remove_prefix(1);  // '{'
    while (true) {
      SkipBlanks(s);
      if (s.empty()) return Err("unterminated label set");
      if (s.front() == '}') {
        s.remove_prefix(1);
        return labels;
      }
      if (!IsLabelStart(s.front())) return Err("invalid label name");
      size_t n = 1;
      while (n < s.size() && IsLabelChar(s[n])) ++n;
      std::string_view lname = s.substr(0, n);
      s.remove_prefix(n);
      if (!names.insert(lname).second) return Err(fmt::format("duplicate label name {}", Quote(lname)));
      SkipBlanks(s);
      if (s.empty() || s.front() != '=')
        return Err(fmt::format("expected '=' after label name {}", Quote(lname)));
      s.remove_prefix(1);
      SkipBlanks(s);
      if (s.empty() || s.front() != '"')
        return Err(fmt::format("expected '\"' to start the value of label {}", Quote(lname)));
      s.remove_prefix(1);
      std::string value;
      bool closed = false;
      // Inside the quotes braces, commas and blanks are plain bytes; an unescaped quote is what
      // ends the value.
      while (!s.empty()) {
        const char c = s.front();
        s.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          value += c;
          continue;
        }
        // A backslash as the last byte of the line leaves closed false, so it is reported as an
        // unterminated value.
        if (s.empty()) break;
        const char e = s.front();
        s.remove_prefix(1);
        if (e == '\\') {
          value += '\\';
        } else if (e == '"') {
          value += '"';
        } else if (e == 'n') {
          value += '\n';
        } else {
          return Err(fmt::format("invalid escape sequence '\\{}' in the value of label {}", e, Quote(lname)));
        }
      }
      if (!closed) return Err(fmt::format("unterminated value of label {}", Quote(lname)));
      labels.push_back({std::string(lname), std::move(value)});
      SkipBlanks(s);
      if (!s.empty() && s.front() == ',') {
        s.remove_prefix(1);
        continue;
      }
      // The brace is left in place for the top of the loop, which consumes it and returns.
      if (!s.empty() && s.front() == '}') continue;
      return Err("expected ',' or '}' after a label value");
    }
  }

  // Removes the label `name` from labels and returns its value as a number.
  Result<double> TakeNumericLabel(Labels& labels, std::string_view name, std::string_view sample) {
    // Taking the label out is what joins the lines of one metric: x_bucket{a="b",le="1"} and
    // x_bucket{a="b",le="2"} both end up with the labels {a="b"}.
    auto it = std::find_if(labels.begin(), labels.end(), [&](const LabelPair& l) { return l.name == name; });
    if (it == labels.end())
      return Err(fmt::format("sample {} lacks the label {}", Quote(sample), Quote(name)));
    auto v = ParseDouble(it->value);
    if (!v)
      return Err(
          fmt::format("label {} of {} is not a number: {}", Quote(name), Quote(sample), Quote(it->value)));
    labels.erase(it);
    return *v;
  }

  Status SampleLine(std::string_view s) {
    std::string_view name = MetricName(s);
    if (name.empty()) return Err("invalid metric name");
    Labels labels;
    // Looks past blanks on a copy, so "x {a="1"} 2" is accepted, while in "x 2" the blank after
    // the name stays in s for the check below.
    std::string_view ahead = s;
    SkipBlanks(ahead);
    if (!ahead.empty() && ahead.front() == '{') {
      s = ahead;
      auto l = LabelList(s);
      if (!l) return std::unexpected(l.error());
      labels = std::move(*l);
    }
    if (s.empty() || !IsBlank(s.front())) return Err(fmt::format("expected a value after {}", Quote(name)));
    SkipBlanks(s);
    std::string_view value_text = Token(s);
    auto value = ParseDouble(value_text);
    if (!value) return Err(fmt::format("expected float as value, got {}", Quote(value_text)));
    std::optional<int64_t> ts;
    SkipBlanks(s);
    if (!s.empty()) {
      std::string_view ts_text = Token(s);
      int64_t t = 0;
      auto [end, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), t);
      // The whole token must be used up: "12.5" stops at the point and is refused, as is a number
      // too large for 64 bits.
      if (ec != std::errc() || end != ts_text.data() + ts_text.size()) {
        return Err(fmt::format("expected integer as timestamp, got {}", Quote(ts_text)));
      }
      ts = t;
      SkipBlanks(s);
      if (!s.empty()) return Err("unexpected text after the timestamp");
    }

    // Which family: the name's own when it has been declared or met, else a summary or histogram whose
    // suffixed sample this is, else a new untyped family.
    enum class Part { kValue, kQuantile, kBucket, kSum, kCount } part = Part::kValue;
    size_t fi = 0;
    // Asking for the owner first cannot hide a family of that name, since the clash checks in
    // FamilyIndex and for TYPE lines keep a name from being both.
    if (auto owner = OwnerOf(name)) {
      fi = *owner;
      part = name.ends_with("_sum") ? Part::kSum : name.ends_with("_count") ? Part::kCount : Part::kBucket;
    } else {
      auto idx = FamilyIndex(name);
      if (!idx) return std::unexpected(idx.error());
      fi = *idx;
    }
    ParsedFamily& fam = families_[fi];
    if (part == Part::kValue && fam.type == ValueType::kSummary) part = Part::kQuantile;
    if (part == Part::kValue && fam.type == ValueType::kHistogram) {
      return Err(fmt::format("histogram sample {} without _bucket, _sum or _count", Quote(name)));
    }
    double point = 0;
    if (part == Part::kQuantile || part == Part::kBucket) {
      auto p = TakeNumericLabel(labels, part == Part::kQuantile ? "quantile" : "le", name);
      if (!p) return std::unexpected(p.error());
      point = *p;
    }
    // Label names are unique and TakeNumericLabel has removed its own, so what this catches is
    // quantile or le on a _sum or _count sample.
    if (fam.type == ValueType::kSummary || fam.type == ValueType::kHistogram) {
      const std::string_view reserved = fam.type == ValueType::kSummary ? "quantile" : "le";
      for (const auto& l : labels) {
        if (l.name == reserved)
          return Err(fmt::format("label {} is not allowed on {}", Quote(reserved), Quote(name)));
      }
    }

    // Uses the family's name, not the sample's, so x_sum, x_count and x_bucket meet in one metric.
    // Only the key's copy of the labels is sorted.
    MetricKey key{fam.name, labels};
    std::sort(key.labels.begin(), key.labels.end());
    // The current size is the position the new metric gets if the key is new; otherwise the stored
    // position stands.
    auto [mit, inserted] = metrics_.try_emplace(std::move(key), fam.metrics.size());
    if (inserted) {
      ParsedMetric m;
      m.labels = std::move(labels);
      fam.metrics.push_back(std::move(m));
    }
    ParsedMetric& m = fam.metrics[mit->second];
    // The lines of one summary or histogram share a timestamp field: the last one given wins, and
    // a line without one leaves it as it is.
    if (ts) m.timestamp_ms = ts;
    // Which parts this metric already has: a second one of the same part is a repeated series.
    auto& seen = parts_[{fi, mit->second}];
    // Marks a part as seen: 1 for the value, 2 for the sum, 4 for the count. The first x_sum turns
    // 0 into 2; a second finds that bit set and fails.
    auto once = [&](uint64_t bit) -> Status {
      if (seen & bit) return Err(fmt::format("duplicate sample {}", Quote(name)));
      seen |= bit;
      return kOk;
    };
    switch (part) {
      case Part::kValue:
        if (auto st = once(1); !st) return st;
        m.value = *value;
        break;
      case Part::kSum:
        if (auto st = once(2); !st) return st;
        m.distribution.sum = *value;
        break;
      case Part::kCount:
        if (auto st = once(4); !st) return st;
        m.distribution.count = *value;
        break;
      case Part::kQuantile:
      case Part::kBucket:
        // Points are compared as numbers, so le="1" and le="1.0" are duplicates. NaN equals
        // nothing, itself included, hence the separate test.
        for (const auto& [p, v] : m.distribution.points) {
          if (p == point || (std::isnan(p) && std::isnan(point)))
            return Err(fmt::format("duplicate sample {}", Quote(name)));
        }
        m.distribution.points.emplace_back(point, *value);
        break;
    }
    return kOk;
  }

  const ParseLimits limits_;
  size_t line_no_ = 0;
  std::vector<ParsedFamily> families_;
  // Family name to position in families_. Nothing is erased during a parse, so positions stay
  // valid.
  std::map<std::string, size_t> index_;
  std::set<std::string> typed_;  // families with a TYPE line
  // Position of each metric within its own family's metrics, not across families.
  std::map<MetricKey, size_t> metrics_;
  // Keyed by family position and metric position; an entry starts at 0, meaning no part seen yet.
  std::map<std::pair<size_t, size_t>, uint64_t> parts_;
};

}  // namespace

Result<std::vector<ParsedFamily>> ParseText(std::string_view text, const ParseLimits& limits) {
  Parser p(limits);
  return p.Run(text);
}

// Keeps the order of families and samples, and families without samples too. Timestamps are not
// carried over, and a missing help text becomes an empty one, so the two can no longer be told
// apart.
std::vector<MetricFamily> ToMetricFamilies(const std::vector<ParsedFamily>& families) {
  std::vector<MetricFamily> out;
  out.reserve(families.size());
  for (const auto& f : families) {
    MetricFamily mf = MetricFamily::Owning(f.name, f.help.value_or(""), f.type);
    for (const auto& m : f.metrics) {
      Sample s{m.labels, m.value, nullptr};
      if (f.type == ValueType::kSummary || f.type == ValueType::kHistogram) {
        // A copy, so the samples do not depend on the parsed families; for other types the pointer
        // stays null.
        s.distribution = std::make_shared<const Distribution>(m.distribution);
      }
      mf.samples.push_back(std::move(s));
    }
    out.push_back(std::move(mf));
  }
  return out;
}

}  // namespace zavo::prom
