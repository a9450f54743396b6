// The JSON reader with each of its option sets, and both writers on what it
// read: a value that was read must write; the answer writer's text must read
// back to an equal value; JSON.stringify's text must be JSON again.
#include <optional>
#include <string>

#include "fuzz.h"
#include "json/json.h"

namespace {

using json::Numbers;
using json::Objects;
using json::ParseOptions;
using json::Utf8;

// Every value of every option appears at least once.
const ParseOptions kOptionSets[] = {
    {Numbers::Double, Objects::Map, Utf8::Replace, 10000},       // request bodies
    {Numbers::Double, Objects::Ordered, Utf8::Replace, 10000},   // ECMAScript objects
    {Numbers::Text, Objects::Repeated, Utf8::Keep, 10000},       // re-serialised bodies
    {Numbers::IntOrDouble, Objects::Ordered, Utf8::Reject, 10000},
    {Numbers::Text, Objects::Map, Utf8::Reject, 10000},
    {Numbers::IntOrDouble, Objects::Repeated, Utf8::Replace, 10000},
    {Numbers::Double, Objects::Map, Utf8::Replace, 8},           // a small depth limit
};

std::optional<json::Value> read(std::string_view text, const ParseOptions& o) {
  try {
    return json::parse(text, o);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

void checkValue(std::string_view text, const ParseOptions& o, const json::Value& v) {
  json::Value copy = v;
  FUZZ_CHECK(copy == v, "a copy equals its original");

  // The answer writer never fails on what the reader gave, and reads back.
  std::string go = json::marshal(v);
  ParseOptions back = o;
  back.utf8 = Utf8::Reject;  // the writer's text is valid UTF-8
  auto again = read(go, back);
  FUZZ_CHECK(again.has_value(), "the answer writer's text reads back");
  if (o.utf8 == Utf8::Keep && o.objects != Objects::Map) {
    // Invalid bytes were kept; the writer wrote each as U+FFFD, as the
    // replacing reader reads them. (In a map, two keys that differ only in
    // invalid bytes become one key, with the value of whichever came last.)
    ParseOptions replacing = o;
    replacing.utf8 = Utf8::Replace;
    auto replaced = read(text, replacing);
    FUZZ_CHECK(replaced.has_value(), "replacing reads what keeping read");
    FUZZ_CHECK(*again == *replaced, "kept bytes write as U+FFFD");
  } else if (o.utf8 != Utf8::Keep && o.numbers != Numbers::IntOrDouble) {
    // (With IntOrDouble a large double written without a fraction, such as
    // -7095516253100000000, reads back as the exact integer of its text:
    // there the text, checked below, is what must stay the same.)
    FUZZ_CHECK(*again == v, "the answer writer's text reads back equal");
  }
  // (A kept invalid byte is written as the escape \ufffd, a real U+FFFD as
  // its own bytes: only texts read without kept bytes write back the same.)
  if (o.utf8 != Utf8::Keep) FUZZ_CHECK(json::marshal(*again) == go, "writing again gives the same text");

  std::string js;
  json::marshalJsNumbersTo(js, v);
  FUZZ_CHECK(read(js, back).has_value(), "the ECMAScript-number answer text reads back");

  // JSON.stringify: doubles in their shortest form, integers exactly, so a
  // value read as doubles reads back equal, and the text read with integers
  // kept writes the same text again.
  std::string st = json::stringify(v);
  auto st2 = read(st, {Numbers::Double, o.objects, Utf8::Reject, o.maxDepth});
  FUZZ_CHECK(st2.has_value(), "the stringify text reads back");
  auto st3 = read(st, {Numbers::IntOrDouble, o.objects, Utf8::Reject, o.maxDepth});
  FUZZ_CHECK(st3.has_value() && json::stringify(*st3) == st, "stringify of its own text is stable");
  if (o.utf8 != Utf8::Keep && o.numbers == Numbers::Double) {
    FUZZ_CHECK(*st2 == v, "the stringify text reads back equal");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text = fuzz::text(data, size);
  for (const ParseOptions& o : kOptionSets) {
    auto v = read(text, o);
    FUZZ_CHECK(json::tryParse(text, o).has_value() == v.has_value(), "tryParse agrees with parse");
    if (v) checkValue(text, o, *v);
  }
  bool valid = json::valid(text);
  FUZZ_CHECK(valid == read(text, {Numbers::Text, Objects::Repeated, Utf8::Keep, 10000}).has_value(),
             "valid agrees with the keeping reader");
  return 0;
}
