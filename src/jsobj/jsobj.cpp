#include "jsobj/jsobj.h"

namespace jsobj {

std::string MarshalJSON(const Object& o) {
  std::string out;
  out.reserve(64);
  out += '{';
  bool first = true;
  for (const KV& kv : o) {
    if (!first) out += ',';
    first = false;
    json::appendGoString(out, kv.K);
    out += ':';
    json::marshalJsNumbersTo(out, kv.V);
  }
  out += '}';
  return out;
}

json::Value Parse(std::string_view text) {
  json::ParseOptions opt;
  opt.numbers = json::Numbers::Double;
  opt.objects = json::Objects::Ordered;
  opt.utf8 = json::Utf8::Replace;
  try {
    return json::parse(text, opt);
  } catch (const json::ParseError& e) {
    using Code = json::ParseError::Code;
    if (e.code() == Code::ExtraData) throw json::ParseError(e.code(), e.offset(), "лишние данные после JSON");
    if (e.code() == Code::Delimiter) {
      throw json::ParseError(e.code(), e.offset(), "неожиданный разделитель JSON");
    }
    throw;
  }
}

}  // namespace jsobj
