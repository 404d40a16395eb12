// Envelope decoding must never crash, throw or hang on any bytes a peer can publish, and what it
// accepts must encode to a text that decodes to the same envelope again. Decoding that takes the bytes
// over must give what decoding a view gives, and the in-place reading of text members what DecodeJson's
// value holds (or nothing, with the text left as it was). A bound on the values of a text refuses
// exactly the texts whose value holds more (or that hold no value), and decodes the others as without it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ditto/envelope.h"
#include "platform/ditto/json.h"
#include "platform/ditto/namespaced_id.h"
#include "platform/ditto/paths.h"

namespace {

void ReadInPlace(std::string_view input) {
  static constexpr std::string_view kTexts[] = {"path", "topic"};
  static constexpr std::string_view kLists[] = {"files"};
  std::string text(input);
  auto read = zavo::ditto::ReadTextMembersInPlace(text, kTexts, kLists);
  if (!read) {
    if (text != input) std::abort();
    return;
  }
  auto value = zavo::ditto::DecodeJson(input);
  if (!value || !value->is_object()) std::abort();
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    const auto it = value->find(std::string(kTexts[i]));
    const bool absent = it == value->end() || it->is_null();
    if (absent ? read->texts[i].has_value() : read->texts[i] != it->get<std::string>()) std::abort();
  }
  const auto it = value->find("files");
  const std::vector<std::string> want =
      it == value->end() || it->is_null() ? std::vector<std::string>{} : it->get<std::vector<std::string>>();
  if (std::vector<std::string>(read->lists[0].begin(), read->lists[0].end()) != want) std::abort();
}

size_t Nodes(const zavo::ditto::Json& v) {
  size_t n = 1;
  if (v.is_structured())
    for (const auto& e : v) n += Nodes(e);
  return n;
}

// The values a text holds, counted by the library's event parser: a member given twice counts twice,
// though the decoded object keeps one. nullopt when the library does not read the text.
std::optional<size_t> TextValues(std::string_view input) {
  struct Counter : nlohmann::json_sax<zavo::ditto::Json> {
    size_t n = 0;
    bool null() override { return ++n, true; }
    bool boolean(bool) override { return ++n, true; }
    bool number_integer(number_integer_t) override { return ++n, true; }
    bool number_unsigned(number_unsigned_t) override { return ++n, true; }
    bool number_float(number_float_t, const string_t&) override { return ++n, true; }
    bool string(string_t&) override { return ++n, true; }
    bool binary(binary_t&) override { return ++n, true; }
    bool start_object(std::size_t) override { return ++n, true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return ++n, true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } counter;
  if (!zavo::ditto::Json::sax_parse(input.begin(), input.end(), &counter)) return std::nullopt;
  return counter.n;
}

void Bounded(std::string_view input) {
  constexpr size_t kBound = 8;
  const auto whole = zavo::ditto::DecodeJson(input);
  const auto bounded = zavo::ditto::DecodeJson(input, zavo::ditto::JsonLimits{.max_values = kBound});
  if (bounded) {
    if (!whole || Nodes(*whole) > kBound ||
        zavo::ditto::EncodeJson(*whole).value_or("") != zavo::ditto::EncodeJson(*bounded).value_or(""))
      std::abort();
    return;
  }
  if (bounded.error().message() == "json: more than 8 values") {
    const auto values = TextValues(input);
    if (whole && values && *values <= kBound) std::abort();
    return;
  }
  // Any other failure is the decoding's own, with or without the bound.
  if (whole || whole.error().message() != bounded.error().message()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)zavo::ditto::ParseTopic(input);
  (void)zavo::ditto::ParseNamespacedId(input);
  (void)zavo::ditto::ParseRequestTopic(input);
  auto envelope = zavo::ditto::DecodeEnvelope(input);
  auto taken = zavo::ditto::DecodeEnvelopeTaking(std::string(input));
  if (envelope.has_value() != taken.has_value()) std::abort();
  if (!envelope && envelope.error().message() != taken.error().message()) std::abort();
  if (envelope && envelope->String() != taken->String()) std::abort();
  ReadInPlace(input);
  Bounded(input);
  if (!envelope) return 0;
  auto first = envelope->Encode();
  if (!first) return 0;  // numbers JSON cannot carry (an overflowing exponent)
  auto again = zavo::ditto::DecodeEnvelope(*first);
  if (!again) std::abort();
  auto second = again->Encode();
  if (!second) std::abort();
  auto third = zavo::ditto::DecodeEnvelope(*second);
  if (!third) std::abort();
  auto fourth = third->Encode();
  if (!fourth || *fourth != *second) std::abort();
  return 0;
}
